// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#include <Kestrin/Time/Boost/DeadlineTimer.hpp>

#include "support/ChildProcess.hpp"
#include "support/ManualClock.hpp"
#include "support/OwnLoopProvider.hpp"
#include "support/Runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Kestrin::Time::IClock;
using Kestrin::Time::ITimer;
using Kestrin::Time::TimerId;
using Kestrin::Time::Boost::DeadlineTimer;
using KestrinTest::AwaitFlag;
#if KESTRIN_TEST_HAS_FORK
using KestrinTest::ChildProcess;
#endif
using KestrinTest::ManualClock;
using KestrinTest::OwnLoopProvider;
using Names = std::vector<std::string>;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

IClock::time_point T(std::int64_t microseconds) {
    return IClock::time_point(IClock::duration(microseconds));
}

std::uint64_t Value(const TimerId* id) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(id));
}

// Polls `done` until it holds or `limit` passes; for conditions nothing signals.
template <typename Condition>
bool WaitUntil(Condition done, std::chrono::seconds limit = 10s) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Callbacks and markers in the order they happened, with the thread each ran on.
class EventLog {
public:
    struct Event {
        std::string what;
        std::thread::id thread;
    };

    void Record(const std::string& name, ITimer::FinishReason reason) {
        Mark(name + (reason == ITimer::Expired ? ":E" : ":C"));
    }
    void Mark(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back({what, std::this_thread::get_id()});
    }
    std::function<void(ITimer::FinishReason)> Callback(const std::string& name) {
        return [this, name](ITimer::FinishReason reason) { Record(name, reason); };
    }

    std::vector<Event> Events() const {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    Names Seen() const {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> names;
        for (const auto& event : events) {
            names.push_back(event.what);
        }
        return names;
    }
    std::size_t Size() const {
        std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    }
    bool AllOn(std::thread::id thread) const {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& event : events) {
            if (event.thread != thread) {
                return false;
            }
        }
        return true;
    }

private:
    mutable std::mutex mutex;
    std::vector<Event> events;
};

// A timer on a loop that nothing runs until the test does, so every check happens on the test
// thread exactly when the test asks for it.
class DeadlineTimerTest : public ::testing::Test {
protected:
    IClock::time_point At(std::int64_t offset) const { return start + IClock::duration(offset); }
    std::thread::id Self() const { return std::this_thread::get_id(); }

    // Runs the next check of the timer on this thread (it waits the 10 ms for it).
    void RunCheck() { ASSERT_EQ(1u, RunOne()) << "no check ran"; }
    std::size_t RunOne() {
        auto& context = provider->GetIoContext();
        context.restart();
        return context.run_one_for(10s);
    }
    std::size_t LoopReads() const { return clock->ReadsOn(provider->LoopThreadId()); }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    const IClock::time_point start = clock->Peek();
    std::shared_ptr<OwnLoopProvider> provider = std::make_shared<OwnLoopProvider>();
    EventLog log;  // outlives the timer, whose destruction still calls back
    std::unique_ptr<DeadlineTimer> timer = std::make_unique<DeadlineTimer>(clock, provider);
};

// --- Start -------------------------------------------------------------------------------------

struct StartCase {
    const char* name;
    std::int64_t clockAt;
    std::int64_t deadline;
    bool firesAtOnce;
};

const StartCase kStartCases[] = {
    {"DeadlineEqualsReading", 1000, 1000, true},
    {"DeadlinePassed", 1000, 999, true},
    {"DeadlineAtMinimum", 1000, kMin, true},
    {"NegativeReadingPastDeadline", -5, -6, true},
    {"DeadlineAhead", 1000, 1001, false},
    {"NegativeReadingBelowPositiveDeadline", -10, 5, false},
    {"DeadlineAtMaximum", 1000, kMax, false},
};

void PrintTo(const StartCase& test, std::ostream* out) {
    *out << test.name;
}

class DeadlineTimerStart : public DeadlineTimerTest,
                           public ::testing::WithParamInterface<StartCase> {};

TEST_P(DeadlineTimerStart, FiresAtOnceExactlyWhenTheClockHasReachedTheDeadline) {
    const StartCase& test = GetParam();
    DeadlineTimer other(clock, provider);
    clock->Set(T(test.clockAt));
    TimerId* const before = timer->Start(T(kMax), log.Callback("before"));
    const std::size_t reads = clock->ReadsOn(Self());

    bool returned = false;
    bool calledBeforeReturn = false;
    TimerId* const id = timer->Start(T(test.deadline), [&](ITimer::FinishReason reason) {
        log.Record("entry", reason);
        calledBeforeReturn = !returned;
    });
    returned = true;
    EXPECT_EQ(reads + 1, clock->ReadsOn(Self()));
    // Handles come from one counter shared by every timer.
    TimerId* const after = other.Start(T(kMax), log.Callback("after"));

    if (test.firesAtOnce) {
        EXPECT_EQ(nullptr, id);
        EXPECT_EQ(Names{"entry:E"}, log.Seen());
        EXPECT_TRUE(calledBeforeReturn);
        EXPECT_TRUE(log.AllOn(Self()));
        EXPECT_EQ(Value(before) + 1, Value(after)) << "a handle was drawn for nothing";
    } else {
        ASSERT_NE(nullptr, id);
        EXPECT_EQ(Names{}, log.Seen());
        EXPECT_EQ(Value(before) + 1, Value(id));
        EXPECT_EQ(Value(id) + 1, Value(after));
    }
    timer->CancelAll();
    const Names registered =
        test.firesAtOnce ? Names{"entry:E", "before:C"} : Names{"before:C", "entry:C"};
    EXPECT_EQ(registered, log.Seen());
}

