// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// fork() with the process-wide event loop running: the child's timers work on a loop thread of
// its own, waits pending at the fork fire on both sides, neither process's waits reach the
// other's, and a fork from a callback on the loop thread neither deadlocks nor loses the loop.
//
// Every child reports through a pipe and ends with _exit: it never returns into GoogleTest.

#include <Kestrin/Time/Boost/Factory.hpp>

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "support/ChildProcess.hpp"
#include "support/Runtime.hpp"

namespace {

using Kestrin::Time::IClock;
using Kestrin::Time::ITimer;
using Kestrin::Time::Boost::Factory;
using KestrinTest::ChildProcess;
using namespace std::chrono_literals;

constexpr auto kBound = 5s;

pid_t ThisThread() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

bool IsThreadOfThisProcess(pid_t thread) {
    return access(("/proc/self/task/" + std::to_string(thread)).c_str(), F_OK) == 0;
}

// One callback's outcome. The callback shares the state, so a late call after a failed test
// touches nothing freed.
class Outcome {
public:
    struct Call {
        ITimer::FinishReason reason;
        pid_t thread;
    };

    std::function<void(ITimer::FinishReason)> Callback() const {
        return [state = state](ITimer::FinishReason reason) {
            state->promise.set_value({reason, ThisThread()});
        };
    }

