// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// Out-of-memory sweep. One fixed scenario, run over and over: in run N the Nth allocation made
// on one chosen thread fails, until a run gets through without reaching N. One sweep fails the
// thread that calls the timers and runs their event loop by hand; the other fails an
// application's loop thread, which catches whatever escapes run() and runs it again.
//
// At every N: no crash, hang or sanitizer report; a Start that threw registered nothing, kept
// no memory and calls nothing; every handle returned is called back exactly once, with the
// reason the scenario expects, by the time its timer is gone; and the timer goes on working.
//
// This binary replaces the global allocation functions, the library's allocations included.

#include <Kestrin/Time/Boost/DeadlineTimer.hpp>
#include <Kestrin/Time/Boost/DurationTimer.hpp>
#include <Kestrin/Time/Boost/IServiceProvider.hpp>

#include "support/FailingHeap.hpp"
#include "support/Runtime.hpp"

#include <gtest/gtest.h>
#if defined(__GLIBC__)
#include <pthread.h>
#endif
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// --- A heap that fails on request ---------------------------------------------------------------

namespace {

// Per thread, so that only the thread under test sees failures.
void Arm(std::uint64_t at) {
    KestrinTest::FailingHeap::CountOnThisThread(at);
}

std::uint64_t Disarm() {
    return KestrinTest::FailingHeap::StopOnThisThread();
}

}  // namespace

// --- The scenario -------------------------------------------------------------------------------

namespace {

using namespace std::chrono_literals;
using Kestrin::Time::IClock;
using Kestrin::Time::ITimer;
using Kestrin::Time::TimerId;
using Kestrin::Time::Boost::DeadlineTimer;
using Kestrin::Time::Boost::DurationTimer;
using Kestrin::Time::Boost::IServiceProvider;

constexpr auto kWaitLimit = 10s;

// A clock that allocates nothing when read.
class TestClock final : public IClock {
public:
    time_point Now() override { return time_point(duration(now.load())); }
    void Set(std::int64_t to) { now.store(to); }

private:
    std::atomic<std::int64_t> now{1'000'000};
};

class Provider final : public IServiceProvider {
public:
    Provider() {
#if defined(_WIN32)
        // Boost.Asio's completion port starts a thread for its timers with the first timer on
        // the context, and Boost 1.74 keeps the timer queue listed when starting that thread
        // fails for want of memory (win_iocp_io_context::do_add_timer_queue), after which the
        // context spins: a fault of Boost.Asio's, not the library's. Made before the sweep.
        boost::asio::steady_timer warmUp(context);
#endif
    }
    boost::asio::io_context& GetIoContext() override {
        return context;
    }
    boost::asio::io_context context;
};

// Runs an application's loop that survives what escapes run(), as it would in production, until
// it runs out of work; counts what escaped.
void RunThroughEscapes(boost::asio::io_context& context, std::atomic<int>& escapes) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
            ++escapes;
        }
    }
}

class Scenario;

// One Start of the scenario and everything that became of it. Written under the scenario's
// mutex, so that the loop thread and the test thread agree on it.
struct Slot {
    const char* name = "";
    ITimer::FinishReason expected = ITimer::Cancelled;
    void (Scenario::*action)() = nullptr;  // run by the first call
    bool started = false;
    bool nested = false;  // started by a callback
    bool threw = false;
    std::int64_t keptBlocks = 0;  // by a Start that threw
    TimerId* handle = nullptr;
    int calls = 0;
    ITimer::FinishReason reason = ITimer::Expired;
    bool actionDone = false;
};

