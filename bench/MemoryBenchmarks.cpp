// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// Heap use per pending entry, counted while N entries are pending.
//
// Every variant counts the same things: the entry itself and Boost.Asio's share of it. The
// application's list of handles (one pointer per entry: the raw timers' owners, the library's
// TimerId handles) is reserved before counting starts and so left out of all of them. The raw
// baseline is a heap-held steady_timer with one async_wait whose handler holds the same callback (a
// std::function of the library's callback type, so of the same size); its floor is the same with a
// handler that holds nothing. The duration timer's steady timers and the raw ones live on fresh,
// equally empty io_contexts, so the event loop's own timer-queue growth weighs the same on all.

#include "BenchSupport.hpp"
#include "CountingHeap.hpp"

#include <Kestrin/NotNull.hpp>
#include <Kestrin/Time/Boost/DeadlineTimer.hpp>
#include <Kestrin/Time/Boost/DurationTimer.hpp>
#include <Kestrin/Time/ITimer.hpp>

#include <benchmark/benchmark.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <vector>

namespace KestrinBench {
namespace {

using Kestrin::Time::IClock;
using Kestrin::Time::ITimer;
using Kestrin::Time::TimerId;
using Callback = std::function<void(ITimer::FinishReason)>;

constexpr std::chrono::microseconds kLongWait = std::chrono::hours(1);

void ReportHeap(benchmark::State& state, const HeapUse& use, std::int64_t entries) {
    const double count = static_cast<double>(entries);
    state.counters["bytes_per_entry"] = static_cast<double>(use.bytes) / count;
    state.counters["blocks_per_entry"] = static_cast<double>(use.blocks) / count;
    state.counters["pending"] = count;
}

// With `withCallback` false, the floor: a raw timer whose handler holds nothing.
void MemoryRaw(benchmark::State& state, std::int64_t entries, bool withCallback) {
    boost::asio::io_context context;
    std::int64_t finished = 0;
    const Callback callback = [&finished](ITimer::FinishReason) { ++finished; };
    for (auto _ : state) {
        std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
        timers.reserve(static_cast<std::size_t>(entries));
        StartCountingHeap();
        for (std::int64_t i = 0; i < entries; ++i) {
            auto timer = std::make_unique<boost::asio::steady_timer>(context);
            timer->expires_after(kLongWait);
            if (withCallback) {
                timer->async_wait([callback](const boost::system::error_code& error) {
                    callback(error ? ITimer::Cancelled : ITimer::Expired);
                });
            } else {
                timer->async_wait([](const boost::system::error_code&) {});
            }
            timers.push_back(std::move(timer));
        }
        const HeapUse use = StopCountingHeap();
        ReportHeap(state, use, entries);
        timers.clear();
        context.restart();
        context.poll();
    }
}

void MemoryDuration(benchmark::State& state, std::int64_t entries) {
    const auto provider = std::make_shared<HandRunProvider>();
    std::int64_t finished = 0;
    const Callback callback = [&finished](ITimer::FinishReason) { ++finished; };
    for (auto _ : state) {
        Kestrin::Time::Boost::DurationTimer timer(provider);
        std::vector<TimerId*> ids;
        ids.reserve(static_cast<std::size_t>(entries));
        StartCountingHeap();
        for (std::int64_t i = 0; i < entries; ++i) {
            ids.push_back(timer.Start(kLongWait, callback));
        }
        const HeapUse use = StopCountingHeap();
        ReportHeap(state, use, entries);
        timer.CancelAll();
        provider->context.restart();
        provider->context.poll();
    }
}

void MemoryDeadline(benchmark::State& state, std::int64_t entries) {
    const auto provider = std::make_shared<HandRunProvider>();
    const IClock::time_point reading{IClock::duration(1'000'000'000)};
    const auto clock = std::make_shared<StampClock>(reading);
    std::int64_t finished = 0;
    const Callback callback = [&finished](ITimer::FinishReason) { ++finished; };
    for (auto _ : state) {
        Kestrin::Time::Boost::DeadlineTimer timer(clock, provider);
        std::vector<TimerId*> ids;
        ids.reserve(static_cast<std::size_t>(entries));
        StartCountingHeap();
        for (std::int64_t i = 0; i < entries; ++i) {
            ids.push_back(timer.Start(reading + kLongWait + IClock::duration(i), callback));
        }
        const HeapUse use = StopCountingHeap();
        ReportHeap(state, use, entries);
    }
}

// The floor's entries: the hash map's node and bucket, the steady timer, the wait's handler.
void MemoryFloorDuration(benchmark::State& state, std::int64_t entries) {
    boost::asio::io_context context;
    std::int64_t finished = 0;
    const Callback callback = [&finished](ITimer::FinishReason) { ++finished; };
    for (auto _ : state) {
        FloorDurationTimer timer(context);
        std::vector<std::uint64_t> ids;
        ids.reserve(static_cast<std::size_t>(entries));
        StartCountingHeap();
        for (std::int64_t i = 0; i < entries; ++i) {
            ids.push_back(timer.Start(kLongWait, callback));
        }
        const HeapUse use = StopCountingHeap();
        ReportHeap(state, use, entries);
        timer.CancelAll();
        context.restart();
        context.poll();
    }
}

void MemoryFloorDeadline(benchmark::State& state, std::int64_t entries) {
    boost::asio::io_context context;
    const IClock::time_point reading{IClock::duration(1'000'000'000)};
    const auto clock = std::make_shared<StampClock>(reading);
    std::int64_t finished = 0;
    const Callback callback = [&finished](ITimer::FinishReason) { ++finished; };
    for (auto _ : state) {
        {
            FloorDeadlineTimer timer(clock, context);
            std::vector<std::uint64_t> ids;
            ids.reserve(static_cast<std::size_t>(entries));
            StartCountingHeap();
            for (std::int64_t i = 0; i < entries; ++i) {
                ids.push_back(timer.Start(reading + kLongWait + IClock::duration(i), callback));
            }
            const HeapUse use = StopCountingHeap();
            ReportHeap(state, use, entries);
        }
        context.restart();
        context.poll();
    }
}

}  // namespace

void RegisterMemoryBenchmarks(const Config& config) {
    const std::int64_t entries = config.memoryEntries;
    benchmark::RegisterBenchmark(
        "MemoryPerEntry/raw_asio",
        [entries](benchmark::State& state) { MemoryRaw(state, entries, true); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        "MemoryPerEntry/raw_asio_empty_handler",
        [entries](benchmark::State& state) { MemoryRaw(state, entries, false); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        "MemoryPerEntry/duration_timer",
        [entries](benchmark::State& state) { MemoryDuration(state, entries); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        "MemoryPerEntry/floor_duration",
        [entries](benchmark::State& state) { MemoryFloorDuration(state, entries); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        "MemoryPerEntry/floor_deadline",
        [entries](benchmark::State& state) { MemoryFloorDeadline(state, entries); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        "MemoryPerEntry/deadline_timer",
        [entries](benchmark::State& state) { MemoryDeadline(state, entries); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace KestrinBench
