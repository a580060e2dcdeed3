// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// Latency of single calls under load: 8 threads restart 1 h timeouts as fast as they can, each on
// its own share of the pending entries (1,000,000 in all): Cancel(handle), then
// handle = Start(1 h, callback). A thread whose cancelled entries the loop thread has not yet
// completed by more than kSlack sleeps (untimed, and off the processor) until it has: the cancels
// would otherwise outrun the one loop thread, and the registry and the event loop's queue would
// grow without end instead of settling. Once on one shared duration timer, once with one timer per
// thread, one after the other in the same run. After a warm-up that lets the registry and the
// event loop's queue settle, every Cancel and every Start is timed alone over the window, and
// the case reports the 50th, 99th and 99.99th percentiles and the maximum of each, the number of
// calls over 10 ms, and the largest backlog seen (entries started whose callback has not yet
// run: the pending ones plus the cancelled ones that the loop thread has yet to complete), and how
// often per second the workers lost their cores to another thread. It reports figures and
// asserts no speed.

#include "BenchSupport.hpp"
#include "ThreadProbe.hpp"

#include <Kestrin/Time/ITimer.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace KestrinBench {
namespace {

using Kestrin::Time::IDurationTimer;
using Kestrin::Time::ITimer;
using Kestrin::Time::TimerId;

constexpr std::chrono::microseconds kTimeout = std::chrono::hours(1);
constexpr std::uint64_t kSlowNs = 10'000'000;
constexpr std::int64_t kSlack = 8'192;

// Nanosecond samples in buckets of 1/64 of a power of two (under 2% apart), plus the exact
// maximum and the count over kSlowNs: bounded memory however many calls a window sees.
class Histogram {
public:
    void Add(std::uint64_t ns) {
        ++counts[Index(ns)];
        ++total;
        maxNs = std::max(maxNs, ns);
        slow += ns > kSlowNs ? 1 : 0;
    }
    void Merge(const Histogram& other) {
        for (std::size_t i = 0; i < counts.size(); ++i) {
            counts[i] += other.counts[i];
        }
        total += other.total;
        maxNs = std::max(maxNs, other.maxNs);
        slow += other.slow;
    }
    // The upper edge of the bucket that holds the sample of this rank.
    double PercentileUs(double fraction) const {
        const auto rank = static_cast<std::uint64_t>(fraction * static_cast<double>(total));
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < counts.size(); ++i) {
            seen += counts[i];
            if (seen > rank) {
                return static_cast<double>(std::min(Lower(i + 1), maxNs)) / 1e3;
            }
        }
        return static_cast<double>(maxNs) / 1e3;
    }
    double MaxUs() const { return static_cast<double>(maxNs) / 1e3; }
    std::uint64_t Total() const { return total; }
    std::uint64_t Slow() const { return slow; }

private:
    static constexpr int kBits = 6;
    static constexpr std::uint64_t kSub = 1U << kBits;

    static int Log2(std::uint64_t value) { return 63 - __builtin_clzll(value); }
    static std::size_t Index(std::uint64_t ns) {
        if (ns < kSub) {
            return static_cast<std::size_t>(ns);
        }
        const int exponent = Log2(ns);
        const std::uint64_t mantissa = (ns >> (exponent - kBits)) & (kSub - 1);
        return static_cast<std::size_t>(exponent - kBits + 1) * kSub + mantissa;
    }
    static std::uint64_t Lower(std::size_t index) {
        if (index < kSub) {
            return index;
        }
        const std::size_t exponent = index / kSub + kBits - 1;
        return (kSub + index % kSub) << (exponent - kBits);
    }

    std::array<std::uint64_t, 64 * kSub> counts{};
    std::uint64_t total = 0;
    std::uint64_t maxNs = 0;
    std::uint64_t slow = 0;
};

enum class Phase { Fill, WarmUp, Measure, Stop };

struct alignas(64) Worker {
    std::vector<TimerId*> handles;
    // Written by the worker; read by the main thread for the backlog.
    std::atomic<std::int64_t> started{0};
    // Written by the loop thread.
    alignas(64) std::atomic<std::int64_t> ended{0};
    Histogram starts;
    Histogram cancels;
    // Times the worker lost its core during the window.
    std::int64_t switches = 0;
};

struct Variant {
    Histogram starts;
    Histogram cancels;
    std::int64_t maxBacklog = 0;
    double restartsPerSecond = 0;
    double switchesPerSecond = 0;
};

