// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// Idle timeouts: each of N connections keeps one pending 30 s entry, which is cancelled and
// started again on every sign of life; activity comes at random connections.
//
// The raw baseline is written as an Asio user writes it: one steady_timer per connection, made
// at set-up and reused; a restart is cancel, expires_after, async_wait, with a handler that
// captures the connection. The library: one handle per connection; a restart is
// Cancel(handle), then handle = Start(30 s, a callback that captures the connection). Either
// way every restart ends the old wait early, and its completion runs on the loop thread. Raw
// and library each keep their N pending waits on an event loop of their own, run by a thread
// of its own, and their blocks alternate (which goes first alternates too), so that a change of
// load weighs on both alike.
//
// - on_loop: a handler on the loop thread makes a block of restarts; the block's time runs from
//   that handler's start to the last completion of the waits it ended.
// - shared_timer and timer_per_connection: 4 threads restart at once behind a barrier, each on
//   its own quarter of the connections, on one timer or on one timer per connection; each
//   thread times its own restarts, then waits (untimed) for their completions.
// - memory: live heap bytes per connection with a timer per connection, after set-up and again
//   after every connection has been restarted a few times from 4 threads.

#include "BenchSupport.hpp"
#include "CountingHeap.hpp"

#include <Kestrin/Time/ITimer.hpp>

#include <benchmark/benchmark.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace KestrinBench {
namespace {

using Kestrin::Time::IDurationTimer;
using Kestrin::Time::ITimer;
using Kestrin::Time::TimerId;

constexpr std::chrono::seconds kIdleTimeout{30};
constexpr int kThreads = 4;

// What a connection's timer reports to: the completions of the waits that restarts ended.
struct alignas(64) Counter {
    std::atomic<std::int64_t> count{0};

    // Release: the waiter may then free what the callback read.
    void Add() { count.fetch_add(1, std::memory_order_release); }
    void AwaitAndReset(std::int64_t expected) {
        SpinUntil([&] { return count.load(std::memory_order_acquire) >= expected; });
        count.store(0, std::memory_order_relaxed);
    }
};

struct RawConnection {
    std::unique_ptr<boost::asio::steady_timer> timer;
    Counter* counter = nullptr;
    LoopBlock* block = nullptr;

    void Arm() {
        timer->expires_after(kIdleTimeout);
        timer->async_wait([this](const boost::system::error_code& error) {
            if (error) {
                Ended();
            }
        });
    }
    void Restart() {
        timer->cancel();
        Arm();
    }
    void Ended() const {
        if (block != nullptr) {
            block->Finish();
        } else {
            counter->Add();
        }
    }
};

struct LibraryConnection {
    IDurationTimer* timer = nullptr;
    TimerId* handle = nullptr;
    Counter* counter = nullptr;
    LoopBlock* block = nullptr;

    void Arm() {
        handle = timer->Start(kIdleTimeout, [this](ITimer::FinishReason reason) {
            if (reason == ITimer::Cancelled) {
                Ended();
            }
        });
    }
    void Restart() {
        timer->Cancel(handle);
        Arm();
    }
    void Ended() const {
        if (block != nullptr) {
            block->Finish();
        } else {
            counter->Add();
        }
    }
};

// The floor's: the library's calls on a FloorDurationTimer.
struct FloorConnection {
    FloorDurationTimer* timer = nullptr;
    std::uint64_t handle = 0;
    Counter* counter = nullptr;
    LoopBlock* block = nullptr;

