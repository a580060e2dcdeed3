// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// Factories held in statics: one at namespace scope, built before main (so the process-wide
// provider and its loop thread exist before main runs), and one function-local static built in
// main, with a timer of each kind held in a function-local static beside it. They are destroyed
// at exit in reverse order of construction, around the library's own static.
//
// Succeeds with status 0 and no sanitizer report.

#include <Kestrin/Time/Boost/Factory.hpp>

#include "exit/ExitCheck.hpp"

#include <chrono>
#include <memory>

namespace {

using Kestrin::Time::ITimer;
using namespace std::chrono_literals;

constexpr int kEntries = 20;

ExitCheck::Tally durations;
ExitCheck::Tally deadlines;

// Built before main.
Kestrin::Time::Boost::Factory early;

Kestrin::Time::Boost::Factory& Late() {
    static Kestrin::Time::Boost::Factory late;
    return late;
}

struct Timers {
    std::shared_ptr<Kestrin::Time::IDurationTimer> duration;
    std::shared_ptr<Kestrin::Time::IDeadlineTimer> deadline;
};

Timers& StaticTimers() {
    static Timers timers{Late().CreateDurationTimer(),
                         Late().CreateDeadlineTimer(Late().CreateSteadyClock())};
    return timers;
}

void Start(Kestrin::Time::Boost::Factory& factory, Timers& timers) {
    auto clock = factory.CreateSteadyClock();
    for (int i = 0; i < kEntries; ++i) {
        timers.duration->Start(
            24h, [](ITimer::FinishReason reason) { durations.Count(reason == ITimer::Expired); });
        timers.duration->Start(std::chrono::microseconds(1 + i * 100), [](ITimer::FinishReason) {});
        timers.deadline->Start(clock->Now() + 24h, [](ITimer::FinishReason reason) {
            deadlines.Count(reason == ITimer::Expired);
        });
        timers.deadline->Start(clock->Now() + std::chrono::microseconds(1 + i * 500),
                               [](ITimer::FinishReason) {});
    }
}

struct FinalCheck {
    constexpr FinalCheck() = default;
    ~FinalCheck() {
        ExitCheck::Expect(durations.expired == 0, "a far-off duration entry expired");
        ExitCheck::Expect(deadlines.expired == 0, "a far-off deadline entry expired");
        ExitCheck::Expect(deadlines.cancelledOnExitThread == 2 * kEntries,
                          "a deadline timer's destruction did not cancel every entry");
    }
};
// Declared after `early`, so destroyed before it: checked once main's and the function-local
// statics' timers are gone.
FinalCheck finalCheck;

}  // namespace

int main() {
    deadlines.exitThread = ExitCheck::ThisThread();
    Start(Late(), StaticTimers());
    Timers local{early.CreateDurationTimer(), early.CreateDeadlineTimer(early.CreateSteadyClock())};
    Start(early, local);
    std::this_thread::sleep_for(20ms);  // some entries fire, the others stay pending
    return 0;
}
