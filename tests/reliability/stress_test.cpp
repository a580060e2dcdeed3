// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// Randomized model test: several threads start, cancel, cancel all, and destroy or replace
// shared duration and deadline timers, also re-entrantly from callbacks, while another thread
// advances the deadline timers' clock. Every start is recorded, every callback is recorded with
// its reason, thread and the operations in progress on that thread, and at the end a model
// checks each record against what the timer contract allows.
//
// Environment: KESTRIN_STRESS_SEED replays a run's random choices (thread interleaving is not
// replayed); KESTRIN_STRESS_OPS bounds the worker operations (default 40000),
// KESTRIN_STRESS_SECONDS the time spent issuing them (default 8 per test), and
// KESTRIN_STRESS_THREADS sets the number of worker threads (default 4).

#include <Kestrin/Time/Boost/Factory.hpp>

#include "support/ManualClock.hpp"
#include "support/OwnLoopProvider.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Kestrin::Time::IClock;
using Kestrin::Time::IDeadlineTimer;
using Kestrin::Time::IDurationTimer;
using Kestrin::Time::ITimer;
using Kestrin::Time::TimerId;
using Kestrin::Time::Boost::Factory;
using KestrinTest::ManualClock;
using KestrinTest::OwnLoopProvider;
using namespace std::chrono_literals;
using Reason = ITimer::FinishReason;
using Steady = std::chrono::steady_clock;
using Rng = std::mt19937_64;

// ---------------------------------------------------------------------------------------------
// Settings

struct Settings {
    std::uint64_t seed = 0;
    // One budget shared by all workers, counted in iterations of their loops. Starts and cancels
    // made from callbacks are not charged against it.
    std::uint64_t operations = 40000;
    std::chrono::duration<double> timeLimit{8.0};
    int workers = 4;
};

Settings ReadSettings() {
    Settings settings;
    // Base 0 accepts decimal, 0x-prefixed hex and 0-prefixed octal, so the decimal seed printed by
    // a run can be pasted back as it is. Text that is not a number gives 0.
    if (const char* text = std::getenv("KESTRIN_STRESS_SEED")) {
        settings.seed = std::strtoull(text, nullptr, 0);
    } else {
        std::random_device device;
        // Each draw of the device gives 32 bits, so two are joined to fill the 64-bit seed.
        settings.seed = (std::uint64_t{device()} << 32) ^ device();
    }
    if (const char* text = std::getenv("KESTRIN_STRESS_OPS")) {
        settings.operations = std::strtoull(text, nullptr, 0);
    }
    if (const char* text = std::getenv("KESTRIN_STRESS_SECONDS")) {
        settings.timeLimit = std::chrono::duration<double>(std::strtod(text, nullptr));
    }
    if (const char* text = std::getenv("KESTRIN_STRESS_THREADS")) {
        // atoi gives 0 for text that is not a number; the lower bound of 1 then still leaves one
        // worker to issue operations.
        settings.workers = std::max(1, std::atoi(text));
    }
    return settings;
}

// Handles are kept as plain integers so that they can be compared, ordered and used as map keys
// long after the entry is gone. Null maps to 0, the value Record::handle uses for a start that
// returned null.
std::uint64_t Value(const TimerId* id) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(id));
}

// The inverse of Value. The pointer is only passed to Cancel and is not dereferenced in this test,
// so it may well be stale or made up.
TimerId* FromValue(std::uint64_t value) {
    return reinterpret_cast<TimerId*>(static_cast<std::uintptr_t>(value));
}

// Takes exactly one draw whatever the outcome: with percent 3, remainders 0, 1 and 2 succeed and 3
// to 99 fail.
bool Chance(Rng& rng, unsigned percent) {
    return rng() % 100 < percent;
}

// ---------------------------------------------------------------------------------------------
// What each thread is doing: the library operations in progress on it, innermost last. A
// callback records a copy, which tells the model whether it ran inside the Start that began
// it, inside a cancel of its own timer, or outside any call (from the event loop).

enum class OpKind { Start, Cancel, CancelAll, Destroy };

// Pushed by OpScope and copied by value into each Call, so the model can still study an operation
// after it has ended. The id tells apart two operations on the same timer, for instance two
// CancelAll calls.
struct Op {
    OpKind kind;
    std::uint64_t id;        // unique per operation
    std::uint64_t instance;  // the timer object it acts on
    std::uint64_t handle;    // Cancel: the handle given
    std::size_t record;      // Start: the start being made
    std::uint64_t begin;     // sequence number taken before the library is called
};

// Needs no lock, since each thread has its own stack. The order is strict nesting: OpScope pushes
// on entry and pops on exit.
thread_local std::vector<Op> tlsOps;
// Callback nesting of this thread: starts made from a callback of depth d have depth d + 1.
thread_local int tlsDepth = 0;

// The values are used as indexes into the slots and into expiredOnLoop, so they must stay 0 and 1
// and agree with kKinds.
enum class Kind { Duration = 0, Deadline = 1 };
constexpr int kKinds = 2;
constexpr int kSlotsPerKind = 3;
// Ends chains of callbacks that start timers. A worker's start has depth 0, a start from its
// callback depth 1, and one from that callback depth 2; the last is recorded but does not react,
// because 2 < 2 is false.
constexpr int kMaxReactionDepth = 2;
constexpr std::size_t kHandlesPerSlot = 16;
// Times that cannot come during a run: such entries must end Cancelled.
constexpr auto kFarDuration = std::chrono::hours(24);
// The clock moves by at most 3999 ticks per step of at least 500 us, so 8 seconds bring it no
// further than about 64 million ticks, far short of this offset.
constexpr IClock::duration kFarDeadline{1'000'000'000'000};  // about 11.6 days of clock time

const char* Name(Kind kind) {
    return kind == Kind::Duration ? "duration" : "deadline";
}
const char* Name(Reason reason) {
    return reason == ITimer::Expired ? "Expired" : "Cancelled";
}
const char* Name(OpKind kind) {
    switch (kind) {
        case OpKind::Start:
            return "Start";
        case OpKind::Cancel:
            return "Cancel";
        case OpKind::CancelAll:
            return "CancelAll";
        case OpKind::Destroy:
            return "Destroy";
    }
    return "?";
}

// What a callback does on its first call, besides being recorded.
enum class Reaction { None, StartSameKind, StartOtherKind, CancelOne, CancelAllOwn, ReplaceOwn };

