// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// Duration timer against one raw steady_timer per operation and against the floor (Floor.hpp):
// Start + Cancel round trips, serial and pipelined, Start + Cancel issued on the loop thread (with
// consecutive handles and with handles interleaved with another timer's), Start from several
// threads, and the lateness of 1 ms timers.

#include "BenchSupport.hpp"

#include <Kestrin/Time/Boost/DeadlineTimer.hpp>
#include <Kestrin/Time/ITimer.hpp>

#include <benchmark/benchmark.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace KestrinBench {
namespace {

using Kestrin::Time::ITimer;
using Kestrin::Time::TimerId;
using Callback = std::function<void(ITimer::FinishReason)>;

// Long enough never to expire while a case runs: every wait here ends by a cancel.
constexpr std::chrono::microseconds kLongWait = std::chrono::hours(1);
constexpr std::chrono::microseconds kOneMillisecond = std::chrono::milliseconds(1);
// Starts timed back to back before the untimed cancel-and-drain of each iteration.
constexpr int kStartBatch = 64;

// The handler of a raw baseline that does the library's work: it holds a copy of the callback,
// as the library's entry does, and calls it with the reason.
auto RawHandler(const Callback& callback) {
    return [callback](const boost::system::error_code& error) {
        callback(error ? ITimer::Cancelled : ITimer::Expired);
    };
}

// --- 1. Start + Cancel, until the Cancelled callback has run ---------------------------------

void StartCancelRaw(benchmark::State& state, Environment& environment) {
    std::atomic<bool> finished{false};
    for (auto _ : state) {
        boost::asio::steady_timer timer(environment.rawLoop.context);
        timer.expires_after(kLongWait);
        timer.async_wait([&finished](const boost::system::error_code&) {
            finished.store(true, std::memory_order_release);
        });
        timer.cancel();
        SpinUntil([&finished] { return finished.load(std::memory_order_acquire); });
        finished.store(false, std::memory_order_relaxed);
    }
}

void StartCancelKestrin(benchmark::State& state, Environment& environment) {
    const auto timer = environment.factory.CreateDurationTimer();
    std::atomic<bool> finished{false};
    for (auto _ : state) {
        TimerId* const id = timer->Start(kLongWait, [&finished](ITimer::FinishReason) {
            finished.store(true, std::memory_order_release);
        });
        timer->Cancel(id);
        SpinUntil([&finished] { return finished.load(std::memory_order_acquire); });
        finished.store(false, std::memory_order_relaxed);
    }
}

// The same round trips, and the floor's, in alternating blocks within one benchmark, so that a
// change of load on a shared machine weighs on both alike: this ratio is the one to read.
void StartCancelInterleaved(benchmark::State& state, Environment& environment) {
    constexpr int kBlock = 100;
    const auto timer = environment.factory.CreateDurationTimer();
    std::atomic<bool> finished{false};
    const auto awaitFinish = [&finished] {
        SpinUntil([&finished] { return finished.load(std::memory_order_acquire); });
        finished.store(false, std::memory_order_relaxed);
    };
    const auto rawBlock = [&] {
        for (int i = 0; i < kBlock; ++i) {
            boost::asio::steady_timer rawTimer(environment.rawLoop.context);
            rawTimer.expires_after(kLongWait);
            rawTimer.async_wait([&finished](const boost::system::error_code&) {
                finished.store(true, std::memory_order_release);
            });
            rawTimer.cancel();
            awaitFinish();
        }
    };
    FloorDurationTimer floor(environment.rawLoop.context);
    const auto floorBlock = [&] {
        for (int i = 0; i < kBlock; ++i) {
            const std::uint64_t id = floor.Start(kLongWait, [&finished](ITimer::FinishReason) {
                finished.store(true, std::memory_order_release);
            });
            floor.Cancel(id);
            awaitFinish();
        }
    };
    const auto libraryBlock = [&] {
        for (int i = 0; i < kBlock; ++i) {
            TimerId* const id = timer->Start(kLongWait, [&finished](ITimer::FinishReason) {
                finished.store(true, std::memory_order_release);
            });
            timer->Cancel(id);
            awaitFinish();
        }
    };
    CompareBlocks(state, kBlock, Timed(rawBlock), Timed(floorBlock), Timed(libraryBlock));
}

// --- 2. Start from several threads ------------------------------------------------------------

// Per thread: the mean time of one Start, and that thread's starts per microsecond (summed over
// the threads: the aggregate rate while they all run).
void ReportStarts(benchmark::State& state, std::int64_t timedNs) {
    const double starts = static_cast<double>(state.iterations()) * kStartBatch;
    const double ns = static_cast<double>(timedNs);
    state.counters["start_ns"] = benchmark::Counter(ns / starts, benchmark::Counter::kAvgThreads);
    state.counters["starts_per_us"] = benchmark::Counter(starts / (ns / 1e3));
}

void ConcurrentStartRaw(benchmark::State& state, Environment& environment) {
    std::array<std::optional<boost::asio::steady_timer>, kStartBatch> timers;
    std::atomic<int> finished{0};
    std::int64_t timedNs = 0;
    for (auto _ : state) {
        const std::int64_t begin = NowNs();
        for (auto& timer : timers) {
            timer.emplace(environment.rawLoop.context);
            timer->expires_after(kLongWait);
            timer->async_wait([&finished](const boost::system::error_code&) {
                finished.fetch_add(1, std::memory_order_release);
            });
        }
        const std::int64_t elapsed = NowNs() - begin;
        state.SetIterationTime(static_cast<double>(elapsed) * 1e-9);
        timedNs += elapsed;

        for (auto& timer : timers) {
            timer->cancel();
        }
        SpinUntil([&finished] { return finished.load(std::memory_order_acquire) == kStartBatch; });
        finished.store(0, std::memory_order_relaxed);
        for (auto& timer : timers) {
            timer.reset();
        }
    }
    ReportStarts(state, timedNs);
}

// `start()` starts one wait and returns its handle; `cancel(handle)` cancels it.
template <typename Handle, typename Starter, typename Canceller>
void ConcurrentStartWith(benchmark::State& state, const Starter& start, const Canceller& cancel,
                         std::atomic<int>& finished) {
    std::array<Handle, kStartBatch> ids{};
    std::int64_t timedNs = 0;
    for (auto _ : state) {
        const std::int64_t begin = NowNs();
        for (auto& id : ids) {
            id = start();
        }
        const std::int64_t elapsed = NowNs() - begin;
        state.SetIterationTime(static_cast<double>(elapsed) * 1e-9);
        timedNs += elapsed;

        for (const Handle id : ids) {
            cancel(id);
        }
        SpinUntil([&finished] { return finished.load(std::memory_order_acquire) == kStartBatch; });
        finished.store(0, std::memory_order_relaxed);
    }
    ReportStarts(state, timedNs);
}

void ConcurrentStartKestrin(benchmark::State& state, Environment& environment, bool shared) {
    const auto own = shared ? nullptr : environment.factory.CreateDurationTimer();
    Kestrin::Time::IDurationTimer& timer = shared ? *environment.sharedDurationTimer : *own;
    std::atomic<int> finished{0};
    const Callback callback = [&finished](ITimer::FinishReason) {
        finished.fetch_add(1, std::memory_order_release);
    };
    ConcurrentStartWith<TimerId*>(
        state, [&] { return timer.Start(kLongWait, callback); },
        [&](TimerId* id) { timer.Cancel(id); }, finished);
}

void ConcurrentStartFloor(benchmark::State& state, Environment& environment, bool shared) {
    std::optional<FloorDurationTimer> own;
    if (!shared) {
        own.emplace(environment.rawLoop.context);
    }
    FloorDurationTimer& timer = shared ? environment.sharedFloorTimer : *own;
    std::atomic<int> finished{0};
    const Callback callback = [&finished](ITimer::FinishReason) {
        finished.fetch_add(1, std::memory_order_release);
    };
    ConcurrentStartWith<std::uint64_t>(
        state, [&] { return timer.Start(kLongWait, callback); },
        [&](std::uint64_t id) { timer.Cancel(id); }, finished);
}

// The shared-timer case again, with raw, floor and library blocks rotating in one benchmark:
// every thread meets the others at a barrier before each block, so that all of them start at
// once on the shared timer (the floor's, or the raw io_context), and a change of load weighs on
// all alike. Each raw start does the library's work: a steady_timer made on the heap,
// expires_after with the same hour, and async_wait with a handler that holds a copy of the
// callback. In blocks of 64, a thread starts 64 back to back and then cancels them; one at a
// time, it cancels each right after its start, and only the starts are timed.
void SharedStartInterleaved(benchmark::State& state, Environment& environment, bool oneAtATime) {
    static SpinBarrier barrier;
    Kestrin::Time::IDurationTimer& timer = *environment.sharedDurationTimer;
    FloorDurationTimer& floor = environment.sharedFloorTimer;
    std::array<std::unique_ptr<boost::asio::steady_timer>, kStartBatch> rawTimers;
    std::array<TimerId*, kStartBatch> ids{};
    std::array<std::uint64_t, kStartBatch> floorIds{};
    std::atomic<int> finished{0};
    const Callback callback = [&finished](ITimer::FinishReason) {
        finished.fetch_add(1, std::memory_order_release);
    };
    const auto awaitBatch = [&finished] {
        SpinUntil([&finished] { return finished.load(std::memory_order_acquire) == kStartBatch; });
        finished.store(0, std::memory_order_relaxed);
    };
    // Times `start(i)` for every i, with `cancel(i)` after each or after all of them.
    const auto run = [&](const auto& start, const auto& cancel) {
        std::int64_t elapsed = 0;
        if (oneAtATime) {
            for (int i = 0; i < kStartBatch; ++i) {
                const std::int64_t begin = NowNs();
                start(i);
                elapsed += NowNs() - begin;
                cancel(i);
            }
        } else {
            const std::int64_t begin = NowNs();
            for (int i = 0; i < kStartBatch; ++i) {
                start(i);
            }
            elapsed = NowNs() - begin;
            for (int i = 0; i < kStartBatch; ++i) {
                cancel(i);
            }
        }
        awaitBatch();
        return elapsed;
    };
    const auto rawBlock = [&] {
        const std::int64_t elapsed = run(
            [&](int i) {
                auto& rawTimer = rawTimers[static_cast<std::size_t>(i)];
                rawTimer = std::make_unique<boost::asio::steady_timer>(environment.rawLoop.context);
                rawTimer->expires_after(kLongWait);
                rawTimer->async_wait(RawHandler(callback));
            },
            [&](int i) { rawTimers[static_cast<std::size_t>(i)]->cancel(); });
        for (auto& rawTimer : rawTimers) {
            rawTimer.reset();
        }
        return elapsed;
    };
    const auto floorBlock = [&] {
        return run(
            [&](int i) {
                floorIds[static_cast<std::size_t>(i)] = floor.Start(kLongWait, callback);
            },
            [&](int i) { floor.Cancel(floorIds[static_cast<std::size_t>(i)]); });
    };
    const auto libraryBlock = [&] {
        return run(
            [&](int i) { ids[static_cast<std::size_t>(i)] = timer.Start(kLongWait, callback); },
            [&](int i) { timer.Cancel(ids[static_cast<std::size_t>(i)]); });
    };
    const std::array<std::function<std::int64_t()>, 3> blocks{rawBlock, floorBlock, libraryBlock};
    std::array<std::int64_t, 3> totals{};
    std::size_t first = 0;
    for (auto _ : state) {
        std::int64_t iterationNs = 0;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const std::size_t which = (first + i) % blocks.size();
            barrier.Arrive(state.threads());
            const std::int64_t elapsed = blocks[which]();
            totals[which] += elapsed;
            iterationNs += elapsed;
        }
        first = (first + 1) % blocks.size();
        state.SetIterationTime(static_cast<double>(iterationNs) * 1e-9);
    }
    const double starts = static_cast<double>(state.iterations()) * kStartBatch;
    const char* const names[] = {"raw_ns", "floor_ns", "kestrin_ns"};
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        state.counters[names[i]] = benchmark::Counter(static_cast<double>(totals[i]) / starts,
                                                      benchmark::Counter::kAvgThreads);
    }
}

