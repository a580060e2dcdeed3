// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// Exits while timers of both kinds are pending and the event loop is busy calling back.
//
//   exit_pending return     main returns: the timers go with main's scope, then the statics
//   exit_pending exit       exit() from main with the timers still alive; the loop keeps
//                           running callbacks while the statics are destroyed
//   exit_pending callback   exit() from a timer callback on the loop thread, while main waits;
//                           the process-wide provider's last owner is the library's static,
//                           dropped on the loop thread by that exit
//
// Succeeds with status 0 and no sanitizer report.

#include <Kestrin/Time/Boost/Factory.hpp>

#include "exit/ExitCheck.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace {

using Kestrin::Time::IClock;
using Kestrin::Time::IDurationTimer;
using Kestrin::Time::ITimer;
using namespace std::chrono_literals;

constexpr int kFarEntries = 20;

ExitCheck::Tally farDurations;
ExitCheck::Tally farDeadlines;
std::atomic<int> chainCalls{0};

void CountFarDuration(ITimer::FinishReason reason) {
    farDurations.Count(reason == ITimer::Expired);
}
void CountFarDeadline(ITimer::FinishReason reason) {
    farDeadlines.Count(reason == ITimer::Expired);
}

// Restarts itself every 100 us for as long as its timer lives, so that the loop is running a
// callback or about to when the process exits.
void Chain(const std::weak_ptr<IDurationTimer>& weak) {
    ++chainCalls;
    if (const auto timer = weak.lock()) {
        timer->Start(100us, [weak](ITimer::FinishReason) { Chain(weak); });
    }
}

struct Timers {
    std::shared_ptr<IDurationTimer> duration;
    std::shared_ptr<Kestrin::Time::IDeadlineTimer> deadline;
};

Timers StartTimers(Kestrin::Time::Boost::Factory& factory) {
    Timers timers{factory.CreateDurationTimer(),
                  factory.CreateDeadlineTimer(factory.CreateSteadyClock())};
    auto clock = factory.CreateSteadyClock();
    for (int i = 0; i < kFarEntries; ++i) {
        timers.duration->Start(24h, CountFarDuration);
        timers.duration->Start(std::chrono::microseconds(1 + i * 50), [](ITimer::FinishReason) {});
        timers.deadline->Start(clock->Now() + 24h, CountFarDeadline);
        timers.deadline->Start(clock->Now() + std::chrono::microseconds(1 + i * 500),
                               [](ITimer::FinishReason) {});
    }
    Chain(timers.duration);
    ExitCheck::Expect(ExitCheck::WaitUntil([] { return chainCalls > 10; }),
                      "the loop did not run the chain");
    return timers;
}

// Runs after every static of the library is gone.
struct FinalCheck {
    constexpr FinalCheck() = default;
    ~FinalCheck() {
        ExitCheck::Expect(farDurations.expired == 0, "a far-off duration entry expired");
        ExitCheck::Expect(farDeadlines.expired == 0, "a far-off deadline entry expired");
        if (checkDeadlinesCancelled) {
            ExitCheck::Expect(farDeadlines.cancelledOnExitThread == kFarEntries,
                              "the deadline timer's destruction did not cancel every entry");
        }
    }
    bool checkDeadlinesCancelled = false;
};
FinalCheck finalCheck;

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    farDeadlines.exitThread = ExitCheck::ThisThread();

    if (std::strcmp(mode, "return") == 0) {
        finalCheck.checkDeadlinesCancelled = true;
        Kestrin::Time::Boost::Factory factory;
        const Timers timers = StartTimers(factory);
        return 0;
    }
    if (std::strcmp(mode, "exit") == 0) {
        Kestrin::Time::Boost::Factory factory;
        const Timers timers = StartTimers(factory);
        std::exit(0);
    }
    if (std::strcmp(mode, "callback") == 0) {
        {
            Kestrin::Time::Boost::Factory factory;
            auto timer = factory.CreateDurationTimer();
            // Destroying the timer cancels the entry; its Cancelled comes on the loop thread,
            // when nothing but the library's static holds the provider.
            timer->Start(24h, [](ITimer::FinishReason) { std::exit(0); });
        }
        std::this_thread::sleep_for(10s);
        ExitCheck::Fail("the callback did not exit within 10 s");
    }
    ExitCheck::Fail("usage: exit_pending return|exit|callback");
}