// ---------------------------------------------------------------------------------------------
// Records

struct Call {
    Reason reason;
    std::thread::id thread;
    // Taken from the same counter as the begin and end of the operations, so a callback can be
    // placed before, inside or after any of them, whichever thread made them.
    std::uint64_t seq;
    // Copy of the calling thread's operation stack. Empty means the callback came from outside
    // every library call made by this test.
    std::vector<Op> context;
    IClock::time_point clock;  // the test clock when called
    Steady::time_point steady;
};

// Filled in stages: NewRecord adds it before the library is called, because the callback may run
// inside Start; OnCallback appends the calls; FinishStart adds what is known only once Start has
// returned.
struct Record {
    Kind kind;
    std::uint64_t instance;
    int slot;
    int depth;
    std::thread::id startThread;
    std::uint64_t startBegin = 0;
    std::uint64_t startEnd = 0;
    // Stays false while Start is running. Until it is set, handle, startBegin and startEnd hold
    // only their defaults and must not be judged.
    bool returned = false;
    std::uint64_t handle = 0;  // 0: Start returned null
    bool distant = false;
    std::chrono::microseconds duration{0};
    // Read before Start, so the elapsed time measured from here can only be longer than the
    // timer's own wait. The early-expiry check therefore cannot fail a correct timer.
    Steady::time_point steadyBefore;
    IClock::time_point deadline;
    // Together with clockAfter this brackets whatever clock value Start saw. A registered deadline
    // must lie after clockBefore, and one that fired at once must not lie after clockAfter;
    // anything between may go either way.
    IClock::time_point clockBefore;
    IClock::time_point clockAfter;
    Reaction reaction = Reaction::None;
    // Drawn when the start is made, so the callback's own choices do not depend on the thread it
    // lands on or on the order in which callbacks arrive.
    std::uint64_t reactionSeed = 0;
    // A list rather than a single value, so that a second call is kept as evidence instead of
    // overwriting the first.
    std::vector<Call> calls;
};

// An operation that cancels a whole timer, either CancelAll or destruction, as a span of sequence
// numbers. Single cancels are kept apart in CancelByHandle, keyed by the handle given.
struct Interval {
    OpKind kind;
    std::uint64_t begin;
    std::uint64_t end;  // 0 while running
};

struct CancelByHandle {
    std::uint64_t instance;
    std::uint64_t begin;
    std::uint64_t end;  // 0 while running
};

// Operations, starts, cancels and timer lifetimes are counted during the run under the harness
// mutex. The counters about callbacks, losses and violations are worked out by Check on its own
// copy.
struct Figures {
    std::uint64_t operations = 0;  // by the workers and by callbacks
    std::uint64_t starts = 0;      // with a callback
    std::uint64_t emptyStarts = 0;
    std::uint64_t registered = 0;
    std::uint64_t immediate = 0;
    std::uint64_t callbacks = 0;
    std::uint64_t expired = 0;
    std::uint64_t cancelled = 0;
    std::uint64_t expiredOnLoop[kKinds] = {0, 0};  // registered entries that expired
    std::uint64_t cancels = 0;
    std::uint64_t cancelAlls = 0;
    std::uint64_t timersCreated = 0;
    std::uint64_t timersDestroyed = 0;
    std::uint64_t destroyedOnLoop = 0;
    std::uint64_t losses = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t violations = 0;
};

class Harness;

// One timer object in a slot. Its destructor runs on whichever thread drops the last
// reference, and records the destruction as an operation of that thread.
class TimerBox {
public:
    // Exactly one of the two pointers is set, the one that matches kind. The harness is held by
    // reference and is used again in the destructor, so every box must go before the harness does.
    TimerBox(Harness& harness, Kind kind, std::uint64_t instance,
             std::shared_ptr<IDurationTimer> duration, std::shared_ptr<IDeadlineTimer> deadline)
        : harness(harness),
          kind(kind),
          instance(instance),
          duration(std::move(duration)),
          deadline(std::move(deadline)) {}
    TimerBox(const TimerBox&) = delete;
    TimerBox& operator=(const TimerBox&) = delete;
    ~TimerBox();

    // Gives access to Cancel and CancelAll, which both kinds share. It dereferences the pointer
    // that belongs to kind, the other one being null.
    ITimer& Timer() const {
        return kind == Kind::Duration ? static_cast<ITimer&>(*duration)
                                      : static_cast<ITimer&>(*deadline);
    }

    Harness& harness;
    const Kind kind;
    const std::uint64_t instance;
    std::shared_ptr<IDurationTimer> duration;
    std::shared_ptr<IDeadlineTimer> deadline;
};

struct Slot {
    // Never held together with the harness mutex, nor across a library call. Both matter, since
    // callbacks take these same non-recursive locks again on the same thread.
    std::mutex mutex;  // guards the members below
    std::shared_ptr<TimerBox> box;
    // Not cleared when the timer is replaced, so it also supplies stale handles that belong to
    // earlier timers of this slot.
    std::vector<std::uint64_t> handles;  // the latest handles started on this slot
    std::size_t nextHandle = 0;
};

// Must be owned by a shared_ptr, because Callback calls shared_from_this. Worker, clock and loop
// threads all work on this one object: the slots have their own locks, and the rest of the
// changing state is atomic or under the mutex.
class Harness : public std::enable_shared_from_this<Harness> {
public:
    Harness(const Settings& settings, Factory factory, std::thread::id loopThread)
        : settings(settings),
          factory(std::move(factory)),
          loopThread(loopThread),
          clock(std::make_shared<ManualClock>()) {
        NameThread(std::this_thread::get_id(), "main");
        NameThread(loopThread, "loop");
    }