// --- 3. Lateness of 1 ms timers -----------------------------------------------------------------
//
// Library and raw samples alternate (which goes first alternates too), one 1 ms timer at a
// time, so that both see the same load. Lateness is the callback's reading of the steady clock
// minus (the reading just before Start or expires_after, plus 1 ms). The iteration time is the
// library sample's lateness; the counters hold medians and 99th percentiles of both.

std::int64_t RawLateNs(Environment& environment, std::atomic<std::int64_t>& firedNs) {
    firedNs.store(0, std::memory_order_relaxed);
    boost::asio::steady_timer timer(environment.rawLoop.context);
    const std::int64_t requestedNs = NowNs() + 1'000'000;
    timer.expires_after(kOneMillisecond);
    timer.async_wait([&firedNs](const boost::system::error_code&) {
        firedNs.store(NowNs(), std::memory_order_release);
    });
    SpinUntil([&firedNs] { return firedNs.load(std::memory_order_acquire) != 0; });
    return firedNs.load(std::memory_order_relaxed) - requestedNs;
}

std::int64_t LibraryLateNs(Kestrin::Time::IDurationTimer& timer, const Callback& callback,
                           std::atomic<std::int64_t>& firedNs) {
    firedNs.store(0, std::memory_order_relaxed);
    const std::int64_t requestedNs = NowNs() + 1'000'000;
    timer.Start(kOneMillisecond, callback);
    SpinUntil([&firedNs] { return firedNs.load(std::memory_order_acquire) != 0; });
    return firedNs.load(std::memory_order_relaxed) - requestedNs;
}

