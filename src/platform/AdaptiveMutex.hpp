// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

// Part of the platform seam (Platform.hpp): glibc's adaptive mutex where the build found it,
// std::mutex everywhere else (other POSIX systems, Windows, and builds that force the
// fallbacks).

#if defined(KESTRIN_HAVE_ADAPTIVE_MUTEX)
#include <pthread.h>
#endif

#include <mutex>
#include <system_error>

namespace Kestrin::Time::Boost {

#if defined(KESTRIN_HAVE_ADAPTIVE_MUTEX)

// glibc's adaptive mutex, whose contenders spin for a moment before they sleep, for the duration
// timer's registry: its sections are shorter than the two system calls and the trip through the
// scheduler that a sleeping contender costs. IdleTimeout/shared_timer/10000 and /100000: 1.38x
// and 1.36x raw with it, 1.84x and 1.91x with std::mutex; SharedStart/interleaved 1.80x against
// 2.37x. A failing lock throws std::system_error, as std::mutex does.
class AdaptiveMutex {
public:
    AdaptiveMutex() = default;
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
    ~AdaptiveMutex() { pthread_mutex_destroy(&mutex); }

    void lock() {
        if (const int error = pthread_mutex_lock(&mutex)) {
            throw std::system_error(error, std::system_category());
        }
    }
    void unlock() noexcept { pthread_mutex_unlock(&mutex); }

private:
    pthread_mutex_t mutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

#else

using AdaptiveMutex = std::mutex;

#endif

}  // namespace Kestrin::Time::Boost
