// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#include <Kestrin/Time/Factory.hpp>

namespace Kestrin::Time {

// Both deadline-timer shortcuts request a clock on each call and pass it to the virtual
// CreateDeadlineTimer, so a derived factory chooses the timer and can replace the clock.
Factory::Factory() = default;
Factory::Factory(const Factory&) = default;
Factory& Factory::operator=(const Factory&) = default;
Factory::~Factory() = default;

std::shared_ptr<IDeadlineTimer> Factory::CreateSteadyDeadlineTimer() {
    return CreateDeadlineTimer(CreateSteadyClock());
}

std::shared_ptr<IDeadlineTimer> Factory::CreateSystemDeadlineTimer() {
    return CreateDeadlineTimer(CreateSystemClock());
}

}  // namespace Kestrin::Time
