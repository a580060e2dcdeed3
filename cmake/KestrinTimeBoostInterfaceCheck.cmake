# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# The check that an application's Kestrin::Time interface headers match the ones the library
# was built with (interface_check.cpp, installed beside this file). The package config includes
# this file, which gives
#
#     kestrin_time_boost_check_interfaces([TARGET <name>])
#
# It adds the executable <name> (default kestrin_time_boost_interface_check), compiled against
# the project's Kestrin::Ostrel and linked with Kestrin::TimeBoost, and runs it after every build
# of it, so that the build fails on a mismatch and names the interface. Run with -P, this file
# runs a built check: -DKESTRIN_INTERFACE_CHECK=<program> [-DKESTRIN_INTERFACE_CHECK_EMULATOR=...].
if(CMAKE_SCRIPT_MODE_FILE)
    execute_process(COMMAND ${KESTRIN_INTERFACE_CHECK_EMULATOR} "${KESTRIN_INTERFACE_CHECK}"
        RESULT_VARIABLE result
        OUTPUT_VARIABLE output
        ERROR_VARIABLE output
    )
    if(result EQUAL 0)
        message(STATUS "Kestrin Time Boost: the Kestrin::Time interface headers match the library's")
        return()
    endif()
    # Gone, so that the next build builds and runs it again instead of taking it as up to date.
    file(REMOVE "${KESTRIN_INTERFACE_CHECK}")
    # The check names the interface that failed, or, after a crash, the last one it began to
    # drive.
    if(output MATCHES "kestrin-interface-check: ([^\n]*) does not match the library's")
        set(interface "${CMAKE_MATCH_1}")
    else()
        string(REGEX MATCHALL "kestrin-interface-check: checking [^\n]*" steps "${output}")
        list(POP_BACK steps step)
        string(REGEX REPLACE "^kestrin-interface-check: checking " "" interface "${step}")
    endif()
    if(interface STREQUAL "")
        set(interface "the interfaces")
    endif()
    message("${output}")
    message(FATAL_ERROR "Kestrin Time Boost: the Kestrin::Time interface headers of "
        "this build do not match the ones the library was built with: the check failed (${result}) "
        "while it drove ${interface}. Compare that class with the stand-in's headers (the same "
        "classes, bases, virtual functions in the same order, signatures and FinishReason values), "
        "or build Kestrin Time Boost from source against your interface library "
        "(KESTRIN_BUILD_OSTREL=OFF).")
endif()

set_property(GLOBAL PROPERTY KESTRIN_INTERFACE_CHECK_DIR "${CMAKE_CURRENT_LIST_DIR}")

function(kestrin_time_boost_check_interfaces)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "TARGET" "")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "kestrin_time_boost_check_interfaces: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    if(NOT arg_TARGET)
        set(arg_TARGET kestrin_time_boost_interface_check)
    endif()
    get_property(dir GLOBAL PROPERTY KESTRIN_INTERFACE_CHECK_DIR)
    add_executable(${arg_TARGET} "${dir}/interface_check.cpp")
    target_link_libraries(${arg_TARGET} PRIVATE Kestrin::TimeBoost)
    target_compile_features(${arg_TARGET} PRIVATE cxx_std_17)
    if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
        message(STATUS "Kestrin Time Boost: ${arg_TARGET} is built but not run (cross-compiling "
            "without CMAKE_CROSSCOMPILING_EMULATOR): run it on the target")
        return()
    endif()
    add_custom_command(TARGET ${arg_TARGET} POST_BUILD
        COMMAND "${CMAKE_COMMAND}" "-DKESTRIN_INTERFACE_CHECK=$<TARGET_FILE:${arg_TARGET}>"
            "-DKESTRIN_INTERFACE_CHECK_EMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
            -P "${dir}/KestrinTimeBoostInterfaceCheck.cmake"
        COMMENT "Checking the Kestrin::Time interface headers against Kestrin Time Boost"
        VERBATIM
    )
endfunction()
