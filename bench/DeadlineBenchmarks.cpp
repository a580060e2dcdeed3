// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// Deadline timer with N pending entries that are not due: the cost of one check, and Start and
// Cancel, at each size.
//
// A check is timed alone: the timer lives on an io_context that nothing runs but the benchmark
// thread, so the only handler on it is the 10 ms check. Each iteration waits until the check is
// due and runs that one handler with poll_one(). The clock stamps its reading, and a check reads
// its clock first, so "check_ns" spans the check itself (clock read, taking the due entries,
// re-arming the next wait) and "handler_ns" the whole poll_one() around it, the event loop's own
// dispatch included. Medians of both are reported; the iteration time is check_ns.

#include "BenchSupport.hpp"

#include <Kestrin/NotNull.hpp>
#include <Kestrin/Time/Boost/DeadlineTimer.hpp>
#include <Kestrin/Time/ITimer.hpp>

#include <benchmark/benchmark.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace KestrinBench {
namespace {

using Kestrin::Time::IClock;
using Kestrin::Time::ITimer;
using Kestrin::Time::TimerId;
using Kestrin::Time::Boost::DeadlineTimer;
using Callback = std::function<void(ITimer::FinishReason)>;

constexpr std::int64_t kPollIntervalNs = 10'000'000;
constexpr std::int64_t kHourUs = 3'600'000'000;
// The clock's fixed reading; every deadline lies one to two hours after it.
constexpr IClock::time_point kClockReading{IClock::duration(1'000'000'000)};
// Starts, then cancels, timed per iteration of the Start/Cancel cases.
constexpr int kDeadlineBatch = 100;

IClock::time_point RandomDeadline(XorShift& random) {
    return kClockReading + IClock::duration(kHourUs + static_cast<std::int64_t>(random.Below(
                                                          static_cast<std::uint64_t>(kHourUs))));
}

struct CheckTiming {
    std::int64_t checkNs;
    std::int64_t handlerNs;
    std::int64_t endNs;
};

// Waits until the one pending handler is due at `dueNs`, then runs it alone.
CheckTiming RunOneCheck(boost::asio::io_context& context, StampClock& clock, std::int64_t dueNs) {
    std::this_thread::sleep_until(
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(dueNs)));
    for (;;) {
        if (context.stopped()) {
            context.restart();
        }
        clock.stamping.store(true, std::memory_order_relaxed);
        const std::int64_t begin = NowNs();
        const std::size_t ran = context.poll_one();
        const std::int64_t end = NowNs();
        clock.stamping.store(false, std::memory_order_relaxed);
        if (ran != 0) {
            return {end - clock.lastReadNs.load(std::memory_order_relaxed), end - begin, end};
        }
    }
}

// `healthy()` runs after every check; false stops the case with an error.
template <typename Healthy>
void TimeChecks(benchmark::State& state, boost::asio::io_context& context, StampClock& clock,
                Healthy&& healthy) {
    std::vector<double> checkNs;
    std::vector<double> handlerNs;
    // The first check is overdue after a long fill; run it untimed so that the timed ones are
    // the steady rhythm of one check every 10 ms.
    std::int64_t lastEnd = RunOneCheck(context, clock, NowNs()).endNs;
    for (auto _ : state) {
        const CheckTiming timing = RunOneCheck(context, clock, lastEnd + kPollIntervalNs);
        if (!healthy()) {
            state.SkipWithError("an entry that was not due fired");
            break;
        }
        lastEnd = timing.endNs;
        state.SetIterationTime(static_cast<double>(timing.checkNs) * 1e-9);
        checkNs.push_back(static_cast<double>(timing.checkNs));
        handlerNs.push_back(static_cast<double>(timing.handlerNs));
    }
    state.counters["check_ns"] = Percentile(checkNs, 0.5);
    state.counters["handler_ns"] = Percentile(handlerNs, 0.5);
}

void DeadlineCheck(benchmark::State& state, std::int64_t size) {
    const auto provider = std::make_shared<HandRunProvider>();
    const auto clock = std::make_shared<StampClock>(kClockReading);
    std::int64_t finished = 0;
    const Callback callback = [&finished](ITimer::FinishReason) { ++finished; };
    XorShift random(42);
    {
        DeadlineTimer timer(clock, provider);
        for (std::int64_t i = 0; i < size; ++i) {
            timer.Start(RandomDeadline(random), callback);
        }
        TimeChecks(state, provider->context, *clock, [&finished] { return finished == 0; });
    }
    state.counters["pending"] = static_cast<double>(size);
}

// The least any 10 ms poll costs on Boost.Asio: a handler that reads the clock and re-arms.
void RawPollCheck(benchmark::State& state) {
    boost::asio::io_context context;
    StampClock clock(kClockReading);
    boost::asio::steady_timer pollTimer(context);
    std::function<void()> arm = [&] {
        pollTimer.expires_after(std::chrono::nanoseconds(kPollIntervalNs));
        pollTimer.async_wait([&](const boost::system::error_code& error) {
            if (!error) {
                benchmark::DoNotOptimize(clock.Now());
                arm();
            }
        });
    };
    arm();
    TimeChecks(state, context, clock, [] { return true; });
    pollTimer.cancel();
}

// --- Start and Cancel at size N --------------------------------------------------------------
//
// N entries are pending, none due. Each iteration times a batch of starts, then as many
// cancels, so N stays constant. Two workloads:
//
// - random: deadlines spread at random over an hour, and each cancel takes an entry picked at
//   random among all pending ones (mostly old entries, cold in the caches): the worst case.
// - timeout: every entry gets the same timeout (deadlines ascend in start order), and the
//   batch just started is cancelled again, in start order: the common use as a request
//   timeout that is cancelled when the answer comes.
//
// The raw baseline does the same with N pending raw waits on one io_context: a heap-held
// steady_timer per entry whose handler holds the callback; its cancelled handlers are run
// untimed after each batch.

enum class Workload { Random, Timeout };

const char* NameOf(Workload workload) {
    return workload == Workload::Random ? "random" : "timeout";
}

// Deadlines as microseconds after the clock's reading, between one and two hours out.
class Deadlines {
public:
    explicit Deadlines(Workload workload) : workload(workload) {}

    std::int64_t NextOffsetUs() {
        if (workload == Workload::Random) {
            return kHourUs +
                   static_cast<std::int64_t>(random.Below(static_cast<std::uint64_t>(kHourUs)));
        }
        return kHourUs + ++sequence;
    }

    const Workload workload;
    XorShift random{7};

private:
    std::int64_t sequence = 0;
};

// `start(offsetUs)` registers one entry and returns what `cancel(item&)` needs to cancel it.
template <typename Item, typename Start, typename Cancel, typename AfterBatch>
void DriveStartCancel(benchmark::State& state, std::int64_t size, Workload workload, Start&& start,
                      Cancel&& cancel, AfterBatch&& afterBatch) {
    Deadlines deadlines(workload);
    std::vector<Item> items;
    items.reserve(static_cast<std::size_t>(size) + kDeadlineBatch);
    for (std::int64_t i = 0; i < size; ++i) {
        items.push_back(start(deadlines.NextOffsetUs()));
    }
    std::int64_t startNs = 0;
    std::int64_t cancelNs = 0;
    for (auto _ : state) {
        const std::int64_t begin = NowNs();
        for (int i = 0; i < kDeadlineBatch; ++i) {
            items.push_back(start(deadlines.NextOffsetUs()));
        }
        const std::int64_t started = NowNs();
        if (workload == Workload::Random) {
            for (int i = 0; i < kDeadlineBatch; ++i) {
                std::swap(items[deadlines.random.Below(items.size())], items.back());
                cancel(items.back());
                items.pop_back();
            }
        } else {
            for (int i = 0; i < kDeadlineBatch; ++i) {
                cancel(items[static_cast<std::size_t>(size) + static_cast<std::size_t>(i)]);
            }
        }
        const std::int64_t end = NowNs();
        items.resize(static_cast<std::size_t>(size));
        startNs += started - begin;
        cancelNs += end - started;
        state.SetIterationTime(static_cast<double>(end - begin) * 1e-9);
        afterBatch();
    }
    const double operations = static_cast<double>(state.iterations()) * kDeadlineBatch;
    state.counters["start_ns"] = static_cast<double>(startNs) / operations;
    state.counters["cancel_ns"] = static_cast<double>(cancelNs) / operations;
    state.counters["pending"] = static_cast<double>(size);
    // The pending items go here, before whatever they were registered with.
    items.clear();
}

void DeadlineStartCancel(benchmark::State& state, std::int64_t size, Workload workload) {
    const auto provider = std::make_shared<HandRunProvider>();
    const auto clock = std::make_shared<StampClock>(kClockReading);
    std::int64_t finished = 0;
    const Callback callback = [&finished](ITimer::FinishReason) { ++finished; };
    DeadlineTimer timer(clock, provider);
    DriveStartCancel<TimerId*>(
        state, size, workload,
        [&](std::int64_t offsetUs) {
            return timer.Start(kClockReading + IClock::duration(offsetUs), callback);
        },
        [&](TimerId*& id) { timer.Cancel(id); }, [] {});
}

void RawStartCancel(benchmark::State& state, std::int64_t size, Workload workload) {
    boost::asio::io_context context;  // run only by hand, between batches
    std::int64_t finished = 0;
    const Callback callback = [&finished](ITimer::FinishReason) { ++finished; };
    DriveStartCancel<std::unique_ptr<boost::asio::steady_timer>>(
        state, size, workload,
        [&](std::int64_t offsetUs) {
            auto timer = std::make_unique<boost::asio::steady_timer>(context);
            timer->expires_after(std::chrono::microseconds(offsetUs));
            timer->async_wait([callback](const boost::system::error_code& error) {
                callback(error ? ITimer::Cancelled : ITimer::Expired);
            });
            return timer;
        },
        [](std::unique_ptr<boost::asio::steady_timer>& timer) {
            timer->cancel();
            timer.reset();
        },
        [&context] {
            context.restart();
            context.poll();
        });
}

}  // namespace

void RegisterDeadlineBenchmarks(const Config& config) {
    for (const std::int64_t size : config.deadlineSizes) {
        benchmark::RegisterBenchmark(
            ("DeadlineCheck/" + std::to_string(size)).c_str(),
            [size](benchmark::State& state) { DeadlineCheck(state, size); })
            ->Iterations(config.checkIterations)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("DeadlineCheck/raw_poll", RawPollCheck)
        ->Iterations(config.checkIterations)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);

    using Variant = void (*)(benchmark::State&, std::int64_t, Workload);
    const std::pair<const char*, Variant> variants[] = {
        {"raw_asio", RawStartCancel},
        {"deadline_timer", DeadlineStartCancel},
    };
    for (const Workload workload : {Workload::Random, Workload::Timeout}) {
        for (const std::int64_t size : config.deadlineSizes) {
            for (const auto& variant : variants) {
                const std::string name = std::string("StartCancelAtSize/") + NameOf(workload) +
                                         "/" + variant.first + "/" + std::to_string(size);
                const Variant run = variant.second;
                benchmark::RegisterBenchmark(
                    name.c_str(),
                    [run, size, workload](benchmark::State& state) { run(state, size, workload); })
                    ->Iterations(config.startCancelBatches)
                    ->UseManualTime()
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    }
}

}  // namespace KestrinBench
