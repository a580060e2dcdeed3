// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#include "timers/SpinningMutex.hpp"

#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace Kestrin::Time::Boost {
namespace {

// How long a contender spins before it sleeps: 100 pauses, about 3.5 us on the AMD EPYC virtual
// machine the figures in bench/ come from (a pause takes about 35 ns there), which covers a few
// holders in turn. Measured on 4 threads starting on one shared duration timer, as a ratio to
// raw Boost.Asio (medians of 5 runs): 1.61x without spinning, 1.53x with 30 pauses, 1.47x with
// 100, 1.48x with 300, 1.56x with 1,000. On idle timeouts restarted from 4 threads on one timer:
// 1.30x without spinning, 1.14x with 100 pauses (medians of 3 runs).
constexpr int kSpinPauses = 100;

int UsableCpus() {
#if defined(__linux__)
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
        return CPU_COUNT(&cpus);
    }
#endif
    return static_cast<int>(std::thread::hardware_concurrency());
}

bool SpinningPays() {
    // Read once: the first contended lock of the process decides.
    static const bool pays = UsableCpus() != 1;
    return pays;
}

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

void SpinningMutex::LockContended() {
    if (SpinningPays()) {
        for (int pause = 0; pause < kSpinPauses; ++pause) {
            Pause();
            if (!held.load(std::memory_order_relaxed) && mutex.try_lock()) {
                return;
            }
        }
    }
    mutex.lock();
}

}  // namespace Kestrin::Time::Boost
