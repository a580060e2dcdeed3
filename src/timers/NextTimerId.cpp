// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#include "timers/NextTimerId.hpp"

#include <atomic>

namespace Kestrin::Time::Boost {

TimerId* NextTimerId() noexcept {
    static std::atomic<std::uint64_t> counter{0};
    // Relaxed: a handle only needs to be unique, not ordered with other memory.
    return TimerIdFromValue(counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

}  // namespace Kestrin::Time::Boost
