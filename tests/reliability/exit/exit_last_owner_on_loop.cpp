// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// The last owner of the process-wide provider is released on its own loop thread: at exit the
// library's static lets go first, while a timer kept alive only by its own pending callback
// still holds the provider; that callback then destroys its timer on the loop thread, and the
// process exits once the loop thread has ended.
//
//   exit_last_owner_on_loop duration   a duration timer destroyed from its completion
//   exit_last_owner_on_loop deadline   a deadline timer destroyed from its check
//
// Succeeds with status 0 and no sanitizer report.

#include <Kestrin/Time/Boost/Factory.hpp>

#include "exit/ExitCheck.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>

namespace {

using Kestrin::Time::IClock;
using Kestrin::Time::IDeadlineTimer;
using Kestrin::Time::IDurationTimer;
using Kestrin::Time::ITimer;
using namespace std::chrono_literals;

std::atomic<bool> libraryStaticGone{false};
std::atomic<bool> released{false};
std::atomic<ExitCheck::ThreadNumber> loopThread{0};
std::atomic<std::size_t> threadsBefore{0};

// Keeps re-arming its timer until the library's static is gone, then lets the timer go. Owned
// only by the callback it has pending.
template <typename Timer>
struct Chain : std::enable_shared_from_this<Chain<Timer>> {
    std::shared_ptr<Timer> timer;
    std::shared_ptr<IClock> clock;

    void Arm();
    void Fired() {
        loopThread = ExitCheck::ThisThread();
        if (!libraryStaticGone) {
            Arm();
            return;
        }
        // The provider's last owner goes here, on the loop thread.
        timer.reset();
        released = true;
    }
    std::function<void(ITimer::FinishReason)> Callback() {
        return [self = this->shared_from_this()](ITimer::FinishReason) { self->Fired(); };
    }
};

template <>
void Chain<IDurationTimer>::Arm() {
    timer->Start(1ms, Callback());
}

template <>
void Chain<IDeadlineTimer>::Arm() {
    timer->Start(clock->Now() + 1ms, Callback());
}

struct Waiter {
    constexpr Waiter() = default;
    // Runs after the library's static is destroyed.
    ~Waiter() {
        libraryStaticGone = true;
        ExitCheck::Expect(ExitCheck::WaitUntil([] { return released.load(); }),
                          "the timer was not released from its callback within 10 s");
        ExitCheck::Expect(
            ExitCheck::WaitUntil([] { return KestrinTest::ThreadCount() == threadsBefore; }),
            "the loop thread did not end after its provider was released on it");
        ExitCheck::Expect(loopThread != ExitCheck::ThisThread(), "the callback ran on main");
    }
};
Waiter waiter;

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    threadsBefore = ExitCheck::ThreadsAfterWarmUp();
    Kestrin::Time::Boost::Factory factory;
    if (std::strcmp(mode, "duration") == 0) {
        auto chain = std::make_shared<Chain<IDurationTimer>>();
        chain->timer = factory.CreateDurationTimer();
        chain->Arm();
    } else if (std::strcmp(mode, "deadline") == 0) {
        auto chain = std::make_shared<Chain<IDeadlineTimer>>();
        chain->clock = factory.CreateSteadyClock();
        chain->timer = factory.CreateDeadlineTimer(chain->clock);
        chain->Arm();
    } else {
        ExitCheck::Fail("usage: exit_last_owner_on_loop duration|deadline");
    }
    ExitCheck::Expect(ExitCheck::WaitUntil([] { return loopThread != 0; }),
                      "the timer never fired");
    return 0;
}
