// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// DurationTimer through the shared library, as an application uses it, on providers whose
// io_context the test runs: by hand (nothing happens until the test polls), on a thread or a
// pool of threads of the provider's own, or the process-wide loop.

#include <Kestrin/Time/Boost/DurationTimer.hpp>
#include <Kestrin/Time/Boost/Factory.hpp>

#include "support/CallbackLog.hpp"
#include "support/OwnLoopProvider.hpp"
#include "support/PoolProvider.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Kestrin::Time::IDurationTimer;
using Kestrin::Time::ITimer;
using Kestrin::Time::TimerId;
using Kestrin::Time::Boost::DurationTimer;
using Kestrin::Time::Boost::IServiceProvider;
using KestrinTest::CallbackLog;
using KestrinTest::OwnLoopProvider;
using KestrinTest::PoolProvider;
using namespace std::chrono_literals;

// Waits for events are bounded generously; "did not fire" is judged over a short window.
constexpr auto kBound = 10s;
constexpr auto kQuietWindow = 50ms;

std::uint64_t Value(const TimerId* id) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(id));
}

// The calls of a few callbacks, one log per slot.
template <std::size_t N>
using Logs = CallbackLog[N];

// The calls in every log.
template <std::size_t N>
std::size_t CallsIn(const Logs<N>& logs) {
    std::size_t calls = 0;
    for (const CallbackLog& log : logs) {
        calls += log.Calls().size();
    }
    return calls;
}

// Expects exactly one call in `log`, with `reason`, on `thread`.
void ExpectOnce(const CallbackLog& log, ITimer::FinishReason reason, std::thread::id thread,
                int slot) {
    const auto calls = log.Calls();
    ASSERT_EQ(calls.size(), 1u) << "slot " << slot;
    EXPECT_EQ(calls[0].reason, reason) << "slot " << slot;
    EXPECT_EQ(calls[0].thread, thread) << "slot " << slot;
}

// Runs a hand-driven loop on this thread until `done` holds or the bound passes.
template <typename Predicate>
bool RunUntil(OwnLoopProvider& provider, Predicate done) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!done() && std::chrono::steady_clock::now() < until) {
        provider.RunFor(5ms);
    }
    return done();
}

// ---------------------------------------------------------------------------------------------
// Bad input

TEST(DurationTimerInput, NullProviderIsRefused) {
    const std::shared_ptr<IServiceProvider> empty;
    // Owns something but stores null: still null for the timer.
    const std::shared_ptr<IServiceProvider> aliasedNull(std::make_shared<int>(1),
                                                        static_cast<IServiceProvider*>(nullptr));
    for (const auto& provider : {empty, aliasedNull}) {
        try {
            DurationTimer timer(provider);
            ADD_FAILURE() << "constructed on a null provider";
        } catch (const std::logic_error& error) {
            EXPECT_STREQ(error.what(), "NotNull can not initialized by null");
        }
    }
}

TEST(DurationTimerInput, EmptyCallbackRegistersNothingAndDrawsNoHandle) {
    auto provider = std::make_shared<OwnLoopProvider>();
    Logs<2> logs;
    DurationTimer timer(provider);

    TimerId* const before = timer.Start(1h, logs[0].Callback());
    EXPECT_EQ(timer.Start(1h, {}), nullptr);
    EXPECT_EQ(timer.Start(0us, {}), nullptr);
    EXPECT_EQ(timer.Start(-5us, {}), nullptr);
    TimerId* const after = timer.Start(1h, logs[1].Callback());
    EXPECT_EQ(Value(after), Value(before) + 1);

    timer.CancelAll();
    provider->Poll();
    EXPECT_EQ(CallsIn(logs), 2u);
}

TEST(DurationTimerInput, NotPositiveDurationExpiresAtOnceOnTheCaller) {
    // The loop is never run here, so any call must come from Start itself.
    auto provider = std::make_shared<OwnLoopProvider>();
    Logs<3> logs;
    CallbackLog real;
    DurationTimer timer(provider);
    TimerId* previous = timer.Start(1h, real.Callback());

    const std::chrono::microseconds cases[] = {0us, -5us, std::chrono::microseconds::min()};
    int slot = 0;
    for (const auto duration : cases) {
        SCOPED_TRACE(duration.count());
        EXPECT_EQ(timer.Start(duration, logs[slot].Callback()), nullptr);
        ExpectOnce(logs[slot], ITimer::Expired, std::this_thread::get_id(), slot);
        // No handle was drawn for it.
        TimerId* const next = timer.Start(1h, real.Callback());
        EXPECT_EQ(Value(next), Value(previous) + 1);
        previous = next;
        ++slot;
    }

    // Nothing was registered for them: only the real entries report.
    timer.CancelAll();
    provider->Poll();
    EXPECT_EQ(real.Calls().size(), 4u);
    EXPECT_EQ(CallsIn(logs), 3u);
}

