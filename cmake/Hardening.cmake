# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Debian's hardening flags on the libraries' own code, whoever builds them: what
# `DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags` gives on Debian 12 (stack protector,
# format checks, _FORTIFY_SOURCE=2, a read-only relocation table bound at load time), without its
# -g -O2 (the build type chooses those). _FORTIFY_SOURCE needs the optimiser, so it is left out
# of unoptimised builds (the Debug presets, the sanitizers), and out of any build whose flags
# choose a level of their own. Never passed on to consumers.
add_library(kestrin_hardening INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    include(CheckCXXSourceCompiles)
    include(CMakePushCheckState)
    # Each flag only where code compiled with it links as the libraries do, without the flag on
    # the link line: mingw-w64 implements the stack protector and the fortified functions in
    # libssp, which its driver adds only when the flag is given at the link too, and which would
    # become one more DLL for every consumer to ship. (CMAKE_REQUIRED_DEFINITIONS reach the
    # compiler only.)
    set(kestrin_hardening_probe [[
        #include <cstring>
        int main(int argc, char** argv) {
            char buffer[64];
            std::strcpy(buffer, argv[argc - 1]);
            return buffer[0];
        }
    ]])
    cmake_push_check_state(RESET)
    set(CMAKE_REQUIRED_QUIET ON)
    set(CMAKE_REQUIRED_DEFINITIONS -fstack-protector-strong)
    check_cxx_source_compiles("${kestrin_hardening_probe}" KESTRIN_HAS_STACK_PROTECTOR)
    set(CMAKE_REQUIRED_DEFINITIONS -O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
    check_cxx_source_compiles("${kestrin_hardening_probe}" KESTRIN_HAS_FORTIFY_SOURCE)
    cmake_pop_check_state()

    target_compile_options(kestrin_hardening INTERFACE -Wformat -Werror=format-security)
    if(KESTRIN_HAS_STACK_PROTECTOR)
        target_compile_options(kestrin_hardening INTERFACE -fstack-protector-strong)
    endif()
    if(KESTRIN_HAS_FORTIFY_SOURCE AND NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
        # -U first: some compilers define a level of their own.
        target_compile_options(kestrin_hardening INTERFACE
            "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
    endif()
endif()
if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
    target_link_options(kestrin_hardening INTERFACE LINKER:-z,relro LINKER:-z,now)
endif()

foreach(target IN ITEMS kestrin_time_boost_objects kestrin_time_boost kestrin_ostrel)
    if(TARGET ${target})
        target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:kestrin_hardening>)
    endif()
endforeach()
