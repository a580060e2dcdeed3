// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#include <Kestrin/Time/Boost/Factory.hpp>

#include "support/CallbackLog.hpp"
#include "support/OwnLoopProvider.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace {

using Kestrin::Time::ITimer;
using Kestrin::Time::Boost::Factory;
using KestrinTest::CallbackLog;
using KestrinTest::OwnLoopProvider;
using namespace std::chrono_literals;

// The thread on which a duration timer of `factory` calls back.
std::thread::id CallbackThreadOf(Factory& factory) {
    // Declared before the timer and so destroyed after it: a callback that comes while the timer
    // is torn down still finds the log.
    CallbackLog log;
    auto timer = factory.CreateDurationTimer();
    timer->Start(1us, log.Callback());
    // ASSERT_TRUE cannot stand here, because it returns without a value and this function returns
    // a thread id.
    EXPECT_TRUE(log.WaitFor(1));
    return log.Calls().at(0).thread;
}

// Compares callback threads: one loop has one thread here, so equal ids mean the same loop.
TEST(FactoryProvider, DefaultAndEmptyProvidersShareTheProcessWideLoop) {
    Factory byDefault;
    Factory empty{std::shared_ptr<Kestrin::Time::Boost::IServiceProvider>()};
    // An owning pointer that stores null counts as empty, too.
    auto owner = std::make_shared<int>(0);
    // The aliasing constructor shares ownership of the int but get() yields null, so use_count()
    // is not zero. A factory that judged emptiness by ownership would take this for a real
    // provider.
    Factory storesNull{std::shared_ptr<Kestrin::Time::Boost::IServiceProvider>(owner, nullptr)};

    const auto loopThread = CallbackThreadOf(byDefault);
    EXPECT_NE(loopThread, std::this_thread::get_id());
    EXPECT_EQ(CallbackThreadOf(empty), loopThread);
    EXPECT_EQ(CallbackThreadOf(storesNull), loopThread);
    // Assignment yields an lvalue, which lets the temporary bind to the Factory& parameter. The
    // temporary lives until the full expression ends, so it is still there when the callback
    // arrives.
    EXPECT_EQ(CallbackThreadOf(Factory() = byDefault), loopThread);
}

TEST(FactoryProvider, OwnProviderRunsTimersOnItsLoop) {
    CallbackLog log;  // outlives the timers
    auto provider = std::make_shared<OwnLoopProvider>();
    Factory factory(provider);
    auto clock = factory.CreateSteadyClock();
    auto duration = factory.CreateDurationTimer();
    auto deadline = factory.CreateDeadlineTimer(clock);
    ASSERT_NE(duration->Start(1us, log.Callback()), nullptr);
    // An hour away, this wait is still pending at the end and gives CancelAll something to cancel.
    ASSERT_NE(deadline->Start(clock->Now() + 1h, log.Callback()), nullptr);
    ASSERT_NE(deadline->Start(clock->Now() + 1ms, log.Callback()), nullptr);

    // Far longer than the 1us and 1ms waits, so a loop run by some other thread would have logged
    // a call by now.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(log.Calls().empty()) << "nothing fires before the test runs the loop";

    // The deadline timer's poll keeps the loop in work until both expiries have come.
    ASSERT_TRUE(provider->RunUntil([&log] { return log.Calls().size() >= 2; }, 10s));
    // The loop is no longer being run, yet the log is read right after this call. The third entry
    // therefore has to be delivered on this thread, within CancelAll itself.
    deadline->CancelAll();
    const auto calls = log.Calls();
    // Two expiries, from the 1us and 1ms waits, plus the cancelled one-hour wait make three. Which
    // of the two expiries came first is left open.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].reason, ITimer::Expired);
    EXPECT_EQ(calls[1].reason, ITimer::Expired);
    EXPECT_EQ(calls[2].reason, ITimer::Cancelled);
    for (const auto& call : calls) {
        EXPECT_EQ(call.thread, std::this_thread::get_id());
    }
}

TEST(FactoryProvider, FactoryAndTimersKeepTheProviderAlive) {
    auto provider = std::make_shared<OwnLoopProvider>();
    // A weak pointer sees whether the provider is alive without keeping it so.
    std::weak_ptr<OwnLoopProvider> watch = provider;
    auto factory = std::make_unique<Factory>(provider);
    provider.reset();
    EXPECT_FALSE(watch.expired());

    auto duration = factory->CreateDurationTimer();
    auto deadline = factory->CreateSteadyDeadlineTimer();
    factory.reset();
    EXPECT_FALSE(watch.expired()) << "timers hold the provider";
    // Dropping one timer at a time shows that the deadline timer holds the provider by itself and
    // does not lean on the duration timer.
    duration.reset();
    EXPECT_FALSE(watch.expired());
    deadline.reset();
    // The last owner is gone, so a reference kept elsewhere, such as in a cycle, would show up
    // here.
    EXPECT_TRUE(watch.expired());
}

