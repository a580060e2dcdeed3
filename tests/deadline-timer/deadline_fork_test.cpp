// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// A deadline timer on the process-wide loop polls on in a live child whatever its check was
// doing at the fork. Here a check's callback calls fork() while another thread's fork() is
// already under way, so the loop thread waits inside a fork() of its own: in the other fork's
// child that thread and its check are gone, and in the child of the callback's fork the check
// goes on. In both, the entry pending at the fork and an entry started in the child fire.
//
// The scenario runs in a process of its own: what a fork leaves behind stays out of the other
// tests, and a fork that never returns fails within a bound instead of hanging.

#include <Kestrin/Time/Boost/Factory.hpp>

#include "service-provider/ForkGate.hpp"
#include "support/ChildProcess.hpp"
#include "support/ManualClock.hpp"
#include "support/Runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using Kestrin::Time::IClock;
using Kestrin::Time::IDeadlineTimer;
using Kestrin::Time::ITimer;
using Kestrin::Time::Boost::Factory;
using Kestrin::Time::Boost::ForkGate;
using KestrinTest::AwaitFlag;
using KestrinTest::ChildProcess;
using KestrinTest::ManualClock;
using namespace std::chrono_literals;

constexpr auto kBound = 10s;
// For each entry in a child, so that both children report within the runner's own 10 s bound.
constexpr auto kFiresWithin = 3s;

bool AnotherForkUnderWay() {
    const auto room = ForkGate::LockRoom();
    return ForkGate::Forking();
}

// In a child: the entry pending since before the fork and one started here both fire once the
// clock has passed them.
std::string PendingAndNewEntriesFire(IDeadlineTimer& timer, ManualClock& clock,
                                     const std::atomic<bool>& pendingFired) {
    std::atomic<bool> newFired{false};
    if (timer.Start(clock.Peek() + 500us, [&newFired](ITimer::FinishReason reason) {
            newFired = reason == ITimer::Expired;
        }) == nullptr) {
        return "the entry started in the child was not registered; ";
    }
    clock.Set(clock.Peek() + 2000us);
    std::string complaint;
    if (!AwaitFlag(pendingFired, kFiresWithin)) {
        complaint += "the entry pending at the fork did not fire; ";
    }
    if (!AwaitFlag(newFired, kFiresWithin)) {
        complaint += "the entry started in the child did not fire; ";
    }
    return complaint;
}

std::string ForkFromACheckWhileAnotherForkIsUnderWay() {
    Factory factory;
    const auto clock = std::make_shared<ManualClock>();
    const std::shared_ptr<IDeadlineTimer> timer = factory.CreateDeadlineTimer(clock);
    const IClock::time_point start = clock->Peek();
    std::atomic<bool> pendingFired{false};
    timer->Start(start + 1000us, [&pendingFired](ITimer::FinishReason reason) {
        pendingFired = reason == ITimer::Expired;
    });

    ChildProcess otherChild;     // of the other thread's fork
    ChildProcess callbackChild;  // of the callback's own fork
    std::atomic<bool> checkRuns{false};
    std::atomic<bool> callbackForked{false};
    timer->Start(start + 10us, [&](ITimer::FinishReason) {
        checkRuns = true;
        // Bounded: the other fork waits for this thread, and goes ahead once it waits to fork.
        const auto giveUp = std::chrono::steady_clock::now() + kBound;
        while (!AnotherForkUnderWay() && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(1ms);
        }
        if (callbackChild.Fork()) {
            // The loop goes on, on this thread, once this callback has returned.
            std::thread([&] {
                callbackChild.Report(PendingAndNewEntriesFire(*timer, *clock, pendingFired));
            }).detach();
            return;
        }
        callbackForked = true;
    });
    clock->Set(start + 10us);

    std::thread forker([&] {
        if (!AwaitFlag(checkRuns, kBound)) {
            return;
        }
        if (otherChild.Fork()) {
            otherChild.Report(PendingAndNewEntriesFire(*timer, *clock, pendingFired));
        }
    });
    forker.join();
    if (!checkRuns) {
        return "the check did not run";
    }
    std::string complaint = otherChild.Finish();
    if (!AwaitFlag(callbackForked, kBound)) {
        return complaint + "the callback's fork did not return";
    }
    const std::string own = callbackChild.Finish();
    if (!complaint.empty()) {
        complaint = "in the other fork's child: " + complaint;
    }
    if (!own.empty()) {
        complaint += "in the callback's child: " + own;
    }
    return complaint;
}

TEST(DeadlineTimerFork, ForkFromACheckWhileAnotherForkIsUnderWayPollsOnInBothChildren) {
    KESTRIN_SKIP_UNCHECKABLE_FORK();
    ChildProcess runner;
    if (runner.Fork()) {
        runner.Report(ForkFromACheckWhileAnotherForkIsUnderWay());
    }
    EXPECT_EQ("", runner.Finish());
}

}  // namespace
