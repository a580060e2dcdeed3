// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// Exits 0 once a duration timer and a deadline timer made by the installed library fire, and
// the installed Version.hpp names the version of the package that was found (EXPECTED_VERSION).
#include <Kestrin/Time/Boost/Factory.hpp>
#include <Kestrin/Time/Boost/Version.hpp>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <iostream>
#include <string>

int main() {
    // Joins the three numeric macros with dots, so 1, 2 and 3 give "1.2.3".
    const std::string version = std::to_string(KESTRIN_TIME_BOOST_VERSION_MAJOR) + "." +
                                std::to_string(KESTRIN_TIME_BOOST_VERSION_MINOR) + "." +
                                std::to_string(KESTRIN_TIME_BOOST_VERSION_PATCH);
    // The joined text must match both the package's version and the header's own string. The
    // single number packs two decimal digits each for minor and patch: 1.2.3 becomes 10000 + 200 +
    // 3 = 10203.
    if (version != EXPECTED_VERSION || version != KESTRIN_TIME_BOOST_VERSION_STRING ||
        KESTRIN_TIME_BOOST_VERSION != KESTRIN_TIME_BOOST_VERSION_MAJOR * 10000 +
                                          KESTRIN_TIME_BOOST_VERSION_MINOR * 100 +
                                          KESTRIN_TIME_BOOST_VERSION_PATCH) {
        std::cout << "consumer: Version.hpp says " << version << ", the package "
                  << EXPECTED_VERSION << std::endl;
        // Leaves before any timer exists, so a version mismatch is reported by itself.
        return 1;
    }
    using Kestrin::Time::ITimer;
    Kestrin::Time::Boost::Factory factory;
    auto duration = factory.CreateDurationTimer();
    auto deadline = factory.CreateSteadyDeadlineTimer();
    auto clock = factory.CreateSteadyClock();

    std::promise<ITimer::FinishReason> first, second;
    duration->Start(std::chrono::milliseconds(1),
                    [&](ITimer::FinishReason reason) { first.set_value(reason); });
    deadline->Start(clock->Now() + std::chrono::milliseconds(1),
                    [&](ITimer::FinishReason reason) { second.set_value(reason); });
    // Each get() blocks until its callback has set the reason. If the first reason is not Expired,
    // && skips the wait for the second.
    const bool ok =
        first.get_future().get() == ITimer::Expired && second.get_future().get() == ITimer::Expired;
    std::cout << (ok ? "consumer: both timers expired" : "consumer: wrong reason") << std::endl;
    // The exit status carries the verdict to whatever runs the program; the printed line is for
    // people.
    return ok ? 0 : 1;
}
