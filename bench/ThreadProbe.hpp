// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// The benchmark's only Linux-specific calls, in one place: a thread's CPU clock, the times the
// kernel ran it (from its schedstat) and its involuntary context switches. Elsewhere each
// reports 0, and the figures made from them read 0.

#pragma once

#include <cstdint>

#if defined(__linux__)
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#endif

namespace KestrinBench {

// A thread as another thread reads it. Made on the thread itself.
struct ThreadProbe {
#if defined(__linux__)
    clockid_t cpu{};
    pid_t tid = 0;
#endif

    static ThreadProbe OfThisThread() {
        ThreadProbe probe;
#if defined(__linux__)
        pthread_getcpuclockid(pthread_self(), &probe.cpu);
        probe.tid = static_cast<pid_t>(syscall(SYS_gettid));
#endif
        return probe;
    }

    // The CPU time that the thread has used.
    std::int64_t CpuNs() const {
#if defined(__linux__)
        timespec now{};
        clock_gettime(cpu, &now);
        return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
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

}  // namespace KestrinBench