    // Issues the operations, then destroys every timer and waits for every callback.
    void Run() {
        // Fills each slot before any worker exists, so the first operations find timers. As this
        // goes through Replace, it adds six to the operation count.
        for (int kind = 0; kind < kKinds; ++kind) {
            for (int slot = 0; slot < kSlotsPerKind; ++slot) {
                Replace(static_cast<Kind>(kind), slot);
            }
        }
        const auto until =
            Steady::now() + std::chrono::duration_cast<Steady::duration>(settings.timeLimit);
        // Captured by reference in the clock thread, which is why that thread must be joined
        // before Run returns.
        std::atomic<bool> stopClock{false};
        std::thread clockThread([this, &stopClock] {
            NameThread(std::this_thread::get_id(), "clock");
            Rng rng(settings.seed ^ 0xC10C);
            while (!stopClock) {
                std::this_thread::sleep_for(500us);
                if (!Chance(rng, 10)) {  // now and then the clock stands still
                    clock->Advance(IClock::duration(rng() % 4000));
                }
            }
        });
        std::vector<std::thread> workers;
        for (int index = 0; index < settings.workers; ++index) {
            workers.emplace_back([this, index, until] { Work(index, until); });
        }
        for (auto& worker : workers) {
            worker.join();
        }

        // Close the slots and let every timer go: deadline entries are cancelled here, pending
        // duration entries are owed a Cancelled from the loop.
        closed = true;  // before the slots are emptied: no callback refills them afterwards
        // Boxes are moved out under the slot lock but destroyed only after it is released. Since
        // Replace tests closed under that same lock, a fresh timer is either already in the slot
        // and collected here, or never gets in.
        std::vector<std::shared_ptr<TimerBox>> last;
        for (auto& kindSlots : slots) {
            for (auto& slot : kindSlots) {
                std::lock_guard<std::mutex> lock(slot.mutex);
                last.push_back(std::move(slot.box));
            }
        }
        // May not drop the last reference: a callback that is still running can hold a box of its
        // own. The wait on liveBoxes below covers that case.
        last.clear();
        stopClock = true;
        clockThread.join();

        std::unique_lock<std::mutex> lock(mutex);
        // All three conditions are needed. A running callback may still add records, a box in use
        // may still call back when destroyed, and called lags behind the records while any start
        // is unanswered. On timeout settled stays false and Check reports it.
        settled = changed.wait_for(lock, 60s, [this] {
            return inflight == 0 && liveBoxes == 0 && called == records.size();
        });
        // Released before the sleep, because a late callback needs this mutex to record itself.
        lock.unlock();
        // A short look for late second calls.
        std::this_thread::sleep_for(100ms);
    }

    // Checks every record against the contract; returns the violations found.
    std::vector<std::string> Check(Figures& figures) const;

    const Settings settings;

private:
    friend class TimerBox;

    // ---- threads

    void NameThread(std::thread::id thread, std::string name) {
        std::lock_guard<std::mutex> lock(mutex);
        threadNames.emplace(thread, std::move(name));
    }
    // Takes no lock, so the caller must hold the mutex. Check does, and locking it again here
    // would deadlock.
    std::string NameOf(std::thread::id thread) const {
        const auto found = threadNames.find(thread);
        return found == threadNames.end() ? "another thread" : found->second;
    }

    // The first number handed out is 1, which leaves 0 free to mean "still running" in the end
    // fields. One atomic counter for all threads puts every begin, end and callback into a single
    // order.
    std::uint64_t NextSeq() { return seq.fetch_add(1) + 1; }

    // ---- operations

    class OpScope {
    public:
        // Must be built before the library is called, so that callbacks made within the call find
        // the operation on the stack and so that begin precedes all its effects.
        OpScope(Harness& harness, OpKind kind, std::uint64_t instance, std::uint64_t handle = 0,
                std::size_t record = 0)
            : harness(harness), begin(harness.NextSeq()) {
            tlsOps.push_back(
                Op{kind, harness.nextOp.fetch_add(1) + 1, instance, handle, record, begin});
        }
        // Takes off the last entry without looking at it, which is right only because scopes are
        // local variables that end in reverse order on the thread that built them.
        ~OpScope() { tlsOps.pop_back(); }
        OpScope(const OpScope&) = delete;
        OpScope& operator=(const OpScope&) = delete;

        Harness& harness;
        const std::uint64_t begin;
    };

