// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// The benchmark's only calls to the system, in one place: a thread's CPU clock, the times the
// kernel ran it (from its schedstat) and its involuntary context switches, on Linux; on Windows
// the thread's CPU time from GetThreadTimes, which has no counterpart of the other two, and
// which grows in whole clock ticks (10 ms under Wine here): over a short window, such as the
// smoke run's, the CPU figures read in steps, or 0. Whatever a system does not give reports 0,
// and the figures made from it read 0. And whether standard output is a terminal, for the
// console's colours.

#pragma once

#include <cstdint>

#if defined(__linux__)
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>

#include <fstream>
#include <string>
#elif defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <io.h>
#include <memory>
#endif

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cstdio>

namespace KestrinBench {

// A thread as another thread reads it. Made on the thread itself.
struct ThreadProbe {
#if defined(__linux__)
    clockid_t cpu{};
    pid_t tid = 0;
#elif defined(_WIN32)
    // A real handle of the thread (GetCurrentThread's names whichever thread uses it; a HANDLE is
    // a void*), shared by the copies and closed with the last.
    std::shared_ptr<void> thread;
#endif

    static ThreadProbe OfThisThread() {
        ThreadProbe probe;
#if defined(__linux__)
        pthread_getcpuclockid(pthread_self(), &probe.cpu);
        probe.tid = static_cast<pid_t>(syscall(SYS_gettid));
#elif defined(_WIN32)
        HANDLE handle = nullptr;
        if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &handle,
                            THREAD_QUERY_LIMITED_INFORMATION, FALSE, 0)) {
            probe.thread.reset(handle, CloseHandle);
        }
#endif
        return probe;
    }

    // The CPU time that the thread has used.
    std::int64_t CpuNs() const {
#if defined(__linux__)
        timespec now{};
        clock_gettime(cpu, &now);
        return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
#elif defined(_WIN32)
        FILETIME created{};
        FILETIME exited{};
        FILETIME kernel{};
        FILETIME user{};
        if (!thread || !GetThreadTimes(thread.get(), &created, &exited, &kernel, &user)) {
            return 0;
        }
        // In units of 100 ns.
        const auto ticks = [](const FILETIME& time) {
            return static_cast<std::int64_t>(
                (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
        };
        return (ticks(kernel) + ticks(user)) * 100;
#else
        return 0;
#endif
    }

    // The times the kernel has run the thread, so once per wake-up for a thread that sleeps.
    std::int64_t Wakes() const {
#if defined(__linux__)
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
        std::int64_t runNs = 0;
        std::int64_t waitNs = 0;
        std::int64_t slices = 0;
        in >> runNs >> waitNs >> slices;
        return slices;
#else
        return 0;
#endif
    }
};

// The calling thread's involuntary context switches so far: how often it lost its core.
inline std::int64_t InvoluntarySwitches() {
#if defined(__linux__) && defined(RUSAGE_THREAD)
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nivcsw;
#else
    return 0;
#endif
}

inline bool StdoutIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(STDOUT_FILENO) != 0;
#endif
}

}  // namespace KestrinBench