enum SlotName {
    // Deadline timer
    kDue1,
    kDueStartsAndCancels,
    kCancelledByCallback,
    kStartedByCallback,
    kCancelledByCancelAll,
    kCancelledAlone,
    kStartsDuringCancelAll,
    kStartedDuringCancelAll,
    kDeadlineProbe,
    kDeadlineProbeAgain,
    kDestroyedPending,
    // Duration timer
    kDurationStartedByDeadline,
    kExpiresStartsAndCancels,
    kDurationCancelledAlone,
    kDurationCancelledByCallback,
    kDurationStartedByCallback,
    kDurationCancelledByCancelAll,
    kDurationProbe,
    kDurationProbeAgain,
    kDurationDestroyedPending,
    kSlots
};

// Drives both timer kinds through starts, cancels, checks and completions with entries due,
// callbacks that start and cancel, and destruction with entries pending.
class Scenario {
public:
    // By hand: the test thread runs the event loop. Otherwise a loop thread of the scenario's
    // own does, armed to fail its `loopFailAt`th allocation.
    Scenario(bool byHand, std::uint64_t loopFailAt) : byHand(byHand) {
        NameSlots();
        problems.reserve(16);  // the test's own bookkeeping must not allocate while armed
        if (!byHand) {
            workGuard.emplace(provider->context.get_executor());
            loopThread = std::thread([this, loopFailAt] { RunLoop(loopFailAt); });
        }
    }

    // Returns false when a wait ran out of time.
    bool Run() {
        const bool ran = BuildTimers() && RunDeadline() && RunDuration();
        // A run cut short still destroys its timers.
        DestroyDeadline();
        DestroyDuration();
        if (!ran) {
            WaitFor("hang: callbacks of destroyed timers", [this] { return AllCalled(); });
        }
        Drain();
        return ran;
    }

    // The number of allocations the loop thread made while armed.
    std::uint64_t StopLoop(std::vector<std::string>& failures) {
        workGuard.reset();
        if (loopEnded.get_future().wait_for(kWaitLimit) != std::future_status::ready) {
            failures.push_back("the loop thread did not run out of work");
            provider->context.stop();
        }
        loopThread.join();
        return loopAllocations;
    }

    void Check(std::vector<std::string>& failures) const {
        const auto fail = [&failures](const Slot& slot, const std::string& what) {
            failures.push_back(std::string(slot.name) + ": " + what);
        };
        for (const Slot& slot : slots) {
            if (!slot.started) {
                continue;
            }
            if (slot.threw) {
                if (slot.calls != 0) {
                    fail(slot, "Start threw, yet the callback was called");
                }
                if (slot.keptBlocks > 0) {
                    fail(slot, "Start threw, yet kept " + std::to_string(slot.keptBlocks) +
                                   " blocks of memory");
                }
            } else if (slot.handle == nullptr) {
                fail(slot, "Start returned null");
            } else if (slot.calls != 1) {
                fail(slot, "called " + std::to_string(slot.calls) + " times");
            } else if (slot.reason != slot.expected) {
                fail(slot, slot.reason == ITimer::Expired ? "Expired, not Cancelled"
                                                          : "Cancelled, not Expired");
            }
        }
        if (escapes != 0) {
            failures.push_back(std::to_string(escapes) + " exceptions escaped the event loop");
        }
        for (const char* const problem : problems) {
            failures.push_back(problem);
        }
    }

private:
    void NameSlots() {
        const auto name = [this](SlotName slot, const char* text, ITimer::FinishReason expected,
                                 void (Scenario::*action)() = nullptr) {
            slots[slot].name = text;
            slots[slot].expected = expected;
            slots[slot].action = action;
        };
        name(kDue1, "deadline due", ITimer::Expired);
        name(kDueStartsAndCancels, "deadline due, starts and cancels", ITimer::Expired,
             &Scenario::StartAndCancelDeadline);
        name(kCancelledByCallback, "deadline cancelled by a callback", ITimer::Cancelled);
        name(kStartedByCallback, "deadline started by a callback", ITimer::Cancelled);
        name(kCancelledByCancelAll, "deadline cancelled by CancelAll", ITimer::Cancelled);
        name(kCancelledAlone, "deadline cancelled", ITimer::Cancelled);
        name(kStartsDuringCancelAll, "deadline starts during CancelAll", ITimer::Cancelled,
             &Scenario::StartDuringCancelAll);
        name(kStartedDuringCancelAll, "deadline started during CancelAll", ITimer::Cancelled);
        name(kDeadlineProbe, "deadline probe", ITimer::Expired);
        name(kDeadlineProbeAgain, "deadline probe, again", ITimer::Expired);
        name(kDestroyedPending, "deadline pending at destruction", ITimer::Cancelled);
        name(kDurationStartedByDeadline, "duration started by a deadline callback",
             ITimer::Cancelled);
        name(kExpiresStartsAndCancels, "duration expires, starts and cancels", ITimer::Expired,
             &Scenario::StartAndCancelDuration);
        name(kDurationCancelledAlone, "duration cancelled", ITimer::Cancelled);
        name(kDurationCancelledByCallback, "duration cancelled by a callback", ITimer::Cancelled);
        name(kDurationStartedByCallback, "duration started by a callback", ITimer::Cancelled);
        name(kDurationCancelledByCancelAll, "duration cancelled by CancelAll", ITimer::Cancelled);
        name(kDurationProbe, "duration probe", ITimer::Expired);
        name(kDurationProbeAgain, "duration probe, again", ITimer::Expired);
        name(kDurationDestroyedPending, "duration pending at destruction", ITimer::Cancelled);
    }

