// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <Kestrin/Time/Export.hpp>

#include <chrono>
#include <cstdint>

namespace Kestrin::Time {

/// A source of time points.
///
/// Every clock shares one time-point type, whose clock parameter is IClock itself; a time point
/// means something only against the clock that produced it.
///
/// Implementations override only Now(). Timers call it concurrently from several threads and
/// without holding any lock, so it must be thread-safe, and it must not throw.
class KESTRIN_TIME_EXPORT IClock {
public:
    using rep = std::int64_t;                                      ///< Signed count of ticks.
    using period = std::micro;                                     ///< One tick is a microsecond.
    using duration = std::chrono::duration<rep, period>;           ///< A span of this clock's time.
    using time_point = std::chrono::time_point<IClock, duration>;  ///< A reading of a clock.
    /// Not promised in general: a clock may be set back (ISystemClock).
    static constexpr bool is_steady = false;

    virtual ~IClock();
    /// The current reading: a signed count of microseconds since this clock's own epoch.
    virtual time_point Now() = 0;
};

}  // namespace Kestrin::Time
