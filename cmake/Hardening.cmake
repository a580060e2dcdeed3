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
    target_compile_options(kestrin_hardening INTERFACE
        -fstack-protector-strong -Wformat -Werror=format-security)
    if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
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
