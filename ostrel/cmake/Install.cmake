# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Installs the stand-in as a package of its own, so that an application's real interface
# library can take its place: the library (component ostrel_runtime), and the interface headers,
# its CMake package KestrinOstrel with the target Kestrin::Ostrel and kestrin-ostrel.pc
# (component ostrel_development). Included from cmake/Install.cmake.
set(KESTRIN_OSTREL_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/KestrinOstrel")
kestrin_install_library(kestrin_ostrel KestrinOstrelTargets ostrel_runtime ostrel_development)
install(DIRECTORY "${CMAKE_CURRENT_LIST_DIR}/../include/"
    DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
    COMPONENT ostrel_development
    FILES_MATCHING PATTERN "*.hpp"
)
install(FILES "${PROJECT_BINARY_DIR}/include/Kestrin/Time/Export.hpp"
    DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/Kestrin/Time"
    COMPONENT ostrel_development
)
install(EXPORT KestrinOstrelTargets
    NAMESPACE Kestrin::
    DESTINATION "${KESTRIN_OSTREL_CMAKE_INSTALL_DIR}"
    COMPONENT ostrel_development
)
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/KestrinOstrelConfig.cmake.in"
    "${PROJECT_BINARY_DIR}/KestrinOstrelConfig.cmake"
    INSTALL_DESTINATION "${KESTRIN_OSTREL_CMAKE_INSTALL_DIR}"
)
write_basic_package_version_file("${PROJECT_BINARY_DIR}/KestrinOstrelConfigVersion.cmake"
    COMPATIBILITY SameMajorVersion
)
install(FILES
    "${PROJECT_BINARY_DIR}/KestrinOstrelConfig.cmake"
    "${PROJECT_BINARY_DIR}/KestrinOstrelConfigVersion.cmake"
    DESTINATION "${KESTRIN_OSTREL_CMAKE_INSTALL_DIR}"
    COMPONENT ostrel_development
)
set(pc_defines "")
if(KESTRIN_LIBRARY_TYPE STREQUAL "STATIC")
    set(pc_defines " -DKESTRIN_TIME_STATIC_DEFINE")
endif()
kestrin_install_pkg_config("${CMAKE_CURRENT_LIST_DIR}/kestrin-ostrel.pc.in" ostrel_development
    DEFINES "${pc_defines}")
