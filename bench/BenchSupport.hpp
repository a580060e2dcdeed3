// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <Kestrin/Time/Boost/Factory.hpp>
#include <Kestrin/Time/Boost/IServiceProvider.hpp>
#include <Kestrin/Time/IClock.hpp>
#include <Kestrin/Time/IDurationTimer.hpp>

#include "Floor.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace KestrinBench {

// How much work each case does. The smoke settings only prove that every case runs.
struct Config {
    bool smoke = false;
    // Pending entries for the deadline-timer cases.
    std::vector<std::int64_t> deadlineSizes{0, 1'000, 100'000, 1'000'000};
    // Checks timed per size; each one waits out the 10 ms poll.
    std::int64_t checkIterations = 100;
    // Batches of Start/Cancel per size (each batch is kDeadlineBatch starts and cancels).
    std::int64_t startCancelBatches = 2'000;
    // 1 ms timers fired per lateness case.
    std::int64_t latenessSamples = 2'000;
    // Entries held pending while memory is counted.
    std::int64_t memoryEntries = 1'000'000;
    // Pipelined Start+Cancel: operations per block, and blocks of each kind.
    std::int64_t pipelinedBatch = 50'000;
    std::int64_t pipelinedRounds = 5;
    // Start+Cancel issued on the loop thread: entries held pending on the same timer (and, for
    // the baseline, on the same io_context), operations per block, blocks of each kind.
    std::vector<std::int64_t> onLoopSizes{0, 1'000, 1'000'000};
    std::int64_t onLoopBatch = 1'000;
    std::int64_t onLoopRounds = 200;
    // Rounds of the interleaved shared-timer case (each: a raw, a floor and a library block per
    // thread), with starts in blocks of 64 and one at a time.
    std::int64_t sharedStartRounds = 2'000;
    std::int64_t sharedSingleRounds = 1'000;
    // Deadline CancelAll: entries per timer, and rounds of each size.
    std::vector<std::int64_t> cancelAllSizes{1'000, 100'000, 1'000'000};
    std::vector<std::int64_t> cancelAllRounds{200, 10, 3};
    // Latency of Start and Cancel: entries pending, threads restarting, and the seconds of warm-up
    // and of measurement of each variant.
    std::int64_t latencyPending = 1'000'000;
    int latencyThreads = 8;
    double latencyWarmUpSeconds = 2;
    double latencyWindowSeconds = 5;
    // Idle timeouts: connections, restarts per block (per thread in the threaded cases), rounds
    // of a raw and a library block, and restarts per connection in the memory case.
    std::vector<std::int64_t> idleConnections{10'000, 100'000};
    std::int64_t idleBatch = 1'000;
    std::int64_t idleRounds = 100;
    std::int64_t idleChurn = 4;

    static Config Smoke() {
        Config config;
        config.smoke = true;
        config.deadlineSizes = {0, 1'000};
        config.checkIterations = 3;
        config.startCancelBatches = 3;
        config.latenessSamples = 20;
        config.memoryEntries = 1'000;
        config.pipelinedBatch = 100;
        config.pipelinedRounds = 1;
        config.onLoopSizes = {0, 1'000};
        config.onLoopBatch = 10;
        config.onLoopRounds = 2;
        config.sharedStartRounds = 3;
        config.sharedSingleRounds = 3;
        config.cancelAllSizes = {1'000};
        config.cancelAllRounds = {2};
        config.latencyPending = 1'000;
        config.latencyWarmUpSeconds = 0.02;
        config.latencyWindowSeconds = 0.05;
        config.idleConnections = {100};
        config.idleBatch = 10;
        config.idleRounds = 2;
        config.idleChurn = 1;
        return config;
    }
};

inline std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Busy-waits for a flag set by the event-loop thread: the cheapest hand-off there is, and the
// same one for the library and for the raw baselines. Yields after a while so that a machine
// with few cores still makes progress.
template <typename Predicate>
void SpinUntil(Predicate&& done) {
    for (int spins = 0; !done(); ++spins) {
        if (spins > 2'000) {
            std::this_thread::yield();
        }
    }
}

// One variant of a case: its name in the counters ("raw", "floor", "kestrin", ...) and its
// block, which returns the nanoseconds that it took.
struct NamedBlock {
    std::string name;
    std::function<std::int64_t()> run;
};

// Runs one block of every variant per iteration, the first one rotating from iteration to
// iteration, so that a change of load on a shared machine weighs on all alike, and reports each
// one's microseconds per operation as "<name>_us". With variants named raw, floor and kestrin,
// "ratio" is kestrin / raw and "floor_ratio" kestrin / floor.
inline void CompareBlocks(benchmark::State& state, double operationsPerBlock,
                          const std::vector<NamedBlock>& blocks) {
    std::vector<std::int64_t> totals(blocks.size(), 0);
    std::size_t first = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const std::size_t which = (first + i) % blocks.size();
            totals[which] += blocks[which].run();
        }
        first = (first + 1) % blocks.size();
    }
    const double operations = static_cast<double>(state.iterations()) * operationsPerBlock;
    std::map<std::string, double> us;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        us[blocks[i].name] = static_cast<double>(totals[i]) / operations / 1e3;
        state.counters[blocks[i].name + "_us"] = us[blocks[i].name];
    }
    const auto ratioTo = [&us](const char* baseline) {
        const auto found = us.find(baseline);
        return found == us.end() || found->second <= 0 ? 0.0 : us["kestrin"] / found->second;
    };
    state.counters["ratio"] = ratioTo("raw");
    state.counters["floor_ratio"] = ratioTo("floor");
}

// The usual three variants: raw Boost.Asio, the floor and the library.
template <typename RawBlock, typename FloorBlock, typename LibraryBlock>
void CompareBlocks(benchmark::State& state, double operationsPerBlock, const RawBlock& rawBlock,
                   const FloorBlock& floorBlock, const LibraryBlock& libraryBlock) {
    CompareBlocks(state, operationsPerBlock,
                  {{"raw", rawBlock}, {"floor", floorBlock}, {"kestrin", libraryBlock}});
}

// A block that times itself from its start to its return.
template <typename Block>
auto Timed(const Block& block) {
    return [&block] {
        const std::int64_t begin = NowNs();
        block();
        return NowNs() - begin;
    };
}

// A block of work on the loop thread whose time runs from `beginNs` (set by the block's first
// handler) to the last of `batch` completions, counted on the loop thread too.
struct LoopBlock {
    std::int64_t batch = 0;
    // Written and read on the loop thread only, until `done` hands the times over.
    std::int64_t finished = 0;
    std::int64_t beginNs = 0;
    std::int64_t endNs = 0;
    std::atomic<bool> done{false};