std::int64_t FloorLateNs(FloorDurationTimer& timer, const Callback& callback,
                         std::atomic<std::int64_t>& firedNs) {
    firedNs.store(0, std::memory_order_relaxed);
    const std::int64_t requestedNs = NowNs() + 1'000'000;
    timer.Start(kOneMillisecond, callback);
    SpinUntil([&firedNs] { return firedNs.load(std::memory_order_acquire) != 0; });
    return firedNs.load(std::memory_order_relaxed) - requestedNs;
}

void Lateness(benchmark::State& state, Environment& environment) {
    const auto timer = environment.factory.CreateDurationTimer();
    FloorDurationTimer floor(environment.rawLoop.context);
    std::atomic<std::int64_t> firedNs{0};
    const Callback callback = [&firedNs](ITimer::FinishReason) {
        firedNs.store(NowNs(), std::memory_order_release);
    };
    // Raw, floor, library; which goes first rotates.
    std::array<std::vector<double>, 3> samplesUs;
    for (auto& samples : samplesUs) {
        samples.reserve(static_cast<std::size_t>(state.max_iterations));
    }
    std::size_t first = 0;
    for (auto _ : state) {
        std::int64_t libraryNs = 0;
        for (std::size_t i = 0; i < samplesUs.size(); ++i) {
            const std::size_t which = (first + i) % samplesUs.size();
            std::int64_t lateNs = 0;
            if (which == 0) {
                lateNs = RawLateNs(environment, firedNs);
            } else if (which == 1) {
                lateNs = FloorLateNs(floor, callback, firedNs);
            } else {
                lateNs = libraryNs = LibraryLateNs(*timer, callback, firedNs);
            }
            samplesUs[which].push_back(static_cast<double>(lateNs) / 1e3);
        }
        first = (first + 1) % samplesUs.size();
        state.SetIterationTime(static_cast<double>(std::max<std::int64_t>(libraryNs, 0)) * 1e-9);
    }
    const char* const names[] = {"raw", "floor", "kestrin"};
    for (std::size_t i = 0; i < samplesUs.size(); ++i) {
        state.counters[std::string(names[i]) + "_median_us"] = Percentile(samplesUs[i], 0.5);
        state.counters[std::string(names[i]) + "_p99_us"] = Percentile(samplesUs[i], 0.99);
    }
}

