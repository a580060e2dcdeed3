// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// kestrin_registry_bench: how the timers' registries behave as they grow, each case against a
// baseline measured in the same process.
//
// - OnLoopHandles: on-loop Start + Cancel on a timer with a million pending entries whose
//   handles are consecutive, against one whose pending handles alternate with another timer's.
// - SharedRestart: 8 threads restarting timeouts (cancel the oldest of their own, start a new
//   one) on one shared timer with a million pending, against one timer per thread holding an
//   eighth each: the percentiles and the maximum of each Start and Cancel after a warm-up, and
//   how many Starts took over 10 ms.
// - DeadlineCancelAll: a deadline timer's CancelAll of N entries with random deadlines, against
//   raw Asio cancelling N steady timers one by one and running their handlers.
//
// It reports figures and asserts no speed.

#include "BenchSupport.hpp"

#include <Kestrin/NotNull.hpp>
#include <Kestrin/Time/IDeadlineTimer.hpp>
#include <Kestrin/Time/ITimer.hpp>

#include <benchmark/benchmark.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace KestrinBench {
namespace {

using Kestrin::Time::IClock;
using Kestrin::Time::IDurationTimer;
using Kestrin::Time::ITimer;
using Kestrin::Time::TimerId;
using Callback = std::function<void(ITimer::FinishReason)>;

// Measures timer registries at a chosen size and publishes the costs as benchmark counters. The
// duration-timer cases fill their timers with entries that wait an hour, so that none comes due
// while they are measured, and two of them swap the order of their variants between iterations.
// Work on the loop thread goes through a LoopBlock that the benchmark thread awaits; threaded work
// collects samples per thread and merges them. Callbacks write to counters on the case's stack
// frame, so those cases cancel what is left and wait for the expected number of calls before they
// return.
constexpr std::chrono::microseconds kLongWait = std::chrono::hours(1);

// --- OnLoopHandles ----------------------------------------------------------------------------

// A block of `batch` Start + Cancel pairs issued by a callback on the loop thread; its time runs
// to the last Cancelled.
std::int64_t OnLoopBlock(IDurationTimer& timer, LoopBlock& block, std::int64_t batch) {
    // The one-microsecond entry is a way onto the loop thread, where the callback then makes its
    // calls. It captures by reference, which holds because this function stays in Await instead of
    // returning at once.
    timer.Start(std::chrono::microseconds(1), [&](ITimer::FinishReason) {
        block.beginNs = NowNs();
        for (std::int64_t i = 0; i < batch; ++i) {
            // An entry is cancelled as soon as it is started, so the registry has the same size
            // after the block as before it.
            timer.Cancel(
                timer.Start(kLongWait, [&block](ITimer::FinishReason) { block.Finish(); }));
        }
    });
    return block.Await();
}

// The two measured timers hold equally many entries and differ in how their handles were handed
// out. With one counter for all timers and 3 entries each, consecutive gets 1, 2, 3, then
// interleaved gets 4, 6, 8 and other 5, 7, 9.
void OnLoopHandles(benchmark::State& state, std::int64_t pending) {
    constexpr std::int64_t kBatch = 1'000;
    Kestrin::Time::Boost::Factory factory;
    const auto consecutive = factory.CreateDurationTimer();
    const auto interleaved = factory.CreateDurationTimer();
    const auto other = factory.CreateDurationTimer();
    std::atomic<std::int64_t> pendingFinished{0};
    const Callback pendingCallback = [&pendingFinished](ITimer::FinishReason) {
        pendingFinished.fetch_add(1, std::memory_order_relaxed);
    };
    // Filled in a loop of its own: a Start on another timer in between would break the run of
    // handles.
    for (std::int64_t i = 0; i < pending; ++i) {
        consecutive->Start(kLongWait, pendingCallback);
    }
    for (std::int64_t i = 0; i < pending; ++i) {
        interleaved->Start(kLongWait, pendingCallback);
        other->Start(kLongWait, pendingCallback);
    }

    LoopBlock block;
    block.batch = kBatch;
    std::int64_t consecutiveNs = 0;
    std::int64_t interleavedNs = 0;
    bool consecutiveFirst = true;
    for (auto _ : state) {
        // The flag flips after each iteration, so drift and the effect of going first weigh on
        // both sums alike. Here first means "take the consecutive timer", not the position in the
        // pair.
        for (const bool first : {consecutiveFirst, !consecutiveFirst}) {
            (first ? consecutiveNs : interleavedNs) +=
                OnLoopBlock(first ? *consecutive : *interleaved, block, kBatch);
        }
        consecutiveFirst = !consecutiveFirst;
    }
    const double pairs = static_cast<double>(state.iterations() * kBatch);
    state.counters["consecutive_ns"] = static_cast<double>(consecutiveNs) / pairs;
    state.counters["interleaved_ns"] = static_cast<double>(interleavedNs) / pairs;
    state.counters["ratio"] =
        static_cast<double>(interleavedNs) / static_cast<double>(consecutiveNs);

    consecutive->CancelAll();
    interleaved->CancelAll();
    other->CancelAll();
    // Three timers were filled, so a pending of 1,000,000 means 3,000,000 calls. The callback
    // writes to this frame; returning earlier would leave late calls with a dangling reference.
    // The blocks' pairs have their own callback and are not in this sum.
    SpinUntil([&] { return pendingFinished.load(std::memory_order_relaxed) == 3 * pending; });
}

// --- RestartOldest ----------------------------------------------------------------------------

// A block of `batch` restarts issued by a callback on the loop thread: each cancels the timer's
// oldest pending entry, as a timeout restarted on activity does, and starts a new one. Its time
// runs to the last of the block's Cancelled.
std::int64_t RestartBlock(IDurationTimer& timer, std::deque<TimerId*>& pending, LoopBlock& block,
                          const Callback& pendingCallback) {
    // The deque is touched on the loop thread while the caller waits in Await, so it has no lock.
    // Its size stays constant: one id leaves the front, one joins the back.
    timer.Start(std::chrono::microseconds(1), [&](ITimer::FinishReason) {
        block.beginNs = NowNs();
        for (std::int64_t i = 0; i < block.batch; ++i) {
            timer.Cancel(pending.front());
            pending.pop_front();
            pending.push_back(timer.Start(kLongWait, pendingCallback));
        }
    });
    return block.Await();
}

// stride is the distance between neighbouring handles on the spread timer, given a shared counter:
// with stride 4, spread takes 1, 5, 9 and other uses up the three between. Unlike in
// OnLoopHandles, the gaps belong to entries already cancelled.
void RestartOldest(benchmark::State& state, std::int64_t pending, int stride) {
    constexpr std::int64_t kBatch = 1'000;
    Kestrin::Time::Boost::Factory factory;
    const auto consecutive = factory.CreateDurationTimer();
    const auto spread = factory.CreateDurationTimer();
    const auto other = factory.CreateDurationTimer();
    LoopBlock block;
    block.batch = kBatch;
    std::atomic<std::int64_t> pendingFinished{0};
    // Cancelled entries finish the block; the rest are counted at the end.
    const Callback pendingCallback = [&](ITimer::FinishReason reason) {
        // One callback serves the fill, the blocks and the closing CancelAll, but only a block's
        // own cancellations may count towards it. A non-zero beginNs shows that a block has
        // started, and done shuts out calls after it is complete.
        if (reason == ITimer::Cancelled && !block.done.load(std::memory_order_relaxed) &&
            block.beginNs != 0) {
            block.Finish();
        }
        pendingFinished.fetch_add(1, std::memory_order_relaxed);
    };
    std::deque<TimerId*> consecutiveIds;
    std::deque<TimerId*> spreadIds;
    for (std::int64_t i = 0; i < pending; ++i) {
        consecutiveIds.push_back(consecutive->Start(kLongWait, pendingCallback));
    }
    for (std::int64_t i = 0; i < pending; ++i) {
        spreadIds.push_back(spread->Start(kLongWait, pendingCallback));
        for (int j = 1; j < stride; ++j) {
            other->Cancel(other->Start(kLongWait, pendingCallback));
        }
    }
    // The fill's cancellations must be through before the first block sets beginNs, or late ones
    // would be taken for the block's and end it early. Stride 4 with a million entries makes
    // 3,000,000 calls.
    SpinUntil([&] { return pendingFinished.load() == (stride - 1) * pending; });

    std::int64_t consecutiveNs = 0;
    std::int64_t spreadNs = 0;
    bool consecutiveFirst = true;
    for (auto _ : state) {
        for (const bool first : {consecutiveFirst, !consecutiveFirst}) {
            (first ? consecutiveNs : spreadNs) +=
                RestartBlock(first ? *consecutive : *spread, first ? consecutiveIds : spreadIds,
                             block, pendingCallback);
        }
        consecutiveFirst = !consecutiveFirst;
    }
    const double restarts = static_cast<double>(state.iterations() * kBatch);
    state.counters["consecutive_ns"] = static_cast<double>(consecutiveNs) / restarts;
    state.counters["spread_ns"] = static_cast<double>(spreadNs) / restarts;
    state.counters["ratio"] = static_cast<double>(spreadNs) / static_cast<double>(consecutiveNs);

    // From here on the callback just counts, so the entries cancelled below do not report to a
    // block.
    block.beginNs = 0;
    consecutive->CancelAll();
    spread->CancelAll();
    // Handles used up by the fill, entries first put on both timers, and one new entry per restart
    // on each timer. For stride 2: 1,000,000 + 2,000,000 + 2 * 200 * 1,000 = 3,400,000.
    const std::int64_t all = (stride - 1) * pending + 2 * pending + 2 * state.iterations() * kBatch;
    SpinUntil([&] { return pendingFinished.load() == all; });
}

// --- SharedRestart ----------------------------------------------------------------------------

struct Latencies {
    std::vector<std::int64_t> startNs;
    std::vector<std::int64_t> cancelNs;
    // Starts made during the warm-up. They leave no sample, yet their callbacks are due too, so
    // the caller adds this to startNs.size() to know how many calls to wait for.
    std::int64_t untimedStarts = 0;
};

// Runs `threads` threads that restart timeouts on `timerOf(thread)` for `warmupNs` untimed, then
// `runNs` timed.
template <typename TimerOf>
Latencies Restart(int threads, std::int64_t warmupNs, std::int64_t runNs, TimerOf timerOf,
                  const Callback& callback) {
    constexpr std::size_t kOwn = 64;
    // Sized before the first thread starts and not resized, so a worker's reference to its element
    // stays valid.
    std::vector<Latencies> each(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    std::atomic<int> ready{0};
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            IDurationTimer& timer = timerOf(t);
            Latencies& mine = each[static_cast<std::size_t>(t)];
            // Room for 4,194,304 samples; up to that number no reallocation copies the vector in
            // mid-run.
            mine.startNs.reserve(1 << 22);
            mine.cancelNs.reserve(1 << 22);
            // The ids start out null, so a thread's first 64 passes hand a null id to Cancel. They
            // stay out of the samples if the warm-up outlasts them.
            std::array<TimerId*, kOwn> own{};
            ready.fetch_add(1);
            // Holds the threads back until the last one is running, so that they compete from the
            // start.
            SpinUntil([&] { return ready.load() == threads; });
            const std::int64_t begin = NowNs();
            const std::int64_t timedFrom = begin + warmupNs;
            const std::int64_t end = timedFrom + runNs;
            // own is a ring: slot i was last filled 64 passes ago and so holds the thread's oldest
            // entry.
            for (std::size_t i = 0;; i = (i + 1) % kOwn) {
                const std::int64_t t0 = NowNs();
                // Checked before Cancel, so a pass is done in full or not at all and the ids left
                // in own are still to be cancelled below.
                if (t0 >= end) {
                    break;
                }
                timer.Cancel(own[i]);
                const std::int64_t t1 = NowNs();
                own[i] = timer.Start(kLongWait, callback);
                const std::int64_t t2 = NowNs();
                // The start of the pass decides: one that begins in the warm-up is left out even
                // if it ends later. Either branch accounts for one Start.
                if (t0 >= timedFrom) {
                    mine.cancelNs.push_back(t1 - t0);
                    mine.startNs.push_back(t2 - t1);
                } else {
                    ++mine.untimedStarts;
                }
            }
            for (TimerId* const id : own) {
                timer.Cancel(id);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    Latencies all;
    for (Latencies& one : each) {
        all.startNs.insert(all.startNs.end(), one.startNs.begin(), one.startNs.end());
        all.cancelNs.insert(all.cancelNs.end(), one.cancelNs.begin(), one.cancelNs.end());
        all.untimedStarts += one.untimedStarts;
    }
    return all;
}

// Sorts the samples in place, which leaves their number intact for the caller's count. A quantile
// is the sample at the truncated index q * (n - 1): with 1,001 samples, p99.99 is index 999 (from
// 999.9) and the maximum is index 1,000.
void Report(benchmark::State& state, const std::string& prefix, Latencies& latencies) {
    for (auto* samples : {&latencies.startNs, &latencies.cancelNs}) {
        const std::string name = prefix + (samples == &latencies.startNs ? "start" : "cancel");
        std::sort(samples->begin(), samples->end());
        const auto at = [samples](double q) {
            return samples->empty() ? 0.0
                                    : static_cast<double>((*samples)[static_cast<std::size_t>(
                                          q * static_cast<double>(samples->size() - 1))]);
        };
        state.counters[name + "_p50_us"] = at(0.5) / 1e3;
        state.counters[name + "_p99_us"] = at(0.99) / 1e3;
        state.counters[name + "_p9999_us"] = at(0.9999) / 1e3;
        state.counters[name + "_max_us"] = at(1.0) / 1e3;
    }
    // Relies on the loop above having sorted startNs. A Start of exactly 10 ms is not counted.
    state.counters[prefix + "starts_over_10ms"] = static_cast<double>(
        latencies.startNs.end() -
        std::upper_bound(latencies.startNs.begin(), latencies.startNs.end(), 10'000'000));
}

void SharedRestart(benchmark::State& state, std::int64_t pending, std::int64_t warmupNs,
                   std::int64_t runNs) {
    constexpr int kThreads = 8;
    Kestrin::Time::Boost::Factory factory;
    std::atomic<std::int64_t> finished{0};
    const Callback callback = [&finished](ITimer::FinishReason) {
        finished.fetch_add(1, std::memory_order_relaxed);
    };
    // Every entry's callback refers to this frame: each case ends once all have run.
    const auto awaitAll = [&finished](std::int64_t started) {
        // The count must be hit exactly and then goes back to 0, so that the next case can wait
        // for its own Starts alone.
        SpinUntil([&] { return finished.load(std::memory_order_relaxed) == started; });
        finished.store(0, std::memory_order_relaxed);
    };
    for (auto _ : state) {
        {
            const auto shared = factory.CreateDurationTimer();
            for (std::int64_t i = 0; i < pending; ++i) {
                shared->Start(kLongWait, callback);
            }
            Latencies latencies = Restart(
                kThreads, warmupNs, runNs, [&](int) -> IDurationTimer& { return *shared; },
                callback);
            Report(state, "shared_", latencies);
            shared->CancelAll();
            awaitAll(pending + static_cast<std::int64_t>(latencies.startNs.size()) +
                     latencies.untimedStarts);
        }
        {
            std::vector<std::shared_ptr<IDurationTimer>> own;
            for (int t = 0; t < kThreads; ++t) {
                own.push_back(factory.CreateDurationTimer());
                for (std::int64_t i = 0; i < pending / kThreads; ++i) {
                    own.back()->Start(kLongWait, callback);
                }
            }
            Latencies latencies = Restart(
                kThreads, warmupNs, runNs,
                [&](int t) -> IDurationTimer& { return *own[static_cast<std::size_t>(t)]; },
                callback);
            Report(state, "per_thread_", latencies);
            for (const auto& timer : own) {
                timer->CancelAll();
            }
            // Dividing first mirrors the fill: 1,000,003 pending would give 125,000 per timer, so
            // 1,000,000 entries and not the remainder.
            awaitAll(pending / kThreads * kThreads +
                     static_cast<std::int64_t>(latencies.startNs.size()) + latencies.untimedStarts);
        }
    }
}

// --- DeadlineCancelAll ------------------------------------------------------------------------

class StandingClock final : public IClock {
public:
    // Time stands still at zero, so deadlines of a billion ticks and more do not come due and
    // CancelAll is what ends the entries.
    time_point Now() override { return time_point(duration(0)); }
};

void DeadlineCancelAll(benchmark::State& state, std::int64_t size) {
    Kestrin::Time::Boost::Factory factory;
    std::mt19937_64 random(7);
    std::int64_t called = 0;
    const Callback callback = [&called](ITimer::FinishReason) { ++called; };
    std::int64_t libraryNs = 0;
    std::int64_t rawNs = 0;
    for (auto _ : state) {
        {
            const auto timer = factory.CreateDeadlineTimer(std::make_shared<StandingClock>());
            for (std::int64_t i = 0; i < size; ++i) {
                // Ticks from 1,000,000,000 to 2,073,741,823, in random order, so that entries do
                // not arrive sorted by deadline.
                const auto deadline = IClock::time_point(IClock::duration(
                    1'000'000'000 + static_cast<std::int64_t>(random() % (1u << 30))));
                timer->Start(deadline, callback);
            }
            const std::int64_t begin = NowNs();
            timer->CancelAll();
            libraryNs += NowNs() - begin;
        }
        {
            // Declared before the timers and so destroyed after them, as a steady_timer needs its
            // context alive in its destructor.
            boost::asio::io_context context;
            std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
            timers.reserve(static_cast<std::size_t>(size));
            for (std::int64_t i = 0; i < size; ++i) {
                timers.push_back(std::make_unique<boost::asio::steady_timer>(context));
                timers.back()->expires_after(std::chrono::seconds(1'000 + random() % 1'000));
                timers.back()->async_wait([callback](const boost::system::error_code& error) {
                    callback(error ? ITimer::Cancelled : ITimer::Expired);
                });
            }
            const std::int64_t begin = NowNs();
            for (auto& timer : timers) {
                timer->cancel();
            }
            // cancel() merely queues the handlers with an error; poll runs them on this thread.
            // Without it the timed span would hold the cancelling but no callbacks.
            context.poll();
            rawNs += NowNs() - begin;
        }
    }
    const double entries = static_cast<double>(state.iterations() * size);
    state.counters["kestrin_ns"] = static_cast<double>(libraryNs) / entries;
    state.counters["raw_ns"] = static_cast<double>(rawNs) / entries;
    state.counters["ratio"] = static_cast<double>(libraryNs) / static_cast<double>(rawNs);
    // One call per entry on each side: 1,000 entries over 200 iterations make 400,000. Nothing
    // waits here, so the callbacks must have run by the time the timer's scope closes.
    if (called != 2 * state.iterations() * size) {
        state.SkipWithError("a callback was not called once");
    }
}

}  // namespace
}  // namespace KestrinBench

int main(int argc, char** argv) {
    using namespace KestrinBench;
    benchmark::Initialize(&argc, argv);
    for (const std::int64_t pending : {1'000'000}) {
        // Real time is used because the work happens on the loop thread, which the benchmark
        // thread's own CPU time leaves out.
        benchmark::RegisterBenchmark(
            ("OnLoopHandles/" + std::to_string(pending)).c_str(),
            [pending](benchmark::State& state) { OnLoopHandles(state, pending); })
            ->Iterations(200)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (const int stride : {2, 4}) {
        benchmark::RegisterBenchmark(
            ("RestartOldest/1000000/stride:" + std::to_string(stride)).c_str(),
            [stride](benchmark::State& state) { RestartOldest(state, 1'000'000, stride); })
            ->Iterations(200)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("SharedRestart/1000000",
                                 [](benchmark::State& state) {
                                     // One second of warm-up and five seconds timed, in
                                     // nanoseconds, spent on each of the two cases.
                                     SharedRestart(state, 1'000'000, 1'000'000'000, 5'000'000'000);
                                 })
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    for (const std::int64_t size : {1'000, 100'000, 1'000'000}) {
        benchmark::RegisterBenchmark(
            ("DeadlineCancelAll/" + std::to_string(size)).c_str(),
            [size](benchmark::State& state) { DeadlineCancelAll(state, size); })
            ->Iterations(size >= 1'000'000 ? 3
                         : size >= 100'000 ? 10
                                           : 200)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    // Initialize has taken the benchmark library's flags out of argv by now, so whatever remains
    // is unknown and ends the program before the long cases start.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
