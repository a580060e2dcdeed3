include(CMakePackageConfigHelpers)

set(KESTRIN_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/KestrinTimeBoost")
# Debian package names, also used for the licence's place under share/doc.
set(KESTRIN_RUNTIME_PACKAGE "libkestrin-time-boost${PROJECT_VERSION_MAJOR}")
set(KESTRIN_DEVELOPMENT_PACKAGE "libkestrin-time-boost-dev")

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
# The licence goes with each component, where Debian looks for it.
install(FILES LICENSE
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${KESTRIN_RUNTIME_PACKAGE}"
    RENAME copyright
    COMPONENT runtime
)
install(FILES LICENSE
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${KESTRIN_DEVELOPMENT_PACKAGE}"
    RENAME copyright
    COMPONENT development
)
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
