# Debian packages from the install components: `cpack -G DEB` in a build directory makes the
# runtime package (both shared libraries) and the -dev package (headers, CMake package,
# pkg-config file, link names).
set(CPACK_PACKAGE_NAME "kestrin-time-boost")
set(CPACK_PACKAGE_VENDOR "Kestrin")
set(CPACK_PACKAGE_CONTACT "Kestrin Time Boost maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION "libs")
# Adds the shlibs file and the ldconfig trigger to the runtime package.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "${KESTRIN_RUNTIME_PACKAGE}")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Boost.Asio timers behind the Kestrin::Time interfaces (shared libraries)")
# libc and libstdc++ from dpkg-shlibdeps; libkestrin-ostrel is in this package itself.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)

# The headers expose boost::asio::io_context, so -dev needs the exact Boost it was built with.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "${KESTRIN_DEVELOPMENT_PACKAGE}")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION "libdevel")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "Boost.Asio timers behind the Kestrin::Time interfaces (headers, CMake and pkg-config files)")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "${KESTRIN_RUNTIME_PACKAGE} (= ${PROJECT_VERSION}), libboost${Boost_VERSION_MAJOR}.${Boost_VERSION_MINOR}-dev")

include(CPack)
