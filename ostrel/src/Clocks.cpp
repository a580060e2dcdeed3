// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#include <Kestrin/Time/ClockFactory.hpp>

#include <atomic>
#include <chrono>

namespace Kestrin::Time {
namespace {

// Implements the standard clocks over std::chrono and returns them behind their interfaces. Both
// clocks read through one template that converts the standard clock's ticks to whole microseconds,
// dropping any remainder, and they keep no state, so concurrent calls need no lock. Only the
// chronometer holds state: an atomic start tick, which is subtracted from a fresh reading.
template <typename StdClock>
IClock::time_point ReadAsMicroseconds() {
    const auto sinceEpoch = StdClock::now().time_since_epoch();
    return IClock::time_point(std::chrono::duration_cast<IClock::duration>(sinceEpoch));
}

class SteadyClock final : public IClock {
public:
    time_point Now() override { return ReadAsMicroseconds<std::chrono::steady_clock>(); }
};

class SystemClock final : public ISystemClock {
public:
    time_point Now() override { return ReadAsMicroseconds<std::chrono::system_clock>(); }
};

class SteadyChronometer final : public IChronometer {
public:
    std::chrono::duration<std::int64_t, std::micro> Elapsed() override {
        // Subtracts in the clock's native ticks and converts only the difference, so rounding
        // happens once: with nanosecond ticks, 2999 elapsed ticks give 2 microseconds.
        const std::chrono::steady_clock::duration elapsed(NowTicks() -
                                                          start.load(std::memory_order_relaxed));
        return std::chrono::duration_cast<std::chrono::microseconds>(elapsed);
    }

    // Relaxed order is enough, since the start tick publishes no other data to the threads that
    // read it.
    void Reset() override { start.store(NowTicks(), std::memory_order_relaxed); }

private:
    static std::chrono::steady_clock::rep NowTicks() {
        return std::chrono::steady_clock::now().time_since_epoch().count();
    }

    // Atomic so that Reset() may race with Elapsed() on other threads.
    std::atomic<std::chrono::steady_clock::rep> start{NowTicks()};
};

}  // namespace

ClockFactory::~ClockFactory() = default;

std::shared_ptr<IClock> ClockFactory::CreateSteadyClock() {
    return std::make_shared<SteadyClock>();
}

std::shared_ptr<ISystemClock> ClockFactory::CreateSystemClock() {
    return std::make_shared<SystemClock>();
}

std::shared_ptr<IChronometer> ClockFactory::CreateChronometer() {
    return std::make_shared<SteadyChronometer>();
}

}  // namespace Kestrin::Time
