// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// fork() while the process-wide loop thread cannot park between handlers: its callback waits
// for a lock that the forking thread holds, runs for longer than the library waits, or destroys
// a deadline timer and so waits for that timer's check, whose callback is the one that forks.
// fork() returns in both processes within the bound. In the child the process-wide loop is
// dead: its timers, old and new, never fire there, and destroying them and their factory
// returns at once. In the parent the loop goes on once the callback returns.
//
// Each case runs in a process of its own, so that a fork that never returns fails the case
// within a bound instead of hanging the test.

#include <Kestrin/Time/Boost/Factory.hpp>

#include "support/ChildProcess.hpp"
#include "support/OwnLoopProvider.hpp"
#include "support/Runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace {

using Kestrin::Time::IClock;
using Kestrin::Time::IDeadlineTimer;
using Kestrin::Time::IDurationTimer;
using Kestrin::Time::ITimer;
using Kestrin::Time::Boost::Factory;
using KestrinTest::AwaitFlag;
using KestrinTest::ChildProcess;
using namespace std::chrono_literals;

// The library waits at most 500 ms for its loop threads; this leaves 2 s for a loaded machine.
constexpr auto kForkReturnsWithin = 2500ms;
// Longer than that, so that a fork that waits for such a callback fails.
constexpr auto kLongCallback = 3s;
constexpr auto kBound = 10s;

enum class Stuck {
    OnTheForkersLock,    // the callback waits for a mutex that the forking thread holds
    LongerThanTheBound,  // the callback runs for kLongCallback
    OnACheckThatForks,   // the callback destroys a deadline timer whose check forks
};

std::string Describe(Stuck how) {
    switch (how) {
        case Stuck::OnTheForkersLock:
            return "OnTheForkersLock";
        case Stuck::LongerThanTheBound:
            return "LongerThanTheBound";
        case Stuck::OnACheckThatForks:
            return "OnACheckThatForks";
    }
    return "";
}

// For GoogleTest's names of the cases.
void PrintTo(Stuck how, std::ostream* out) {
    *out << Describe(how);
}

std::string Milliseconds(std::chrono::steady_clock::duration duration) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) +
           " ms";
}

// The process that forks: timers on the process-wide loop made before the fork, each with an
// entry pending, so that the child has armed waits to cancel and destroy.
class Scenario {
public:
    explicit Scenario(Stuck how) : how(how) {
        duration->Start(1h, [](ITimer::FinishReason) {});
        deadline->Start(clock->Now() + 1h, [](ITimer::FinishReason) {});
    }

    // Returns the parent's complaint, or an empty string.
    std::string Run() {
        if (!DurationFires(*duration) || !DeadlineFires(*deadline)) {
            return "the loop did not work before the fork";
        }
        std::string complaint =
            how == Stuck::OnACheckThatForks ? ForkFromACheck() : ForkBesideAStuckCallback();
        if (complaint.empty() && (!DurationFires(*duration) || !DeadlineFires(*deadline))) {
            complaint = "the parent's loop did not work after the callback returned; ";
        }
        return complaint + child.Finish();
    }

private:
    bool DurationFires(IDurationTimer& timer) const {
        std::atomic<bool> fired{false};
        timer.Start(1ms,
                    [&fired](ITimer::FinishReason reason) { fired = reason == ITimer::Expired; });
        return AwaitFlag(fired, kBound);
    }
    bool DeadlineFires(IDeadlineTimer& timer) const {
        std::atomic<bool> fired{false};
        timer.Start(clock->Now() + 1ms,
                    [&fired](ITimer::FinishReason reason) { fired = reason == ITimer::Expired; });
        return AwaitFlag(fired, kBound);
    }

    // The main thread forks while a callback on the process-wide loop cannot park.
    std::string ForkBesideAStuckCallback() {
        std::timed_mutex forkersLock;
        std::promise<void> entered;
        std::promise<void> returned;
        if (how == Stuck::OnTheForkersLock) {
            forkersLock.lock();
        }
        auto stuck = factory.CreateDurationTimer();
        stuck->Start(1ms, [&](ITimer::FinishReason) {
            entered.set_value();
            if (how == Stuck::OnTheForkersLock) {
                // Bounded: a fork that waited for this callback fails instead of hanging.
                if (forkersLock.try_lock_for(kBound)) {
                    forkersLock.unlock();
                }
            } else {
                std::this_thread::sleep_for(kLongCallback);
            }
            returned.set_value();
        });
        if (entered.get_future().wait_for(kBound) != std::future_status::ready) {
            return "the callback did not run";
        }
        const auto began = std::chrono::steady_clock::now();
        if (child.Fork()) {
            InChild();
        }
        const auto forkTook = std::chrono::steady_clock::now() - began;
        if (how == Stuck::OnTheForkersLock) {
            forkersLock.unlock();
        }
        std::string complaint;
        if (forkTook > kForkReturnsWithin) {
            complaint = "fork() took " + Milliseconds(forkTook) + "; ";
        }
        if (returned.get_future().wait_for(kBound) != std::future_status::ready) {
            complaint += "the callback did not return; ";
        }
        return complaint;
    }