    // Empty when the callback came with Expired, within the bound, on a thread of this process
    // other than the calling one.
    std::string ExpiredOnLoop(const char* what) const {
        const std::string prefix = std::string(what) + ": ";
        if (state->future.wait_for(kBound) != std::future_status::ready) {
            return prefix + "no callback within 5 s; ";
        }
        const Call call = state->future.get();
        if (call.reason != ITimer::Expired) {
            return prefix + "Cancelled; ";
        }
        if (call.thread == ThisThread() || !IsThreadOfThisProcess(call.thread)) {
            return prefix + "not called on a loop thread of this process; ";
        }
        return "";
    }

private:
    struct State {
        std::promise<Call> promise;
        std::shared_future<Call> future = promise.get_future().share();
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

// A duration timer that has fired once, so that the loop thread is running at the fork.
std::string WarmUp(Factory& factory) {
    const Outcome fired;
    auto timer = factory.CreateDurationTimer();
    timer->Start(1ms, fired.Callback());
    return fired.ExpiredOnLoop("warm-up");
}

TEST(Fork, ChildTimersFireOnALoopThreadOfTheChild) {
    KESTRIN_SKIP_UNCHECKABLE_FORK();
    Factory factory;
    auto duration = factory.CreateDurationTimer();
    const std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
    auto deadline = factory.CreateDeadlineTimer(clock);
    ASSERT_EQ(WarmUp(factory), "");

    // Pending at the fork: each process owns a copy, and each copy fires.
    const Outcome pendingDuration;
    const Outcome pendingDeadline;
    duration->Start(200ms, pendingDuration.Callback());
    deadline->Start(clock->Now() + 200ms, pendingDeadline.Callback());

    ChildProcess child;
    if (child.Fork()) {
        // Stops at the first failure, so that a child without a loop ends within the bound.
        const auto check = [&child](const std::string& complaint) {
            if (!complaint.empty()) {
                child.Report(complaint);
            }
        };
        Factory childFactory;
        const Outcome fresh;
        auto freshTimer = childFactory.CreateDurationTimer();
        freshTimer->Start(5ms, fresh.Callback());
        check(fresh.ExpiredOnLoop("a new factory's duration timer"));
        const Outcome oldDuration;
        duration->Start(5ms, oldDuration.Callback());
        check(oldDuration.ExpiredOnLoop("a duration timer made before the fork"));
        const Outcome oldDeadline;
        deadline->Start(clock->Now() + 5ms, oldDeadline.Callback());
        check(oldDeadline.ExpiredOnLoop("a deadline timer made before the fork"));
        check(pendingDuration.ExpiredOnLoop("a duration wait pending at the fork"));
        check(pendingDeadline.ExpiredOnLoop("a deadline entry pending at the fork"));
        child.Report("");
    }
    EXPECT_EQ(pendingDuration.ExpiredOnLoop("parent's pending duration wait"), "");
    EXPECT_EQ(pendingDeadline.ExpiredOnLoop("parent's pending deadline entry"), "");
    EXPECT_EQ(child.Finish(), "");
    EXPECT_EQ(WarmUp(factory), "") << "the parent's loop after the fork";
}

// One process arms a 200 ms timer, then the other arms a 1 h timer: the short one must still
// fire on time. Shared reactor descriptors would let the long one re-arm the short one's wait.
enum class LongTimerIn { Child, Parent };

void PrintTo(LongTimerIn where, std::ostream* out) {
    *out << (where == LongTimerIn::Child ? "LongInChild" : "LongInParent");
}

class ForkIsolation : public testing::TestWithParam<LongTimerIn> {};

TEST_P(ForkIsolation, AShortTimerFiresWhileTheOtherProcessArmsALongOne) {
    KESTRIN_SKIP_UNCHECKABLE_FORK();
    Factory factory;
    ASSERT_EQ(WarmUp(factory), "");
    auto shortTimer = factory.CreateDurationTimer();
    auto longTimer = factory.CreateDurationTimer();
    const Outcome shortFired;
    const bool longInChild = GetParam() == LongTimerIn::Child;

    ChildProcess child;
    if (child.Fork()) {
        std::string complaint;
        if (longInChild) {
            if (!child.AwaitParent()) {
                child.Report("the parent did not start its short timer");
            }
            longTimer->Start(1h, [](ITimer::FinishReason) {});
            child.Signal();
            child.AwaitParent();  // lives on until the parent has its result
        } else {
            shortTimer->Start(200ms, shortFired.Callback());
            child.Signal();
            if (!child.AwaitParent()) {
                child.Report("the parent did not start its long timer");
            }
            complaint = shortFired.ExpiredOnLoop("the child's short timer");
        }
        child.Report(complaint);
    }
    if (longInChild) {
        shortTimer->Start(200ms, shortFired.Callback());
        child.Tell();
        ASSERT_TRUE(child.AwaitSignal()) << "the child did not start its long timer";
        EXPECT_EQ(shortFired.ExpiredOnLoop("the parent's short timer"), "");
        child.Tell();
    } else {
        ASSERT_TRUE(child.AwaitSignal()) << "the child did not start its short timer";
        longTimer->Start(1h, [](ITimer::FinishReason) {});
        child.Tell();
    }
    EXPECT_EQ(child.Finish(), "");
}

INSTANTIATE_TEST_SUITE_P(, ForkIsolation, testing::Values(LongTimerIn::Child, LongTimerIn::Parent),
                         testing::PrintToStringParamName());

// fork() from a callback on the loop thread: in the child that thread goes on running the loop
// once the callback returns, so the child reports from a timer callback of its own. Before
// that, the child arms a 1 h timer after the parent has armed a 200 ms one, which must still
// fire on time.
TEST(Fork, FromACallbackOnTheLoopThread) {
    KESTRIN_SKIP_UNCHECKABLE_FORK();
    Factory factory;
    auto timer = factory.CreateDurationTimer();
    auto childTimer = factory.CreateDurationTimer();
    auto longTimer = factory.CreateDurationTimer();
    ChildProcess child;
    std::promise<void> forked;

    timer->Start(1ms, [&](ITimer::FinishReason) {
        if (!child.Fork()) {
            forked.set_value();
            return;
        }
        const pid_t loopThread = ThisThread();  // the forking thread has a new id in the child
        if (!child.AwaitParent()) {
            child.Report("the parent did not start its short timer");
        }
        longTimer->Start(1h, [](ITimer::FinishReason) {});
        child.Signal();
        childTimer->Start(5ms, [&child, loopThread](ITimer::FinishReason reason) {
            child.Report(reason != ITimer::Expired ? "the child's timer was cancelled"
                         : ThisThread() != loopThread
                             ? "the child's timer did not run on the forking loop thread"
                             : "");
        });
        // Returns into the child's copy of the loop.
    });
    ASSERT_EQ(forked.get_future().wait_for(kBound), std::future_status::ready)
        << "the callback did not fork";
    const Outcome shortFired;
    auto shortTimer = factory.CreateDurationTimer();
    shortTimer->Start(200ms, shortFired.Callback());
    child.Tell();
    ASSERT_TRUE(child.AwaitSignal()) << "the child did not start its long timer";
    EXPECT_EQ(shortFired.ExpiredOnLoop("the parent's short timer"), "");
    EXPECT_EQ(child.Finish(), "");
    EXPECT_EQ(WarmUp(factory), "") << "the parent's loop after the fork";
}

}  // namespace