INSTANTIATE_TEST_SUITE_P(Deadlines, DeadlineTimerStart, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeadlineTimerTest, StartWithEmptyCallbackDoesNothingAndLeavesTheClockUnread) {
    TimerId* const before = timer->Start(At(100), log.Callback("before"));
    const std::size_t reads = clock->TotalReads();
    for (const auto deadline : {T(kMin), At(-1), At(0), At(100)}) {
        EXPECT_EQ(nullptr, timer->Start(deadline, {}));
    }
    EXPECT_EQ(reads, clock->TotalReads());
    TimerId* const after = timer->Start(At(100), log.Callback("after"));
    EXPECT_EQ(Value(before) + 1, Value(after));

    timer->CancelAll();
    EXPECT_EQ((Names{"before:C", "after:C"}), log.Seen());
}

// --- Checks ------------------------------------------------------------------------------------

struct CheckCase {
    const char* name;
    std::int64_t clockAtStart;
    std::int64_t deadline;
    std::int64_t clockAtCheck;
    bool fires;
};

const CheckCase kCheckCases[] = {
    {"ReadingBelowDeadline", 1000, 1100, 1099, false},
    {"ReadingEqualsDeadline", 1000, 1100, 1100, true},
    {"ReadingPastDeadline", 1000, 1100, 5'000'000, true},
    {"ClockWentBack", 1000, 1100, 0, false},
    {"NegativeReadingBelowPositiveDeadline", -10, 5, -1, false},
    {"ReadingCrossesZeroToDeadline", -10, 5, 5, true},
    {"ReadingAtMaximum", 1000, kMax, kMax, true},
};

void PrintTo(const CheckCase& test, std::ostream* out) {
    *out << test.name;
}

class DeadlineTimerCheck : public DeadlineTimerTest,
                           public ::testing::WithParamInterface<CheckCase> {};

TEST_P(DeadlineTimerCheck, FiresAnEntryOnceAtTheFirstCheckWhoseReadingReachedIt) {
    const CheckCase& test = GetParam();
    clock->Set(T(test.clockAtStart));
    ASSERT_NE(nullptr, timer->Start(T(test.deadline), log.Callback("entry")));
    clock->Set(T(test.clockAtCheck));
    RunCheck();
    EXPECT_EQ(test.fires ? Names{"entry:E"} : Names{}, log.Seen());

    clock->Set(T(test.deadline));
    RunCheck();
    EXPECT_EQ(Names{"entry:E"}, log.Seen());
    EXPECT_TRUE(log.AllOn(Self()));  // the thread running the loop
}

INSTANTIATE_TEST_SUITE_P(Readings, DeadlineTimerCheck, ::testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeadlineTimerTest, StandingClockNeverFiresAndEachCheckReadsItOnce) {
    ASSERT_NE(nullptr, timer->Start(At(100), log.Callback("entry")));
    const std::size_t reads = clock->ReadsOn(Self());
    for (int check = 0; check < 5; ++check) {
        RunCheck();
    }
    EXPECT_EQ(reads + 5, clock->ReadsOn(Self()));
    EXPECT_EQ(Names{}, log.Seen());

    clock->Advance(IClock::duration(100));
    RunCheck();
    EXPECT_EQ(Names{"entry:E"}, log.Seen());
    RunCheck();
    EXPECT_EQ(Names{"entry:E"}, log.Seen());
}

TEST_F(DeadlineTimerTest, EntriesDueInOneCheckFireLowestHandleFirst) {
    const std::int64_t deadlines[] = {50, 10, 30, 10, 90, 50};
    for (std::size_t i = 0; i < std::size(deadlines); ++i) {
        ASSERT_NE(nullptr, timer->Start(At(deadlines[i]), log.Callback("e" + std::to_string(i))));
    }
    clock->Set(At(50));
    RunCheck();
    EXPECT_EQ((Names{"e0:E", "e1:E", "e2:E", "e3:E", "e5:E"}), log.Seen());

    clock->Set(At(90));
    RunCheck();
    EXPECT_EQ((Names{"e0:E", "e1:E", "e2:E", "e3:E", "e5:E", "e4:E"}), log.Seen());
}

TEST_F(DeadlineTimerTest, CancelFromABatchCannotReachAnEntryTheCheckHasTaken) {
    TimerId* later = nullptr;
    TimerId* const first = timer->Start(At(20), [&](ITimer::FinishReason reason) {
        log.Record("first", reason);
        timer->Cancel(later);
    });
    later = timer->Start(At(10), log.Callback("later"));
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, later);

    clock->Set(At(20));
    RunCheck();
    EXPECT_EQ((Names{"first:E", "later:E"}), log.Seen());
}