    // A callback on the process-wide loop destroys a deadline timer whose check runs on an
    // application's loop; the destructor waits for that check, and the check's callback forks.
    std::string ForkFromACheck() {
        const auto ownLoop = std::make_shared<KestrinTest::OwnLoopProvider>();
        ownLoop->StartThread();
        std::shared_ptr<IDeadlineTimer> checked = Factory(ownLoop).CreateDeadlineTimer(clock);
        std::promise<void> checkRuns;
        std::atomic<bool> destroying{false};
        std::promise<std::chrono::steady_clock::duration> forked;
        std::promise<void> destroyed;
        checked->Start(clock->Now() + 1ms, [&](ITimer::FinishReason) {
            checkRuns.set_value();
            (void)AwaitFlag(destroying, kBound);
            const auto began = std::chrono::steady_clock::now();
            if (child.Fork()) {
                InChild();
            }
            forked.set_value(std::chrono::steady_clock::now() - began);
        });
        auto destroyer = factory.CreateDurationTimer();
        // The callback holds the deadline timer's only reference.
        destroyer->Start(1ms,
                         [&, holder = std::move(checked),
                          runs = checkRuns.get_future().share()](ITimer::FinishReason) mutable {
                             (void)runs.wait_for(kBound);
                             destroying = true;
                             holder.reset();
                             destroyed.set_value();
                         });
        auto forkTook = forked.get_future();
        if (forkTook.wait_for(kBound + kBound) != std::future_status::ready) {
            return "the check's callback did not return from fork()";
        }
        std::string complaint;
        if (const auto took = forkTook.get(); took > kForkReturnsWithin) {
            complaint = "fork() took " + Milliseconds(took) + "; ";
        }
        if (destroyed.get_future().wait_for(kBound) != std::future_status::ready) {
            complaint += "the deadline timer's destructor did not return; ";
        }
        ownLoop->StopThread();
        return complaint;
    }

    // In the child: nothing of the process-wide loop fires, and tearing it down is prompt.
    [[noreturn]] void InChild() {
        const auto fired = std::make_shared<std::atomic<bool>>(false);
        const auto mark = [fired](ITimer::FinishReason) { *fired = true; };
        auto freshDuration = factory.CreateDurationTimer();
        auto freshDeadline = factory.CreateDeadlineTimer(clock);
        duration->Start(1ms, mark);
        deadline->Start(clock->Now() + 1ms, mark);
        freshDuration->Start(1ms, mark);
        freshDeadline->Start(clock->Now() + 1ms, mark);
        std::this_thread::sleep_for(200ms);
        std::string complaint = *fired ? "a timer of the dead loop fired in the child; " : "";

        const auto began = std::chrono::steady_clock::now();
        duration->CancelAll();  // its entries pending since before the fork, too
        freshDuration.reset();
        freshDeadline.reset();
        duration.reset();
        deadline.reset();
        { const Factory gone = std::move(factory); }
        if (const auto took = std::chrono::steady_clock::now() - began; took > 5s) {
            complaint += "tearing the timers and factory down took " + Milliseconds(took);
        }
        child.Report(complaint);
    }

    const Stuck how;
    Factory factory;
    const std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
    std::shared_ptr<IDurationTimer> duration = factory.CreateDurationTimer();
    std::shared_ptr<IDeadlineTimer> deadline = factory.CreateDeadlineTimer(clock);
    ChildProcess child;
};

class ForkBound : public testing::TestWithParam<Stuck> {};

TEST_P(ForkBound, ForkReturnsAndTheLoopIsDeadInTheChildOnly) {
    KESTRIN_SKIP_UNCHECKABLE_FORK();
    ChildProcess runner;
    if (runner.Fork()) {
        std::string complaint;
        {
            Scenario scenario(GetParam());
            complaint = scenario.Run();
        }
        runner.Report(complaint);
    }
    EXPECT_EQ(runner.Finish(), "");
}

INSTANTIATE_TEST_SUITE_P(, ForkBound,
                         testing::Values(Stuck::OnTheForkersLock, Stuck::LongerThanTheBound,
                                         Stuck::OnACheckThatForks),
                         [](const testing::TestParamInfo<Stuck>& info) {
                             return Describe(info.param);
                         });

}  // namespace
