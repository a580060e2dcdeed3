// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// Uses only what libkestrin-time-boost itself defines, so a link with --as-needed leaves
// libkestrin-ostrel out of the program: the library must then find it through its own run path.
// Exits 0 once a duration timer fires.
#include <Kestrin/Time/Boost/Factory.hpp>

#include <chrono>
#include <future>
#include <iostream>

int main() {
    using Kestrin::Time::ITimer;
    Kestrin::Time::Boost::Factory factory;
    auto timer = factory.CreateDurationTimer();
    std::promise<ITimer::FinishReason> finished;
    timer->Start(std::chrono::milliseconds(1),
                 [&](ITimer::FinishReason reason) { finished.set_value(reason); });
    const bool ok = finished.get_future().get() == ITimer::Expired;
    std::cout << (ok ? "duration-only consumer: expired" : "duration-only consumer: wrong reason")
              << std::endl;
    return ok ? 0 : 1;
}