// --- 4. Pipelined Start + Cancel --------------------------------------------------------------
//
// One caller issues a whole block of Start + Cancel pairs back to back, then waits for every
// Cancelled: the loop thread stays busy instead of sleeping between operations, as in an
// application under load. Raw and library blocks alternate, as in the serial case.

void PipelinedInterleaved(benchmark::State& state, Environment& environment, std::int64_t batch) {
    const auto timer = environment.factory.CreateDurationTimer();
    std::atomic<std::int64_t> finished{0};
    const auto awaitAll = [&finished, batch] {
        SpinUntil([&finished, batch] { return finished.load(std::memory_order_acquire) == batch; });
        finished.store(0, std::memory_order_relaxed);
    };
    const auto rawBlock = [&] {
        for (std::int64_t i = 0; i < batch; ++i) {
            boost::asio::steady_timer rawTimer(environment.rawLoop.context);
            rawTimer.expires_after(kLongWait);
            rawTimer.async_wait([&finished](const boost::system::error_code&) {
                finished.fetch_add(1, std::memory_order_release);
            });
            rawTimer.cancel();
        }
        awaitAll();
    };
    FloorDurationTimer floor(environment.rawLoop.context);
    const auto floorBlock = [&] {
        for (std::int64_t i = 0; i < batch; ++i) {
            const std::uint64_t id = floor.Start(kLongWait, [&finished](ITimer::FinishReason) {
                finished.fetch_add(1, std::memory_order_release);
            });
            floor.Cancel(id);
        }
        awaitAll();
    };
    const auto libraryBlock = [&] {
        for (std::int64_t i = 0; i < batch; ++i) {
            TimerId* const id = timer->Start(kLongWait, [&finished](ITimer::FinishReason) {
                finished.fetch_add(1, std::memory_order_release);
            });
            timer->Cancel(id);
        }
        awaitAll();
    };
    CompareBlocks(state, static_cast<double>(batch), Timed(rawBlock), Timed(floorBlock),
                  Timed(libraryBlock));
}

