# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Feature tests for the POSIX form of the platform seam (platform/Posix.cpp,
# platform/AdaptiveMutex.hpp): each extension of one system that the library uses, found here,
# with a POSIX fallback where it is missing. KESTRIN_FORCE_POSIX_FALLBACKS takes every fallback
# on a system that has the extensions (Linux with glibc), so that the paths of macOS and the
# BSDs are built and tested there (scripts/check-fallbacks.sh).
option(KESTRIN_FORCE_POSIX_FALLBACKS
    "Use the POSIX fallback of every system extension (the paths of macOS and the BSDs)" OFF)

# The features as an interface of their own, for the bench's floor, which takes the library's
# own platform types (the adaptive mutex) from src/platform/. Empty on Windows, whose form of the
# seam tests for nothing.
add_library(kestrin_platform_features INTERFACE)
target_link_libraries(kestrin_time_boost_objects PRIVATE kestrin_platform_features)

if(WIN32)
    return()
endif()

include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

set(kestrin_platform_features)
if(NOT KESTRIN_FORCE_POSIX_FALLBACKS)
    cmake_push_check_state(RESET)
    set(CMAKE_REQUIRED_QUIET ON)
    set(CMAKE_REQUIRED_LIBRARIES Threads::Threads)
    # glibc's adaptive mutex, which spins for a moment before it sleeps.
    check_cxx_source_compiles([[
        #include <pthread.h>
        int main() { pthread_mutex_t mutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP; return pthread_mutex_lock(&mutex); }
    ]] KESTRIN_HAVE_ADAPTIVE_MUTEX)
    # Linux's expedited membarrier, for the fork gate's own counters.
    check_cxx_source_compiles([[
        #include <linux/membarrier.h>
        #include <sys/syscall.h>
        #include <unistd.h>
        int main() { return static_cast<int>(syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0) & MEMBARRIER_CMD_PRIVATE_EXPEDITED); }
    ]] KESTRIN_HAVE_MEMBARRIER)
    # The thread name: glibc, musl and FreeBSD 12.2+ name any thread, macOS only the caller,
    # OpenBSD and older FreeBSD through pthread_set_name_np.
    check_cxx_source_compiles([[
        #include <pthread.h>
        int main() { return pthread_setname_np(pthread_self(), "name"); }
    ]] KESTRIN_HAVE_PTHREAD_SETNAME_NP_2)
    check_cxx_source_compiles([[
        #include <pthread.h>
        int main() { return pthread_setname_np("name"); }
    ]] KESTRIN_HAVE_PTHREAD_SETNAME_NP_1)
    check_cxx_source_compiles([[
        #include <pthread.h>
        #include <pthread_np.h>
        int main() { pthread_set_name_np(pthread_self(), "name"); return 0; }
    ]] KESTRIN_HAVE_PTHREAD_SET_NAME_NP)
    cmake_pop_check_state()
    foreach(feature IN ITEMS ADAPTIVE_MUTEX MEMBARRIER PTHREAD_SETNAME_NP_2 PTHREAD_SETNAME_NP_1
                             PTHREAD_SET_NAME_NP)
        if(KESTRIN_HAVE_${feature})
            list(APPEND kestrin_platform_features KESTRIN_HAVE_${feature})
        endif()
    endforeach()
endif()
message(STATUS "Kestrin Time Boost: system extensions used: ${kestrin_platform_features}")
target_compile_definitions(kestrin_platform_features INTERFACE ${kestrin_platform_features})
