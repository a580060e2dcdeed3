# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Debian packages from the install components (cmake/Install.cmake): `cpack -G DEB` in a build
# directory makes libkestrin-time-boost1, libkestrin-time-boost-dev, libkestrin-time-boost-doc
# and, when the stand-in is built here, libkestrin-ostrel1 and libkestrin-ostrel-dev. They are
# native packages for /usr and pass lintian without errors or warnings.
set(CPACK_PACKAGE_NAME "kestrin-time-boost")
set(CPACK_PACKAGE_VENDOR "Kestrin Time Boost")
set(CPACK_PACKAGE_CONTACT "${KESTRIN_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_COMPONENTS_ALL ${KESTRIN_COMPONENTS})
set(CPACK_STRIP_FILES ON)
# Each package's summary is the first line of its own description, and the shared libraries'
# dependencies come from dpkg-shlibdeps (see the file).
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/CPackProjectConfig.cmake")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTRIN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "libs")
# Control files 0644 and scripts 0755, whatever the source tree's modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack's own shlibs and dependency scan would also give each library package maintainer scripts
# that call ldconfig. The library packages carry an ldconfig trigger instead, their shlibs and
# symbols files, and the dependencies that dpkg-shlibdeps finds (CPackProjectConfig.cmake).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

# kestrin_debian_library(<component> <package> <library target>)
# The control files of a shared library's package: the ldconfig trigger, the shlibs file, and the
# symbols file, which CPackProjectConfig.cmake makes from cmake/debian/<package>.symbols and the
# library built.
set(KESTRIN_DEBIAN_LIBRARIES "")
function(kestrin_debian_library component package target)
    string(TOUPPER "${component}" upper)
    set(control "${PROJECT_BINARY_DIR}/debian/${component}")
    get_target_property(output_name ${target} OUTPUT_NAME)
    file(WRITE "${control}/triggers" "activate-noawait ldconfig\n")
    file(WRITE "${control}/shlibs"
        "lib${output_name} ${PROJECT_VERSION_MAJOR} ${package} (>= ${PROJECT_VERSION})\n")
    set(CPACK_DEBIAN_${upper}_PACKAGE_NAME "${package}" PARENT_SCOPE)
    set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA
        "${control}/triggers" "${control}/shlibs" "${control}/symbols" PARENT_SCOPE)
    # For CPackProjectConfig.cmake: the component, its package, its library in the build tree.
    set(KESTRIN_DEBIAN_LIBRARIES ${KESTRIN_DEBIAN_LIBRARIES} ${upper} ${package}
        "$<TARGET_FILE:${target}>" PARENT_SCOPE)
endfunction()

kestrin_debian_library(runtime "${KESTRIN_RUNTIME_PACKAGE}" kestrin_time_boost)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION [[
Boost.Asio timers behind the Kestrin::Time interfaces
Duration timers, deadline timers on a clock of the caller's, and a factory for
both, on one process-wide event-loop thread or on the application's own
io_context. This package holds the shared library.]])

# The headers expose boost::asio::io_context, so -dev needs the exact Boost it was built with. The
# interface headers come from the stand-in's -dev package or from the application's own
# interface package: both own the same files, so each provides, conflicts with and replaces the
# virtual package kestrin-time-interfaces-dev, and -dev depends on the stand-in or that virtual.
# Either then installs in place of the other without a file clash, and -dev stays.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "${KESTRIN_DEVELOPMENT_PACKAGE}")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION [[
Boost.Asio timers behind Kestrin::Time - development files
Headers, the CMake package KestrinTimeBoost, the pkg-config file
kestrin-time-boost and a LeakSanitizer suppression file for forked children of
programs built with the sanitizer. The Kestrin::Time interface headers come
from libkestrin-ostrel-dev or from the application's own interface package,
which provides kestrin-time-interfaces-dev.]])
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "${KESTRIN_RUNTIME_PACKAGE} (= ${PROJECT_VERSION}), libboost${Boost_VERSION_MAJOR}.${Boost_VERSION_MINOR}-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS "${KESTRIN_DOCUMENTATION_PACKAGE}")

set(CPACK_DEBIAN_DOCUMENTATION_PACKAGE_NAME "${KESTRIN_DOCUMENTATION_PACKAGE}")
set(CPACK_DEBIAN_DOCUMENTATION_PACKAGE_SECTION "doc")
set(CPACK_DEBIAN_DOCUMENTATION_PACKAGE_ARCHITECTURE "all")
set(CPACK_DEBIAN_DOCUMENTATION_DESCRIPTION [[
Boost.Asio timers behind Kestrin::Time - documentation
The example programs, which build on their own against the installed
package, in /usr/share/doc/libkestrin-time-boost-doc/examples, and the HTML
reference in /usr/share/doc/libkestrin-time-boost-doc/html.]])

if(KESTRIN_BUILD_OSTREL)
    # dpkg-shlibdeps does not know the stand-in built here: the runtime package names it itself.
    set(CPACK_KESTRIN_RUNTIME_DEPENDS "${KESTRIN_OSTREL_RUNTIME_PACKAGE} (>= ${PROJECT_VERSION})")
    string(APPEND CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS ", "
        "${KESTRIN_OSTREL_DEVELOPMENT_PACKAGE} (= ${PROJECT_VERSION}) | ${KESTRIN_INTERFACES_PACKAGE}")
    kestrin_debian_library(ostrel_runtime "${KESTRIN_OSTREL_RUNTIME_PACKAGE}" kestrin_ostrel)
    set(CPACK_DEBIAN_OSTREL_RUNTIME_DESCRIPTION [[
Stand-in for the Kestrin::Time interface library
The abstract timers, clocks and factories of Kestrin::Time with the base
factory's standard clocks, as libkestrin-time-boost1 was built against them.
This package holds the shared library.]])
    set(CPACK_DEBIAN_OSTREL_DEVELOPMENT_PACKAGE_NAME "${KESTRIN_OSTREL_DEVELOPMENT_PACKAGE}")
    set(CPACK_DEBIAN_OSTREL_DEVELOPMENT_PACKAGE_SECTION "libdevel")
    set(CPACK_DEBIAN_OSTREL_DEVELOPMENT_DESCRIPTION [[
Stand-in for the Kestrin::Time interface library - development files
The Kestrin::Time interface headers, the CMake package KestrinOstrel with the
target Kestrin::Ostrel, and the pkg-config file kestrin-ostrel. An application
that has its own interface package, providing kestrin-time-interfaces-dev,
installs that one instead.]])
    set(CPACK_DEBIAN_OSTREL_DEVELOPMENT_PACKAGE_DEPENDS
        "${KESTRIN_OSTREL_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")
    foreach(relation IN ITEMS PROVIDES CONFLICTS REPLACES)
        set(CPACK_DEBIAN_OSTREL_DEVELOPMENT_PACKAGE_${relation} "${KESTRIN_INTERFACES_PACKAGE}")
    endforeach()
endif()

# The libraries' paths in the build tree, which CPackConfig.cmake cannot hold as generator
# expressions, and the other places CPackProjectConfig.cmake needs.
set(CPACK_KESTRIN_LIBRARIES_FILE "${PROJECT_BINARY_DIR}/debian/libraries.cmake")
file(GENERATE OUTPUT "${CPACK_KESTRIN_LIBRARIES_FILE}"
    CONTENT "set(KESTRIN_DEBIAN_LIBRARIES \"${KESTRIN_DEBIAN_LIBRARIES}\")\n")
set(CPACK_KESTRIN_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_KESTRIN_DEBIAN_DIR "${PROJECT_BINARY_DIR}/debian")
include(CPack)
