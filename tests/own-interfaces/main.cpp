// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// Exits 0 once a duration timer and a deadline timer made by the installed library fire, built
// with the application's own copies of the interface headers: the check marks its copy of
// ITimer.hpp with APP_OWN_KESTRIN_TIME_INTERFACES.
#include <Kestrin/Time/Boost/Factory.hpp>

#include <chrono>
#include <future>
#include <iostream>

#ifndef APP_OWN_KESTRIN_TIME_INTERFACES
#error "built with interface headers other than the application's own copies"
#endif

int main() {
    using Kestrin::Time::ITimer;
    Kestrin::Time::Boost::Factory factory;
    auto duration = factory.CreateDurationTimer();
    auto deadline = factory.CreateSteadyDeadlineTimer();  // the base factory of app_time
    auto clock = factory.CreateSteadyClock();

    std::promise<ITimer::FinishReason> first, second;
    duration->Start(std::chrono::milliseconds(1),
                    [&](ITimer::FinishReason reason) { first.set_value(reason); });
    deadline->Start(clock->Now() + std::chrono::milliseconds(1),
                    [&](ITimer::FinishReason reason) { second.set_value(reason); });
    const bool ok =
        first.get_future().get() == ITimer::Expired && second.get_future().get() == ITimer::Expired;
    std::cout << (ok ? "own-interfaces consumer: both timers expired" : "wrong reason")
              << std::endl;
    return ok ? 0 : 1;
}