TEST(DurationTimerInput, CancelIgnoresHandlesThisTimerDoesNotHold) {
    auto provider = std::make_shared<OwnLoopProvider>();
    Logs<4> logs;
    DurationTimer timer(provider);
    DurationTimer other(provider);

    TimerId* const waiting = timer.Start(1h, logs[0].Callback());
    TimerId* const foreign = other.Start(1h, logs[1].Callback());
    TimerId* const fired = timer.Start(1us, logs[2].Callback());
    ASSERT_TRUE(RunUntil(*provider, [&] { return CallsIn(logs) == 1; }));
    TimerId* const cancelled = timer.Start(1h, logs[3].Callback());
    timer.Cancel(cancelled);
    provider->Poll();
    ASSERT_EQ(CallsIn(logs), 2u);

    TimerId* const neverIssued =
        reinterpret_cast<TimerId*>(std::numeric_limits<std::uintptr_t>::max());
    const struct {
        const char* name;
        TimerId* handle;
    } cases[] = {{"null", nullptr},
                 {"other timer's", foreign},
                 {"never issued", neverIssued},
                 {"fired", fired},
                 {"cancelled", cancelled}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        timer.Cancel(c.handle);
        provider->Poll();
        EXPECT_EQ(CallsIn(logs), 2u);
    }

    // Both waiting entries are untouched and still cancellable.
    timer.Cancel(waiting);
    other.CancelAll();
    provider->Poll();
    const auto self = std::this_thread::get_id();
    ExpectOnce(logs[0], ITimer::Cancelled, self, 0);
    ExpectOnce(logs[1], ITimer::Cancelled, self, 1);
    ExpectOnce(logs[2], ITimer::Expired, self, 2);
    ExpectOnce(logs[3], ITimer::Cancelled, self, 3);
}

// A provider whose event loop cannot be had.
class UnreachableProvider final : public IServiceProvider {
public:
    boost::asio::io_context& GetIoContext() override { throw std::runtime_error("no loop"); }
};

TEST(DurationTimerInput, FailedStartSpendsItsHandleAndCallsNothing) {
    auto provider = std::make_shared<OwnLoopProvider>();
    DurationTimer working(provider);
    DurationTimer failing(std::make_shared<UnreachableProvider>());
    CallbackLog immediate;
    CallbackLog failed;
    CallbackLog real;

    // Answered without asking the provider.
    EXPECT_EQ(failing.Start(1h, {}), nullptr);
    EXPECT_EQ(failing.Start(0us, immediate.Callback()), nullptr);
    ExpectOnce(immediate, ITimer::Expired, std::this_thread::get_id(), 0);

    TimerId* const before = working.Start(1h, real.Callback());
    EXPECT_THROW(failing.Start(1h, failed.Callback()), std::runtime_error);
    TimerId* const after = working.Start(1h, real.Callback());
    EXPECT_EQ(Value(after), Value(before) + 2) << "the failed start's handle was reused";

    failing.CancelAll();
    working.CancelAll();
    provider->Poll();
    EXPECT_TRUE(failed.Calls().empty());
    EXPECT_EQ(real.Calls().size(), 2u);
}

// Handles come from one counter per process, so the first of them needs a fresh process.
int ReportHandlesOfAFreshProcess() {
    std::string report = "handles";
    {
        auto provider = std::make_shared<OwnLoopProvider>();
        DurationTimer first(provider);
        DurationTimer second(provider);
        const auto ignore = [](ITimer::FinishReason) {};
        TimerId* handles[4] = {};
        handles[0] = first.Start(1h, ignore);
        first.Start(1h, {});
        second.Start(0us, ignore);
        second.Start(-5us, ignore);
        handles[1] = second.Start(1h, ignore);
        handles[2] = first.Start(1us, ignore);
        handles[3] = second.Start(1h, ignore);
        for (TimerId* handle : handles) {
            report += " " + std::to_string(Value(handle));
        }
    }
    std::fprintf(stderr, "%s\n", report.c_str());
    return 0;
}