// --- Cancel and CancelAll ----------------------------------------------------------------------

TEST_F(DeadlineTimerTest, CancelIgnoresHandlesThatAreNotRegisteredHere) {
    DeadlineTimer other(clock, std::make_shared<OwnLoopProvider>());  // never checks
    TimerId* const foreign = other.Start(At(1000), log.Callback("foreign"));
    TimerId* const fired = timer->Start(At(10), log.Callback("fired"));
    clock->Set(At(10));
    RunCheck();
    TimerId* const kept = timer->Start(At(1000), log.Callback("kept"));
    TimerId* const cancelled = timer->Start(At(20), log.Callback("cancelled"));
    ASSERT_EQ(Names{"fired:E"}, log.Seen());

    timer->Cancel(cancelled);
    EXPECT_EQ((Names{"fired:E", "cancelled:C"}), log.Seen());
    EXPECT_TRUE(log.AllOn(Self()));

    for (TimerId* const ignored :
         {static_cast<TimerId*>(nullptr), foreign, fired, cancelled,
          reinterpret_cast<TimerId*>(static_cast<std::uintptr_t>(Value(kept) + 1000))}) {
        timer->Cancel(ignored);
    }
    timer->CancelAll();  // takes only `kept`
    other.CancelAll();   // `foreign` was still registered in its own timer
    timer->CancelAll();  // empty now
    EXPECT_EQ((Names{"fired:E", "cancelled:C", "kept:C", "foreign:C"}), log.Seen());

    // A cancelled entry whose deadline passes later stays gone.
    clock->Set(At(5000));
    RunCheck();
    EXPECT_EQ(4u, log.Size());
}

TEST_F(DeadlineTimerTest, EntryStartedDuringCancelAllStaysRegistered) {
    TimerId* first = nullptr;
    first = timer->Start(At(100), [&](ITimer::FinishReason reason) {
        log.Record("first", reason);
        EXPECT_NE(nullptr, timer->Start(At(10), log.Callback("new")));
    });
    ASSERT_NE(nullptr, timer->Start(At(100), [&](ITimer::FinishReason reason) {
        log.Record("second", reason);
        timer->Cancel(first);  // already taken by the CancelAll running it
    }));
    timer->CancelAll();
    EXPECT_EQ((Names{"first:C", "second:C"}), log.Seen());

    clock->Set(At(10));
    RunCheck();
    EXPECT_EQ((Names{"first:C", "second:C", "new:E"}), log.Seen());
}

TEST_F(DeadlineTimerTest, CheckCallbackMayStartAndCancelOnItsOwnTimer) {
    TimerId* const single = timer->Start(At(500), log.Callback("single"));
    ASSERT_NE(nullptr, timer->Start(At(500), log.Callback("rest")));
    TimerId* started = nullptr;
    ASSERT_NE(nullptr, timer->Start(At(10), [&](ITimer::FinishReason reason) {
        log.Record("due", reason);
        timer->Cancel(single);
        timer->CancelAll();
        EXPECT_EQ(nullptr, timer->Start(clock->Peek(), log.Callback("reached")));
        started = timer->Start(clock->Peek() + IClock::duration(5), log.Callback("future"));
        // Reached now, but this check has already compared its entries.
        clock->Advance(IClock::duration(5));
        log.Mark("returning");
    }));

    clock->Set(At(10));
    RunCheck();
    EXPECT_NE(nullptr, started);
    EXPECT_EQ((Names{"due:E", "single:C", "rest:C", "reached:E", "returning"}), log.Seen());

    RunCheck();
    EXPECT_EQ((Names{"due:E", "single:C", "rest:C", "reached:E", "returning", "future:E"}),
              log.Seen());
    EXPECT_TRUE(log.AllOn(Self()));
}

enum class Cancellation { EachInReverse, All, Destruction };

const char* NameOf(Cancellation way) {
    switch (way) {
        case Cancellation::EachInReverse:
            return "CancelEachInReverse";
        case Cancellation::All:
            return "CancelAll";
        case Cancellation::Destruction:
            return "Destruction";
    }
    return "Unknown";
}
void PrintTo(Cancellation way, std::ostream* out) {
    *out << NameOf(way);
}

class DeadlineTimerCancellation : public DeadlineTimerTest,
                                  public ::testing::WithParamInterface<Cancellation> {};