    void Work(int index, Steady::time_point until) {
        NameThread(std::this_thread::get_id(), "worker " + std::to_string(index));
        // Each worker draws from its own generator, derived from the seed and its index, so its
        // sequence of choices does not depend on how the threads interleave.
        Rng rng(settings.seed * 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(index) + 1);
        // The counter is raised before it is compared, so the total holds across workers: with
        // 40000 operations the values 0 to 39999 pass, and each worker that leaves this way uses
        // up one more number.
        while (issued.fetch_add(1) < settings.operations && Steady::now() < until) {
            const auto kind = static_cast<Kind>(rng() % kKinds);
            const int slot = static_cast<int>(rng() % kSlotsPerKind);
            const unsigned pick = rng() % 100;
            // The limits add up, giving 37% duration starts, 37% deadline starts, 23% single
            // cancels, 2% CancelAll and 1% replacement. The last two stay rare because each ends
            // every entry pending on a timer.
            if (pick < 37) {
                StartDuration(slot, rng);
            } else if (pick < 74) {
                StartDeadline(slot, rng);
            } else if (pick < 97) {
                CancelOne(rng);
            } else if (pick < 99) {
                CancelAll(kind, slot);
            } else {
                Replace(kind, slot);
            }
            // Paced, so that short timers get time to expire between cancellations.
            if (Chance(rng, 50)) {
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1000));
            }
        }
    }

    // Returns a counted copy, so the timer outlives the caller's operation even if another thread
    // replaces it meanwhile. The result is null once Run has emptied the slot, and callers then do
    // nothing.
    std::shared_ptr<TimerBox> Acquire(Kind kind, int slot) {
        Slot& held = slots[static_cast<int>(kind)][slot];
        std::lock_guard<std::mutex> lock(held.mutex);
        return held.box;
    }

    std::shared_ptr<TimerBox> MakeBox(Kind kind) {
        std::uint64_t instance;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Numbers start at 1 and are not reused, unlike object addresses, so records of a
            // destroyed timer cannot be mistaken for those of a later one.
            instance = ++instances;
            // Counted before the timer exists and taken back in Destroyed, so Run cannot finish
            // waiting while a box is being made or torn down.
            ++liveBoxes;
            ++figures.timersCreated;
            instanceKinds.emplace(instance, kind);
        }
        if (kind == Kind::Duration) {
            return std::make_shared<TimerBox>(*this, kind, instance, factory.CreateDurationTimer(),
                                              nullptr);
        }
        return std::make_shared<TimerBox>(*this, kind, instance, nullptr,
                                          factory.CreateDeadlineTimer(clock));
    }

    // Puts a new timer in the slot; the old one goes when its last user lets go.
    void Replace(Kind kind, int slot) {
        CountOperation();
        // Made before the slot is locked, so the factory call does not hold up other users of the
        // slot.
        auto fresh = MakeBox(kind);
        std::shared_ptr<TimerBox> old;
        Slot& held = slots[static_cast<int>(kind)][slot];
        {
            std::lock_guard<std::mutex> lock(held.mutex);
            // After closing, the new timer itself becomes the one to drop. It is destroyed below
            // without having been in the slot and still counts as both created and destroyed.
            if (closed) {
                old = std::move(fresh);
            } else {
                old = std::move(held.box);
                held.box = std::move(fresh);
            }
        }
        old.reset();  // outside the slot lock: a deadline timer's destruction calls back
    }

    // Returns the position of the record, which the callback uses to find it. Records are only
    // ever appended, so the index stays valid for the whole run.
    std::size_t NewRecord(const TimerBox& box, int slot, Rng& rng) {
        Record record;
        record.kind = box.kind;
        record.instance = box.instance;
        record.slot = slot;
        // Zero on a worker outside callbacks. Inside a reaction it is the value React has set, one
        // more than the depth of the record that called back.
        record.depth = tlsDepth;
        record.startThread = std::this_thread::get_id();
        const unsigned pick = rng() % 100;
        // Half of the callbacks only record themselves. The rest split into 20% starts of the same
        // kind, 12% of the other kind, 10% single cancels, 4% CancelAll and 4% replacement.
        record.reaction = pick < 50   ? Reaction::None
                          : pick < 70 ? Reaction::StartSameKind
                          : pick < 82 ? Reaction::StartOtherKind
                          : pick < 92 ? Reaction::CancelOne
                          : pick < 96 ? Reaction::CancelAllOwn
                                      : Reaction::ReplaceOwn;
        record.reactionSeed = rng();
        std::lock_guard<std::mutex> lock(mutex);
        ++figures.starts;
        records.push_back(std::move(record));
        return records.size() - 1;
    }

    // The callback owns a share of the harness, so a call that arrives after the run has given up
    // waiting still finds a live object.
    std::function<void(Reason)> Callback(std::size_t record) {
        return [self = shared_from_this(), record](Reason reason) {
            self->OnCallback(record, reason);
        };
    }

    // Called after the library has returned, possibly long after the callback has already run, so
    // the id is used only as a number and never as a pointer to a live entry.
    void FinishStart(std::size_t index, int slot, TimerId* id, std::uint64_t begin) {
        const std::uint64_t end = NextSeq();
        Kind kind;
        {
            std::lock_guard<std::mutex> lock(mutex);
            Record& record = records[index];
            record.returned = true;
            record.handle = Value(id);
            record.startBegin = begin;
            record.startEnd = end;
            kind = record.kind;
        }
        // The handle is published only after Start has returned. A cancel that picks it from the
        // slot therefore always begins after startEnd, which the model relies on.
        if (id != nullptr) {
            Slot& held = slots[static_cast<int>(kind)][slot];
            std::lock_guard<std::mutex> lock(held.mutex);
            if (held.handles.size() < kHandlesPerSlot) {
                held.handles.push_back(Value(id));
            } else {
                // Once 16 handles are held the oldest is overwritten: the 17th goes to index 0,
                // the 18th to index 1, and so on around.
                held.handles[held.nextHandle++ % kHandlesPerSlot] = Value(id);
            }
        }
    }

    // Decides whether this start is made with an empty callback. Such starts get no Record,
    // because no call can ever answer them and the model would count them as lost.
    bool EmptyStart(Rng& rng) {
        if (!Chance(rng, 3)) {
            return false;
        }
        std::lock_guard<std::mutex> lock(mutex);
        ++figures.emptyStarts;
        return true;
    }

    void Violation(std::string what) {
        std::lock_guard<std::mutex> lock(mutex);
        immediateViolations.push_back(std::move(what));
    }

    void StartDuration(int slot, Rng& rng) {
        CountOperation();
        const auto box = Acquire(Kind::Duration, slot);
        if (!box) {
            return;
        }
        // 10% are 0, -1 or -2 us and must fire inside Start; 55% are 1 to 3000 us; 10% are 3 ms to
        // just under 30 ms; the remaining 25% are a day away and can only end by a cancel.
        const unsigned pick = rng() % 100;
        const std::chrono::microseconds duration =
            pick < 10   ? std::chrono::microseconds(-static_cast<std::int64_t>(rng() % 3))
            : pick < 65 ? std::chrono::microseconds(1 + rng() % 3000)
            : pick < 75 ? std::chrono::microseconds(3000 + rng() % 27000)
                        : std::chrono::microseconds(kFarDuration);
        if (EmptyStart(rng)) {
            OpScope scope(*this, OpKind::Start, box->instance);
            if (box->duration->Start(duration, {}) != nullptr) {
                Violation("duration Start with an empty callback returned a handle");
            }
            return;
        }
        const std::size_t index = NewRecord(*box, slot, rng);
        const auto steadyBefore = Steady::now();
        {
            // The lock is needed even though only this thread writes these fields, since other
            // threads may be appending to records at the same moment.
            std::lock_guard<std::mutex> lock(mutex);
            records[index].duration = duration;
            records[index].distant = duration == kFarDuration;
            records[index].steadyBefore = steadyBefore;
        }
        // Carries the record's index, so a callback made before Start returns can be recognised as
        // running inside its own start.
        OpScope scope(*this, OpKind::Start, box->instance, 0, index);
        TimerId* const id = box->duration->Start(duration, Callback(index));
        FinishStart(index, slot, id, scope.begin);
    }

    void StartDeadline(int slot, Rng& rng) {
        CountOperation();
        const auto box = Acquire(Kind::Deadline, slot);
        if (!box) {
            return;
        }
        // 15% lie 0 to 1999 ticks back and are already due, 60% lie 1 to 20000 ticks ahead, and
        // 25% are out of reach.
        const unsigned pick = rng() % 100;
        const IClock::duration offset = pick < 15   ? -IClock::duration(rng() % 2000)
                                        : pick < 75 ? IClock::duration(1 + rng() % 20000)
                                                    : kFarDeadline;
        const IClock::time_point deadline = clock->Peek() + offset;
        if (EmptyStart(rng)) {
            OpScope scope(*this, OpKind::Start, box->instance);
            // An hour earlier makes the near deadlines long overdue while the distant ones stay in
            // the future, so the empty callback is tried both when the entry would fire at once
            // and when it would be registered.
            if (box->deadline->Start(deadline - 1h, {}) != nullptr) {
                Violation("deadline Start with an empty callback returned a handle");
            }
            return;
        }
        const std::size_t index = NewRecord(*box, slot, rng);
        // Read again rather than taken from the deadline's calculation, because the clock thread
        // may have moved on since. An offset of 1 tick can already be due by now, and the check
        // must allow for that.
        const auto clockBefore = clock->Peek();
        {
            std::lock_guard<std::mutex> lock(mutex);
            records[index].deadline = deadline;
            records[index].distant = offset == kFarDeadline;
            records[index].clockBefore = clockBefore;
        }
        OpScope scope(*this, OpKind::Start, box->instance, 0, index);
        TimerId* const id = box->deadline->Start(deadline, Callback(index));
        // Read after Start returns. The clock only moves forward, so this is an upper bound on
        // what Start can have seen.
        const auto clockAfter = clock->Peek();
        {
            std::lock_guard<std::mutex> lock(mutex);
            records[index].clockAfter = clockAfter;
        }
        FinishStart(index, slot, id, scope.begin);
    }

    // Cancels a recent handle of any slot on a random timer: mostly its own, sometimes a
    // foreign, stale, null or never-issued one, all of which must be ignored.
    void CancelOne(Rng& rng) {
        CountOperation();
        const auto kind = static_cast<Kind>(rng() % kKinds);
        const int slot = static_cast<int>(rng() % kSlotsPerKind);
        const auto box = Acquire(kind, slot);
        if (!box) {
            return;
        }
        std::uint64_t handle = 0;
        const unsigned pick = rng() % 100;
        if (pick < 3) {
            handle = 0;
        } else if (pick < 5) {
            handle = std::uint64_t{1} << 62;
        } else {
            // The handle comes from the box's own slot in 80% of cases and otherwise from any of
            // the six slots. It stays 0, a null cancel, when that slot has no handles yet.
            Slot& source = Chance(rng, 80) ? slots[static_cast<int>(kind)][slot]
                                           : slots[rng() % kKinds][rng() % kSlotsPerKind];
            std::lock_guard<std::mutex> lock(source.mutex);
            if (!source.handles.empty()) {
                handle = source.handles[rng() % source.handles.size()];
            }
        }
        OpScope scope(*this, OpKind::Cancel, box->instance, handle);
        std::size_t entry;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++figures.cancels;
            auto& cancels = cancelsByHandle[handle];
            cancels.push_back(CancelByHandle{box->instance, scope.begin, 0});
            // The position is kept instead of a reference: once the lock is released, another
            // thread or a callback inside this Cancel may append to the same list and move its
            // elements.
            entry = cancels.size() - 1;
        }
        box->Timer().Cancel(FromValue(handle));
        const std::uint64_t end = NextSeq();
        std::lock_guard<std::mutex> lock(mutex);
        cancelsByHandle[handle][entry].end = end;
    }

    void CancelAll(Kind kind, int slot) {
        CountOperation();
        const auto box = Acquire(kind, slot);
        if (!box) {
            return;
        }
        OpScope scope(*this, OpKind::CancelAll, box->instance);
        // Kept as an index for the same reason as in CancelOne: the callbacks that CancelAll makes
        // may themselves append intervals for this timer.
        std::size_t interval;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++figures.cancelAlls;
            auto& intervals = cancelIntervals[box->instance];
            intervals.push_back(Interval{OpKind::CancelAll, scope.begin, 0});
            interval = intervals.size() - 1;
        }
        box->Timer().CancelAll();
        const std::uint64_t end = NextSeq();
        std::lock_guard<std::mutex> lock(mutex);
        cancelIntervals[box->instance][interval].end = end;
    }

    // Counts attempts, so an operation that then finds its slot already emptied is included.
    void CountOperation() {
        std::lock_guard<std::mutex> lock(mutex);
        ++figures.operations;
    }

    // ---- callbacks

    void OnCallback(std::size_t index, Reason reason) {
        // Everything is read before the mutex is taken, so that waiting for the lock shifts
        // neither the sequence number nor the times the model compares.
        Call call{reason,       std::this_thread::get_id(), NextSeq(), tlsOps, clock->Peek(),
                  Steady::now()};
        Reaction reaction = Reaction::None;
        Kind kind = Kind::Duration;
        int slot = 0;
        int depth = 0;
        std::uint64_t reactionSeed = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            Record& record = records[index];
            record.calls.push_back(std::move(call));
            // Raised in the same locked step that counts the call. Otherwise Run could see every
            // record answered while this callback is about to start another timer.
            ++inflight;
            // Only the first call counts as an answer and reacts. A repeated call is stored for
            // the model but cannot push called past the number of records.
            if (record.calls.size() == 1) {
                ++called;
                reaction = record.reaction;
                kind = record.kind;
                slot = record.slot;
                depth = record.depth;
                reactionSeed = record.reactionSeed;
            }
        }
        // Done without the mutex, because the reactions lock it themselves and may run further
        // callbacks on this thread before they return.
        if (reaction != Reaction::None && depth < kMaxReactionDepth && !closed) {
            React(reaction, kind, slot, depth, reactionSeed);
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            --inflight;
        }
        changed.notify_all();
    }

    void React(Reaction reaction, Kind kind, int slot, int depth, std::uint64_t seed) {
        Rng rng(seed);
        // Reactions can nest on one thread, when a start made here calls back at once. The outer
        // value must return afterwards, so that its later starts get the right depth.
        const int savedDepth = tlsDepth;
        // Based on the record's depth and not on the thread's, since the event loop begins each
        // callback at 0. A loop callback of a depth 1 start thus makes starts of depth 2, not 1.
        tlsDepth = depth + 1;
        const auto other = kind == Kind::Duration ? Kind::Deadline : Kind::Duration;
        switch (reaction) {
            case Reaction::None:
                break;
            case Reaction::StartSameKind:
            case Reaction::StartOtherKind: {
                const Kind target = reaction == Reaction::StartSameKind ? kind : other;
                // Mostly on the callback's own slot, which is often its own timer.
                const int targetSlot =
                    Chance(rng, 70) ? slot : static_cast<int>(rng() % kSlotsPerKind);
                if (target == Kind::Duration) {
                    StartDuration(targetSlot, rng);
                } else {
                    StartDeadline(targetSlot, rng);
                }
                break;
            }
            case Reaction::CancelOne:
                CancelOne(rng);
                break;
            case Reaction::CancelAllOwn:
                // Acts on whatever timer is in the slot now, which may be a newer one than the
                // timer that made this callback.
                CancelAll(kind, slot);
                break;
            case Reaction::ReplaceOwn:
                // Destroys the callback's own timer when nothing else uses it.
                Replace(kind, slot);
                break;
        }
        tlsDepth = savedDepth;
    }

    // The interval, the counters and the drop of liveBoxes change under one lock, so when Run sees
    // no live boxes every destruction has been recorded in full.
    void Destroyed(const TimerBox& box, std::uint64_t begin, std::uint64_t end) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            cancelIntervals[box.instance].push_back(Interval{OpKind::Destroy, begin, end});
            ++figures.timersDestroyed;
            // Happens when a callback on the loop drops the last reference, which includes a timer
            // being destroyed from within its own callback.
            if (std::this_thread::get_id() == loopThread) {
                ++figures.destroyedOnLoop;
            }
            --liveBoxes;
        }
        changed.notify_all();
    }

    // ---- state

    Factory factory;
    const std::thread::id loopThread;
    const std::shared_ptr<ManualClock> clock;

    std::atomic<std::uint64_t> seq{0};
    std::atomic<std::uint64_t> nextOp{0};
    std::atomic<std::uint64_t> issued{0};
    // Atomic because OnCallback reads it without a lock. Replace reads it under the slot lock,
    // which is what makes its decision final.
    std::atomic<bool> closed{false};
    bool settled = false;

    mutable std::mutex mutex;  // guards every member below
    std::condition_variable changed;
    std::map<std::thread::id, std::string> threadNames;
    // All access goes by index under the mutex, which also covers reads, since appending changes
    // the container's own bookkeeping.
    std::deque<Record> records;
    std::size_t called = 0;  // records with at least one call
    std::size_t inflight = 0;
    std::size_t liveBoxes = 0;
    std::uint64_t instances = 0;
    std::map<std::uint64_t, Kind> instanceKinds;
    std::map<std::uint64_t, std::vector<Interval>> cancelIntervals;
    std::map<std::uint64_t, std::vector<CancelByHandle>> cancelsByHandle;
    std::vector<std::string> immediateViolations;
    Figures figures;

    // Last, so that it goes first.
    Slot slots[kKinds][kSlotsPerKind];
};

