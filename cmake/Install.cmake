# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Install components: `runtime` (shared libraries), `development` (headers, link names, static
# libraries, CMake package, pkg-config file, LeakSanitizer suppressions) and, when the reference
# is built, `documentation` (the HTML reference). Each carries its copyright and changelog under
# share/doc/<its Debian package>, where Debian looks for them.
include(CMakePackageConfigHelpers)
include(${CMAKE_CURRENT_LIST_DIR}/DebianChangelog.cmake)

set(KESTRIN_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/KestrinTimeBoost")
# Debian package names, also used for the documentation's place under share/doc.
set(KESTRIN_RUNTIME_PACKAGE "libkestrin-time-boost${PROJECT_VERSION_MAJOR}")
set(KESTRIN_DEVELOPMENT_PACKAGE "libkestrin-time-boost-dev")
set(KESTRIN_DOCUMENTATION_PACKAGE "libkestrin-time-boost-doc")
set(KESTRIN_MAINTAINER "Kestrin Time Boost <kestrin-time-boost@kestrin.example>")
set(KESTRIN_COMPONENTS runtime development)
set(KESTRIN_PACKAGES ${KESTRIN_RUNTIME_PACKAGE} ${KESTRIN_DEVELOPMENT_PACKAGE})
if(TARGET kestrin_reference)
    list(APPEND KESTRIN_COMPONENTS documentation)
    list(APPEND KESTRIN_PACKAGES ${KESTRIN_DOCUMENTATION_PACKAGE})
endif()

install(TARGETS kestrin_time_boost kestrin_ostrel
    EXPORT KestrinTimeBoostTargets
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime NAMELINK_COMPONENT development
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime
    INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
)
# The generated Version.hpp and Export.hpp live in the build tree's include/.
install(DIRECTORY include/ ostrel/include/ "${PROJECT_BINARY_DIR}/include/"
    DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
    COMPONENT development
    FILES_MATCHING PATTERN "*.hpp"
)
# For a program built with LeakSanitizer that forks (README, "Sanitizers").
install(FILES cmake/lsan.supp
    DESTINATION "${CMAKE_INSTALL_DATADIR}/kestrin-time-boost"
    COMPONENT development
)
if(TARGET kestrin_reference)
    install(DIRECTORY "${PROJECT_BINARY_DIR}/docs/html/"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${KESTRIN_DOCUMENTATION_PACKAGE}/html"
        COMPONENT documentation
    )
endif()

# The copyright file in Debian's machine-readable format: LICENSE's notice ("Copyright <years>
# <holder>") and its licence text.
file(STRINGS LICENSE KESTRIN_NOTICE LIMIT_COUNT 1 REGEX "^Copyright ")
string(REGEX REPLACE "^Copyright " "" KESTRIN_NOTICE "${KESTRIN_NOTICE}")
file(READ LICENSE KESTRIN_LICENSE_TEXT)
string(REGEX REPLACE "^Copyright [^\n]*\n\n" "" KESTRIN_LICENSE_TEXT "${KESTRIN_LICENSE_TEXT}")
string(STRIP "${KESTRIN_LICENSE_TEXT}" KESTRIN_LICENSE_TEXT)
string(REGEX REPLACE "\n\n" "\n.\n" KESTRIN_LICENSE_TEXT "${KESTRIN_LICENSE_TEXT}")
string(REGEX REPLACE "\n" "\n " KESTRIN_LICENSE_TEXT " ${KESTRIN_LICENSE_TEXT}")
configure_file(cmake/copyright.in "${PROJECT_BINARY_DIR}/debian/copyright" @ONLY)
set(KESTRIN_PACKAGE_DOCS "${PROJECT_BINARY_DIR}/debian/copyright")

# The changelog of a native Debian package, from CHANGELOG.md, compressed as Debian wants it:
# gzip -9, with no name or time stamp in the header.
find_program(KESTRIN_GZIP gzip)
if(KESTRIN_GZIP)
    kestrin_debian_changelog("${PROJECT_SOURCE_DIR}/CHANGELOG.md"
        "${PROJECT_BINARY_DIR}/debian/changelog" kestrin-time-boost "${PROJECT_VERSION}"
        "${KESTRIN_MAINTAINER}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
    execute_process(COMMAND "${KESTRIN_GZIP}" -9nc "${PROJECT_BINARY_DIR}/debian/changelog"
        OUTPUT_FILE "${PROJECT_BINARY_DIR}/debian/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)
    list(APPEND KESTRIN_PACKAGE_DOCS "${PROJECT_BINARY_DIR}/debian/changelog.gz")
else()
    message(STATUS "Kestrin Time Boost: gzip not found, the install carries no changelog.gz")
endif()
foreach(component package IN ZIP_LISTS KESTRIN_COMPONENTS KESTRIN_PACKAGES)
    install(FILES ${KESTRIN_PACKAGE_DOCS}
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}"
        COMPONENT ${component}
    )
endforeach()
install(EXPORT KestrinTimeBoostTargets
    NAMESPACE Kestrin::
    DESTINATION "${KESTRIN_CMAKE_INSTALL_DIR}"
    COMPONENT development
)

# A consumer must see the very Boost this build saw: boost::asio::io_context& crosses the
# library boundary, and two Boost versions disagree on its layout.
set(KESTRIN_BOOST_VERSION "${Boost_VERSION}")
configure_package_config_file(cmake/KestrinTimeBoostConfig.cmake.in
    "${PROJECT_BINARY_DIR}/KestrinTimeBoostConfig.cmake"
    INSTALL_DESTINATION "${KESTRIN_CMAKE_INSTALL_DIR}"
)
write_basic_package_version_file("${PROJECT_BINARY_DIR}/KestrinTimeBoostConfigVersion.cmake"
    COMPATIBILITY SameMajorVersion
)
install(FILES
    "${PROJECT_BINARY_DIR}/KestrinTimeBoostConfig.cmake"
    "${PROJECT_BINARY_DIR}/KestrinTimeBoostConfigVersion.cmake"
    DESTINATION "${KESTRIN_CMAKE_INSTALL_DIR}"
    COMPONENT development
)

# The pkg-config file finds its prefix from its own place, so it stays right under any
# --prefix given at install time.
set(KESTRIN_PC_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(IS_ABSOLUTE "${KESTRIN_PC_INSTALL_DIR}")
    set(KESTRIN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
    file(RELATIVE_PATH KESTRIN_PC_UP "/root/${KESTRIN_PC_INSTALL_DIR}" "/root")
    set(KESTRIN_PC_PREFIX "\${pcfiledir}/${KESTRIN_PC_UP}")
endif()
foreach(dir IN ITEMS LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
        set(KESTRIN_PC_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
        set(KESTRIN_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
endforeach()
set(KESTRIN_PC_DEFINES "")
if(KESTRIN_LIBRARY_TYPE STREQUAL "STATIC")
    set(KESTRIN_PC_DEFINES " -DKESTRIN_TIME_BOOST_STATIC_DEFINE -DKESTRIN_TIME_STATIC_DEFINE")
endif()
configure_file(cmake/kestrin-time-boost.pc.in "${PROJECT_BINARY_DIR}/kestrin-time-boost.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/kestrin-time-boost.pc"
    DESTINATION "${KESTRIN_PC_INSTALL_DIR}"
    COMPONENT development
)