TEST(DurationTimerHandles, StartFromOneInAProcessAndIncreaseByOnePerRealStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(ReportHandlesOfAFreshProcess()), testing::ExitedWithCode(0),
                "handles 1 2 3 4\n");
}

// ---------------------------------------------------------------------------------------------
// On a loop that the test runs by hand: nothing happens between polls, so every step is exact.

class DurationTimerOwnLoop : public testing::Test {
protected:
    Logs<4> logs;
    std::shared_ptr<OwnLoopProvider> provider = std::make_shared<OwnLoopProvider>();
    std::unique_ptr<DurationTimer> timer = std::make_unique<DurationTimer>(provider);
    const std::thread::id self = std::this_thread::get_id();
};

TEST_F(DurationTimerOwnLoop, NothingFiresUntilTheLoopRuns) {
    ASSERT_NE(timer->Start(1us, logs[0].Callback()), nullptr);
    std::this_thread::sleep_for(kQuietWindow);
    EXPECT_EQ(CallsIn(logs), 0u);

    // With no other work pending, the loop returns once the entry has completed.
    provider->RunFor(kBound);
    ExpectOnce(logs[0], ITimer::Expired, self, 0);
}

TEST_F(DurationTimerOwnLoop, CancelNeverCallsBackItselfAndCallsBackOnce) {
    TimerId* const id = timer->Start(1h, logs[0].Callback());
    timer->Cancel(id);
    timer->Cancel(id);
    EXPECT_EQ(CallsIn(logs), 0u);
    provider->Poll();
    ExpectOnce(logs[0], ITimer::Cancelled, self, 0);
    timer->Cancel(id);
    provider->Poll();
    EXPECT_EQ(CallsIn(logs), 1u);
}

TEST_F(DurationTimerOwnLoop, CancelAllCancelsEveryWaitingEntryOnce) {
    timer->CancelAll();  // empty: nothing to do
    TimerId* ids[3] = {};
    for (int slot = 0; slot < 3; ++slot) {
        ids[slot] = timer->Start(1h, logs[slot].Callback());
    }
    timer->CancelAll();
    EXPECT_EQ(CallsIn(logs), 0u);
    provider->Poll();
    for (int slot = 0; slot < 3; ++slot) {
        ExpectOnce(logs[slot], ITimer::Cancelled, self, slot);
    }

    // The registry is empty again: neither call reaches anything.
    timer->CancelAll();
    for (TimerId* id : ids) {
        timer->Cancel(id);
    }
    provider->Poll();
    EXPECT_EQ(CallsIn(logs), 3u);
}

TEST_F(DurationTimerOwnLoop, CancelAfterTheLoopFoundTheExpiryGetsExpired) {
    // Both entries have expired before the loop looks, so the loop's first look at its timers
    // queues both completions. Each callback then cancels the other entry and itself: too late
    // for both. Only this thread runs the loop, so that first look comes after the sleep; on
    // Windows it may come some time after, once Asio's timer thread has woken the loop.
    TimerId* ids[2] = {};
    for (int slot = 0; slot < 2; ++slot) {
        ids[slot] = timer->Start(1us, [this, &ids, slot](ITimer::FinishReason reason) {
            timer->Cancel(ids[1 - slot]);
            timer->Cancel(ids[slot]);
            logs[slot].Callback()(reason);
        });
    }
    std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(RunUntil(*provider, [this] { return CallsIn(logs) == 2; }));
    ExpectOnce(logs[0], ITimer::Expired, self, 0);
    ExpectOnce(logs[1], ITimer::Expired, self, 1);
}

TEST_F(DurationTimerOwnLoop, DestructionCancelsEveryEntryAndTheLoopReportsItLater) {
    timer->Start(1h, logs[0].Callback());
    timer->Start(1h, logs[1].Callback());
    // Already due, but the loop has not seen it yet.
    timer->Start(1us, logs[2].Callback());
    // Cancelled before the destruction: its completion is already queued.
    timer->Cancel(timer->Start(1h, logs[3].Callback()));
    std::this_thread::sleep_for(2ms);

    timer.reset();
    EXPECT_EQ(CallsIn(logs), 0u);

    // The completions run after the timer is gone and touch none of its state.
    provider->Poll();
    for (int slot = 0; slot < 4; ++slot) {
        ExpectOnce(logs[slot], ITimer::Cancelled, self, slot);
    }
}

