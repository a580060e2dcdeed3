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
//
// Also: idle deadline timer objects against raw 10 ms tickers, in CPU of the loop thread per
// check, the lateness of entries on a real clock, and CancelAll of N entries. Every case also runs
// the floor (Floor.hpp) of the same work.

#include "BenchSupport.hpp"
#include "ThreadProbe.hpp"

#include <Kestrin/NotNull.hpp>
#include <Kestrin/Time/Boost/DeadlineTimer.hpp>
#include <Kestrin/Time/ITimer.hpp>

#include <Kestrin/Time/Boost/Factory.hpp>

#include <benchmark/benchmark.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace KestrinBench {
namespace {

using Kestrin::Time::IClock;
using Kestrin::Time::ITimer;
using Kestrin::Time::TimerId;
using Kestrin::Time::Boost::DeadlineTimer;
using Kestrin::Time::Boost::Factory;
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

// The same check on the floor, whose ticker runs on an io_context of its own.
void FloorCheck(benchmark::State& state, std::int64_t size) {
    boost::asio::io_context context;
    const auto clock = std::make_shared<StampClock>(kClockReading);
    std::int64_t finished = 0;
    const Callback callback = [&finished](ITimer::FinishReason) { ++finished; };
    XorShift random(42);
    {
        FloorDeadlineTimer timer(clock, context);
        for (std::int64_t i = 0; i < size; ++i) {
            timer.Start(RandomDeadline(random), callback);
        }
        TimeChecks(state, context, *clock, [&finished] { return finished == 0; });
    }
    // The ticker's aborted completion lets go of the floor's state.
    context.restart();
    context.poll();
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

void FloorStartCancel(benchmark::State& state, std::int64_t size, Workload workload) {
    boost::asio::io_context context;  // run only at the end, for the ticker's completion
    const auto clock = std::make_shared<StampClock>(kClockReading);
    std::int64_t finished = 0;
    const Callback callback = [&finished](ITimer::FinishReason) { ++finished; };
    {
        FloorDeadlineTimer timer(clock, context);
        DriveStartCancel<std::uint64_t>(
            state, size, workload,
            [&](std::int64_t offsetUs) {
                return timer.Start(kClockReading + IClock::duration(offsetUs), callback);
            },
            [&](std::uint64_t& id) { timer.Cancel(id); }, [] {});
    }
    context.restart();
    context.poll();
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

// --- Idle deadline timers against raw 10 ms tickers -------------------------------------------
//
// N deadline timer objects with nothing started, on the process-wide loop, each checking its
// steady clock every 10 ms; against N raw steady_timers on a loop of their own, each re-armed with
// expires_after(10 ms) from its handler, which is the least a 10 ms poll costs. The figure is the
// loop thread's CPU time (its CLOCK_THREAD_CPUTIME_ID clock, read from the benchmark thread) per
// check or tick, over a window that follows a warm-up; the clock counts the checks, the handler
// the ticks. Each round runs a library block and a raw block, which goes first alternating.
//
// The warm-up lets a block's checks settle. Timers made in a burst first check at the moments
// they were made, the loop waking for each few of them, and check by check they gather into
// fewer wake-ups: 10,000 deadline timers made in about 6 ms cost 470-500 ns per check in their
// first 250 ms and 270-300 once settled, 1.5 to 2.5 s later. The library makes its timer objects
// more slowly than raw tickers are made, so with a 300 ms warm-up the first library block of a
// case measured its settling (336-391 ns at 10,000, against 270-302 for the case's later blocks).

struct IdleSettings {
    std::vector<std::int64_t> sizes;
    std::int64_t rounds;
    std::chrono::milliseconds warmUp;
    std::chrono::milliseconds window;
};

IdleSettings IdleSettingsFor(const Config& config) {
    if (config.smoke) {
        return {{100}, 1, std::chrono::milliseconds(20), std::chrono::milliseconds(30)};
    }
    return {{100, 1'000, 10'000},
            3,
            std::chrono::milliseconds(3'000),
            std::chrono::milliseconds(1'000)};
}

// The steady clock, counting its reads. Only the loop thread reads it, so the count is a plain
// load and store, as cheap as the raw ticker's.
class CountingSteadyClock final : public IClock {
public:
    time_point Now() override {
        reads.store(reads.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return time_point(std::chrono::duration_cast<duration>(
            std::chrono::steady_clock::now().time_since_epoch()));
    }

    std::atomic<std::int64_t> reads{0};
};

// Touched on its loop thread only, once armed. Stop() leaves it idle: a completion of it already
// queued then finds it stopped, so that it may be destroyed once the loop has run what it had
// queued.
class RawTicker {
public:
    RawTicker(boost::asio::io_context& context, std::atomic<std::int64_t>& ticks)
        : timer(context), ticks(ticks) {}

    void Arm() {
        timer.expires_after(std::chrono::nanoseconds(kPollIntervalNs));
        timer.async_wait([this](const boost::system::error_code& error) {
            if (!error && !stopped) {
                ticks.store(ticks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
                Arm();
            }
        });
    }
    void Stop() {
        stopped = true;
        timer.cancel();
    }

private:
    boost::asio::steady_timer timer;
    std::atomic<std::int64_t>& ticks;
    bool stopped = false;
};

// Runs `handler` on the loop thread and waits for it.
template <typename Handler>
void RunOnLoop(boost::asio::io_context& context, Handler handler) {
    std::promise<void> ran;
    boost::asio::post(context, [&] {
        handler();
        ran.set_value();
    });
    ran.get_future().wait();
}

using LoopThread = ThreadProbe;

// The loop thread's CPU per event, over the window, once the warm-up has passed.
struct IdleBlock {
    std::int64_t cpuNs = 0;
    std::int64_t events = 0;
    std::int64_t wallNs = 0;
    std::int64_t wakes = 0;
};

IdleBlock MeasureIdle(const IdleSettings& settings, const LoopThread& loop,
                      const std::atomic<std::int64_t>& events) {
    std::this_thread::sleep_for(settings.warmUp);
    const std::int64_t events0 = events.load(std::memory_order_relaxed);
    const std::int64_t cpu0 = loop.CpuNs();
    const std::int64_t wakes0 = loop.Wakes();
    const std::int64_t wall0 = NowNs();
    std::this_thread::sleep_for(settings.window);
    const std::int64_t events1 = events.load(std::memory_order_relaxed);
    const std::int64_t cpu1 = loop.CpuNs();
    const std::int64_t wakes1 = loop.Wakes();
    const std::int64_t wall1 = NowNs();
    return {cpu1 - cpu0, events1 - events0, wall1 - wall0, wakes1 - wakes0};
}

void IdleTimers(benchmark::State& state, const IdleSettings& settings, std::int64_t size) {
    Factory factory;
    RawLoop rawLoop;
    // The loop threads, found by running a handler on each.
    std::promise<LoopThread> libraryThread;
    const auto probe = factory.CreateDurationTimer();
    probe->Start(std::chrono::microseconds(1), [&libraryThread](ITimer::FinishReason) {
        libraryThread.set_value(ThreadProbe::OfThisThread());
    });
    const LoopThread libraryLoop = libraryThread.get_future().get();
    std::promise<LoopThread> rawThread;
    boost::asio::post(rawLoop.context,
                      [&rawThread] { rawThread.set_value(ThreadProbe::OfThisThread()); });
    const LoopThread rawLoopThread = rawThread.get_future().get();

    const auto libraryBlock = [&] {
        const auto clock = std::make_shared<CountingSteadyClock>();
        std::vector<std::shared_ptr<Kestrin::Time::IDeadlineTimer>> timers;
        timers.reserve(static_cast<std::size_t>(size));
        for (std::int64_t i = 0; i < size; ++i) {
            timers.push_back(factory.CreateDeadlineTimer(clock));
        }
        const IdleBlock block = MeasureIdle(settings, libraryLoop, clock->reads);
        timers.clear();
        return block;
    };
    const auto rawBlock = [&] {
        std::atomic<std::int64_t> ticks{0};
        std::vector<std::unique_ptr<RawTicker>> tickers;
        tickers.reserve(static_cast<std::size_t>(size));
        for (std::int64_t i = 0; i < size; ++i) {
            tickers.push_back(std::make_unique<RawTicker>(rawLoop.context, ticks));
            tickers.back()->Arm();
        }
        const IdleBlock block = MeasureIdle(settings, rawLoopThread, ticks);
        RunOnLoop(rawLoop.context, [&tickers] {
            for (const auto& ticker : tickers) {
                ticker->Stop();
            }
        });
        // The completions queued meanwhile have run, and found their tickers stopped.
        RunOnLoop(rawLoop.context, [] {});
        tickers.clear();
        return block;
    };

    // The floor: as many raw tickers that read the clock and take a mutex, with a registry, on
    // the raw loop.
    const auto floorBlock = [&] {
        const auto clock = std::make_shared<CountingSteadyClock>();
        std::vector<std::unique_ptr<FloorDeadlineTimer>> timers;
        timers.reserve(static_cast<std::size_t>(size));
        for (std::int64_t i = 0; i < size; ++i) {
            timers.push_back(std::make_unique<FloorDeadlineTimer>(clock, rawLoop.context));
        }
        const IdleBlock block = MeasureIdle(settings, rawLoopThread, clock->reads);
        timers.clear();
        // The tickers' aborted completions have run, and let go of the floor's states.
        RunOnLoop(rawLoop.context, [] {});
        return block;
    };

    // Library, raw, floor; which goes first rotates.
    std::array<IdleBlock, 3> totals{};
    IdleBlock& library = totals[0];
    IdleBlock& raw = totals[1];
    IdleBlock& floor = totals[2];
    std::size_t first = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < totals.size(); ++i) {
            const std::size_t which = (first + i) % totals.size();
            const IdleBlock block =
                which == 0 ? libraryBlock() : (which == 1 ? rawBlock() : floorBlock());
            IdleBlock& total = totals[which];
            total.cpuNs += block.cpuNs;
            total.events += block.events;
            total.wallNs += block.wallNs;
            total.wakes += block.wakes;
            if (which == 0) {
                state.SetIterationTime(static_cast<double>(block.wallNs) * 1e-9);
            }
        }
        first = (first + 1) % totals.size();
    }
    const auto perEvent = [](const IdleBlock& block) {
        return block.events > 0
                   ? static_cast<double>(block.cpuNs) / static_cast<double>(block.events)
                   : 0.0;
    };
    // CPU per object per second of wall time, in microseconds.
    const auto perObjectSecond = [size](const IdleBlock& block) {
        return block.wallNs > 0 ? static_cast<double>(block.cpuNs) / static_cast<double>(size) /
                                      (static_cast<double>(block.wallNs) * 1e-9) / 1e3
                                : 0.0;
    };
    state.counters["kestrin_ns"] = perEvent(library);
    state.counters["raw_ns"] = perEvent(raw);
    state.counters["floor_ns"] = perEvent(floor);
    state.counters["floor_us_per_s"] = perObjectSecond(floor);
    state.counters["ratio"] = perEvent(raw) > 0 ? perEvent(library) / perEvent(raw) : 0;
    state.counters["kestrin_us_per_s"] = perObjectSecond(library);
    state.counters["raw_us_per_s"] = perObjectSecond(raw);
    // Wake-ups of the loop thread per 1,000 checks or ticks: the kernel's share of the CPU.
    const auto wakes = [](const IdleBlock& block) {
        return block.events > 0
                   ? 1e3 * static_cast<double>(block.wakes) / static_cast<double>(block.events)
                   : 0.0;
    };
    state.counters["kestrin_wakes"] = wakes(library);
    state.counters["raw_wakes"] = wakes(raw);
    state.counters["kestrin_busy"] = library.wallNs > 0 ? static_cast<double>(library.cpuNs) /
                                                              static_cast<double>(library.wallNs)
                                                        : 0;
    state.counters["raw_busy"] =
        raw.wallNs > 0 ? static_cast<double>(raw.cpuNs) / static_cast<double>(raw.wallNs) : 0;
}

// --- Lateness on a real clock ------------------------------------------------------------------
//
// Entries on one deadline timer of the process-wide loop, with the factory's steady clock, due at
// random over a second. Lateness is the callback's reading of that clock minus the deadline.

constexpr std::int64_t kLatenessEntries = 1'000;

// Starts kLatenessEntries entries due at random over a second, waits for all of them, and adds
// their lateness to `lateUs`. Returns the wall time in microseconds.
template <typename Start>
std::int64_t LatenessRound(IClock& clock, XorShift& random, std::vector<double>& lateUs,
                           const Start& start) {
    std::vector<std::int64_t> late(static_cast<std::size_t>(kLatenessEntries), -1);
    std::atomic<std::int64_t> fired{0};
    const IClock::time_point begin = clock.Now();
    for (std::size_t i = 0; i < late.size(); ++i) {
        const IClock::time_point deadline =
            begin + IClock::duration(1'000 + static_cast<std::int64_t>(random.Below(1'000'000)));
        start(deadline, [&, i, deadline](ITimer::FinishReason) {
            late[i] = (clock.Now() - deadline).count();
            fired.fetch_add(1, std::memory_order_release);
        });
    }
    while (fired.load(std::memory_order_acquire) != kLatenessEntries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const std::int64_t each : late) {
        lateUs.push_back(static_cast<double>(each));
    }
    return (clock.Now() - begin).count();
}

// The library's rounds and the floor's alternate, which goes first too; the floor's ticker runs
// on a loop of its own.
void DeadlineLateness(benchmark::State& state) {
    Factory factory;
    const auto clock = factory.CreateSteadyClock();
    const auto timer = factory.CreateDeadlineTimer(clock);
    RawLoop floorLoop;
    std::optional<FloorDeadlineTimer> floor(std::in_place, clock, floorLoop.context);
    XorShift random(11);
    std::vector<double> lateUs;
    std::vector<double> floorLateUs;
    bool floorFirst = false;
    for (auto _ : state) {
        std::int64_t wallUs = 0;
        for (const bool isFloor : {floorFirst, !floorFirst}) {
            if (isFloor) {
                LatenessRound(*clock, random, floorLateUs,
                              [&](const IClock::time_point& deadline, Callback callback) {
                                  floor->Start(deadline, std::move(callback));
                              });
            } else {
                wallUs = LatenessRound(*clock, random, lateUs,
                                       [&](const IClock::time_point& deadline, Callback callback) {
                                           timer->Start(deadline, std::move(callback));
                                       });
            }
        }
        floorFirst = !floorFirst;
        state.SetIterationTime(static_cast<double>(wallUs) * 1e-6);
    }
    floor.reset();
    RunOnLoop(floorLoop.context, [] {});
    state.counters["median_us"] = Percentile(lateUs, 0.5);
    state.counters["p99_us"] = Percentile(lateUs, 0.99);
    state.counters["max_us"] = Percentile(lateUs, 1.0);
    state.counters["floor_median_us"] = Percentile(floorLateUs, 0.5);
    state.counters["floor_p99_us"] = Percentile(floorLateUs, 0.99);
}

// --- CancelAll of N entries ----------------------------------------------------------------
//
// N entries not due, with random deadlines, then one CancelAll that calls every Cancelled before
// it returns; per entry, against raw Boost.Asio cancelling and destroying N heap-held steady
// timers one by one and then running their N handlers, each calling the callback, and against
// the floor's CancelAll (take the map, sort by handle, call back). Everything runs on the
// benchmark thread; each round fills and cancels raw, floor and library once, which goes first
// rotating, and only the cancelling is timed.

void DeadlineCancelAll(benchmark::State& state, std::int64_t size) {
    const auto provider = std::make_shared<HandRunProvider>();
    boost::asio::io_context context;  // the raw timers' and the floor's, run by hand
    const auto clock = std::make_shared<StampClock>(kClockReading);
    std::int64_t finished = 0;
    const Callback callback = [&finished](ITimer::FinishReason) { ++finished; };
    XorShift random(5);
    const auto rawRound = [&] {
        std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
        timers.reserve(static_cast<std::size_t>(size));
        for (std::int64_t i = 0; i < size; ++i) {
            timers.push_back(std::make_unique<boost::asio::steady_timer>(context));
            timers.back()->expires_after(RandomDeadline(random) - kClockReading);
            timers.back()->async_wait([callback](const boost::system::error_code& error) {
                callback(error ? ITimer::Cancelled : ITimer::Expired);
            });
        }
        const std::int64_t begin = NowNs();
        for (auto& timer : timers) {
            timer->cancel();
            timer.reset();
        }
        context.restart();
        context.poll();
        return NowNs() - begin;
    };
    const auto floorRound = [&] {
        std::int64_t elapsed = 0;
        {
            FloorDeadlineTimer timer(clock, context);
            for (std::int64_t i = 0; i < size; ++i) {
                timer.Start(RandomDeadline(random), callback);
            }
            const std::int64_t begin = NowNs();
            timer.CancelAll();
            elapsed = NowNs() - begin;
        }
        context.restart();
        context.poll();
        return elapsed;
    };
    const auto libraryRound = [&] {
        DeadlineTimer timer(clock, provider);
        for (std::int64_t i = 0; i < size; ++i) {
            timer.Start(RandomDeadline(random), callback);
        }
        const std::int64_t begin = NowNs();
        timer.CancelAll();
        return NowNs() - begin;
    };
    const std::array<std::function<std::int64_t()>, 3> rounds{rawRound, floorRound, libraryRound};
    std::array<std::int64_t, 3> totals{};
    std::size_t first = 0;
    for (auto _ : state) {
        std::int64_t iterationNs = 0;
        for (std::size_t i = 0; i < rounds.size(); ++i) {
            const std::size_t which = (first + i) % rounds.size();
            finished = 0;
            const std::int64_t elapsed = rounds[which]();
            if (finished != size) {
                state.SkipWithError("a CancelAll missed an entry");
                return;
            }
            totals[which] += elapsed;
            iterationNs += elapsed;
        }
        first = (first + 1) % rounds.size();
        state.SetIterationTime(static_cast<double>(iterationNs) * 1e-9);
    }
    const double entries = static_cast<double>(state.iterations()) * static_cast<double>(size);
    const char* const names[] = {"raw_ns", "floor_ns", "kestrin_ns"};
    for (std::size_t i = 0; i < totals.size(); ++i) {
        state.counters[names[i]] = static_cast<double>(totals[i]) / entries;
    }
}

}  // namespace

void RegisterDeadlineBenchmarks(const Config& config) {
    const IdleSettings idle = IdleSettingsFor(config);
    for (const std::int64_t size : idle.sizes) {
        benchmark::RegisterBenchmark(
            ("IdleDeadlineTimers/interleaved/" + std::to_string(size)).c_str(),
            [idle, size](benchmark::State& state) { IdleTimers(state, idle, size); })
            ->Iterations(idle.rounds)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (std::size_t i = 0; i < config.cancelAllSizes.size(); ++i) {
        const std::int64_t size = config.cancelAllSizes[i];
        benchmark::RegisterBenchmark(
            ("DeadlineCancelAll/" + std::to_string(size)).c_str(),
            [size](benchmark::State& state) { DeadlineCancelAll(state, size); })
            ->Iterations(config.cancelAllRounds[i])
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("DeadlineLateness/process_wide", DeadlineLateness)
        ->Iterations(config.smoke ? 1 : 3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);

    for (const std::int64_t size : config.deadlineSizes) {
        benchmark::RegisterBenchmark(
            ("DeadlineCheck/" + std::to_string(size)).c_str(),
            [size](benchmark::State& state) { DeadlineCheck(state, size); })
            ->Iterations(config.checkIterations)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    for (const std::int64_t size : config.deadlineSizes) {
        benchmark::RegisterBenchmark(("DeadlineCheck/floor/" + std::to_string(size)).c_str(),
                                     [size](benchmark::State& state) { FloorCheck(state, size); })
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
        {"floor", FloorStartCancel},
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