TEST(FactoryCopy, CopiesAndAssignmentShareTheOtherProvider) {
    auto own = std::make_shared<OwnLoopProvider>();
    const Factory original(own);
    Factory copy(original);
    Factory assigned;
    // The target was built with the default provider, so assignment has to replace what it held,
    // not just fill an empty slot.
    assigned = original;
    Factory& alias = assigned;
    assigned = alias;  // self-assignment changes nothing

    CallbackLog log;
    auto fromCopy = copy.CreateDurationTimer();
    auto fromAssigned = assigned.CreateDurationTimer();
    fromCopy->Start(1us, log.Callback());
    fromAssigned->Start(1us, log.Callback());
    // Had either factory stayed with the process-wide loop, its 1us wait would have been logged
    // from that loop's thread during this pause.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(log.Calls().empty()) << "both wait on the own loop, not the process-wide one";

    own->RunFor(5s);  // returns once both waits have completed
    // A zero timeout is enough: RunFor ran the callbacks on this thread, so both are logged before
    // it returns.
    ASSERT_TRUE(log.WaitFor(2, 0s));
    for (const auto& call : log.Calls()) {
        EXPECT_EQ(call.thread, std::this_thread::get_id());
    }
}

TEST(FactoryErrors, NullClockThrowsAndTheFactoryKeepsWorking) {
    Factory factory;
    try {
        // The exception must come from the creating call itself, before any timer is started.
        factory.CreateDeadlineTimer(nullptr);
        FAIL() << "expected std::logic_error";
    } catch (const std::logic_error& error) {
        // The text is compared to the letter, and the NotNull tests expect the same one, so
        // rewording the message means changing both.
        EXPECT_STREQ(error.what(), "NotNull can not initialized by null");
    }
    auto timer = factory.CreateDeadlineTimer(factory.CreateSteadyClock());
    EXPECT_NE(timer, nullptr);
}

TEST(FactoryLifetime, TimersOutliveTheirFactory) {
    CallbackLog log;  // outlives the timers
    std::shared_ptr<Kestrin::Time::IDurationTimer> duration;
    std::shared_ptr<Kestrin::Time::IDeadlineTimer> deadline;
    std::shared_ptr<Kestrin::Time::IClock> clock;
    {
        // Destroyed at the closing brace, before any timer has been started, so both Start calls
        // below run without a factory.
        Factory factory;
        duration = factory.CreateDurationTimer();
        clock = factory.CreateSteadyClock();
        deadline = factory.CreateDeadlineTimer(clock);
    }
    ASSERT_NE(duration->Start(1ms, log.Callback()), nullptr);
    deadline->Start(clock->Now() + 1ms, log.Callback());  // may already be due on a slow machine
    // Both expiries must be in the log before the next Start, or the cancellation would not be
    // sure to land at index 2.
    ASSERT_TRUE(log.WaitFor(2));

    // An hour cannot run out during the test, so the third call can only come from Cancel.
    auto cancelled = duration->Start(1h, log.Callback());
    duration->Cancel(cancelled);
    ASSERT_TRUE(log.WaitFor(3));
    EXPECT_EQ(log.Calls().at(2).reason, ITimer::Cancelled);
}

TEST(FactoryBase, SteadyAndSystemDeadlineTimersFire) {
    CallbackLog log;  // outlives the timers, whose destruction may still call it
    Factory factory;
    auto steady = factory.CreateSteadyDeadlineTimer();
    auto system = factory.CreateSystemDeadlineTimer();
    // Every steady (system) clock of the factory shares one epoch. On a slow machine a
    // deadline may already have passed at Start: then Expired has come at once instead.
    steady->Start(factory.CreateSteadyClock()->Now() + 5ms, log.Callback());
    system->Start(factory.CreateSystemClock()->Now() + 5ms, log.Callback());
    ASSERT_TRUE(log.WaitFor(2));
    for (const auto& call : log.Calls()) {
        EXPECT_EQ(call.reason, ITimer::Expired);
    }
}

TEST(FactoryBase, ClocksFollowTheStandardClocks) {
    Factory factory;
    const auto system = factory.CreateSystemClock()->Now().time_since_epoch();
    // The cast drops the digits below a microsecond, which matter nothing against the 60s
    // tolerance.
    const auto reference = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    EXPECT_LT(std::chrono::abs(reference - system), 60s);

    auto steady = factory.CreateSteadyClock();
    const auto first = steady->Now();
    // Not a strict comparison, since two reads in a row may return the same tick.
    EXPECT_LE(first, steady->Now());

    auto chronometer = factory.CreateChronometer();
    std::this_thread::sleep_for(2ms);
    // The chronometer counts from its creation, and sleep_for never sleeps less than asked, so the
    // lower bound is exact.
    EXPECT_GE(chronometer->Elapsed(), 2ms);
    chronometer->Reset();
    EXPECT_LT(chronometer->Elapsed(), 1h);
}

}  // namespace
