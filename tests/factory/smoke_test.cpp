/*
 * Starts one duration timer and one deadline timer from a default factory and checks that each
 * reports Expired within ten seconds. The callbacks pass their reason through a promise, so the
 * test thread waits on a future.
 */
#include <Kestrin/Time/Boost/DeadlineTimer.hpp>
#include <Kestrin/Time/Boost/DurationTimer.hpp>
#include <Kestrin/Time/Boost/Factory.hpp>

#include <gtest/gtest.h>

#include <future>

using namespace Kestrin::Time;

TEST(Smoke, DurationAndDeadlineFire) {
    Boost::Factory factory;
    auto duration = factory.CreateDurationTimer();
    std::promise<ITimer::FinishReason> fired;
    ASSERT_NE(duration->Start(std::chrono::microseconds(1000),
                              [&](ITimer::FinishReason r) { fired.set_value(r); }),
              nullptr);
    // Taking the future after Start loses nothing: the promise keeps a value that was set earlier.
    auto f = fired.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), ITimer::Expired);

    auto clock = factory.CreateSteadyClock();
    auto deadline = factory.CreateDeadlineTimer(clock);
    std::promise<ITimer::FinishReason> fired2;
    // The deadline is read from the very clock the timer was given, so both count from the same
    // epoch.
    ASSERT_NE(deadline->Start(clock->Now() + std::chrono::milliseconds(5),
                              [&](ITimer::FinishReason r) { fired2.set_value(r); }),
              nullptr);
    auto f2 = fired2.get_future();
    ASSERT_EQ(f2.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f2.get(), ITimer::Expired);
}
