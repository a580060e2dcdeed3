// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

// Helpers for the exit-order programs. Everything here is usable while static objects are
// being destroyed: plain atomics, system calls, no streams.

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <io.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "support/Threads.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace ExitCheck {

#if defined(_WIN32)
using ThreadNumber = unsigned long;
#else
using ThreadNumber = pid_t;
#endif

inline void WriteError(const char* text, std::size_t length) {
#if defined(_WIN32)
    (void)!_write(2, text, static_cast<unsigned>(length));
#else
    (void)!write(2, text, length);
#endif
}

// Reports a broken expectation and ends the process at once with status 1.
[[noreturn]] inline void Fail(const char* what) {
    const char prefix[] = "exit-order check failed: ";
    WriteError(prefix, sizeof prefix - 1);
    WriteError(what, std::strlen(what));
    WriteError("\n", 1);
    std::_Exit(1);
}

inline void Expect(bool holds, const char* what) {
    if (!holds) {
        Fail(what);
    }
}

inline ThreadNumber ThisThread() {
#if defined(_WIN32)
    return GetCurrentThreadId();
#else
    return static_cast<pid_t>(syscall(SYS_gettid));
#endif
}

// ThreadSanitizer starts a helper thread with the first thread of a process; starting one
// first keeps it out of later counts.
inline std::size_t ThreadsAfterWarmUp() {
    std::thread([] {}).join();
    return KestrinTest::ThreadCount();
}

// Polls `condition` for up to ten seconds.
template <typename Condition>
bool WaitUntil(Condition condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Callback outcomes, counted where the static destructors cannot reach them.
struct Tally {
    std::atomic<int> expired{0};
    std::atomic<int> cancelled{0};
    std::atomic<int> cancelledOnExitThread{0};
    std::atomic<ThreadNumber> exitThread{0};  // the thread expected to run the exit

    void Count(bool isExpired) {
        if (isExpired) {
            ++expired;
        } else {
            ++cancelled;
            if (ThisThread() == exitThread.load()) {
                ++cancelledOnExitThread;
            }
        }
    }
};

}  // namespace ExitCheck