TEST_P(DeadlineTimerCancellation, CallsCancelledOnTheCallingThreadBeforeReturning) {
    provider->StartThread();
    // Started in this order, so with ascending handles but descending deadlines.
    TimerId* const ids[] = {timer->Start(At(300), log.Callback("1")),
                            timer->Start(At(200), log.Callback("2")),
                            timer->Start(At(100), log.Callback("3"))};

    std::thread::id canceller;
    Names seen;
    std::vector<std::size_t> sizes;
    std::thread([&] {
        canceller = std::this_thread::get_id();
        switch (GetParam()) {
            case Cancellation::EachInReverse:
                for (int i = 2; i >= 0; --i) {
                    timer->Cancel(ids[i]);
                    sizes.push_back(log.Size());
                }
                break;
            case Cancellation::All:
                timer->CancelAll();
                break;
            case Cancellation::Destruction:
                timer.reset();
                break;
        }
        seen = log.Seen();
    }).join();

    EXPECT_EQ(GetParam() == Cancellation::EachInReverse ? (Names{"3:C", "2:C", "1:C"})
                                                        : (Names{"1:C", "2:C", "3:C"}),
              seen);
    EXPECT_TRUE(log.AllOn(canceller));
    if (GetParam() == Cancellation::EachInReverse) {
        EXPECT_EQ((std::vector<std::size_t>{1, 2, 3}), sizes);
    }
    if (timer) {
        // Two full checks after the deadlines have passed fire nothing.
        clock->Set(At(1000));
        const std::size_t reads = LoopReads();
        ASSERT_TRUE(WaitUntil([&] { return LoopReads() >= reads + 2; }));
        EXPECT_EQ(3u, log.Size());
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, DeadlineTimerCancellation,
                         ::testing::Values(Cancellation::EachInReverse, Cancellation::All,
                                           Cancellation::Destruction),
                         [](const auto& info) { return std::string(NameOf(info.param)); });

TEST_F(DeadlineTimerTest, CancelRacingACheckCallsEachEntryExactlyOnce) {
    provider->StartThread();
    constexpr std::size_t kEntries = 200;
    for (int round = 0; round < 5; ++round) {
        std::vector<std::atomic<int>> calls(kEntries);
        std::vector<TimerId*> ids;
        for (std::size_t i = 0; i < kEntries; ++i) {
            ids.push_back(timer->Start(clock->Peek() + IClock::duration(1),
                                       [&calls, i](ITimer::FinishReason) { ++calls[i]; }));
        }
        clock->Advance(IClock::duration(1));
        // Keep cancelling until every entry has been called, so that cancels overlap the check.
        auto allCalled = [&] {
            for (const auto& count : calls) {
                if (count == 0) {
                    return false;
                }
            }
            return true;
        };
        const auto giveUp = std::chrono::steady_clock::now() + 10s;
        while (!allCalled() && std::chrono::steady_clock::now() < giveUp) {
            for (TimerId* const id : ids) {
                timer->Cancel(id);
            }
        }
        // One more check would show a late second call.
        const std::size_t reads = LoopReads();
        ASSERT_TRUE(WaitUntil([&] { return LoopReads() >= reads + 1; }));
        for (std::size_t i = 0; i < kEntries; ++i) {
            ASSERT_EQ(1, calls[i].load()) << "round " << round << ", entry " << i;
        }
    }
}

// --- Event loop --------------------------------------------------------------------------------

TEST_F(DeadlineTimerTest, IdleTimerReadsItsClockEveryTenMillisecondsOnTheLoopThread) {
    const auto begin = std::chrono::steady_clock::now();
    provider->StartThread();
    ASSERT_TRUE(WaitUntil([&] { return LoopReads() >= 10; }));
    timer.reset();
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    // Each check follows the end of the previous one by 10 ms, so never more often than that.
    EXPECT_LE(LoopReads(), static_cast<std::size_t>(elapsed / 10ms) + 1);
    EXPECT_EQ(0u, clock->ReadsOn(Self()));
}

TEST_F(DeadlineTimerTest, FiresOnTheThreadOfACallersProvider) {
    provider->StartThread();
    std::promise<std::thread::id> fired;
    ASSERT_NE(nullptr, timer->Start(At(100), [&](ITimer::FinishReason reason) {
        EXPECT_EQ(ITimer::Expired, reason);
        fired.set_value(std::this_thread::get_id());
    }));
    clock->Set(At(100));
    auto thread = fired.get_future();
    ASSERT_EQ(std::future_status::ready, thread.wait_for(10s));
    EXPECT_EQ(provider->LoopThreadId(), thread.get());
}

TEST_F(DeadlineTimerTest, AfterTheLoopStopsStartStillWorksButNothingExpires) {
    provider->StartThread();
    ASSERT_TRUE(WaitUntil([&] { return LoopReads() >= 2; }));
    provider->StopThread();

    EXPECT_EQ(nullptr, timer->Start(At(0), log.Callback("reached")));
    EXPECT_EQ(Names{"reached:E"}, log.Seen());
    TimerId* const id = timer->Start(At(100), log.Callback("pending"));
    ASSERT_NE(nullptr, id);
    clock->Set(At(1000));
    std::this_thread::sleep_for(50ms);  // checks would have fired it by now
    EXPECT_EQ(Names{"reached:E"}, log.Seen());

    timer->Cancel(id);
    EXPECT_EQ((Names{"reached:E", "pending:C"}), log.Seen());
    EXPECT_TRUE(log.AllOn(Self()));
}

// --- Construction ------------------------------------------------------------------------------

template <typename Make>
void ExpectNotNullError(Make make) {
    try {
        make();
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ("NotNull can not initialized by null", error.what());
    }
}

TEST_F(DeadlineTimerTest, RefusesANullProviderOrClock) {
    const auto fresh = std::make_shared<OwnLoopProvider>();
    ExpectNotNullError([&] { DeadlineTimer refused(clock, nullptr); });
    ExpectNotNullError([&] { DeadlineTimer refused(std::shared_ptr<IClock>(), fresh); });
    EXPECT_EQ(0u, clock->TotalReads());
    // Nothing was armed on the loop.
    EXPECT_EQ(0u, fresh->RunFor(20ms));
}

TEST_F(DeadlineTimerTest, KeepsTheCallersProviderAliveUntilDestroyed) {
    provider->StartThread();
    const std::thread::id loopThread = provider->LoopThreadId();
    const std::weak_ptr<OwnLoopProvider> watched = provider;
    std::promise<std::thread::id> fired;
    ASSERT_NE(nullptr, timer->Start(At(100), [&](ITimer::FinishReason) {
        fired.set_value(std::this_thread::get_id());
    }));
    ASSERT_NE(nullptr, timer->Start(At(1000), log.Callback("pending")));
    provider.reset();
    EXPECT_FALSE(watched.expired());

    clock->Set(At(100));
    auto thread = fired.get_future();
    ASSERT_EQ(std::future_status::ready, thread.wait_for(10s));
    EXPECT_EQ(loopThread, thread.get());
    EXPECT_FALSE(watched.expired());

    // The last reference goes with the timer, after its check timer: ASan sees any other order.
    timer.reset();
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(Names{"pending:C"}, log.Seen());
}

// Reads a ManualClock, or throws while trapped.
class TrappableClock final : public IClock {
public:
    explicit TrappableClock(std::shared_ptr<ManualClock> inner) : inner(std::move(inner)) {}
    time_point Now() override {
        if (trapped) {
            throw std::runtime_error("trapped");
        }
        return inner->Now();
    }
    std::atomic<bool> trapped{false};

private:
    const std::shared_ptr<ManualClock> inner;
};

enum class Thrower { Clock, Callback };

const char* NameOf(Thrower thrower) {
    return thrower == Thrower::Clock ? "ThrowingClock" : "ThrowingCallback";
}
void PrintTo(Thrower thrower, std::ostream* out) {
    *out << NameOf(thrower);
}

class DeadlineTimerInterruptedCheck : public DeadlineTimerTest,
                                      public ::testing::WithParamInterface<Thrower> {};

// Clocks and callbacks must not throw; when one does anyway, on a loop whose owner catches it,
// the poll ends and the timer must still be destroyable from any thread.
TEST_P(DeadlineTimerInterruptedCheck, EndsThePollAndLeavesTheTimerDestroyableAnywhere) {
    const bool clockThrows = GetParam() == Thrower::Clock;
    timer.reset();
    provider->Poll();  // the aborted wait of the fixture's timer
    const auto trappable = std::make_shared<TrappableClock>(clock);
    timer = std::make_unique<DeadlineTimer>(trappable, provider);
    ASSERT_NE(nullptr, timer->Start(At(10), [&](ITimer::FinishReason reason) {
        log.Record("thrower", reason);
        if (!clockThrows && reason == ITimer::Expired) {
            throw std::runtime_error("callback");
        }
    }));
    ASSERT_NE(nullptr, timer->Start(At(10), log.Callback("dropped")));
    ASSERT_NE(nullptr, timer->Start(At(1000), log.Callback("pending")));
    clock->Set(At(10));
    trappable->trapped = clockThrows;
    EXPECT_THROW(RunOne(), std::runtime_error);
    trappable->trapped = false;
    EXPECT_EQ(0u, provider->RunFor(50ms)) << "the interrupted check re-armed";

    std::promise<void> destroyed;
    std::thread destroying([&] {
        timer.reset();
        destroyed.set_value();
    });
    if (destroyed.get_future().wait_for(10s) != std::future_status::ready) {
        destroying.detach();  // stuck for good; nothing it waits on is ever freed
        FAIL() << "the destructor waits for a check that ended with an exception";
    }
    destroying.join();
    // Entries the check had already taken out are dropped without a call.
    EXPECT_EQ(clockThrows ? (Names{"thrower:C", "dropped:C", "pending:C"})
                          : (Names{"thrower:E", "pending:C"}),
              log.Seen());
}

INSTANTIATE_TEST_SUITE_P(Throwers, DeadlineTimerInterruptedCheck,
                         ::testing::Values(Thrower::Clock, Thrower::Callback),
                         [](const auto& info) { return std::string(NameOf(info.param)); });

// --- Destruction -------------------------------------------------------------------------------

class DeadlineTimerOwnCallbackDestroys : public DeadlineTimerTest,
                                         public ::testing::WithParamInterface<bool> {};

TEST_P(DeadlineTimerOwnCallbackDestroys, TheRestOfTheBatchIsCalledBeforeTheDestructorReturns) {
    const bool onLoopThread = GetParam();
    ASSERT_NE(nullptr, timer->Start(At(10), [&](ITimer::FinishReason reason) {
        log.Record("a", reason);
        timer.reset();
        log.Mark("destroyed");
    }));
    ASSERT_NE(nullptr, timer->Start(At(10), log.Callback("b")));
    ASSERT_NE(nullptr, timer->Start(At(1000), log.Callback("pending")));
    ASSERT_NE(nullptr, timer->Start(At(5), log.Callback("c")));

    clock->Set(At(10));
    if (onLoopThread) {
        provider->StartThread();
        ASSERT_TRUE(WaitUntil([&] { return log.Size() >= 5; }));
    } else {
        RunCheck();
    }
    // The batch's entries were due: Expired, then the registered entry's Cancelled.
    EXPECT_EQ((Names{"a:E", "b:E", "c:E", "pending:C", "destroyed"}), log.Seen());
    EXPECT_TRUE(log.AllOn(onLoopThread ? provider->LoopThreadId() : Self()));

    // Not re-armed: no further check reads the clock.
    const std::size_t reads = clock->TotalReads();
    if (onLoopThread) {
        std::this_thread::sleep_for(50ms);
    } else {
        EXPECT_EQ(0u, provider->RunFor(50ms));
    }
    EXPECT_EQ(reads, clock->TotalReads());
    EXPECT_EQ(5u, log.Size());
}

INSTANTIATE_TEST_SUITE_P(Loops, DeadlineTimerOwnCallbackDestroys, ::testing::Bool(),
                         [](const auto& info) {
                             return std::string(info.param ? "OnLoopThread" : "RunByHand");
                         });

// A check's callback runs CancelAll, and one of CancelAll's callbacks destroys the timer: both
// interrupted batches are finished inside the destructor, the inner one first, as they would
// have gone on, and then the entries still registered.
TEST_F(DeadlineTimerTest, DestructionInsideNestedBatchesFinishesEachBeforeReturning) {
    ASSERT_NE(nullptr, timer->Start(At(10), [&](ITimer::FinishReason reason) {
        log.Record("due1", reason);
        timer->CancelAll();
        log.Mark("CancelAll returned");
    }));
    ASSERT_NE(nullptr, timer->Start(At(1000), [&](ITimer::FinishReason reason) {
        log.Record("pending1", reason);
        EXPECT_NE(nullptr, timer->Start(At(1000), log.Callback("late")));
        timer.reset();
        log.Mark("destroyed");
    }));
    ASSERT_NE(nullptr, timer->Start(At(1000), log.Callback("pending2")));
    ASSERT_NE(nullptr, timer->Start(At(10), log.Callback("due2")));

    clock->Set(At(10));
    RunCheck();
    EXPECT_EQ((Names{"due1:E", "pending1:C", "pending2:C", "due2:E", "late:C", "destroyed",
                     "CancelAll returned"}),
              log.Seen());
    EXPECT_EQ(0u, provider->RunFor(50ms)) << "the check re-armed";
    EXPECT_EQ(7u, log.Size());
}

// CancelAll on an application thread, destroyed by one of its own callbacks.
TEST_F(DeadlineTimerTest, DestructionInsideCancelAllFinishesItsBatchBeforeReturning) {
    ASSERT_NE(nullptr, timer->Start(At(100), [&](ITimer::FinishReason reason) {
        log.Record("first", reason);
        timer.reset();
        log.Mark("destroyed");
    }));
    ASSERT_NE(nullptr, timer->Start(At(100), log.Callback("second")));
    ASSERT_NE(nullptr, timer->Start(At(10), log.Callback("third")));
    timer->CancelAll();
    EXPECT_EQ((Names{"first:C", "second:C", "third:C", "destroyed"}), log.Seen());
}

TEST_F(DeadlineTimerTest, DestructorOnAnotherThreadWaitsForARunningCheck) {
    provider->StartThread();
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future();
    ASSERT_NE(nullptr, timer->Start(At(10), [&](ITimer::FinishReason reason) {
        log.Record("blocking", reason);
        entered.set_value();
        EXPECT_EQ(std::future_status::ready, released.wait_for(10s));
        log.Mark("blocking returns");
    }));
    ASSERT_NE(nullptr, timer->Start(At(10), log.Callback("next")));
    ASSERT_NE(nullptr, timer->Start(At(1000), log.Callback("pending")));

    clock->Set(At(10));
    ASSERT_EQ(std::future_status::ready, entered.get_future().wait_for(10s));
    std::atomic<bool> destroyed{false};
    std::thread::id destroyer;
    std::thread destroying([&] {
        destroyer = std::this_thread::get_id();
        timer.reset();
        log.Mark("destructor returned");
        destroyed = true;
    });
    std::this_thread::sleep_for(100ms);  // the destructor must still be waiting
    EXPECT_FALSE(destroyed);
    release.set_value();
    destroying.join();

    ASSERT_EQ(
        (Names{"blocking:E", "blocking returns", "next:E", "pending:C", "destructor returned"}),
        log.Seen());
    const auto events = log.Events();
    EXPECT_EQ(provider->LoopThreadId(), events[2].thread);
    EXPECT_EQ(destroyer, events[3].thread);

    // The check that the destruction waited for did not re-arm.
    const std::size_t reads = LoopReads();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(reads, LoopReads());
}

// Queues a successful completion of the timer's check behind the handler of `first`: all three
// waits are due before the loop runs, so the loop takes them together, in expiry order, and
// nothing that `first`'s handler does can cancel the two behind it any more. `probe`, due after
// the check, shows that this happened.
class DeadlineTimerQueuedCheck : public DeadlineTimerTest {
protected:
    void SetUp() override {
        timer.reset();
        provider->Poll();  // the aborted wait of the fixture's timer
        first.expires_after(1ms);
        timer = std::make_unique<DeadlineTimer>(clock, provider);
        probe.expires_after(10ms);
        probe.async_wait([this](const boost::system::error_code& error) { probeResult = error; });
        ASSERT_NE(nullptr, timer->Start(At(10), log.Callback("entry")));
        clock->Set(At(10));  // the check, if it ran, would fire `entry`
        reads = clock->TotalReads();
    }

    // Runs `handler` first, then whatever the loop has left: the check's completion and the
    // probe, and nothing more, since the check must not re-arm.
    void RunWithCheckQueuedBehind(std::function<void()> handler) {
        first.async_wait([&handler](const boost::system::error_code&) { handler(); });
        std::this_thread::sleep_for(50ms);  // real time must pass for the waits to come due
        EXPECT_EQ(3u, provider->RunFor(200ms));
        ASSERT_EQ(boost::system::error_code(), probeResult) << "the completion was not queued";
    }

    boost::asio::steady_timer first{provider->GetIoContext()};
    boost::asio::steady_timer probe{provider->GetIoContext()};
    boost::system::error_code probeResult = boost::asio::error::would_block;
    std::size_t reads = 0;
};

TEST_F(DeadlineTimerQueuedCheck, RunningAfterTheDestructorReturnedDoesNothing) {
    RunWithCheckQueuedBehind([&] {
        timer.reset();
        probe.cancel();
    });
    EXPECT_EQ(Names{"entry:C"}, log.Seen());
    EXPECT_EQ(reads, clock->TotalReads());
}

TEST_F(DeadlineTimerQueuedCheck, RunningWhileAnotherThreadDestroysDoesNothing) {
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future();
    ASSERT_NE(nullptr, timer->Start(At(1000), [&](ITimer::FinishReason reason) {
        log.Record("blocker", reason);
        entered.set_value();
        EXPECT_EQ(std::future_status::ready, released.wait_for(10s));
    }));
    reads = clock->TotalReads();
    std::thread destroying;
    RunWithCheckQueuedBehind([&] {
        // Held inside the destructor, in a Cancelled callback, while the check's completion runs.
        destroying = std::thread([&] {
            timer.reset();
            log.Mark("destructor returned");
        });
        EXPECT_EQ(std::future_status::ready, entered.get_future().wait_for(10s));
        probe.cancel();
    });
    release.set_value();
    destroying.join();
    EXPECT_EQ((Names{"entry:C", "blocker:C", "destructor returned"}), log.Seen());
    EXPECT_EQ(reads, clock->TotalReads());
}

// Reads a ManualClock, but a read made while the clock is held waits until it is let go.
class HeldClock final : public IClock {
public:
    explicit HeldClock(std::shared_ptr<ManualClock> inner) : inner(std::move(inner)) {}
    time_point Now() override {
        std::unique_lock<std::mutex> lock(mutex);
        ++reads;
        waiting = held;
        changed.notify_all();
        changed.wait(lock, [this] { return !held; });
        waiting = false;
        return inner->Now();
    }

    void Hold() {
        std::lock_guard<std::mutex> lock(mutex);
        held = true;
    }
    // Whether a read came and waits, within the bound.
    bool AwaitHeldRead() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [this] { return waiting; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex);
        held = false;
        changed.notify_all();
    }
    std::size_t Reads() {
        std::lock_guard<std::mutex> lock(mutex);
        return reads;
    }

private:
    const std::shared_ptr<ManualClock> inner;
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool waiting = false;
    std::size_t reads = 0;
};