// --- 5. Start + Cancel issued on the loop thread ----------------------------------------------
//
// A callback on the loop thread issues a block of Start + Cancel pairs; the block's time runs
// from the callback's start to the last Cancelled, all on the loop thread. `pending` long
// waits stay registered on the same timer (for the baseline: on the same io_context)
// throughout, so the registry and the event loop's timer queue both hold that many entries.
// The baseline does the library's work: per pair a callback, a steady_timer on the heap whose
// handler holds a copy of that callback, expires_after, async_wait, cancel and destruction.
// Every wait has the same hour-long expiry, in both.

// Handles drawn for nothing, so that a timer's own handles are not consecutive, as when other
// timers draw from the same process-wide counter: an entry of a deadline timer that nothing
// runs, started and at once cancelled.
class HandleDrawer {
public:
    HandleDrawer()
        : clock(std::make_shared<StampClock>(Kestrin::Time::IClock::time_point{})),
          timer(clock, provider) {}
    void Draw() {
        timer.Cancel(timer.Start(Kestrin::Time::IClock::time_point{kLongWait}, [](auto) {}));
    }

private:
    std::shared_ptr<HandRunProvider> provider = std::make_shared<HandRunProvider>();
    std::shared_ptr<StampClock> clock;
    Kestrin::Time::Boost::DeadlineTimer timer;
};

