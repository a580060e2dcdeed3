include(CMakePackageConfigHelpers)

set(KESTRIN_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/KestrinTimeBoost")

install(TARGETS kestrin_time_boost kestrin_ostrel
    EXPORT KestrinTimeBoostTargets
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime NAMELINK_COMPONENT development
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime
    INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
)
install(DIRECTORY include/ ostrel/include/ "${PROJECT_BINARY_DIR}/include/"
    DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
    COMPONENT development
    FILES_MATCHING PATTERN "*.hpp"
)
install(EXPORT KestrinTimeBoostTargets
    NAMESPACE Kestrin::
    DESTINATION "${KESTRIN_CMAKE_INSTALL_DIR}"
    COMPONENT development
)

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

# pkg-config wants paths relative to ${prefix} where it can have them.
foreach(dir IN ITEMS LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
        set(KESTRIN_PC_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
        set(KESTRIN_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
endforeach()
configure_file(cmake/kestrin-time-boost.pc.in "${PROJECT_BINARY_DIR}/kestrin-time-boost.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/kestrin-time-boost.pc"
    DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
    COMPONENT development
)