// The loop thread has begun a check and reads the clock when another thread destroys the timer.
// That check has called nothing and can call nothing (it finds the timer stopping when it takes
// the mutex), so the destructor returns without waiting for it; the check then frees the poll's
// state, which the clock lives with until then.
TEST_F(DeadlineTimerTest, DestructorDoesNotWaitForACheckThatIsStillReadingTheClock) {
    timer.reset();
    provider->Poll();  // the aborted wait of the fixture's timer
    const auto held = std::make_shared<HeldClock>(clock);
    timer = std::make_unique<DeadlineTimer>(held, provider);
    ASSERT_NE(nullptr, timer->Start(At(1000), log.Callback("pending")));
    held->Hold();
    provider->GetIoContext().restart();  // Poll() ran it out of work
    provider->StartThread();
    ASSERT_TRUE(held->AwaitHeldRead());
    const std::size_t reads = held->Reads();

    std::promise<void> destroyed;
    std::thread destroying([&] {
        timer.reset();
        destroyed.set_value();
    });
    const bool returned = destroyed.get_future().wait_for(10s) == std::future_status::ready;
    EXPECT_EQ(2, held.use_count()) << "the check reads a clock that the state no longer holds";
    held->Release();
    destroying.join();
    EXPECT_TRUE(returned) << "the destructor waited for a check that reads the clock";
    EXPECT_EQ(Names{"pending:C"}, log.Seen());

    provider->StopThread();  // the check has ended by now, and it did not re-arm
    EXPECT_EQ(reads, held->Reads());
    EXPECT_EQ(1, held.use_count()) << "the check kept the poll's state";
    EXPECT_EQ(Names{"pending:C"}, log.Seen());
}

