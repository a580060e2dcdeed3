# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Read by cpack for each generator, after the build and before any package is made.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()

# The DEB generator puts CPACK_PACKAGE_DESCRIPTION_SUMMARY, one line for all packages, above each
# component's description, unless it is CPack's own default. Each package's description begins
# with a summary of its own, so the DEB run sets that default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")

# Each shared library's package: its dependencies, from dpkg-shlibdeps on the library of the
# build tree, and its symbols file, from dpkg-gensymbols on the library and
# cmake/debian/<package>.symbols, which fails when the library lost a symbol that the file names.
# CPack's own dependency scan would add maintainer scripts that call ldconfig (Packaging.cmake).
# The libraries of this build are in no installed package yet, so dpkg-shlibdeps skips them
# (--ignore-missing-info) and Packaging.cmake names them.
include("${CPACK_KESTRIN_LIBRARIES_FILE}")  # KESTRIN_DEBIAN_LIBRARIES: component, package, library
foreach(tool IN ITEMS dpkg-shlibdeps dpkg-gensymbols)
    find_program(KESTRIN_${tool} ${tool})
    if(NOT KESTRIN_${tool})
        message(FATAL_ERROR "Kestrin Time Boost: the Debian packages need ${tool} (dpkg-dev)")
    endif()
endforeach()
set(work "${CPACK_KESTRIN_DEBIAN_DIR}/shlibdeps")
file(REMOVE_RECURSE "${work}")
file(WRITE "${work}/debian/control" "")
while(KESTRIN_DEBIAN_LIBRARIES)
    list(POP_FRONT KESTRIN_DEBIAN_LIBRARIES component package library)
    execute_process(
        COMMAND "${KESTRIN_dpkg-shlibdeps}" --ignore-missing-info -O "${library}"
        WORKING_DIRECTORY "${work}"
        OUTPUT_VARIABLE depends
        ERROR_VARIABLE errors
        RESULT_VARIABLE result
        OUTPUT_STRIP_TRAILING_WHITESPACE
    )
    if(NOT result EQUAL 0 OR NOT depends MATCHES "^shlibs:Depends=")
        message(FATAL_ERROR "Kestrin Time Boost: dpkg-shlibdeps failed on ${library}: ${errors}")
    endif()
    string(REGEX REPLACE "^shlibs:Depends=" "" depends "${depends}")
    if(CPACK_KESTRIN_${component}_DEPENDS)
        string(PREPEND depends "${CPACK_KESTRIN_${component}_DEPENDS}, ")
    endif()
    set(CPACK_DEBIAN_${component}_PACKAGE_DEPENDS "${depends}")

    string(TOLOWER "${component}" control)
    file(STRINGS "${CPACK_KESTRIN_SOURCE_DIR}/cmake/debian/${package}.symbols" lines REGEX "^[^#]")
    list(JOIN lines "\n" template)
    file(WRITE "${work}/${package}.symbols" "${template}\n")
    execute_process(
        COMMAND "${KESTRIN_dpkg-gensymbols}" -q -p${package} -v${CPACK_PACKAGE_VERSION}
            -e${library} -I${work}/${package}.symbols
            -O${CPACK_KESTRIN_DEBIAN_DIR}/${control}/symbols
        WORKING_DIRECTORY "${work}"
        OUTPUT_VARIABLE differences
        ERROR_VARIABLE errors
        RESULT_VARIABLE result
    )
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "Kestrin Time Boost: ${library} does not match "
            "cmake/debian/${package}.symbols:\n${errors}${differences}")
    endif()
endwhile()
file(REMOVE_RECURSE "${work}")

# CPack reports a package without dependencies as "CPACK_DEBIAN_PACKAGE_DEPENDS not set, the
# package will have no dependencies", naming no package, so that it reads as if it were about
# all of them. Only the -doc package has none, as it should (it holds documentation alone): the
# line names it instead.
function(message)
    if(ARGC EQUAL 2 AND ARGV0 STREQUAL "STATUS"
       AND ARGV1 STREQUAL "CPACK_DEBIAN_PACKAGE_DEPENDS not set, the package will have no dependencies.")
        _message(STATUS "CPackDeb: ${CPACK_DEBIAN_PACKAGE_NAME} depends on no other package")
        return()
    endif()
    _message(${ARGV})
endfunction()