TEST(DurationTimerProviderOwnership, LastOwnerReleasesTheLoopOnlyAfterItsSteadyTimers) {
    // The timer holds the only reference to a provider of the application's: its destruction
    // takes the loop with it, so every steady timer must be gone before that reference is.
    CallbackLog log;
    auto provider = std::make_shared<OwnLoopProvider>();
    const std::weak_ptr<OwnLoopProvider> watch = provider;
    auto timer = std::make_unique<DurationTimer>(provider);
    provider.reset();
    timer->Start(1h, log.Callback());
    timer->Cancel(timer->Start(1h, log.Callback()));
    EXPECT_FALSE(watch.expired());

    timer.reset();
    EXPECT_TRUE(watch.expired());
    // The loop never ran: its completions were discarded with it, uncalled.
    EXPECT_TRUE(log.Calls().empty());
}

// A provider whose loop the test runs by hand, and which can hold the next caller of
// GetIoContext there until released: a Start that has drawn its handle and not registered it.
class GatedProvider final : public IServiceProvider {
public:
    boost::asio::io_context& GetIoContext() override {
        std::unique_lock<std::mutex> lock(mutex);
        if (holdNext) {
            holdNext = false;
            held = true;
            changed.notify_all();
            changed.wait(lock, [this] { return !held; });
        }
        return context;
    }

    void HoldNext() {
        const std::lock_guard<std::mutex> lock(mutex);
        holdNext = true;
    }
    bool AwaitHeld() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kBound, [this] { return held; });
    }
    void Release() {
        const std::lock_guard<std::mutex> lock(mutex);
        held = false;
        changed.notify_all();
    }

    boost::asio::io_context context;

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool holdNext = false;
    bool held = false;
};