Variant RunVariant(Environment& environment, const Config& config, bool shared) {
    const int threads = config.latencyThreads;
    const auto share = static_cast<std::size_t>(config.latencyPending / threads);
    std::vector<std::shared_ptr<IDurationTimer>> timers;
    for (int i = 0; i < (shared ? 1 : threads); ++i) {
        timers.push_back(environment.factory.CreateDurationTimer());
    }
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < threads; ++i) {
        workers.push_back(std::make_unique<Worker>());
    }
    std::atomic<Phase> phase{Phase::Fill};
    std::atomic<int> filled{0};

    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            Worker& worker = *workers[static_cast<std::size_t>(t)];
            IDurationTimer& timer = *timers[shared ? 0 : static_cast<std::size_t>(t)];
            std::atomic<std::int64_t>* const ended = &worker.ended;
            const auto callback = [ended](ITimer::FinishReason) {
                ended->fetch_add(1, std::memory_order_release);
            };
            std::int64_t started = 0;
            worker.handles.reserve(share);
            for (std::size_t i = 0; i < share; ++i) {
                worker.handles.push_back(timer.Start(kTimeout, callback));
            }
            started = static_cast<std::int64_t>(share);
            worker.started.store(started, std::memory_order_relaxed);
            filled.fetch_add(1, std::memory_order_release);
            XorShift random(101 + static_cast<std::uint64_t>(t));
            bool measuring = false;
            for (;;) {
                const Phase now = phase.load(std::memory_order_relaxed);
                if (now == Phase::Measure && !measuring) {
                    measuring = true;
                    worker.switches = -InvoluntarySwitches();
                }
                if (now == Phase::Stop) {
                    worker.switches += measuring ? InvoluntarySwitches() : 0;
                    break;
                }
                if (now == Phase::Fill) {
                    std::this_thread::yield();
                    continue;
                }
                if (started - ended->load(std::memory_order_relaxed) >
                    static_cast<std::int64_t>(share) + kSlack) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                    continue;
                }
                TimerId*& handle = worker.handles[random.Below(share)];
                const std::int64_t begin = NowNs();
                timer.Cancel(handle);
                const std::int64_t cancelled = NowNs();
                handle = timer.Start(kTimeout, callback);
                const std::int64_t end = NowNs();
                worker.started.store(++started, std::memory_order_relaxed);
                if (now == Phase::Measure) {
                    worker.cancels.Add(static_cast<std::uint64_t>(cancelled - begin));
                    worker.starts.Add(static_cast<std::uint64_t>(end - cancelled));
                }
            }
        });
    }
    SpinUntil([&] { return filled.load(std::memory_order_acquire) == threads; });
    const auto backlog = [&] {
        std::int64_t sum = 0;
        for (const auto& worker : workers) {
            sum += worker->started.load(std::memory_order_relaxed) -
                   worker->ended.load(std::memory_order_acquire);
        }
        return sum;
    };
    phase.store(Phase::WarmUp, std::memory_order_relaxed);
    std::this_thread::sleep_for(std::chrono::duration<double>(config.latencyWarmUpSeconds));
    Variant result;
    phase.store(Phase::Measure, std::memory_order_relaxed);
    const std::int64_t windowBegin = NowNs();
    const std::int64_t windowEnd =
        windowBegin + static_cast<std::int64_t>(config.latencyWindowSeconds * 1e9);
    while (NowNs() < windowEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        result.maxBacklog = std::max(result.maxBacklog, backlog());
    }
    phase.store(Phase::Stop, std::memory_order_relaxed);
    const std::int64_t windowNs = NowNs() - windowBegin;
    for (auto& thread : running) {
        thread.join();
    }

    std::int64_t switches = 0;
    for (const auto& worker : workers) {
        result.starts.Merge(worker->starts);
        result.cancels.Merge(worker->cancels);
        switches += worker->switches;
    }
    result.switchesPerSecond =
        static_cast<double>(switches) / (static_cast<double>(windowNs) * 1e-9);
    result.restartsPerSecond =
        static_cast<double>(result.starts.Total()) / (static_cast<double>(windowNs) * 1e-9);
    // Every entry started calls back once; the callbacks refer to the workers.
    for (const auto& timer : timers) {
        timer->CancelAll();
    }
    SpinUntil([&] { return backlog() == 0; });
    return result;
}

void RestartLatency(benchmark::State& state, Environment& environment, const Config& config) {
    for (auto _ : state) {
        for (const bool shared : {true, false}) {
            const Variant variant = RunVariant(environment, config, shared);
            const std::string prefix = shared ? "shared_" : "own_";
            for (const auto& [name, histogram] :
                 {std::pair<const char*, const Histogram*>{"start_", &variant.starts},
                  std::pair<const char*, const Histogram*>{"cancel_", &variant.cancels}}) {
                const std::string key = prefix + name;
                state.counters[key + "p50_us"] = histogram->PercentileUs(0.5);
                state.counters[key + "p99_us"] = histogram->PercentileUs(0.99);
                state.counters[key + "p9999_us"] = histogram->PercentileUs(0.9999);
                state.counters[key + "max_us"] = histogram->MaxUs();
                state.counters[key + "over_10ms"] = static_cast<double>(histogram->Slow());
            }
            state.counters[prefix + "max_backlog"] = static_cast<double>(variant.maxBacklog);
            state.counters[prefix + "restarts_per_s"] = variant.restartsPerSecond;
            state.counters[prefix + "switches_per_s"] = variant.switchesPerSecond;
        }
    }
}

}  // namespace

void RegisterLatencyBenchmarks(const Config& config, Environment& environment) {
    Environment* const env = &environment;
    benchmark::RegisterBenchmark(
        "Latency/restarts",
        [env, config](benchmark::State& state) { RestartLatency(state, *env, config); })
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kSecond);
}

}  // namespace KestrinBench