void OnLoopInterleaved(benchmark::State& state, Environment& environment, std::int64_t pending,
                       std::int64_t batch, bool withSparseHandles) {
    const auto timer = environment.factory.CreateDurationTimer();
    boost::asio::io_context& rawContext = environment.rawLoop.context;
    FloorDurationTimer floor(rawContext);
    std::atomic<std::int64_t> pendingFinished{0};
    const Callback pendingCallback = [&pendingFinished](ITimer::FinishReason) {
        pendingFinished.fetch_add(1, std::memory_order_release);
    };
    for (std::int64_t i = 0; i < pending; ++i) {
        timer->Start(kLongWait, pendingCallback);
    }
    for (std::int64_t i = 0; i < pending; ++i) {
        floor.Start(kLongWait, pendingCallback);
    }
    std::vector<std::unique_ptr<boost::asio::steady_timer>> rawPending;
    rawPending.reserve(static_cast<std::size_t>(pending));
    for (std::int64_t i = 0; i < pending; ++i) {
        rawPending.push_back(std::make_unique<boost::asio::steady_timer>(rawContext));
        rawPending.back()->expires_after(kLongWait);
        rawPending.back()->async_wait([&pendingFinished](const boost::system::error_code&) {
            pendingFinished.fetch_add(1, std::memory_order_release);
        });
    }
    std::int64_t pendingCount = 3 * pending;
    // The same pending entries with every other handle drawn elsewhere.
    const auto sparseTimer =
        withSparseHandles ? environment.factory.CreateDurationTimer() : nullptr;
    std::optional<FloorDurationTimer> sparseFloor;
    if (withSparseHandles) {
        HandleDrawer drawer;
        sparseFloor.emplace(rawContext);
        for (std::int64_t i = 0; i < pending; ++i) {
            sparseTimer->Start(kLongWait, pendingCallback);
            drawer.Draw();
        }
        for (std::int64_t i = 0; i < pending; ++i) {
            sparseFloor->Start(kLongWait, pendingCallback);
            FloorNextId();
        }
        pendingCount += 2 * pending;
    }

    LoopBlock block;
    block.batch = batch;
    const auto rawBlock = [&] {
        boost::asio::steady_timer trigger(rawContext);
        trigger.expires_after(std::chrono::microseconds(1));
        trigger.async_wait([&](const boost::system::error_code&) {
            block.beginNs = NowNs();
            for (std::int64_t i = 0; i < batch; ++i) {
                const Callback callback = [&block](ITimer::FinishReason) { block.Finish(); };
                auto rawTimer = std::make_unique<boost::asio::steady_timer>(rawContext);
                rawTimer->expires_after(kLongWait);
                rawTimer->async_wait(RawHandler(callback));
                rawTimer->cancel();
            }
        });
        return block.Await();
    };
    const auto floorBlockOn = [&](FloorDurationTimer& on) {
        return [&] {
            boost::asio::steady_timer trigger(rawContext);
            trigger.expires_after(std::chrono::microseconds(1));
            trigger.async_wait([&](const boost::system::error_code&) {
                block.beginNs = NowNs();
                for (std::int64_t i = 0; i < batch; ++i) {
                    on.Cancel(
                        on.Start(kLongWait, [&block](ITimer::FinishReason) { block.Finish(); }));
                }
            });
            return block.Await();
        };
    };
    const auto libraryBlockOn = [&](Kestrin::Time::IDurationTimer& on) {
        return [&] {
            on.Start(std::chrono::microseconds(1), [&](ITimer::FinishReason) {
                block.beginNs = NowNs();
                for (std::int64_t i = 0; i < batch; ++i) {
                    on.Cancel(
                        on.Start(kLongWait, [&block](ITimer::FinishReason) { block.Finish(); }));
                }
            });
            return block.Await();
        };
    };
    std::vector<NamedBlock> blocks{
        {"raw", rawBlock}, {"floor", floorBlockOn(floor)}, {"kestrin", libraryBlockOn(*timer)}};
    if (withSparseHandles) {
        blocks.push_back({"floor_sparse", floorBlockOn(*sparseFloor)});
        blocks.push_back({"kestrin_sparse", libraryBlockOn(*sparseTimer)});
    }
    CompareBlocks(state, static_cast<double>(batch), blocks);

    // The pending waits' callbacks refer to this frame: let them all run before leaving.
    timer->CancelAll();
    floor.CancelAll();
    if (withSparseHandles) {
        sparseTimer->CancelAll();
        sparseFloor->CancelAll();
    }
    for (auto& rawTimer : rawPending) {
        rawTimer->cancel();
    }
    SpinUntil([&] { return pendingFinished.load(std::memory_order_acquire) == pendingCount; });
}

}  // namespace