    void RunLoop(std::uint64_t loopFailAt) {
        Arm(loopFailAt);
        RunThroughEscapes(provider->context, escapes);
        loopAllocations = Disarm();
        loopEnded.set_value();
    }

    // Runs the loop by hand, or waits for the loop thread, until `done` holds.
    template <typename Done>
    bool WaitFor(const char* what, Done done) {
        const auto giveUp = std::chrono::steady_clock::now() + kWaitLimit;
        if (!byHand) {
            std::unique_lock<std::mutex> lock(mutex);
            if (changed.wait_until(lock, giveUp, done)) {
                return true;
            }
        } else {
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (done()) {
                        return true;
                    }
                }
                if (std::chrono::steady_clock::now() > giveUp) {
                    break;
                }
                try {
                    provider->context.restart();
                    provider->context.run_one_for(20ms);
                } catch (...) {
                    ++escapes;
                }
            }
        }
        Problem(what);
        return false;
    }

    // Requires the mutex: whether every started, registered slot has been called (and has
    // finished its action).
    bool Finished(std::initializer_list<SlotName> names) const {
        for (const SlotName name : names) {
            const Slot& slot = slots[name];
            if (slot.handle != nullptr && (slot.calls == 0 || (slot.action && !slot.actionDone))) {
                return false;
            }
        }
        return true;
    }

    // Requires the mutex.
    bool AllCalled() const {
        for (const Slot& slot : slots) {
            if (slot.handle != nullptr && slot.calls == 0) {
                return false;
            }
        }
        return true;
    }

    std::function<void(ITimer::FinishReason)> CallbackOf(SlotName name) {
        // Two pointers: std::function keeps them without allocating.
        return [this, slot = &slots[name]](ITimer::FinishReason reason) { Called(*slot, reason); };
    }

    void Called(Slot& slot, ITimer::FinishReason reason) {
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            first = ++slot.calls == 1;
            slot.reason = reason;
            if (!first || !slot.action || reason != slot.expected) {
                changed.notify_all();
                return;
            }
        }
        (this->*slot.action)();
        std::lock_guard<std::mutex> lock(mutex);
        slot.actionDone = true;
        changed.notify_all();
    }

    void Problem(const char* what) {
        std::lock_guard<std::mutex> lock(mutex);
        problems.push_back(what);
    }

    // Cancels and destruction must not fail for want of memory.
    template <typename Call>
    void MustNotThrow(const char* what, Call call) {
        try {
            call();
        } catch (const std::bad_alloc&) {
            Problem(what);
        }
    }

    template <typename Timer, typename When>
    void Start(Timer& timer, SlotName name, When when, bool nested = false) {
        const std::int64_t before = KestrinTest::FailingHeap::LiveBlocksOfThisThread();
        TimerId* handle = nullptr;
        bool threw = false;
        try {
            handle = timer.Start(when, CallbackOf(name));
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const std::int64_t kept = KestrinTest::FailingHeap::LiveBlocksOfThisThread() - before;
        std::lock_guard<std::mutex> lock(mutex);
        Slot& slot = slots[name];
        slot.started = true;
        slot.nested = nested;
        slot.handle = handle;
        slot.threw = threw;
        // Memory left behind shows an entry kept. Only outside the loop: inside it, Asio keeps
        // freed blocks of its thread for reuse.
        if (threw && !nested && byHand) {
            slot.keptBlocks = kept;
        }
    }

    TimerId* HandleOf(SlotName name) {
        std::lock_guard<std::mutex> lock(mutex);
        return slots[name].handle;
    }

    // A failed allocation is a one-off, so a second try gets through.
    template <typename Timer, typename... Arguments>
    static void Build(std::unique_ptr<Timer>& timer, Arguments&&... arguments) {
        for (int attempt = 0; attempt < 2 && !timer; ++attempt) {
            try {
                timer = std::make_unique<Timer>(arguments...);
            } catch (const std::bad_alloc&) {
            }
        }
    }

    IClock::time_point At(std::int64_t offset) const {
        return IClock::time_point(IClock::duration(kStart + offset));
    }

    // The new steady timer is one more than the event loop ever held, so that re-arming the
    // check after this callback has to grow the loop's timer queue.
    void StartAndCancelDeadline() {
        if (!deadlineLive || !durationLive) {
            return;
        }
        Start(*duration, kDurationStartedByDeadline, kHour, true);
        Start(*deadline, kStartedByCallback, At(1000), true);
        MustNotThrow("deadline Cancel threw",
                     [this] { deadline->Cancel(HandleOf(kCancelledByCallback)); });
    }
    void StartDuringCancelAll() {
        if (!deadlineLive) {
            return;
        }
        Start(*deadline, kStartedDuringCancelAll, At(1000), true);
    }
    void StartAndCancelDuration() {
        if (!durationLive) {
            return;
        }
        Start(*duration, kDurationStartedByCallback, kHour, true);
        MustNotThrow("duration Cancel threw",
                     [this] { duration->Cancel(HandleOf(kDurationCancelledByCallback)); });
    }

    void DestroyDeadline() {
        deadlineLive = false;
        deadline.reset();
    }
    void DestroyDuration() {
        durationLive = false;
        duration.reset();
    }

    bool BuildTimers() {
        Build(deadline, clock, provider);
        Build(duration, provider);
        if (!deadline || !duration) {
            Problem("a timer could not be built twice over");
            return false;
        }
        return true;
    }

    bool RunDeadline() {
        Start(*deadline, kDue1, At(10));
        Start(*deadline, kDueStartsAndCancels, At(10));
        Start(*deadline, kCancelledByCallback, At(1000));
        Start(*deadline, kCancelledByCancelAll, At(20));
        Start(*deadline, kCancelledAlone, At(1000));
        Start(*deadline, kStartsDuringCancelAll, At(1000));
        MustNotThrow("deadline Cancel threw",
                     [this] { deadline->Cancel(HandleOf(kCancelledAlone)); });

        clock->Set(kStart + 10);
        if (!WaitFor("hang: deadline check", [this] {
                return Finished({kDue1, kDueStartsAndCancels});
            })) {
            return false;
        }
        MustNotThrow("deadline CancelAll threw", [this] { deadline->CancelAll(); });

        Start(*deadline, kDeadlineProbe, At(11));
        if (HandleOf(kDeadlineProbe) == nullptr) {
            Start(*deadline, kDeadlineProbeAgain, At(11));
        }
        clock->Set(kStart + 11);
        if (!WaitFor("hang: deadline probe", [this] {
                return Finished({kDeadlineProbe, kDeadlineProbeAgain});
            })) {
            return false;
        }
        Start(*deadline, kDestroyedPending, At(1000));
        DestroyDeadline();
        return true;
    }

    bool RunDuration() {
        Start(*duration, kExpiresStartsAndCancels, std::chrono::microseconds(1));
        Start(*duration, kDurationCancelledAlone, kHour);
        Start(*duration, kDurationCancelledByCallback, kHour);
        Start(*duration, kDurationCancelledByCancelAll, kHour);
        MustNotThrow("duration Cancel threw",
                     [this] { duration->Cancel(HandleOf(kDurationCancelledAlone)); });
        if (!WaitFor("hang: duration completions", [this] {
                return Finished({kExpiresStartsAndCancels, kDurationCancelledAlone});
            })) {
            return false;
        }
        MustNotThrow("duration CancelAll threw", [this] { duration->CancelAll(); });
        if (!WaitFor("hang: duration CancelAll", [this] {
                return Finished({kDurationStartedByDeadline, kDurationCancelledByCallback,
                                 kDurationStartedByCallback, kDurationCancelledByCancelAll});
            })) {
            return false;
        }

        Start(*duration, kDurationProbe, std::chrono::microseconds(1));
        if (HandleOf(kDurationProbe) == nullptr) {
            Start(*duration, kDurationProbeAgain, std::chrono::microseconds(1));
        }
        if (!WaitFor("hang: duration probe", [this] {
                return Finished({kDurationProbe, kDurationProbeAgain});
            })) {
            return false;
        }
        Start(*duration, kDurationDestroyedPending, kHour);
        DestroyDuration();
        return WaitFor("hang: duration destruction",
                       [this] { return Finished({kDurationDestroyedPending}); });
    }

    // Lets the loop run what the destroyed timers left queued.
    void Drain() {
        if (byHand) {
            try {
                provider->context.restart();
                provider->context.poll();
            } catch (...) {
                ++escapes;
            }
        }
    }

    static constexpr std::int64_t kStart = 1'000'000;
    static constexpr std::chrono::microseconds kHour{3'600'000'000};

    const bool byHand;
    const std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    const std::shared_ptr<Provider> provider = std::make_shared<Provider>();
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
        workGuard;
    std::thread loopThread;
    std::promise<void> loopEnded;
    std::uint64_t loopAllocations = 0;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::array<Slot, kSlots> slots;
    std::atomic<int> escapes{0};
    // Cleared before a timer is destroyed: callbacks run by its destruction call nothing.
    std::atomic<bool> deadlineLive{true};
    std::atomic<bool> durationLive{true};
    std::vector<const char*> problems;

    std::unique_ptr<DeadlineTimer> deadline;
    std::unique_ptr<DurationTimer> duration;
};

enum class Victim { CallingThread, LoopThread };

// Runs the sweep; returns the number of allocation points visited. Gives up after a few runs
// that break an invariant, each of which may have waited out a hang.
std::uint64_t Sweep(Victim victim) {
    constexpr std::uint64_t kGiveUp = 100'000;
    constexpr int kReportedRuns = 3;
    int failedRuns = 0;
    for (std::uint64_t point = 1; point < kGiveUp; ++point) {
        std::vector<std::string> failures;
        failures.reserve(64);
        std::uint64_t made = 0;
        {
            const bool byHand = victim == Victim::CallingThread;
            Scenario scenario(byHand, byHand ? 0 : point);
            if (byHand) {
                Arm(point);
            }
            scenario.Run();
            if (byHand) {
                made = Disarm();
            } else {
                made = scenario.StopLoop(failures);
            }
            scenario.Check(failures);
        }
        for (const std::string& failure : failures) {
            ADD_FAILURE() << "allocation " << point << " failed: " << failure;
        }
        if (!failures.empty() && ++failedRuns == kReportedRuns) {
            return point;
        }
        if (made < point) {
            return point - 1;
        }
    }
    ADD_FAILURE() << "the scenario never ran out of allocations to fail";
    return kGiveUp;
}

TEST(OutOfMemorySweep, OnTheCallingThread) {
    const std::uint64_t visited = Sweep(Victim::CallingThread);
    std::printf("[oom sweep] calling thread: visited %llu allocation points\n",
                static_cast<unsigned long long>(visited));
    EXPECT_GT(visited, 0u);
}

TEST(OutOfMemorySweep, OnTheLoopThread) {
    const std::uint64_t visited = Sweep(Victim::LoopThread);
    std::printf("[oom sweep] loop thread: visited %llu allocation points\n",
                static_cast<unsigned long long>(visited));
    EXPECT_GT(visited, 0u);
}

// --- Every allocation failing on a thread's first use of the library ----------------------------
//
// A new thread on which every allocation fails, the C library's included where this binary can
// fail them (not under the sanitizers): its first Start throws std::bad_alloc, having registered
// nothing; a completion on a new loop thread of the same kind still delivers its callback, and
// nothing escapes the loop. Run in a process of its own, so that the library's first use in the
// process comes after the keys that it makes here.

int ReportFirstUseOnFailingThreads() {
    // The C library keeps the values of its first 32 thread-specific keys in each thread's own
    // descriptor and allocates room for any later one on the thread that first sets it. Taking
    // those 32 here makes whatever the library sets up for a thread allocate there.
#if defined(__GLIBC__)
    for (int key = 0; key < 40; ++key) {
        pthread_key_t unused;
        if (pthread_key_create(&unused, nullptr) != 0) {
            std::fprintf(stderr, "pthread_key_create failed\n");
            return 1;
        }
    }
#endif
    const auto provider = std::make_shared<Provider>();
    auto workGuard = boost::asio::make_work_guard(provider->context);
    std::atomic<int> escapes{0};
    std::thread loop([&] {
        KestrinTest::FailingHeap::FailAllOnThisThread();
        RunThroughEscapes(provider->context, escapes);
        KestrinTest::FailingHeap::StopOnThisThread();
    });

    std::string complaint;
    {
        DurationTimer timer(provider);
        std::atomic<bool> failedStartCalled{false};
        bool threw = false;
        std::thread starter([&] {
            KestrinTest::FailingHeap::FailAllOnThisThread();
            try {
                timer.Start(
                    1h, [&failedStartCalled](ITimer::FinishReason) { failedStartCalled = true; });
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            KestrinTest::FailingHeap::StopOnThisThread();
        });
        starter.join();
        if (!threw) {
            complaint += "the Start on the failing thread did not throw std::bad_alloc; ";
        }

        std::atomic<bool> expired{false};
        timer.Start(std::chrono::microseconds(1), [&expired](ITimer::FinishReason reason) {
            expired = reason == ITimer::Expired;
        });
        const auto giveUp = std::chrono::steady_clock::now() + kWaitLimit;
        while (!expired && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(1ms);
        }
        if (!expired) {
            complaint += "the completion on the failing loop thread did not deliver Expired; ";
        }
        timer.CancelAll();
        if (failedStartCalled) {
            complaint += "the failed Start's callback was called; ";
        }
    }
    workGuard.reset();
    loop.join();
    if (escapes != 0) {
        complaint += "an exception escaped the loop; ";
    }
    std::fprintf(stderr, "first use: %s\n", complaint.empty() ? "sound" : complaint.c_str());
    return complaint.empty() ? 0 : 1;
}

TEST(OutOfMemory, EveryAllocationFailingOnTheFirstUseOfNewThreads) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(ReportFirstUseOnFailingThreads()), testing::ExitedWithCode(0),
                "first use: sound");
}

}  // namespace