TimerBox::~TimerBox() {
    Harness::OpScope scope(harness, OpKind::Destroy, instance);
    // Reset here rather than left to member destruction, which runs only after the body has ended
    // and the scope has popped. Callbacks made by the timer's destructor would then not appear to
    // be inside a Destroy.
    duration.reset();
    deadline.reset();
    harness.Destroyed(*this, scope.begin, harness.NextSeq());
}

// ---------------------------------------------------------------------------------------------
// The model

std::vector<std::string> Harness::Check(Figures& out) const {
    // Held for the whole check, so a callback that is still late has to wait and cannot change
    // records while they are being judged.
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> failures = immediateViolations;
    Figures result = figures;

    auto describe = [this](std::size_t index, const Record& record) {
        std::ostringstream text;
        text << "start #" << index << " (" << Name(record.kind) << " timer " << record.instance
             << ", slot " << record.slot << ", depth " << record.depth << ", on "
             << NameOf(record.startThread) << ", ";
        if (record.kind == Kind::Duration) {
            text << record.duration.count() << " us";
        } else {
            text << "deadline " << record.deadline.time_since_epoch().count() << ", clock "
                 << record.clockBefore.time_since_epoch().count() << ".."
                 << record.clockAfter.time_since_epoch().count();
        }
        text << ", returned ";
        if (record.handle == 0) {
            text << "null";
        } else {
            text << "handle " << record.handle;
        }
        text << ") calls:";
        for (const auto& call : record.calls) {
            text << " [" << Name(call.reason) << " on " << NameOf(call.thread) << " at seq "
                 << call.seq << " inside";
            if (call.context.empty()) {
                text << " nothing";
            }
            for (const auto& op : call.context) {
                text << ' ' << Name(op.kind) << "(timer " << op.instance;
                if (op.kind == OpKind::Cancel) {
                    text << ", handle " << op.handle;
                }
                text << ')';
            }
            text << ']';
        }
        if (record.calls.empty()) {
            text << " none";
        }
        return text.str();
    };

    // Counts every violation but stops adding text at 25 messages, so a broken run stays readable
    // while the figure remains exact.
    auto fail = [&](std::size_t index, const Record& record, const std::string& what) {
        ++result.violations;
        if (failures.size() < 25) {
            failures.push_back(what + ": " + describe(index, record));
        }
    };

    // The innermost operation of this thread that may have cancelled the record.
    auto canceller = [](const Record& record, const Call& call) -> const Op* {
        // Searches outwards from the innermost operation. If CancelAll on timer 7 runs a callback
        // that cancels something on timer 9, an entry of timer 7 recorded inside both is still put
        // down to the CancelAll.
        for (auto op = call.context.rbegin(); op != call.context.rend(); ++op) {
            if (op->instance != record.instance) {
                continue;
            }
            if (op->kind == OpKind::CancelAll || op->kind == OpKind::Destroy ||
                (op->kind == OpKind::Cancel && op->handle == record.handle)) {
                return &*op;
            }
        }
        return nullptr;
    };
    auto insideOwnStart = [](std::size_t index, const Call& call) {
        return std::any_of(call.context.begin(), call.context.end(), [index](const Op& op) {
            return op.kind == OpKind::Start && op.record == index;
        });
    };
    // A duration entry may end Cancelled only after something cancelled its timer or its
    // handle; the end of that operation must come after the start began.
    auto durationCancelAllowed = [this](const Record& record, const Call& call) {
        const auto byHandle = cancelsByHandle.find(record.handle);
        if (byHandle != cancelsByHandle.end()) {
            for (const auto& cancel : byHandle->second) {
                // No comparison with the start is needed here, because a handle can be picked for
                // cancelling only after its Start has returned.
                if (cancel.instance == record.instance && cancel.begin < call.seq) {
                    return true;
                }
            }
        }
        const auto intervals = cancelIntervals.find(record.instance);
        if (intervals != cancelIntervals.end()) {
            for (const auto& interval : intervals->second) {
                // The operation must overlap the time between start and callback. For a start
                // begun at 10 and called back at 30, a CancelAll over 5 to 12 explains the
                // cancellation, while one over 2 to 9 does not.
                if (interval.begin < call.seq && interval.end > record.startBegin) {
                    return true;
                }
            }
        }
        return false;
    };

    auto cancelledTooLate = [this](const Record& record, const Op& taker) -> const char* {
        const auto byHandle = cancelsByHandle.find(record.handle);
        if (byHandle != cancelsByHandle.end()) {
            for (const auto& cancel : byHandle->second) {
                // The taker is the operation that in fact called the entry. Another Cancel of the
                // same handle that was already over when the taker began should have removed the
                // entry itself.
                if (cancel.instance == record.instance && cancel.end != 0 &&
                    cancel.end < taker.begin) {
                    return "a Cancel of this registered deadline entry returned without calling it";
                }
            }
        }
        const auto intervals = cancelIntervals.find(record.instance);
        if (intervals != cancelIntervals.end()) {
            for (const auto& interval : intervals->second) {
                // Only a CancelAll begun after Start returned is bound to see the entry. With
                // startEnd 20 and a taker that begins at 40, one over 25 to 30 is a violation,
                // while one over 18 to 30 may have passed before registration.
                if (interval.kind == OpKind::CancelAll && interval.begin > record.startEnd &&
                    interval.end != 0 && interval.end < taker.begin) {
                    return "a CancelAll after this deadline entry was registered left it behind";
                }
            }
        }
        return nullptr;
    };

    std::map<std::uint64_t, std::size_t> byHandle;
    // Per starting thread, pairs of start sequence number and handle. The map below holds, per
    // CancelAll or destruction, pairs of callback sequence number and handle. Both are sorted and
    // tested for rising handles at the end.
    std::map<std::thread::id, std::vector<std::pair<std::uint64_t, std::uint64_t>>> drawsByThread;
    std::map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> batches;

    for (std::size_t index = 0; index < records.size(); ++index) {
        const Record& record = records[index];
        result.callbacks += record.calls.size();
        for (const auto& call : record.calls) {
            (call.reason == ITimer::Expired ? result.expired : result.cancelled) += 1;
        }
        // Without a return there is no handle and no bracket of times, so the remaining checks
        // would only compare defaults.
        if (!record.returned) {
            fail(index, record, "Start did not return");
            continue;
        }
        if (record.calls.empty()) {
            ++result.losses;
            fail(index, record, "lost: never called back");
            continue;
        }
        // Does not skip the rest: the first call is still judged by the ordinary rules.
        if (record.calls.size() > 1) {
            ++result.duplicates;
            fail(index, record, "called back more than once");
        }
        const Call& call = record.calls.front();

        // A null handle means the entry was never registered. The only lawful outcome is one
        // Expired, made by the starting thread before Start returned, for a duration or deadline
        // that was already due.
        if (record.handle == 0) {
            ++result.immediate;
            if (call.reason != ITimer::Expired || call.thread != record.startThread ||
                !insideOwnStart(index, call)) {
                fail(index, record,
                     "Start returned null but the callback was not an Expired inside that Start");
            }
            if (record.kind == Kind::Duration && record.duration.count() > 0) {
                fail(index, record, "a positive duration was not registered");
            }
            if (record.kind == Kind::Deadline && record.deadline > record.clockAfter) {
                fail(index, record, "a deadline the clock had not reached fired at Start");
            }
            continue;
        }

        ++result.registered;
        if (call.reason == ITimer::Expired) {
            ++result.expiredOnLoop[static_cast<int>(record.kind)];
        }
        // Handles must be unique across all timers and both kinds, so one map serves them all.
        // emplace keeps the earlier record, which the message then names.
        if (!byHandle.emplace(record.handle, index).second) {
            const std::size_t first = byHandle[record.handle];
            fail(index, record, "handle repeated, first by " + describe(first, records[first]));
        }
        drawsByThread[record.startThread].emplace_back(record.startBegin, record.handle);
        if (insideOwnStart(index, call)) {
            fail(index, record, "a registered entry was called back inside its own Start");
        }

        if (record.kind == Kind::Duration) {
            if (record.duration.count() <= 0) {
                fail(index, record, "a duration that is not positive was registered");
            }
            // Stricter than for deadlines: even a cancelled duration entry must be called from the
            // loop with no operation in progress there, and never from within the cancel that
            // ended it.
            if (call.thread != loopThread || !call.context.empty()) {
                fail(index, record, "duration callback not made by the event loop");
            }
            if (call.reason == ITimer::Expired) {
                if (record.distant) {
                    fail(index, record, "a distant-off duration expired");
                } else if (call.steady - record.steadyBefore < record.duration) {
                    fail(index, record, "a duration expired early");
                }
            } else if (!durationCancelAllowed(record, call)) {
                fail(index, record, "Cancelled without any cancel of the entry or its timer");
            }
            continue;
        }

        // The clock never moves back, so a deadline at or before clockBefore was already due when
        // Start looked and should have fired at once.
        if (record.deadline <= record.clockBefore) {
            fail(index, record, "a deadline already reached was registered");
        }
        if (call.reason == ITimer::Expired) {
            // A check's callback that destroys its own timer leaves the rest of that check's
            // batch to the destructor, which calls it before it returns.
            const bool byCheck =
                call.context.empty() || (call.context.back().kind == OpKind::Destroy &&
                                         call.context.back().instance == record.instance);
            if (call.thread != loopThread || !byCheck) {
                fail(index, record, "deadline Expired not made by a check on the event loop");
            }
            // Compares with the clock as read inside the callback. The clock may have moved on
            // since the check, but never back, so a value below the deadline proves that the call
            // came too soon.
            if (record.distant || call.clock < record.deadline) {
                fail(index, record, "deadline Expired before the clock reached it");
            }
        } else {
            const Op* op = canceller(record, call);
            if (op == nullptr) {
                fail(index, record,
                     "deadline Cancelled outside any Cancel, CancelAll or destruction of its "
                     "entry on the calling thread");
            } else {
                // A Cancel takes a single entry, so order means something only for CancelAll and
                // destruction. Grouping by operation id keeps two of them on the same timer apart.
                if (op->kind != OpKind::Cancel) {
                    batches[op->id].emplace_back(call.seq, record.handle);
                }
                // Cancelled synchronously by `op`: a cancel of this entry that returned before
                // `op` began left it registered, since only `op` took it.
                if (const auto leftBehind = cancelledTooLate(record, *op)) {
                    fail(index, record, leftBehind);
                }
            }
        }
    }

    for (auto& draws : drawsByThread) {
        // Order is judged only within a thread, since starts on different threads overlap. A start
        // made inside another Start does not disturb it, as the outer one called back at once,
        // returned null and is not in the list.
        std::sort(draws.second.begin(), draws.second.end());
        for (std::size_t i = 1; i < draws.second.size(); ++i) {
            if (draws.second[i].second <= draws.second[i - 1].second) {
                ++result.violations;
                failures.push_back(
                    "handles drawn by " + NameOf(draws.first) +
                    " did not increase: " + std::to_string(draws.second[i - 1].second) + " then " +
                    std::to_string(draws.second[i].second));
                // One report per thread is enough, as a single break in the order tends to bring
                // many more.
                break;
            }
        }
    }
    for (auto& batch : batches) {
        // Sorted by callback sequence number, so the handles then appear in calling order. They
        // must rise, which means entries are called back in the order they were registered.
        std::sort(batch.second.begin(), batch.second.end());
        for (std::size_t i = 1; i < batch.second.size(); ++i) {
            if (batch.second[i].second <= batch.second[i - 1].second) {
                ++result.violations;
                failures.push_back("a CancelAll or destruction called back handle " +
                                   std::to_string(batch.second[i].second) + " after " +
                                   std::to_string(batch.second[i - 1].second));
                break;
            }
        }
    }
    if (!settled) {
        failures.push_back("callbacks still outstanding after 60 s");
    }
    out = result;
    return failures;
}

