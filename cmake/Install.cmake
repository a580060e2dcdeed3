# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Install components, one Debian package each:
#
# | component          | Debian package            | holds                                         |
# |--------------------|---------------------------|-----------------------------------------------|
# | runtime            | libkestrin-time-boost1    | libkestrin-time-boost.so.1                    |
# | development        | libkestrin-time-boost-dev | the Kestrin/Time/Boost headers, the link name |
# |                    |                           | or static library, the CMake package          |
# |                    |                           | KestrinTimeBoost with the interface check,    |
# |                    |                           | kestrin-time-boost.pc, the LeakSanitizer      |
# |                    |                           | suppressions                                  |
# | documentation      | libkestrin-time-boost-doc | the examples and, when Doxygen is found, the  |
# |                    |                           | HTML reference with its doc-base entry        |
# | ostrel_runtime     | libkestrin-ostrel1        | the stand-in's libkestrin-ostrel.so.1         |
# | ostrel_development | libkestrin-ostrel-dev     | the interface headers (Kestrin/NotNull.hpp,   |
# |                    |                           | Kestrin/Time/*.hpp), its link name or static  |
# |                    |                           | library, the CMake package KestrinOstrel,     |
# |                    |                           | kestrin-ostrel.pc                             |
#
# The stand-in's two exist only when it is built here (KESTRIN_BUILD_OSTREL). An application
# with an interface library of its own installs everything but ostrel_development: its own
# package supplies those headers and the Kestrin::Ostrel target. On Debian both provide the
# virtual package KESTRIN_INTERFACES_PACKAGE (Packaging.cmake). Each component carries its
# copyright and changelog under share/doc/<its Debian package>, where Debian looks for them.
include(CMakePackageConfigHelpers)
include(${CMAKE_CURRENT_LIST_DIR}/DebianChangelog.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/PkgConfig.cmake)

set(KESTRIN_MAINTAINER "Kestrin Time Boost <kestrin-time-boost@kestrin.example>")
set(KESTRIN_RUNTIME_PACKAGE "libkestrin-time-boost${PROJECT_VERSION_MAJOR}")
set(KESTRIN_DEVELOPMENT_PACKAGE "libkestrin-time-boost-dev")
set(KESTRIN_DOCUMENTATION_PACKAGE "libkestrin-time-boost-doc")
set(KESTRIN_OSTREL_RUNTIME_PACKAGE "libkestrin-ostrel${PROJECT_VERSION_MAJOR}")
set(KESTRIN_OSTREL_DEVELOPMENT_PACKAGE "libkestrin-ostrel-dev")
# The virtual package of the interface headers, provided by the stand-in's -dev package and by an
# application's own interface package alike.
set(KESTRIN_INTERFACES_PACKAGE "kestrin-time-interfaces-dev")
set(KESTRIN_COMPONENTS runtime development documentation)
set(KESTRIN_PACKAGES ${KESTRIN_RUNTIME_PACKAGE} ${KESTRIN_DEVELOPMENT_PACKAGE}
    ${KESTRIN_DOCUMENTATION_PACKAGE})
if(KESTRIN_BUILD_OSTREL)
    list(APPEND KESTRIN_COMPONENTS ostrel_runtime ostrel_development)
    list(APPEND KESTRIN_PACKAGES ${KESTRIN_OSTREL_RUNTIME_PACKAGE} ${KESTRIN_OSTREL_DEVELOPMENT_PACKAGE})
endif()
set(KESTRIN_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/${KESTRIN_DOCUMENTATION_PACKAGE}")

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

# kestrin_install_library(<target> <export set> <runtime component> <development component>)
# A stripped install (cpack, `cmake --install --strip`) also drops the compiler's .comment
# section from a shared library, as Debian's own packaging does.
function(kestrin_install_library target export runtime development)
    install(TARGETS ${target}
        EXPORT ${export}
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT ${runtime} NAMELINK_COMPONENT ${development}
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT ${development}
        RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT ${runtime}
        INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
    )
    if(KESTRIN_LIBRARY_TYPE STREQUAL "SHARED" AND CMAKE_OBJCOPY)
        install(CODE "
            if(CMAKE_INSTALL_DO_STRIP)
                execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${target}>\"
                    COMMAND_ERROR_IS_FATAL ANY)
            endif()"
            COMPONENT ${runtime}
        )
    endif()
endfunction()

if(KESTRIN_BUILD_OSTREL)
    include(${PROJECT_SOURCE_DIR}/ostrel/cmake/Install.cmake)
endif()