void RegisterDurationBenchmarks(const Config& config, Environment& environment) {
    Environment* const env = &environment;
    benchmark::RegisterBenchmark("StartCancel/raw_asio",
                                 [env](benchmark::State& state) { StartCancelRaw(state, *env); })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(
        "StartCancel/duration_timer",
        [env](benchmark::State& state) { StartCancelKestrin(state, *env); })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(
        "StartCancel/interleaved",
        [env](benchmark::State& state) { StartCancelInterleaved(state, *env); })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);

    for (const int threads : {1, 2, 4}) {
        benchmark::RegisterBenchmark(
            "ConcurrentStart/raw_asio",
            [env](benchmark::State& state) { ConcurrentStartRaw(state, *env); })
            ->Threads(threads)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(
            "ConcurrentStart/one_timer",
            [env](benchmark::State& state) { ConcurrentStartKestrin(state, *env, true); })
            ->Threads(threads)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(
            "ConcurrentStart/timer_per_thread",
            [env](benchmark::State& state) { ConcurrentStartKestrin(state, *env, false); })
            ->Threads(threads)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(
            "ConcurrentStart/floor_one_timer",
            [env](benchmark::State& state) { ConcurrentStartFloor(state, *env, true); })
            ->Threads(threads)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(
            "ConcurrentStart/floor_timer_per_thread",
            [env](benchmark::State& state) { ConcurrentStartFloor(state, *env, false); })
            ->Threads(threads)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }

    benchmark::RegisterBenchmark("Pipelined/interleaved",
                                 [env, batch = config.pipelinedBatch](benchmark::State& state) {
                                     PipelinedInterleaved(state, *env, batch);
                                 })
        ->Iterations(config.pipelinedRounds)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    for (const std::int64_t pending : config.onLoopSizes) {
        benchmark::RegisterBenchmark(("OnLoop/interleaved/" + std::to_string(pending)).c_str(),
                                     [env, pending, batch = config.onLoopBatch,
                                      sparse = pending > 0 && pending == config.onLoopSizes.back()](
                                         benchmark::State& state) {
                                         OnLoopInterleaved(state, *env, pending, batch, sparse);
                                     })
            ->Iterations(config.onLoopRounds)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }

    // A fixed count, the same on every thread: the barrier needs all of them in every round.
    for (const bool oneAtATime : {false, true}) {
        benchmark::RegisterBenchmark(
            oneAtATime ? "SharedStart/one_at_a_time" : "SharedStart/interleaved",
            [env, oneAtATime](benchmark::State& state) {
                SharedStartInterleaved(state, *env, oneAtATime);
            })
            ->Threads(4)
            ->Iterations(oneAtATime ? config.sharedSingleRounds : config.sharedStartRounds)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }

    benchmark::RegisterBenchmark("Lateness1ms/interleaved",
                                 [env](benchmark::State& state) { Lateness(state, *env); })
        ->Iterations(config.latenessSamples)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
}

}  // namespace KestrinBench
