# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Cross-builds for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix: GCC with
# POSIX threads, whose libstdc++ has std::thread and std::mutex). Programs run under Wine, so
# ctest and gtest_discover_tests work as on a native build; Windows finds a program's DLLs
# beside it, so such a build puts them together (CMAKE_RUNTIME_OUTPUT_DIRECTORY, as the
# windows preset does).
#
# KESTRIN_CROSS_ROOT (cache or environment) names a prefix that holds what the build finds for
# Windows: Boost's headers under include/ with its CMake files under
# lib/x86_64-w64-mingw32/cmake/ (Debian's Boost files find the headers three levels above their
# own folder), and GoogleTest and Google Benchmark built for this target.
# scripts/windows-root.sh makes one.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${triplet}-windres)
# The multiarch folder under which the cross root keeps Boost's CMake files.
set(CMAKE_LIBRARY_ARCHITECTURE ${triplet})

if(NOT DEFINED KESTRIN_CROSS_ROOT AND DEFINED ENV{KESTRIN_CROSS_ROOT})
    set(KESTRIN_CROSS_ROOT "$ENV{KESTRIN_CROSS_ROOT}")
endif()
set(KESTRIN_CROSS_ROOT "${KESTRIN_CROSS_ROOT}" CACHE PATH
    "Prefix with Boost, GoogleTest and Google Benchmark for ${triplet}")
# Never the host's /usr: its include directory holds glibc's headers.
set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
if(KESTRIN_CROSS_ROOT)
    list(PREPEND CMAKE_FIND_ROOT_PATH "${KESTRIN_CROSS_ROOT}")
    list(APPEND CMAKE_PREFIX_PATH "${KESTRIN_CROSS_ROOT}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Through a wrapper that finds the compiler's runtime DLLs (see there).
find_program(KESTRIN_WINE NAMES wine)
if(KESTRIN_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")
endif()
