// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <Kestrin/Time/Export.hpp>
#include <Kestrin/Time/IChronometer.hpp>
#include <Kestrin/Time/IClock.hpp>
#include <Kestrin/Time/ISystemClock.hpp>

#include <memory>

namespace Kestrin::Time {

/// Creates the standard clocks. Every clock it returns is thread-safe.
class KESTRIN_TIME_EXPORT ClockFactory {
public:
    virtual ~ClockFactory();
    /// A clock on std::chrono::steady_clock: monotonic, epoch unspecified (usually boot).
    virtual std::shared_ptr<IClock> CreateSteadyClock();
    /// A clock on std::chrono::system_clock: microseconds since the Unix epoch.
    virtual std::shared_ptr<ISystemClock> CreateSystemClock();
    /// A chronometer on std::chrono::steady_clock, started at creation.
    virtual std::shared_ptr<IChronometer> CreateChronometer();
};

}  // namespace Kestrin::Time