# The library itself.
set(KESTRIN_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/KestrinTimeBoost")
kestrin_install_library(kestrin_time_boost KestrinTimeBoostTargets runtime development)
# The generated Version.hpp and Export.hpp live in the build tree's include/.
install(DIRECTORY include/Kestrin/Time/Boost "${PROJECT_BINARY_DIR}/include/Kestrin/Time/Boost"
    DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/Kestrin/Time"
    COMPONENT development
    FILES_MATCHING PATTERN "*.hpp"
)
if(KESTRIN_LIBRARY_TYPE STREQUAL "SHARED")
    install(FILES cmake/debian/${KESTRIN_RUNTIME_PACKAGE}.lintian-overrides
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides"
        RENAME ${KESTRIN_RUNTIME_PACKAGE}
        COMPONENT runtime
    )
endif()
# For a program built with LeakSanitizer that forks (README, "Sanitizers").
install(FILES cmake/lsan.supp
    DESTINATION "${CMAKE_INSTALL_DATADIR}/kestrin-time-boost"
    COMPONENT development
)
install(EXPORT KestrinTimeBoostTargets
    NAMESPACE Kestrin::
    DESTINATION "${KESTRIN_CMAKE_INSTALL_DIR}"
    COMPONENT development
)

# A consumer must see the very Boost this build saw: boost::asio::io_context& crosses the
# library boundary, and two Boost versions disagree on its layout. The interfaces come from the
# consumer's own Kestrin::Ostrel, or else from the package of the interfaces this build used.
set(KESTRIN_BOOST_VERSION "${Boost_VERSION}")
configure_package_config_file(cmake/KestrinTimeBoostConfig.cmake.in
    "${PROJECT_BINARY_DIR}/KestrinTimeBoostConfig.cmake"
    INSTALL_DESTINATION "${KESTRIN_CMAKE_INSTALL_DIR}"
)
write_basic_package_version_file("${PROJECT_BINARY_DIR}/KestrinTimeBoostConfigVersion.cmake"
    COMPATIBILITY SameMajorVersion
)
# With it, the check of an application's interface headers against the library's, which
# kestrin_time_boost_check_interfaces() builds and runs.
install(FILES
    "${PROJECT_BINARY_DIR}/KestrinTimeBoostConfig.cmake"
    "${PROJECT_BINARY_DIR}/KestrinTimeBoostConfigVersion.cmake"
    cmake/KestrinTimeBoostInterfaceCheck.cmake
    tools/interface-check/interface_check.cpp
    DESTINATION "${KESTRIN_CMAKE_INSTALL_DIR}"
    COMPONENT development
)

# pkg-config names the interfaces' module, kestrin-ostrel, when they are the stand-in (built here
# or found as its package); an application's own Kestrin::Ostrel brings no module we could name.
set(pc_requires "")
if(KESTRIN_BUILD_OSTREL OR KestrinOstrel_FOUND)
    set(pc_requires "kestrin-ostrel")
endif()
set(pc_defines "")
if(KESTRIN_LIBRARY_TYPE STREQUAL "STATIC")
    set(pc_defines " -DKESTRIN_TIME_BOOST_STATIC_DEFINE")
endif()
# What Boost.Asio needs on Windows, as the CMake package's target carries it.
set(KESTRIN_PC_SYSTEM_LIBS "")
if(WIN32)
    set(KESTRIN_PC_SYSTEM_LIBS " -lws2_32 -lmswsock")
endif()
kestrin_install_pkg_config(cmake/kestrin-time-boost.pc.in development
    DEFINES "${pc_defines}" REQUIRES "${pc_requires}")

# The documentation: the examples, which build on their own against the installed package, and
# the HTML reference, registered with doc-base.
install(DIRECTORY examples/
    DESTINATION "${KESTRIN_DOC_DIR}/examples"
    COMPONENT documentation
    FILES_MATCHING PATTERN "*.cpp" PATTERN "CMakeLists.txt"
)
if(TARGET kestrin_reference)
    install(DIRECTORY "${PROJECT_BINARY_DIR}/docs/html/"
        DESTINATION "${KESTRIN_DOC_DIR}/html"
        COMPONENT documentation
    )
    # doc-base wants absolute paths: the prefix is known only at install time.
    install(CODE "
        set(KESTRIN_HTML_DIR \"\${CMAKE_INSTALL_PREFIX}/${KESTRIN_DOC_DIR}/html\")
        configure_file(\"${PROJECT_SOURCE_DIR}/cmake/doc-base.in\"
            \"${PROJECT_BINARY_DIR}/debian/doc-base\" @ONLY)"
        COMPONENT documentation
    )
    install(FILES "${PROJECT_BINARY_DIR}/debian/doc-base"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc-base"
        RENAME kestrin-time-boost
        COMPONENT documentation
    )
endif()
