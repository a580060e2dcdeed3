// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// Out-of-line destructors anchor each interface's vtable and type information in this library,
// so that every module sees one definition of them.
#include <Kestrin/Time/IChronometer.hpp>
#include <Kestrin/Time/IClock.hpp>
#include <Kestrin/Time/IDeadlineTimer.hpp>
#include <Kestrin/Time/IDurationTimer.hpp>
#include <Kestrin/Time/ISystemClock.hpp>
#include <Kestrin/Time/ITimer.hpp>
#include <Kestrin/Time/TimerFactory.hpp>

namespace Kestrin::Time {

ITimer::~ITimer() = default;
IDurationTimer::~IDurationTimer() = default;
IDeadlineTimer::~IDeadlineTimer() = default;
IClock::~IClock() = default;
ISystemClock::~ISystemClock() = default;
IChronometer::~IChronometer() = default;
TimerFactory::~TimerFactory() = default;

}  // namespace Kestrin::Time
