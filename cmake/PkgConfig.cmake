# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# kestrin_install_pkg_config(<template.pc.in> <component> [DEFINES <flags>] [REQUIRES <modules>])
#
# Installs the pkg-config file made from <template.pc.in> into <libdir>/pkgconfig. The template
# uses @KESTRIN_PC_PREFIX@, @KESTRIN_PC_LIBDIR@, @KESTRIN_PC_INCLUDEDIR@, @KESTRIN_PC_DEFINES@ and
# @KESTRIN_PC_REQUIRES@ besides the project's variables.
#
# The prefix is chosen when the file is installed, not when the build is configured: installed
# into /usr (the Debian packages) the file names /usr itself, so that pkg-config prints plain
# paths (-I/usr/include, which it leaves out as the system's own); installed anywhere else it
# finds the prefix from its own place (${pcfiledir}/../../..), so that it follows --prefix and a
# tree that is moved.
function(kestrin_install_pkg_config template component)
    cmake_parse_arguments(ARG "" "DEFINES;REQUIRES" "" ${ARGN})
    get_filename_component(name "${template}" NAME_WLE)
    set(pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
    if(IS_ABSOLUTE "${pc_dir}")
        set(relative_prefix "${CMAKE_INSTALL_PREFIX}")
    else()
        file(RELATIVE_PATH up "/root/${pc_dir}" "/root")
        set(relative_prefix "\${pcfiledir}/${up}")
    endif()
    foreach(dir IN ITEMS LIBDIR INCLUDEDIR)
        if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
            set(KESTRIN_PC_${dir} "${CMAKE_INSTALL_${dir}}")
        else()
            set(KESTRIN_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
        endif()
    endforeach()
    set(KESTRIN_PC_DEFINES "${ARG_DEFINES}")
    set(KESTRIN_PC_REQUIRES "${ARG_REQUIRES}")
    set(KESTRIN_PC_PREFIX "@KESTRIN_PC_PREFIX@")  # kept for install time
    set(staged "${PROJECT_BINARY_DIR}/pkgconfig/${name}.in")
    set(installed "${PROJECT_BINARY_DIR}/pkgconfig/install/${name}")
    configure_file("${template}" "${staged}" @ONLY)

    set(script "${PROJECT_BINARY_DIR}/pkgconfig/${name}.cmake")
    file(CONFIGURE OUTPUT "${script}" @ONLY CONTENT [==[
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(KESTRIN_PC_PREFIX "/usr")
else()
    set(KESTRIN_PC_PREFIX [=[@relative_prefix@]=])
endif()
configure_file("@staged@" "@installed@" @ONLY)
]==])
    install(SCRIPT "${script}" COMPONENT ${component})
    install(FILES "${installed}" DESTINATION "${pc_dir}" COMPONENT ${component})
endfunction()