    void Arm() {
        handle = timer->Start(kIdleTimeout, [this](ITimer::FinishReason reason) {
            if (reason == ITimer::Cancelled) {
                Ended();
            }
        });
    }
    void Restart() {
        timer->Cancel(handle);
        Arm();
    }
    void Ended() const {
        if (block != nullptr) {
            block->Finish();
        } else {
            counter->Add();
        }
    }
};

// The connections of one case, raw, floor and library, with their timers pending.
struct Connections {
    Connections(Environment& environment, std::int64_t count, bool timerPerConnection)
        : raw(static_cast<std::size_t>(count)),
          floor(static_cast<std::size_t>(count)),
          library(static_cast<std::size_t>(count)) {
        if (!timerPerConnection) {
            sharedTimer = environment.factory.CreateDurationTimer();
            sharedFloorTimer = std::make_unique<FloorDurationTimer>(environment.rawLoop.context);
        }
        ownTimers.reserve(timerPerConnection ? raw.size() : 0);
        ownFloorTimers.reserve(timerPerConnection ? raw.size() : 0);
        for (std::size_t i = 0; i < raw.size(); ++i) {
            Counter* const counter = &counters[i % kThreads];
            raw[i].timer = std::make_unique<boost::asio::steady_timer>(environment.rawLoop.context);
            raw[i].counter = counter;
            raw[i].Arm();
            if (timerPerConnection) {
                ownTimers.push_back(environment.factory.CreateDurationTimer());
            }
            library[i].timer = timerPerConnection ? ownTimers.back().get() : sharedTimer.get();
            library[i].counter = counter;
            library[i].Arm();
            if (timerPerConnection) {
                ownFloorTimers.push_back(
                    std::make_unique<FloorDurationTimer>(environment.rawLoop.context));
            }
            floor[i].timer =
                timerPerConnection ? ownFloorTimers.back().get() : sharedFloorTimer.get();
            floor[i].counter = counter;
            floor[i].Arm();
        }
    }
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;
    // Every pending wait ends here, and its completion runs, before the connections go.
    ~Connections() {
        for (auto& counter : counters) {
            counter.count.store(0, std::memory_order_relaxed);
        }
        for (auto& connection : raw) {
            connection.block = nullptr;
            connection.timer->cancel();
        }
        for (auto& connection : library) {
            connection.block = nullptr;
        }
        for (auto& connection : floor) {
            connection.block = nullptr;
        }
        if (sharedTimer) {
            sharedTimer->CancelAll();
            sharedFloorTimer->CancelAll();
        }
        for (auto& timer : ownTimers) {
            timer->CancelAll();
        }
        for (auto& timer : ownFloorTimers) {
            timer->CancelAll();
        }
        const auto expected = 3 * static_cast<std::int64_t>(raw.size());
        SpinUntil([&] {
            std::int64_t sum = 0;
            for (auto& counter : counters) {
                sum += counter.count.load(std::memory_order_acquire);
            }
            return sum == expected;
        });
    }

    // The connection at random in [0, size) that is `thread`'s, of `threads`.
    std::size_t Pick(XorShift& random, int thread, int threads) const {
        const std::size_t share = raw.size() / static_cast<std::size_t>(threads);
        return random.Below(share) * static_cast<std::size_t>(threads) +
               static_cast<std::size_t>(thread);
    }

