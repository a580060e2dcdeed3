// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// A deadline timer and a duration timer held in statics that are destroyed after the library's
// own static: the shared pointers are constant-initialised, so their destructors are registered
// before main, before the library's static exists; main assigns them. Whichever is destroyed
// last releases the process-wide provider, on the exiting thread.
//
//   exit_static_timers deadline-last   the duration timer goes first, then the deadline timer
//   exit_static_timers duration-last   the deadline timer goes first, then the duration timer
//
// Succeeds with status 0 and no sanitizer report.

#include <Kestrin/Time/Boost/Factory.hpp>

#include "support/ManualClock.hpp"

#include "exit/ExitCheck.hpp"

#include <chrono>
#include <cstring>
#include <memory>

namespace {

using Kestrin::Time::ITimer;
using namespace std::chrono_literals;

constexpr int kEntries = 20;

ExitCheck::Tally durations;
ExitCheck::Tally deadlines;
std::atomic<int> shortDurations{0};

struct FinalCheck {
    constexpr FinalCheck() = default;
    ~FinalCheck() {
        ExitCheck::Expect(durations.expired == 0, "a far-off duration entry expired");
        ExitCheck::Expect(deadlines.expired == 0, "a deadline entry on a standing clock expired");
        ExitCheck::Expect(deadlines.cancelledOnExitThread == kEntries,
                          "the deadline timer's destruction did not cancel every entry on the "
                          "exiting thread");
        ExitCheck::Expect(durations.cancelled <= kEntries, "a duration entry was called twice");
    }
};
// Destroyed last of the three.
FinalCheck finalCheck;
std::shared_ptr<ITimer> destroyedLast;
std::shared_ptr<ITimer> destroyedFirst;

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    const bool deadlineLast = std::strcmp(mode, "deadline-last") == 0;
    if (!deadlineLast && std::strcmp(mode, "duration-last") != 0) {
        ExitCheck::Fail("usage: exit_static_timers deadline-last|duration-last");
    }
    deadlines.exitThread = ExitCheck::ThisThread();

    Kestrin::Time::Boost::Factory factory;
    auto clock = std::make_shared<KestrinTest::ManualClock>();
    auto duration = factory.CreateDurationTimer();
    auto deadline = factory.CreateDeadlineTimer(clock);
    for (int i = 0; i < kEntries; ++i) {
        duration->Start(
            24h, [](ITimer::FinishReason reason) { durations.Count(reason == ITimer::Expired); });
        duration->Start(std::chrono::microseconds(1 + i * 100),
                        [](ITimer::FinishReason) { ++shortDurations; });
        deadline->Start(clock->Now() + 1us, [](ITimer::FinishReason reason) {
            deadlines.Count(reason == ITimer::Expired);
        });
    }
    ExitCheck::Expect(ExitCheck::WaitUntil([] { return shortDurations > 0; }),
                      "no duration entry fired");
    destroyedLast = deadlineLast ? std::shared_ptr<ITimer>(deadline) : duration;
    destroyedFirst = deadlineLast ? std::shared_ptr<ITimer>(duration) : deadline;
    return 0;
}