// A start delayed between drawing its handle and registering, while others register: a few of
// them, as concurrent starts give, and more than a start walks back over to find its place.
TEST(DurationTimerOrder, CancelledCallbacksOfCancelAllAndDestructionComeInHandleOrder) {
    for (const int later : {3, 40}) {
        for (const bool destroy : {false, true}) {
            SCOPED_TRACE(std::to_string(later) +
                         (destroy ? " later, destruction" : " later, CancelAll"));
            const auto provider = std::make_shared<GatedProvider>();
            auto timer = std::make_unique<DurationTimer>(provider);
            std::vector<TimerId*> handles(static_cast<std::size_t>(later) + 3);
            std::vector<int> arrivals;  // slots, in the order of their callbacks
            const auto callbackFor = [&arrivals](std::size_t slot) {
                return [&arrivals, slot](ITimer::FinishReason) {
                    arrivals.push_back(static_cast<int>(slot));
                };
            };

            // Slot 1 draws its handle after slot 0 and registers it after slots 2 to `later` + 1;
            // the last slot registers after it.
            handles[0] = timer->Start(1h, callbackFor(0));
            provider->HoldNext();
            std::thread late([&] { handles[1] = timer->Start(1h, callbackFor(1)); });
            ASSERT_TRUE(provider->AwaitHeld());
            for (std::size_t slot = 2; slot + 1 < handles.size(); ++slot) {
                handles[slot] = timer->Start(1h, callbackFor(slot));
            }
            provider->Release();
            late.join();
            handles.back() = timer->Start(1h, callbackFor(handles.size() - 1));
            std::vector<int> expected;
            for (std::size_t slot = 0; slot < handles.size(); ++slot) {
                if (slot > 0) {
                    ASSERT_GT(Value(handles[slot]), Value(handles[slot - 1]));
                }
                expected.push_back(static_cast<int>(slot));
            }

            if (destroy) {
                timer.reset();
            } else {
                timer->CancelAll();
            }
            provider->context.poll();
            EXPECT_EQ(arrivals, expected);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// On a loop that runs on a thread of the provider's own.

class DurationTimerLoopThread : public testing::Test {
protected:
    void SetUp() override { provider->StartThread(); }
    void TearDown() override {
        timer.reset();
        provider->StopThread();
    }

    Logs<5> logs;
    std::shared_ptr<OwnLoopProvider> provider = std::make_shared<OwnLoopProvider>();
    std::unique_ptr<DurationTimer> timer = std::make_unique<DurationTimer>(provider);
};

TEST_F(DurationTimerLoopThread, CompletionsCallBackOnTheLoopThread) {
    ASSERT_NE(timer->Start(1us, logs[0].Callback()), nullptr);
    timer->Cancel(timer->Start(1h, logs[1].Callback()));
    ASSERT_TRUE(logs[0].WaitFor(1));
    ASSERT_TRUE(logs[1].WaitFor(1));
    ExpectOnce(logs[0], ITimer::Expired, provider->LoopThreadId(), 0);
    ExpectOnce(logs[1], ITimer::Cancelled, provider->LoopThreadId(), 1);
}

TEST_F(DurationTimerLoopThread, DurationsTooLongForNanosecondsNeverFire) {
    const std::chrono::microseconds cases[] = {
        std::chrono::microseconds(9'223'372'036'854'775),  // the longest that fits in ns
        std::chrono::microseconds(9'223'372'036'854'776),  // the shortest that does not
        std::chrono::microseconds::max(),
    };
    std::vector<TimerId*> ids;
    for (const auto duration : cases) {
        ids.push_back(timer->Start(duration, logs[ids.size()].Callback()));
        EXPECT_NE(ids.back(), nullptr) << duration.count();
    }
    std::this_thread::sleep_for(kQuietWindow);
    EXPECT_EQ(CallsIn(logs), 0u) << "a saturated expiry wrapped into the past";

    for (TimerId* id : ids) {
        timer->Cancel(id);
    }
    for (int slot = 0; slot < static_cast<int>(ids.size()); ++slot) {
        ASSERT_TRUE(logs[slot].WaitFor(1));
        ExpectOnce(logs[slot], ITimer::Cancelled, provider->LoopThreadId(), slot);
    }
}

TEST_F(DurationTimerLoopThread, CallbacksStartAndCancelOnTheirOwnTimer) {
    // Slot 0 starts slot 1 and cancels slot 2; slot 3 cancels everything, which reaches slot 4.
    TimerId* const waiting = timer->Start(1h, logs[2].Callback());
    TimerId* startedInside = nullptr;
    TimerId* const first = timer->Start(1us, [&](ITimer::FinishReason reason) {
        startedInside = timer->Start(1us, logs[1].Callback());
        timer->Cancel(waiting);
        logs[0].Callback()(reason);
    });
    for (int slot = 0; slot < 3; ++slot) {
        ASSERT_TRUE(logs[slot].WaitFor(1));
    }
    timer->Start(1h, logs[4].Callback());
    timer->Start(1us, [&](ITimer::FinishReason reason) {
        timer->CancelAll();
        logs[3].Callback()(reason);
    });
    ASSERT_TRUE(logs[3].WaitFor(1));
    ASSERT_TRUE(logs[4].WaitFor(1));

    const auto loop = provider->LoopThreadId();
    ExpectOnce(logs[0], ITimer::Expired, loop, 0);
    ExpectOnce(logs[1], ITimer::Expired, loop, 1);
    ExpectOnce(logs[2], ITimer::Cancelled, loop, 2);
    ExpectOnce(logs[3], ITimer::Expired, loop, 3);
    ExpectOnce(logs[4], ITimer::Cancelled, loop, 4);
    EXPECT_GT(Value(startedInside), Value(first));
}

TEST_F(DurationTimerLoopThread, CallbackDestroysItsOwnTimer) {
    timer->Start(1h, logs[1].Callback());
    timer->Start(1h, logs[2].Callback());
    std::promise<void> done;
    // Nothing waits for Start to return: the callback may destroy the timer while Start runs.
    timer->Start(1us, [&](ITimer::FinishReason reason) {
        logs[0].Callback()(reason);
        timer.reset();
        done.set_value();
    });

    ASSERT_EQ(done.get_future().wait_for(kBound), std::future_status::ready);
    const auto loop = provider->LoopThreadId();
    for (int slot = 0; slot < 3; ++slot) {
        ASSERT_TRUE(logs[slot].WaitFor(1));
    }
    ExpectOnce(logs[0], ITimer::Expired, loop, 0);
    ExpectOnce(logs[1], ITimer::Cancelled, loop, 1);
    ExpectOnce(logs[2], ITimer::Cancelled, loop, 2);
}

TEST_F(DurationTimerLoopThread, DestructionNeverWaitsForTheLoopThread) {
    // Hold the loop thread inside a callback of another timer while this one is destroyed.
    DurationTimer blocker(provider);
    std::promise<void> blocking;
    std::promise<void> release;
    blocker.Start(1us, [&, released = release.get_future().share()](ITimer::FinishReason) {
        blocking.set_value();
        released.wait_for(kBound);
    });
    ASSERT_EQ(blocking.get_future().wait_for(kBound), std::future_status::ready);

    timer->Start(1h, logs[0].Callback());
    timer->Start(1us, logs[1].Callback());
    timer->Cancel(timer->Start(1h, logs[2].Callback()));
    auto destroyed = std::async(std::launch::async, [this] { timer.reset(); });
    const bool returned = destroyed.wait_for(kBound) == std::future_status::ready;
    EXPECT_EQ(CallsIn(logs), 0u);
    release.set_value();
    ASSERT_TRUE(returned) << "the destructor waited for the loop thread";

    for (int slot = 0; slot < 3; ++slot) {
        ASSERT_TRUE(logs[slot].WaitFor(1));
        ExpectOnce(logs[slot], ITimer::Cancelled, provider->LoopThreadId(), slot);
    }
}

TEST_F(DurationTimerLoopThread, OneCallbackPerStartUnderConcurrentStartAndCancel) {
    constexpr int kStarters = 3;
    constexpr int kStartsEach = 300;
    constexpr int kSlots = kStarters * kStartsEach;
    constexpr int kNoReason = -1;
    std::vector<std::atomic<int>> counts(kSlots);
    std::vector<std::atomic<int>> reasons(kSlots);
    for (int slot = 0; slot < kSlots; ++slot) {
        counts[slot] = 0;
        reasons[slot] = kNoReason;
    }
    std::atomic<int> callbacks{0};
    const auto callbackFor = [&](int slot) {
        return [&, slot](ITimer::FinishReason reason) {
            reasons[slot] = reason;
            ++counts[slot];
            ++callbacks;
        };
    };

    std::mutex sharedMutex;
    std::vector<TimerId*> shared;  // handles that the canceller picks from
    std::vector<std::vector<TimerId*>> handles(kStarters);
    std::vector<int> kinds(kSlots);
    std::atomic<int> startersDone{0};

    std::vector<std::thread> threads;
    for (int starter = 0; starter < kStarters; ++starter) {
        threads.emplace_back([&, starter] {
            std::mt19937 random(static_cast<unsigned>(starter) + 1u);
            for (int i = 0; i < kStartsEach; ++i) {
                const int slot = starter * kStartsEach + i;
                // 0: not positive, answered at once; 1: short; 2: long, ends only by a cancel.
                const int kind = static_cast<int>(random() % 4) % 3;
                kinds[slot] = kind;
                const auto duration = kind == 0   ? std::chrono::microseconds(0)
                                      : kind == 1 ? std::chrono::microseconds(1 + random() % 300)
                                                  : std::chrono::microseconds(1h);
                TimerId* const id = timer->Start(duration, callbackFor(slot));
                if (id == nullptr) {
                    continue;
                }
                handles[starter].push_back(id);
                if (random() % 8 == 0) {
                    timer->Cancel(id);
                }
                std::lock_guard<std::mutex> lock(sharedMutex);
                shared.push_back(id);
            }
            ++startersDone;
        });
    }
    threads.emplace_back([&] {
        std::mt19937 random(99);
        for (int round = 0; startersDone < kStarters; ++round) {
            if (round % 64 == 63) {
                timer->CancelAll();
                continue;
            }
            TimerId* id = nullptr;
            {
                std::lock_guard<std::mutex> lock(sharedMutex);
                if (!shared.empty()) {
                    id = shared[random() % shared.size()];
                }
            }
            timer->Cancel(id);
            std::this_thread::yield();
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }

    timer->CancelAll();  // ends the long entries that no cancel reached
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (callbacks < kSlots && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(kQuietWindow);  // room for a second callback to show up
    ASSERT_EQ(callbacks.load(), kSlots);

    for (int slot = 0; slot < kSlots; ++slot) {
        ASSERT_EQ(counts[slot].load(), 1) << "slot " << slot;
        if (kinds[slot] == 0) {
            EXPECT_EQ(reasons[slot].load(), ITimer::Expired) << "slot " << slot;
        } else if (kinds[slot] == 2) {
            EXPECT_EQ(reasons[slot].load(), ITimer::Cancelled) << "slot " << slot;
        }
    }
    std::vector<std::uint64_t> all;
    for (const auto& own : handles) {
        for (std::size_t i = 0; i < own.size(); ++i) {
            all.push_back(Value(own[i]));
            if (i > 0) {
                EXPECT_GT(Value(own[i]), Value(own[i - 1]));
            }
        }
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a handle repeated";
}

// ---------------------------------------------------------------------------------------------
// A timer owned by its own callback alone, destroyed by it at once: on the process-wide loop
// (0) and on pools of 1 and 4 loop threads of the provider's own. Nothing waits for Start to
// return, so the destruction may come while Start still runs on the starting thread.

class DurationTimerOwnedByItsCallback : public testing::TestWithParam<int> {};

// What the callbacks of every round report to; they hold it, so it outlives the last of them.
struct Tally {
    std::mutex mutex;
    std::condition_variable changed;
    int expired = 0;
    int cancelled = 0;
    int timersGone = 0;

    void Add(ITimer::FinishReason reason) {
        const std::lock_guard<std::mutex> lock(mutex);
        ++(reason == ITimer::Expired ? expired : cancelled);
        changed.notify_all();
    }
    void TimerGone() {
        const std::lock_guard<std::mutex> lock(mutex);
        ++timersGone;
        changed.notify_all();
    }
};

// A timer held by its own callback, and word to the tally once it is destroyed: members go in
// reverse order, so `gone` fires after `timer` has been let go of, wherever that happens.
struct HeldTimer {
    std::shared_ptr<void> gone;
    std::shared_ptr<IDurationTimer> timer;
};

TEST_P(DurationTimerOwnedByItsCallback, DestroysItBeforeStartHasReturned) {
    constexpr int kStarters = 3;
    constexpr int kRounds = 1000;
    const int loopThreads = GetParam();
    Kestrin::Time::Boost::Factory factory(
        loopThreads == 0 ? nullptr : std::make_shared<PoolProvider>(loopThreads));
    const auto tally = std::make_shared<Tally>();

    std::vector<std::thread> starters;
    for (int starter = 0; starter < kStarters; ++starter) {
        starters.emplace_back([&factory, tally] {
            for (int round = 0; round < kRounds; ++round) {
                std::shared_ptr<IDurationTimer> timer = factory.CreateDurationTimer();
                IDurationTimer& own = *timer;
                // Cancelled by the destruction.
                own.Start(1h, [tally](ITimer::FinishReason reason) { tally->Add(reason); });
                // Every other round the callback lets go of the timer itself; otherwise Asio's
                // destruction of the callback, after the call, destroys it.
                const bool resetsItself = round % 2 == 0;
                HeldTimer held{
                    std::shared_ptr<void>(nullptr, [tally](void*) { tally->TimerGone(); }),
                    std::move(timer)};
                own.Start(1us, [tally, resetsItself,
                                keep = std::move(held)](ITimer::FinishReason reason) mutable {
                    if (resetsItself) {
                        keep.timer.reset();
                    }
                    tally->Add(reason);
                });
                // `own` may be gone from here on.
            }
        });
    }
    for (auto& starter : starters) {
        starter.join();
    }

    // Every timer must be gone before the factory is: the last owner of an application's
    // provider must not be one of its own loop threads, which could not join itself.
    constexpr int kEach = kStarters * kRounds;
    std::unique_lock<std::mutex> lock(tally->mutex);
    EXPECT_TRUE(tally->changed.wait_for(lock, 6 * kBound,
                                        [&] {
                                            return tally->expired >= kEach &&
                                                   tally->cancelled >= kEach &&
                                                   tally->timersGone >= kEach;
                                        }))
        << tally->expired << " expired, " << tally->cancelled << " cancelled, " << tally->timersGone
        << " timers gone";
    EXPECT_EQ(tally->expired, kEach);
    EXPECT_EQ(tally->cancelled, kEach);
}

INSTANTIATE_TEST_SUITE_P(Loops, DurationTimerOwnedByItsCallback, testing::Values(0, 1, 4),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("ProcessWideLoop")
                                                    : std::to_string(info.param) + "LoopThreads";
                         });

}  // namespace
