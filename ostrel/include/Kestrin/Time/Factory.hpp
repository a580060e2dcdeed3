// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <Kestrin/Time/ClockFactory.hpp>
#include <Kestrin/Time/TimerFactory.hpp>

namespace Kestrin::Time {

/// The base of concrete factories, with the standard clocks.
///
/// It has the clocks of ClockFactory, and steady and system deadline timers made from
/// CreateDeadlineTimer with those clocks. A derived factory supplies CreateDurationTimer and
/// CreateDeadlineTimer. Holds no state.
class KESTRIN_TIME_EXPORT Factory : public ClockFactory, public TimerFactory {
public:
    Factory();
    /// Copies nothing: a factory base holds no state.
    Factory(const Factory&);
    /// Copies nothing: a factory base holds no state.
    Factory& operator=(const Factory&);
    ~Factory() override;

    /// CreateDeadlineTimer(CreateSteadyClock())
    std::shared_ptr<IDeadlineTimer> CreateSteadyDeadlineTimer() override;
    /// CreateDeadlineTimer(CreateSystemClock())
    std::shared_ptr<IDeadlineTimer> CreateSystemDeadlineTimer() override;
};

}  // namespace Kestrin::Time
