// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

// Helpers for the exit-order programs. Everything here is usable while static objects are
// being destroyed: plain atomics, system calls, no streams.

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace ExitCheck {

// Reports a broken expectation and ends the process at once with status 1.
[[noreturn]] inline void Fail(const char* what) {
    const char prefix[] = "exit-order check failed: ";
    (void)!write(2, prefix, sizeof prefix - 1);
    (void)!write(2, what, std::strlen(what));
    (void)!write(2, "\n", 1);
    _exit(1);
}

inline void Expect(bool holds, const char* what) {
    if (!holds) {
        Fail(what);
    }
}

inline pid_t ThisThread() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

inline int Threads() {
    DIR* const listing = opendir("/proc/self/task");
    if (listing == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(listing);
    return count;
}

// ThreadSanitizer starts a helper thread with the first thread of a process; starting one
// first keeps it out of later counts.
inline int ThreadsAfterWarmUp() {
    std::thread([] {}).join();
    return Threads();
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
    std::atomic<pid_t> exitThread{0};  // the thread expected to run the exit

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