// The io_context goes with the poll's last token unrun: the aborted wait of a destroyed timer, or
// a check's successful completion that was already queued when a handler ahead of it destroyed
// the timer. The token owned the poll's state, and frees it (the clock with it) as it goes;
// LeakSanitizer sees a state it kept, AddressSanitizer one it freed too early.
enum class Unrun { AbortedWait, QueuedCompletion };

const char* NameOf(Unrun unrun) {
    return unrun == Unrun::AbortedWait ? "AbortedWait" : "QueuedCompletion";
}
void PrintTo(Unrun unrun, std::ostream* out) {
    *out << NameOf(unrun);
}

class DeadlineTimerUnrunToken : public testing::TestWithParam<Unrun> {};

TEST_P(DeadlineTimerUnrunToken, GoesWithItsLoopAndFreesThePollState) {
    EventLog log;
    const auto clock = std::make_shared<ManualClock>();
    auto provider = std::make_shared<OwnLoopProvider>();
    boost::asio::io_context& context = provider->GetIoContext();
    auto first = std::make_unique<boost::asio::steady_timer>(context);
    auto probe = std::make_unique<boost::asio::steady_timer>(context);
    first->expires_after(1ms);
    auto timer = std::make_unique<DeadlineTimer>(clock, provider);
    probe->expires_after(10ms);
    probe->async_wait([](const boost::system::error_code&) {});
    ASSERT_NE(nullptr, timer->Start(clock->Peek() + IClock::duration(10), log.Callback("entry")));
    clock->Advance(IClock::duration(10));  // the check, if it ran, would fire the entry
    const std::size_t reads = clock->TotalReads();

    if (GetParam() == Unrun::AbortedWait) {
        timer.reset();
    } else {
        // All three waits are due before the loop runs, so the loop takes them together, in
        // expiry order: the probe, due after the check, shows that this happened.
        bool checkQueued = false;
        first->async_wait([&](const boost::system::error_code&) {
            checkQueued = probe->cancel() == 0;
            timer.reset();
        });
        std::this_thread::sleep_for(50ms);  // real time must pass for the waits to come due
        context.restart();
        ASSERT_EQ(1u, context.run_one());
        ASSERT_TRUE(checkQueued) << "the check's completion was not queued";
    }
    EXPECT_EQ(Names{"entry:C"}, log.Seen());
    first.reset();
    probe.reset();
    provider.reset();  // the io_context, with the token's handler unrun

    EXPECT_EQ(1, clock.use_count());
    EXPECT_EQ(reads, clock->TotalReads());
    EXPECT_EQ(Names{"entry:C"}, log.Seen());
}

