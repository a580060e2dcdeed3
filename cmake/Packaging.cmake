# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Debian packages from the install components: `cpack -G DEB` in a build directory makes the
# runtime package (both shared libraries), the -dev package (headers, CMake package, pkg-config
# file, link names) and, when the reference is built, the -doc package (the HTML reference).
# They are native packages for /usr and pass lintian without errors or warnings.
set(CPACK_PACKAGE_NAME "kestrin-time-boost")
set(CPACK_PACKAGE_VENDOR "Kestrin Time Boost")
set(CPACK_PACKAGE_CONTACT "${KESTRIN_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_COMPONENTS_ALL ${KESTRIN_COMPONENTS})
set(CPACK_STRIP_FILES ON)
# Each package's summary is the first line of its own description (see the file).
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/CPackProjectConfig.cmake")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTRIN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "libs")
# Control files 0644 and scripts 0755, whatever the source tree's modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Runtime: the shlibs file, and the ldconfig trigger instead of maintainer scripts. CPack writes
# postinst and postrm scripts that call ldconfig unless the control files it is given include
# files of those names; the two named here do not exist, so the package has no scripts at all.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(KESTRIN_RUNTIME_CONTROL "${PROJECT_BINARY_DIR}/debian/runtime")
file(WRITE "${KESTRIN_RUNTIME_CONTROL}/triggers" "activate-noawait ldconfig\n")
file(REMOVE "${KESTRIN_RUNTIME_CONTROL}/postinst" "${KESTRIN_RUNTIME_CONTROL}/postrm")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${KESTRIN_RUNTIME_CONTROL}/triggers"
    "${KESTRIN_RUNTIME_CONTROL}/postinst" "${KESTRIN_RUNTIME_CONTROL}/postrm")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "${KESTRIN_RUNTIME_PACKAGE}")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION [[
Boost.Asio timers behind the Kestrin::Time interfaces
Duration timers, deadline timers on a clock of the caller's, and a factory for
both, on one process-wide event-loop thread or on the application's own
io_context. This package holds the shared libraries, among them a stand-in for
the application's Kestrin::Time interface library.]])
# libc and libstdc++ from dpkg-shlibdeps; libkestrin-ostrel is in this package itself.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)

# The headers expose boost::asio::io_context, so -dev needs the exact Boost it was built with.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "${KESTRIN_DEVELOPMENT_PACKAGE}")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION [[
Boost.Asio timers behind Kestrin::Time - development files
Headers, the CMake package KestrinTimeBoost, the pkg-config file
kestrin-time-boost and a LeakSanitizer suppression file for forked children of
programs built with the sanitizer.]])
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "${KESTRIN_RUNTIME_PACKAGE} (= ${PROJECT_VERSION}), libboost${Boost_VERSION_MAJOR}.${Boost_VERSION_MINOR}-dev")

if("documentation" IN_LIST KESTRIN_COMPONENTS)
    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS "${KESTRIN_DOCUMENTATION_PACKAGE}")
    set(CPACK_DEBIAN_DOCUMENTATION_PACKAGE_NAME "${KESTRIN_DOCUMENTATION_PACKAGE}")
    set(CPACK_DEBIAN_DOCUMENTATION_PACKAGE_SECTION "doc")
    set(CPACK_DEBIAN_DOCUMENTATION_PACKAGE_ARCHITECTURE "all")
    set(CPACK_DEBIAN_DOCUMENTATION_DESCRIPTION [[
Boost.Asio timers behind Kestrin::Time - API reference
The HTML reference of the public headers, with the README as its front page,
in /usr/share/doc/libkestrin-time-boost-doc/html.]])
endif()

include(CPack)
