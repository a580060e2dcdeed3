// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// A check whose re-arm finds no memory at all, for the wait's operation or for the loop's timer
// queue, keeps the poll: it posts a retry that needs none, and the next check comes once memory
// is back. The retry is then the poll's one token, and owns the state when the timer goes before
// it runs. A Boost version whose post outgrows the room kept for the retry fails here.
//
// This binary replaces the global allocation functions, the library's allocations included.

#include <Kestrin/Time/Boost/DeadlineTimer.hpp>

#include "support/OwnLoopProvider.hpp"
#include "support/ReplacedHeap.hpp"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <vector>

namespace {

thread_local bool failing = false;  // plain and zero-initialised: safe inside operator new

}  // namespace

void* KestrinTest::HeapAllocate(std::size_t size, std::size_t alignment) {
    if (failing) {
        throw std::bad_alloc();
    }
    if (void* const block = MallocAligned(size, alignment)) {
        return block;
    }
    throw std::bad_alloc();
}

void KestrinTest::HeapFree(void* block, std::size_t alignment) noexcept {
    KestrinTest::FreeAligned(block, alignment);
}

namespace {

using namespace std::chrono_literals;
using Kestrin::Time::IClock;
using Kestrin::Time::ITimer;
using Kestrin::Time::Boost::DeadlineTimer;
using KestrinTest::OwnLoopProvider;

// Whether this binary's operator new is the one in use: under valgrind, memcheck's replaces it.
bool HeapFailsOnRequest() {
    failing = true;
    bool failed = false;
    try {
        int* volatile probe = new int(1);  // kept, not elided
        delete probe;
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    failing = false;
    return failed;
}

// A clock that allocates nothing when read.
class StillClock final : public IClock {
public:
    time_point Now() override { return time_point(duration(now.load())); }
    std::atomic<std::int64_t> now{1'000};
};

enum class AfterFailure { RetryRuns, TimerGoesFirst, LoopGoesWithRetryQueued };

const char* NameOf(AfterFailure after) {
    switch (after) {
        case AfterFailure::RetryRuns:
            return "RetryRunsAndThePollGoesOn";
        case AfterFailure::TimerGoesFirst:
            return "TimerDestroyedThenRetryRuns";
        case AfterFailure::LoopGoesWithRetryQueued:
            return "TimerDestroyedThenLoopWithRetryUnrun";
    }
    return "Unknown";
}

void PrintTo(AfterFailure after, std::ostream* out) {
    *out << NameOf(after);
}

class DeadlineRetry : public testing::TestWithParam<AfterFailure> {};

TEST_P(DeadlineRetry, AReArmWithoutMemoryKeepsThePoll) {
    if (!HeapFailsOnRequest()) {
        GTEST_SKIP() << "this binary's operator new is not the one in use (valgrind?)";
    }
    const auto clock = std::make_shared<StillClock>();
    auto provider = std::make_shared<OwnLoopProvider>();
    boost::asio::io_context& context = provider->GetIoContext();
    // Armed by a callback of the check: it takes the memory that the check's completed wait gave
    // back to the loop thread, so that the re-arm after it must allocate.
    auto other = std::make_unique<boost::asio::steady_timer>(context);
    auto timer = std::make_unique<DeadlineTimer>(clock, provider);
    std::vector<std::string> calls;
    const auto record = [&calls](const char* name) {
        return [&calls, name](ITimer::FinishReason reason) {
            calls.push_back(std::string(name) + (reason == ITimer::Expired ? ":E" : ":C"));
        };
    };
    ASSERT_NE(nullptr, timer->Start(IClock::time_point(IClock::duration(1'010)),
                                    [&](ITimer::FinishReason reason) {
                                        record("due")(reason);
                                        other->expires_after(1h);
                                        other->async_wait([](const boost::system::error_code&) {});
                                        failing = true;  // until the check has returned
                                    }));
    ASSERT_NE(nullptr, timer->Start(IClock::time_point(IClock::duration(2'000)), record("later")));

    clock->now = 1'010;
    context.restart();
    std::size_t ran = 0;
    try {
        ran = context.run_one_for(10s);
    } catch (const std::bad_alloc&) {
        failing = false;
        FAIL() << "the check's re-arm, or its retry, needed memory";
    }
    failing = false;
    ASSERT_EQ(1u, ran);
    ASSERT_EQ(std::vector<std::string>{"due:E"}, calls);

    switch (GetParam()) {
        case AfterFailure::RetryRuns:
            // The retry, then the check it armed, which fires the other entry.
            clock->now = 2'000;
            EXPECT_TRUE(provider->RunUntil([&calls] { return calls.size() == 2; }, 10s));
            EXPECT_EQ((std::vector<std::string>{"due:E", "later:E"}), calls);
            timer.reset();
            break;
        case AfterFailure::TimerGoesFirst:
            timer.reset();
            EXPECT_EQ(1u, provider->Poll()) << "the retry";
            break;
        case AfterFailure::LoopGoesWithRetryQueued:
            timer.reset();
            other.reset();
            provider.reset();  // the io_context, with the retry still queued
            break;
    }
    if (GetParam() != AfterFailure::RetryRuns) {
        EXPECT_EQ((std::vector<std::string>{"due:E", "later:C"}), calls);
    }
    // Whoever held the poll's state last has freed it, and with it the clock.
    EXPECT_EQ(1, clock.use_count());
}

INSTANTIATE_TEST_SUITE_P(Ways, DeadlineRetry,
                         testing::Values(AfterFailure::RetryRuns, AfterFailure::TimerGoesFirst,
                                         AfterFailure::LoopGoesWithRetryQueued),
                         [](const auto& info) { return std::string(NameOf(info.param)); });

}  // namespace
