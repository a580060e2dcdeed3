# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# kestrin_main_page(<README.md> <output>)
#
# Writes the README as the reference's front page. Doxygen 1.9 gives headings no anchors of their
# own, so each heading below the title, outside code blocks, gets the one GitHub gives it
# ("## Quick start" -> {#quick-start}), and the README's links within the page keep working.
# Links to other files of the source tree ([text](HACKING.md)), which the HTML does not carry,
# become text that names the file.

# GitHub's anchor of a heading: lower case, punctuation dropped, spaces to hyphens.
function(_kestrin_heading_anchor heading out)
    string(TOLOWER "${heading}" anchor)
    string(REGEX REPLACE "[^a-z0-9 _-]" "" anchor "${anchor}")
    string(REPLACE " " "-" anchor "${anchor}")
    set(${out} "${anchor}" PARENT_SCOPE)
endfunction()

function(kestrin_main_page readme output)
    file(READ "${readme}" content)
    # Characters that CMake lists treat specially stand in for themselves as control characters.
    string(ASCII 1 semicolon)
    string(ASCII 2 open)
    string(ASCII 3 close)
    string(REPLACE ";" "${semicolon}" content "${content}")
    string(REPLACE "[" "${open}" content "${content}")
    string(REPLACE "]" "${close}" content "${content}")
    string(REPLACE "\n" ";" lines "${content}")

    set(page "")
    set(fenced FALSE)
    set(anchors "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^```")
            if(fenced)
                set(fenced FALSE)
            else()
                set(fenced TRUE)
            endif()
        elseif(NOT fenced AND line MATCHES "^(##+) (.+)$")
            set(level "${CMAKE_MATCH_1}")
            set(heading "${CMAKE_MATCH_2}")
            _kestrin_heading_anchor("${heading}" anchor)
            # A repeated heading gets -1, -2, ... as on GitHub.
            set(unique "${anchor}")
            set(count 0)
            while(unique IN_LIST anchors)
                math(EXPR count "${count} + 1")
                set(unique "${anchor}-${count}")
            endwhile()
            list(APPEND anchors "${unique}")
            set(line "${level} ${heading} {#${unique}}")
        elseif(NOT fenced)
            # [text](file) -> text (`file` in the source tree); web and in-page links stay.
            while(line MATCHES "${open}([^${close}]*)${close}\\(([^):#]+)\\)")
                set(link "${CMAKE_MATCH_0}")
                set(text "${CMAKE_MATCH_1}")
                set(path "${CMAKE_MATCH_2}")
                if(text STREQUAL path OR text STREQUAL "`${path}`")
                    string(REPLACE "${link}" "`${path}` (in the source tree)" line "${line}")
                else()
                    string(REPLACE "${link}" "${text} (`${path}` in the source tree)" line "${line}")
                endif()
            endwhile()
            # Doxygen 1.9 does not see a code span that holds a quote ('), and reads its text as
            # markup: such a span becomes <code>, its text escaped.
            while(line MATCHES "`([^`]*'[^`]*)`")
                set(span "${CMAKE_MATCH_0}")
                set(code "${CMAKE_MATCH_1}")
                string(REPLACE "&" "&amp;" code "${code}")
                string(REPLACE "<" "&lt;" code "${code}")
                string(REPLACE ">" "&gt;" code "${code}")
                string(REPLACE "--" "\\--" code "${code}")
                string(REPLACE "${span}" "<code>${code}</code>" line "${line}")
            endwhile()
        endif()
        string(APPEND page "${line}\n")
    endforeach()

    string(REPLACE "${semicolon}" ";" page "${page}")
    string(REPLACE "${open}" "[" page "${page}")
    string(REPLACE "${close}" "]" page "${page}")
    # Written only when it changes, so that the reference is not rebuilt for nothing.
    set(previous "")
    if(EXISTS "${output}")
        file(READ "${output}" previous)
    endif()
    if(NOT previous STREQUAL page)
        file(WRITE "${output}" "${page}")
    endif()
endfunction()