// ---------------------------------------------------------------------------------------------
// Runs

std::thread::id LoopThreadOf(Factory& factory) {
    // Finds the loop's thread by letting a short timer report where its callback runs. The
    // callback refers to this local promise, so the function must not return before the value is
    // set; get() waits for it.
    std::promise<std::thread::id> thread;
    auto timer = factory.CreateDurationTimer();
    timer->Start(1us, [&thread](Reason) { thread.set_value(std::this_thread::get_id()); });
    // Taking the future after Start is fine even if the callback has already run, because the
    // promise keeps the value for it.
    auto future = thread.get_future();
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
}

void RunAndCheck(const char* provider, const Factory& factory, std::thread::id loopThread) {
    const Settings settings = ReadSettings();
    // Printed and flushed before the run begins, so the seed is known even if the run crashes or
    // hangs.
    std::printf("[stress] %s provider: seed %llu (replay with KESTRIN_STRESS_SEED=%llu)\n",
                provider, static_cast<unsigned long long>(settings.seed),
                static_cast<unsigned long long>(settings.seed));
    std::fflush(stdout);
    const auto began = Steady::now();
    // make_shared is required, as starting any timer calls shared_from_this.
    auto harness = std::make_shared<Harness>(settings, factory, loopThread);
    harness->Run();
    Figures figures;
    const auto failures = harness->Check(figures);
    const double seconds = std::chrono::duration<double>(Steady::now() - began).count();
    std::printf(
        "[stress] %s provider: seed %llu, %d worker threads + clock thread + loop thread, "
        "%llu operations, %llu starts (%llu empty), %llu registered, %llu immediate, "
        "%llu callbacks (%llu Expired, of which %llu duration and %llu deadline entries "
        "from the loop; %llu Cancelled), %llu cancels, %llu cancel-alls, "
        "%llu timers created, %llu destroyed (%llu on the loop thread), losses %llu, duplicates "
        "%llu, "
        "violations %llu, %.1f s\n",
        provider, static_cast<unsigned long long>(settings.seed), settings.workers,
        static_cast<unsigned long long>(figures.operations),
        static_cast<unsigned long long>(figures.starts + figures.emptyStarts),
        static_cast<unsigned long long>(figures.emptyStarts),
        static_cast<unsigned long long>(figures.registered),
        static_cast<unsigned long long>(figures.immediate),
        static_cast<unsigned long long>(figures.callbacks),
        static_cast<unsigned long long>(figures.expired),
        static_cast<unsigned long long>(figures.expiredOnLoop[0]),
        static_cast<unsigned long long>(figures.expiredOnLoop[1]),
        static_cast<unsigned long long>(figures.cancelled),
        static_cast<unsigned long long>(figures.cancels),
        static_cast<unsigned long long>(figures.cancelAlls),
        static_cast<unsigned long long>(figures.timersCreated),
        static_cast<unsigned long long>(figures.timersDestroyed),
        static_cast<unsigned long long>(figures.destroyedOnLoop),
        static_cast<unsigned long long>(figures.losses),
        static_cast<unsigned long long>(figures.duplicates),
        static_cast<unsigned long long>(figures.violations), seconds);
    std::fflush(stdout);
    for (const auto& failure : failures) {
        // A non-fatal failure, so every stored message is shown and not just the first.
        ADD_FAILURE() << failure;
    }
    EXPECT_TRUE(failures.empty()) << "replay with KESTRIN_STRESS_SEED=" << settings.seed;
    // Checked apart from the messages because the counters go on past the cap on stored text.
    EXPECT_EQ(figures.losses, 0u);
    EXPECT_EQ(figures.duplicates, 0u);
}

TEST(Stress, ProcessWideProvider) {
    Factory factory;
    // The loop belongs to the default provider here, so its thread has to be found with a probe
    // timer. The test below asks its own provider instead.
    const auto loopThread = LoopThreadOf(factory);
    RunAndCheck("process-wide", factory, loopThread);
}

TEST(Stress, OwnLoopProvider) {
    const auto provider = std::make_shared<OwnLoopProvider>();
    // The loop must be running before the harness starts, since expiries and duration callbacks
    // are delivered on its thread.
    provider->StartThread();
    {
        // The inner scope ends the factory before the loop thread is stopped. RunAndCheck has by
        // then emptied the slots and waited for the callbacks.
        Factory factory(provider);
        RunAndCheck("own-loop", factory, provider->LoopThreadId());
    }
    // Stopped here, by its owner, with nothing left pending on it.
    provider->StopThread();
}

}  // namespace
