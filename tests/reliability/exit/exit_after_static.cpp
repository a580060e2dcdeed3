// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// Factories made after the library's own static has released the process-wide provider: in an
// atexit handler or a static object's destructor, both registered before the library's first
// use and so run after its static is gone. Such a factory works: its timers fire while the
// process runs on.
//
//   exit_after_static atexit       an atexit handler; nothing holds the first provider any more,
//                                  so the handler's factory gets a new one, stopped and joined
//                                  when the handler lets go of it
//   exit_after_static destructor   the same from the destructor of a static object
//   exit_after_static while-held   an atexit handler while a static timer, destroyed after it,
//                                  still holds the first provider: the handler's factory gets
//                                  that provider and its loop thread
//
// Succeeds with status 0 and no sanitizer report.

#include <Kestrin/Time/Boost/Factory.hpp>

#include "exit/ExitCheck.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using Kestrin::Time::IDurationTimer;
using Kestrin::Time::ITimer;
using namespace std::chrono_literals;

enum class Expect { NewLoopThread, SameLoopThread };

std::atomic<std::size_t> baseThreads{0};                  // before the library's first use
std::atomic<ExitCheck::ThreadNumber> firstLoopThread{0};  // where main's timer fired
Expect expectation = Expect::NewLoopThread;

// Waits for one timer of each kind to fire on a loop thread; returns that thread.
ExitCheck::ThreadNumber TimersFire() {
    Kestrin::Time::Boost::Factory factory;
    std::atomic<ExitCheck::ThreadNumber> durationThread{0};
    std::atomic<ExitCheck::ThreadNumber> deadlineThread{0};
    auto duration = factory.CreateDurationTimer();
    duration->Start(1ms, [&](ITimer::FinishReason reason) {
        ExitCheck::Expect(reason == ITimer::Expired, "the duration timer was cancelled");
        durationThread = ExitCheck::ThisThread();
    });
    auto clock = factory.CreateSteadyClock();
    auto deadline = factory.CreateDeadlineTimer(clock);
    deadline->Start(clock->Now() + 1ms, [&](ITimer::FinishReason reason) {
        ExitCheck::Expect(reason == ITimer::Expired, "the deadline timer was cancelled");
        deadlineThread = ExitCheck::ThisThread();
    });
    ExitCheck::Expect(ExitCheck::WaitUntil([&] { return durationThread != 0; }),
                      "the duration timer did not fire within 10 s");
    ExitCheck::Expect(ExitCheck::WaitUntil([&] { return deadlineThread != 0; }),
                      "the deadline timer did not fire within 10 s");
    ExitCheck::Expect(durationThread == deadlineThread, "the timers fired on different threads");
    ExitCheck::Expect(durationThread != ExitCheck::ThisThread(), "a timer fired on the caller");
    return durationThread;
}

// Runs after the library's static has released its provider.
void UseAfterStatic() {
    const ExitCheck::ThreadNumber loopThread = TimersFire();
    if (expectation == Expect::SameLoopThread) {
        ExitCheck::Expect(loopThread == firstLoopThread,
                          "a second loop was started while the first was alive");
    } else {
        ExitCheck::Expect(
            ExitCheck::WaitUntil([] { return KestrinTest::ThreadCount() == baseThreads; }),
            "the provider made after the static was not stopped and joined");
    }
}

struct UsesLibraryWhenDestroyed {
    ~UsesLibraryWhenDestroyed() { UseAfterStatic(); }
};

// Constant-initialised, so its destruction is registered before main: it is destroyed after
// the atexit handler, and holds the first provider until then.
std::shared_ptr<IDurationTimer> heldTimer;

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    baseThreads = ExitCheck::ThreadsAfterWarmUp();
    if (std::strcmp(mode, "atexit") == 0) {
        std::atexit(UseAfterStatic);
    } else if (std::strcmp(mode, "destructor") == 0) {
        static UsesLibraryWhenDestroyed usesLibrary;
    } else if (std::strcmp(mode, "while-held") == 0) {
        expectation = Expect::SameLoopThread;
        std::atexit(UseAfterStatic);
    } else {
        ExitCheck::Fail("usage: exit_after_static atexit|destructor|while-held");
    }

    // The library's first use, which builds its static.
    firstLoopThread = TimersFire();
    if (expectation == Expect::SameLoopThread) {
        Kestrin::Time::Boost::Factory factory;
        heldTimer = factory.CreateDurationTimer();
        heldTimer->Start(24h, [](ITimer::FinishReason) {});
    }
    return 0;
}