    void Finish() {
        if (++finished == batch) {
            endNs = NowNs();
            done.store(true, std::memory_order_release);
        }
    }
    // Waits for the block on the caller and returns its time.
    std::int64_t Await() {
        SpinUntil([this] { return done.load(std::memory_order_acquire); });
        done.store(false, std::memory_order_relaxed);
        finished = 0;
        return endNs - beginNs;
    }
};

// Lets threads of one multi-threaded case start each block together.
class SpinBarrier {
public:
    void Arrive(int threads) {
        const int generation = phase.load(std::memory_order_acquire);
        if (waiting.fetch_add(1, std::memory_order_acq_rel) + 1 == threads) {
            waiting.store(0, std::memory_order_relaxed);
            phase.store(generation + 1, std::memory_order_release);
            return;
        }
        SpinUntil([&] { return phase.load(std::memory_order_acquire) != generation; });
    }

private:
    std::atomic<int> waiting{0};
    std::atomic<int> phase{0};
};

// The raw baseline's event loop: one io_context run by one thread, as the library's default
// provider runs its own.
class RawLoop {
public:
    RawLoop()
        : workGuard(boost::asio::make_work_guard(context)), thread([this] { context.run(); }) {}
    RawLoop(const RawLoop&) = delete;
    RawLoop& operator=(const RawLoop&) = delete;
    ~RawLoop() {
        workGuard.reset();
        context.stop();
        thread.join();
    }

    boost::asio::io_context context;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> workGuard;
    std::thread thread;
};

// A provider whose event loop runs on a thread of its own, as the process-wide one does.
class LoopProvider final : public Kestrin::Time::Boost::IServiceProvider {
public:
    boost::asio::io_context& GetIoContext() override { return loop.context; }

private:
    RawLoop loop;
};

// A provider whose io_context nobody runs unless the benchmark does, by hand: nothing fires
// behind the benchmark's back, and a single ready handler can be run and timed alone.
class HandRunProvider final : public Kestrin::Time::Boost::IServiceProvider {
public:
    boost::asio::io_context& GetIoContext() override { return context; }

    boost::asio::io_context context;
};

// A clock that stands still (so no deadline is ever reached) and, while stamping is on,
// records when it was last read: a deadline check reads its clock first, so the stamp marks
// the start of the check.
class StampClock final : public Kestrin::Time::IClock {
public:
    explicit StampClock(time_point at) : now(at.time_since_epoch().count()) {}

    time_point Now() override {
        if (stamping.load(std::memory_order_relaxed)) {
            lastReadNs.store(NowNs(), std::memory_order_relaxed);
        }
        return time_point(duration(now.load(std::memory_order_relaxed)));
    }

    std::atomic<std::int64_t> now;
    std::atomic<bool> stamping{false};
    std::atomic<std::int64_t> lastReadNs{0};
};

// A small, fast generator, so that drawing random deadlines costs next to nothing inside
// timed loops.
class XorShift {
public:
    explicit XorShift(std::uint64_t seed) : state(seed | 1) {}
    std::uint64_t Next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // Uniform enough in [0, bound) for bounds far below 2^64.
    std::uint64_t Below(std::uint64_t bound) { return bound == 0 ? 0 : Next() % bound; }

private:
    std::uint64_t state;
};

// The value below which `fraction` of the samples lie (nearest rank); sorts `samples`.
inline double Percentile(std::vector<double>& samples, double fraction) {
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(samples.size()));
    return samples[std::min(rank, samples.size() - 1)];
}

// What every case shares: the library as an application uses it (a default factory on the
// process-wide event loop) and the raw baseline's loop.
struct Environment {
    Kestrin::Time::Boost::Factory factory;
    RawLoop rawLoop;
    // The one duration timer that several threads start on at once.
    std::shared_ptr<Kestrin::Time::IDurationTimer> sharedDurationTimer =
        factory.CreateDurationTimer();
    // Its floor, on the raw loop.
    FloorDurationTimer sharedFloorTimer{rawLoop.context};
};

void RegisterDurationBenchmarks(const Config& config, Environment& environment);
void RegisterIdleTimeoutBenchmarks(const Config& config, Environment& environment);
void RegisterIdleTimeoutMemoryBenchmarks(const Config& config);
void RegisterDeadlineBenchmarks(const Config& config);
void RegisterMemoryBenchmarks(const Config& config);
void RegisterLatencyBenchmarks(const Config& config, Environment& environment);

}  // namespace KestrinBench
