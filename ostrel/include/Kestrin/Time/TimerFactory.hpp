// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <Kestrin/Time/Export.hpp>
#include <Kestrin/Time/IClock.hpp>
#include <Kestrin/Time/IDeadlineTimer.hpp>
#include <Kestrin/Time/IDurationTimer.hpp>

#include <memory>

namespace Kestrin::Time {

/// Creates timers. Implementations never return an empty pointer: they return a timer or throw.
class KESTRIN_TIME_EXPORT TimerFactory {
public:
    virtual ~TimerFactory();
    /// A new duration timer.
    virtual std::shared_ptr<IDurationTimer> CreateDurationTimer() = 0;
    /// A deadline timer on `clock`. Throws std::logic_error when `clock` is empty.
    virtual std::shared_ptr<IDeadlineTimer> CreateDeadlineTimer(
        const std::shared_ptr<IClock>& clock) = 0;
    /// A deadline timer on a new steady clock.
    virtual std::shared_ptr<IDeadlineTimer> CreateSteadyDeadlineTimer() = 0;
    /// A deadline timer on a new system clock.
    virtual std::shared_ptr<IDeadlineTimer> CreateSystemDeadlineTimer() = 0;
};

}  // namespace Kestrin::Time