    std::array<Counter, kThreads> counters;
    std::vector<RawConnection> raw;
    std::vector<FloorConnection> floor;
    std::vector<LibraryConnection> library;
    std::shared_ptr<IDurationTimer> sharedTimer;
    std::vector<std::shared_ptr<IDurationTimer>> ownTimers;
    std::unique_ptr<FloorDurationTimer> sharedFloorTimer;
    std::vector<std::unique_ptr<FloorDurationTimer>> ownFloorTimers;
};

// --- On the loop thread ----------------------------------------------------------------------

void IdleTimeoutOnLoop(benchmark::State& state, Environment& environment, std::int64_t count,
                       std::int64_t batch) {
    Connections connections(environment, count, false);
    LoopBlock block;
    block.batch = batch;
    for (auto& connection : connections.raw) {
        connection.block = &block;
    }
    for (auto& connection : connections.library) {
        connection.block = &block;
    }
    for (auto& connection : connections.floor) {
        connection.block = &block;
    }
    XorShift rawRandom(11);
    XorShift floorRandom(11);
    XorShift libraryRandom(11);
    boost::asio::steady_timer trigger(environment.rawLoop.context);
    const auto rawBlock = [&] {
        trigger.expires_after(std::chrono::microseconds(1));
        trigger.async_wait([&](const boost::system::error_code&) {
            block.beginNs = NowNs();
            for (std::int64_t i = 0; i < batch; ++i) {
                connections.raw[connections.Pick(rawRandom, 0, 1)].Restart();
            }
        });
        return block.Await();
    };
    const auto floorBlock = [&] {
        trigger.expires_after(std::chrono::microseconds(1));
        trigger.async_wait([&](const boost::system::error_code&) {
            block.beginNs = NowNs();
            for (std::int64_t i = 0; i < batch; ++i) {
                connections.floor[connections.Pick(floorRandom, 0, 1)].Restart();
            }
        });
        return block.Await();
    };
    const auto libraryBlock = [&] {
        connections.sharedTimer->Start(std::chrono::microseconds(1), [&](ITimer::FinishReason) {
            block.beginNs = NowNs();
            for (std::int64_t i = 0; i < batch; ++i) {
                connections.library[connections.Pick(libraryRandom, 0, 1)].Restart();
            }
        });
        return block.Await();
    };
    CompareBlocks(state, static_cast<double>(batch), rawBlock, floorBlock, libraryBlock);
    state.counters["connections"] = static_cast<double>(count);
}

// --- From 4 threads --------------------------------------------------------------------------

struct ThreadedCase {
    SpinBarrier barrier;
    std::unique_ptr<Connections> connections;
};

void IdleTimeoutThreads(benchmark::State& state, Environment& environment, std::int64_t count,
                        std::int64_t batch, bool timerPerConnection) {
    static ThreadedCase shared;
    if (state.thread_index() == 0) {
        shared.connections = std::make_unique<Connections>(environment, count, timerPerConnection);
    }
    const int thread = state.thread_index();
    const int threads = state.threads();
    // Raw, floor, library; which goes first rotates.
    std::array<XorShift, 3> randoms{XorShift(17 + static_cast<std::uint64_t>(thread)),
                                    XorShift(17 + static_cast<std::uint64_t>(thread)),
                                    XorShift(17 + static_cast<std::uint64_t>(thread))};
    std::array<std::int64_t, 3> totals{};
    std::size_t first = 0;
    for (auto _ : state) {
        Connections& connections = *shared.connections;
        Counter& counter = connections.counters[static_cast<std::size_t>(thread)];
        std::int64_t iterationNs = 0;
        for (std::size_t i = 0; i < totals.size(); ++i) {
            const std::size_t which = (first + i) % totals.size();
            XorShift& random = randoms[which];
            shared.barrier.Arrive(threads);
            const std::int64_t begin = NowNs();
            for (std::int64_t j = 0; j < batch; ++j) {
                const std::size_t index = connections.Pick(random, thread, threads);
                if (which == 0) {
                    connections.raw[index].Restart();
                } else if (which == 1) {
                    connections.floor[index].Restart();
                } else {
                    connections.library[index].Restart();
                }
            }
            const std::int64_t elapsed = NowNs() - begin;
            counter.AwaitAndReset(batch);
            totals[which] += elapsed;
            iterationNs += elapsed;
        }
        first = (first + 1) % totals.size();
        state.SetIterationTime(static_cast<double>(iterationNs) * 1e-9);
    }
    const double restarts = static_cast<double>(state.iterations()) * static_cast<double>(batch);
    const char* const names[] = {"raw_ns", "floor_ns", "kestrin_ns"};
    for (std::size_t i = 0; i < totals.size(); ++i) {
        state.counters[names[i]] = benchmark::Counter(static_cast<double>(totals[i]) / restarts,
                                                      benchmark::Counter::kAvgThreads);
    }
    if (state.thread_index() == 0) {
        shared.connections.reset();
    }
}

// --- Heap bytes per connection, a timer per connection ----------------------------------------
//
// Counted from before set-up: the connections' timers and their pending waits, then the same
// after `churn` restarts of every connection (on average) from 4 threads, once their
// completions have run. The connection records are allocated before counting starts. Raw and
// library use fresh event loops, so that the growth of the loop's timer queue weighs alike.

struct MemoryCase {
    SpinBarrier barrier;
    std::shared_ptr<LoopProvider> loop;
    std::unique_ptr<Kestrin::Time::Boost::Factory> factory;
    std::vector<RawConnection> raw;
    std::vector<LibraryConnection> library;
    std::vector<std::shared_ptr<IDurationTimer>> timers;
    std::array<Counter, kThreads> counters;

    // Thread 0 only: the connections on a fresh loop, counted from before they exist.
    void SetUp(bool useRaw, std::size_t size) {
        loop = std::make_shared<LoopProvider>();
        factory = std::make_unique<Kestrin::Time::Boost::Factory>(loop);
        raw = std::vector<RawConnection>(useRaw ? size : 0);
        library = std::vector<LibraryConnection>(useRaw ? 0 : size);
        timers.reserve(useRaw ? 0 : size);
        StartCountingHeap();
        for (std::size_t i = 0; i < size; ++i) {
            Counter* const counter = &counters[i % kThreads];
            if (useRaw) {
                raw[i].timer = std::make_unique<boost::asio::steady_timer>(loop->GetIoContext());
                raw[i].counter = counter;
                raw[i].Arm();
            } else {
                timers.push_back(factory->CreateDurationTimer());
                library[i].timer = timers.back().get();
                library[i].counter = counter;
                library[i].Arm();
            }
        }
    }

