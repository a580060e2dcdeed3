// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

// What the test binary runs under: the sanitizers it was built with, and valgrind.

#if defined(__SANITIZE_ADDRESS__)
#define KESTRIN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRIN_TEST_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define KESTRIN_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTRIN_TEST_TSAN 1
#endif
#endif

#if defined(KESTRIN_TEST_ASAN) || defined(KESTRIN_TEST_TSAN)
#define KESTRIN_TEST_SANITIZED 1
#endif

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define KESTRIN_TEST_ON_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define KESTRIN_TEST_ON_VALGRIND() false
#endif

#if defined(KESTRIN_TEST_TSAN)
#define KESTRIN_TEST_UNDER_TSAN() true
#else
#define KESTRIN_TEST_UNDER_TSAN() false
#endif

// fork() exists on POSIX systems only; a test of what the library does across one is skipped
// elsewhere, and says so.
#if defined(_WIN32)
#define KESTRIN_TEST_HAS_FORK 0
#else
#define KESTRIN_TEST_HAS_FORK 1
#endif
#define KESTRIN_SKIP_WITHOUT_FORK() GTEST_SKIP() << "fork() exists on POSIX systems only"

// Whether io_context::stop() keeps the handlers already queued from running. Boost.Asio's
// completion port (Windows) runs those queued ahead of stop()'s own wake-up before run()
// returns; its POSIX reactors return at once.
#if defined(_WIN32)
#define KESTRIN_TEST_STOP_DROPS_QUEUED 0
#else
#define KESTRIN_TEST_STOP_DROPS_QUEUED 1
#endif

// Skips a test that forks a multi-threaded process under the two runtimes that cannot check it.
#define KESTRIN_SKIP_UNCHECKABLE_FORK()                                                       \
    if (KESTRIN_TEST_UNDER_TSAN()) {                                                          \
        GTEST_SKIP() << "ThreadSanitizer cannot run threads in the child of a fork() from a " \
                        "multi-threaded process";                                             \
    }                                                                                         \
    if (KESTRIN_TEST_ON_VALGRIND()) {                                                         \
        GTEST_SKIP() << "memcheck counts as lost in the child what the threads that did not " \
                        "survive fork() held, which fails the child";                         \
    }