INSTANTIATE_TEST_SUITE_P(Tokens, DeadlineTimerUnrunToken,
                         testing::Values(Unrun::AbortedWait, Unrun::QueuedCompletion),
                         [](const auto& info) { return std::string(NameOf(info.param)); });

// fork() while the thread of an application's loop calls back a check's batch. The child has no
// such thread: its copy of the timer must not wait for that batch when it is destroyed, and calls
// the entries still registered with Cancelled.
TEST_F(DeadlineTimerTest, ForkedChildDestroysATimerWhoseBatchAnotherThreadWasCallingBack) {
#if !KESTRIN_TEST_HAS_FORK
    KESTRIN_SKIP_WITHOUT_FORK();
#else
    KESTRIN_SKIP_UNCHECKABLE_FORK();
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    ASSERT_NE(nullptr, timer->Start(At(10), [&](ITimer::FinishReason) {
        entered = true;
        AwaitFlag(release, 10s);
    }));
    std::atomic<bool> cancelled{false};
    ASSERT_NE(nullptr, timer->Start(At(1000), [&](ITimer::FinishReason reason) {
        cancelled = reason == ITimer::Cancelled;
    }));
    clock->Set(At(10));
    provider->StartThread();
    ASSERT_TRUE(AwaitFlag(entered, 10s));

    ChildProcess child;
    if (child.Fork()) {
        timer.reset();
        child.Report(cancelled ? "" : "the registered entry was not cancelled");
    }
    const std::string report = child.Finish();
    release = true;
    timer.reset();  // in the parent, waits for that batch: its callbacks refer to this frame
    EXPECT_EQ("", report);
    EXPECT_TRUE(cancelled);
#endif
}

}  // namespace