    // Thread 0 only: ends every wait, lets its completion run, and frees everything.
    void TearDown() {
        for (auto& counter : counters) {
            counter.count.store(0, std::memory_order_relaxed);
        }
        for (auto& connection : raw) {
            connection.timer->cancel();
        }
        for (auto& timer : timers) {
            timer->CancelAll();
        }
        const auto expected = static_cast<std::int64_t>(raw.size() + timers.size());
        SpinUntil([&] {
            std::int64_t sum = 0;
            for (auto& counter : counters) {
                sum += counter.count.load(std::memory_order_acquire);
            }
            return sum == expected;
        });
        for (auto& counter : counters) {
            counter.count.store(0, std::memory_order_relaxed);
        }
        raw.clear();
        library.clear();
        timers.clear();
        factory.reset();
        loop.reset();
    }
};

void IdleTimeoutMemory(benchmark::State& state, std::int64_t count, std::int64_t churn) {
    static MemoryCase shared;
    const int thread = state.thread_index();
    const int threads = state.threads();
    const auto size = static_cast<std::size_t>(count);
    const std::int64_t restarts = churn * count / threads;
    for (auto _ : state) {
        for (const bool raw : {true, false}) {
            const std::string name = raw ? "raw" : "kestrin";
            if (thread == 0) {
                shared.SetUp(raw, size);
                state.counters[name + "_setup_bytes"] =
                    static_cast<double>(PeekCountingHeap().bytes) / static_cast<double>(count);
            }
            shared.barrier.Arrive(threads);
            XorShift random(23 + static_cast<std::uint64_t>(thread));
            const std::size_t share = size / static_cast<std::size_t>(threads);
            for (std::int64_t i = 0; i < restarts; ++i) {
                const std::size_t index = random.Below(share) * static_cast<std::size_t>(threads) +
                                          static_cast<std::size_t>(thread);
                if (raw) {
                    shared.raw[index].Restart();
                } else {
                    shared.library[index].Restart();
                }
            }
            shared.counters[static_cast<std::size_t>(thread)].AwaitAndReset(restarts);
            shared.barrier.Arrive(threads);
            if (thread == 0) {
                state.counters[name + "_churned_bytes"] =
                    static_cast<double>(StopCountingHeap().bytes) / static_cast<double>(count);
                shared.TearDown();
            }
            shared.barrier.Arrive(threads);
        }
    }
    state.counters["connections"] = static_cast<double>(count);
}

}  // namespace

void RegisterIdleTimeoutBenchmarks(const Config& config, Environment& environment) {
    Environment* const env = &environment;
    for (const std::int64_t count : config.idleConnections) {
        const std::string suffix = "/" + std::to_string(count);
        benchmark::RegisterBenchmark(
            ("IdleTimeout/on_loop" + suffix).c_str(),
            [env, count, batch = config.idleBatch](benchmark::State& state) {
                IdleTimeoutOnLoop(state, *env, count, batch);
            })
            ->Iterations(config.idleRounds)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        for (const bool perConnection : {false, true}) {
            benchmark::RegisterBenchmark(
                ((perConnection ? "IdleTimeout/timer_per_connection" : "IdleTimeout/shared_timer") +
                 suffix)
                    .c_str(),
                [env, count, perConnection, batch = config.idleBatch](benchmark::State& state) {
                    IdleTimeoutThreads(state, *env, count, batch, perConnection);
                })
                ->Threads(kThreads)
                ->Iterations(config.idleRounds)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        }
    }
}

void RegisterIdleTimeoutMemoryBenchmarks(const Config& config) {
    for (const std::int64_t count : config.idleConnections) {
        const std::string suffix = "/" + std::to_string(count);
        benchmark::RegisterBenchmark(("IdleTimeoutMemory/timer_per_connection" + suffix).c_str(),
                                     [count, churn = config.idleChurn](benchmark::State& state) {
                                         IdleTimeoutMemory(state, count, churn);
                                     })
            ->Threads(kThreads)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace KestrinBench
