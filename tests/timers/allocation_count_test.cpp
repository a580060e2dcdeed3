// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// Heap allocations of the timers' hot paths, counted on the calling thread by this binary's
// replacement of the global operator new (the library's allocations included). A duration Start
// allocates at most its entry's block, and nothing when a recycled block is at hand; cancelling,
// completing and destroying allocate nothing; a deadline check allocates nothing. A Boost
// version whose wait operations outgrow the room the timers keep for them fails here.

#include <Kestrin/Time/Boost/DeadlineTimer.hpp>
#include <Kestrin/Time/Boost/DurationTimer.hpp>

#include "support/FailingHeap.hpp"
#include "support/OwnLoopProvider.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Kestrin::Time::IClock;
using Kestrin::Time::ITimer;
using Kestrin::Time::TimerId;
using Kestrin::Time::Boost::DeadlineTimer;
using Kestrin::Time::Boost::DurationTimer;
using KestrinTest::OwnLoopProvider;
using Callback = std::function<void(ITimer::FinishReason)>;

// The allocations that `action` makes on this thread.
template <typename Action>
std::int64_t AllocationsOf(Action&& action) {
    KestrinTest::FailingHeap::CountOnThisThread();
    action();
    return static_cast<std::int64_t>(KestrinTest::FailingHeap::StopOnThisThread());
}

// Whether this binary's operator new is the one in use. Under valgrind, whose own replaces it,
// nothing is counted: the scenarios still run, for memcheck, but their counts are not checked.
bool Countable() {
    static const bool countable = AllocationsOf([] {
                                      int* volatile probe = new int(1);  // kept, not elided
                                      delete probe;
                                  }) == 1;
    return countable;
}

// Runs `action` and expects it to allocate at most `most` blocks on this thread; returns the
// count, or -1 where allocations cannot be counted.
template <typename Action>
std::int64_t ExpectAtMost(std::int64_t most, Action&& action, const std::string& what) {
    const std::int64_t made = AllocationsOf(action);
    if (!Countable()) {
        return -1;
    }
    EXPECT_LE(made, most) << what;
    return made;
}

// A duration timer on a loop that the test runs by hand, with `pending` long entries, after a
// warm-up that has made the event loop's services and timer queue as large as the test needs.
class DurationAllocations : public testing::Test {
protected:
    // Enough for a table of 2,048 slots, which the starts below neither grow nor shrink.
    static constexpr int kPending = 1000;

    void SetUp() override {
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 1600; ++i) {
                handles.push_back(timer.Start(1h, callback));
            }
            timer.CancelAll();
            handles.clear();
            provider->Poll();
        }
        for (int i = 0; i < kPending; ++i) {
            handles.push_back(timer.Start(1h, callback));
        }
        calls = 0;
    }

    void TearDown() override {
        timer.CancelAll();
        provider->Poll();
    }

    std::shared_ptr<OwnLoopProvider> provider = std::make_shared<OwnLoopProvider>();
    DurationTimer timer{provider};
    std::atomic<int> calls{0};
    const Callback callback = [this](ITimer::FinishReason) { ++calls; };
    std::vector<TimerId*> handles;
};

TEST_F(DurationAllocations, StartTakesNoneWithARecycledBlockAndCancelCompleteTakeNone) {
    for (int round = 0; round < 100; ++round) {
        TimerId* const oldest = handles[static_cast<std::size_t>(round)];
        const std::string at = ", round " + std::to_string(round);
        ExpectAtMost(
            0, [&] { timer.Cancel(oldest); }, "Cancel" + at);
        // The Cancelled completion runs here, on this thread, and recycles the block.
        ExpectAtMost(
            0, [&] { provider->Poll(); }, "completion" + at);
        Callback copy = callback;
        ExpectAtMost(
            0, [&] { handles.push_back(timer.Start(1h, std::move(copy))); }, "Start" + at);
    }
    EXPECT_EQ(calls.load(), 100);
}

TEST_F(DurationAllocations, StartTakesAtMostItsBlockWhenNoneIsRecycled) {
    // A thread that has freed no block has none at hand; once the blocks that other threads
    // handed over are used up, every start allocates its own.
    std::int64_t last = 0;
    std::thread starter([&] {
        for (int i = 0; i < 500; ++i) {
            Callback copy = callback;
            last = ExpectAtMost(
                1, [&] { handles.push_back(timer.Start(1h, std::move(copy))); },
                "Start " + std::to_string(i));
        }
    });
    starter.join();
    if (Countable()) {
        EXPECT_EQ(last, 1) << "the starts never ran out of recycled blocks";
    }
}

TEST_F(DurationAllocations, CancelAllAndDestructionTakeNone) {
    ExpectAtMost(
        0, [&] { timer.CancelAll(); }, "CancelAll");
    ExpectAtMost(
        0, [&] { provider->Poll(); }, "completions of CancelAll");
    EXPECT_EQ(calls.load(), kPending);

    auto other = std::make_unique<DurationTimer>(provider);
    for (int i = 0; i < 50; ++i) {
        other->Start(1h, callback);
    }
    ExpectAtMost(
        0, [&] { other.reset(); }, "destruction");
    ExpectAtMost(
        0, [&] { provider->Poll(); }, "completions of the destruction");
    EXPECT_EQ(calls.load(), kPending + 50);
}

// A clock that allocates nothing when read.
class StillClock final : public IClock {
public:
    time_point Now() override { return time_point(duration(now.load())); }
    void Set(std::int64_t to) { now.store(to); }

private:
    std::atomic<std::int64_t> now{1'000'000};
};

TEST(DeadlineAllocations, ACheckTakesNone) {
    const auto provider = std::make_shared<OwnLoopProvider>();
    const auto clock = std::make_shared<StillClock>();
    std::atomic<int> expired{0};
    const Callback callback = [&expired](ITimer::FinishReason reason) {
        expired += reason == ITimer::Expired ? 1 : 0;
    };
    DeadlineTimer timer(clock, provider);
    for (int i = 0; i < 200; ++i) {
        // Half of them due at the second check, the rest far later.
        timer.Start(IClock::time_point(IClock::duration(i % 2 == 0 ? 1'000'010 : 9'000'000)),
                    callback);
    }
    // The first check re-arms from its own handler; each run is one check, 10 ms apart.
    for (int check = 0; check < 3; ++check) {
        if (check == 1) {
            clock->Set(1'000'010);
        }
        boost::asio::io_context& context = provider->GetIoContext();
        context.restart();
        std::size_t ran = 0;
        ExpectAtMost(
            0, [&] { ran = context.run_one_for(2s); }, "check " + std::to_string(check));
        ASSERT_EQ(ran, 1u) << "check " << check;
    }
    EXPECT_EQ(expired.load(), 100);
    ExpectAtMost(
        0, [&] { timer.CancelAll(); }, "deadline CancelAll");
}

}  // namespace
