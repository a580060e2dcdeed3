// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// A started entry is one heap block (Entry): its callback, its steady timer and the memory of its
// one wait. The timer's registry maps handles to entries (DurationRegistry); its mutex guards the
// table and every use of a registered entry's steady timer. The road of one entry:
//
// 1. Start builds the entry and arms its wait outside the lock, then registers it under the
//    lock: the mutex is held for a hash-table insert, never while Asio takes its own locks.
//    Measured on idle timeouts restarted from 4 threads on one timer (10,000 connections), as a
//    ratio to raw Boost.Asio: 1.35x with the wait armed under the lock, 1.14x outside it.
// 2. Cancel, CancelAll and the destructor take entries out of the table under the lock, then
//    finish them outside it (Finish: cancel and destroy the steady timer).
// 3. The completion runs on the loop thread. A cancelled one touches nothing of the timer: whoever
//    took its entry out finishes it. An expired one takes its entry out of the table itself,
//    unless someone took it first. Then it calls the callback, without any lock.
//
// Every figure in this directory's comments is a ratio to raw Boost.Asio doing the same work in
// the same run of bench/ (medians of 3 runs unless said otherwise), on the AMD EPYC virtual
// machine whose figures README.md shows, with and without the mechanism.

#include <Kestrin/NotNull.hpp>
#include <Kestrin/Time/Boost/DurationTimer.hpp>

#include "service-provider/ForkGate.hpp"
#include "service-provider/LoopList.hpp"
#include "service-provider/WaitMemory.hpp"
#include "timers/BlockCache.hpp"
#include "timers/DurationRegistry.hpp"
#include "timers/NextTimerId.hpp"
#include "timers/RefCounted.hpp"
#include "timers/SpinningMutex.hpp"

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/wait_traits.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/version.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace Kestrin::Time::Boost {
namespace {

using Callback = std::function<void(ITimer::FinishReason)>;

// A steady-clock waitable timer bound to the io_context's own executor rather than the
// polymorphic any_io_executor: the provider always hands out an io_context, and the concrete
// executor makes each pending entry 72 bytes smaller in Boost 1.74 (a timer of 80 bytes instead
// of 112, a wait of 64 instead of 104) and 96 in 1.81.
using SteadyTimer =
    boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                      boost::asio::wait_traits<std::chrono::steady_clock>,
                                      boost::asio::io_context::executor_type>;

// Room in each entry for Asio's operation around its wait, so that a start makes one allocation
// (or none, with a recycled block) where raw Asio makes two. Without it: 1.54x instead of 1.25x
// on idle timeouts restarted on the loop thread, 1.78x instead of 1.51x on starts from 4 threads
// on one timer, 1.04x instead of 0.90x on Start+Cancel on the loop. The operation around the
// completion (two pointers) takes 64 bytes in Boost 1.74 and 80 in 1.81, as measured; the
// versions in between get the larger room. Sized to the byte, as every pending entry carries it;
// the allocation-count test fails if a version needs more.
constexpr std::size_t kWaitOperationBytes = BOOST_VERSION <= 107400 ? 64 : 80;
using EntryWaitMemory = WaitMemory<kWaitOperationBytes>;

struct Entry;
using EntryRef = boost::intrusive_ptr<Entry>;
using Table = DurationRegistry<Entry>;

// What the timer's entries share with it.
struct Registry {
    // Guards everything below and every use of a registered entry's steady timer.
    SpinningMutex mutex;
    Table entries;
    // Completions of expired waits that claimed their entry just before someone took it out of
    // the table: each still visits the table once, finds nothing, and settles its count here.
    // The destructor waits until none is owed. Signed: a visit may come before it is counted.
    std::ptrdiff_t visitsOwed = 0;
    // Whether the next Start must resize the table before it arms its wait: set under the
    // mutex, read by Start before it takes it.
    std::atomic<bool> resizeWanted{true};
};

// One started entry. Two references hold it: the registration's (the table's, then that of
// whoever takes the entry out of the table) and the completion's (until Asio destroys the
// completion, whether it ran or was discarded).
struct Entry : RefCounted<Entry> {
    // What the entry's completion may do. Changed by compare-exchange, as Start, the loop thread
    // and a canceller may race for it.
    enum State : std::uint8_t {
        kArming,          // built by Start, wait armed, not yet in the table
        kRegistered,      // in the table, or taken out by a canceller who cancelled its wait
        kTaken,           // taken out by a canceller after its wait had expired, and claimed by it
        kCompleting,      // its expired completion claimed it, and takes it out of the table itself
        kCompletedEarly,  // its wait expired before Start registered it
        kAbandoned,       // Start could not register it, and cancelled its wait
    };

    Entry(Registry& registry, std::uint64_t handle, Callback&& callback) noexcept
        : handle(handle), registry(&registry), callback(std::move(callback)) {}

    static void* operator new(std::size_t size) { return TakeBlock(size); }
    static void operator delete(void* block, std::size_t size) noexcept { GiveBlock(block, size); }

    // True for the party that moves the entry from `from` to `to`.
    bool Move(State from, State to) noexcept {
        return state.compare_exchange_strong(from, to, std::memory_order_acq_rel);
    }

    std::atomic<State> state{kArming};
    const std::uint64_t handle;
    Registry* const registry;
    Callback callback;
    std::optional<SteadyTimer> timer;  // destroyed when the entry is finished
    EntryWaitMemory waitMemory;
};

// Converts to the steady timer's nanoseconds, saturating instead of overflowing: a duration too
// long to count in nanoseconds becomes the longest one, which never expires. Only positive
// durations reach here.
std::chrono::steady_clock::duration SaturatingNanoseconds(std::chrono::microseconds duration) {
    using Nanoseconds = std::chrono::steady_clock::duration;
    constexpr auto limit =
        std::chrono::duration_cast<std::chrono::microseconds>(Nanoseconds::max());
    if (duration > limit) {
        return Nanoseconds::max();
    }
    return std::chrono::duration_cast<Nanoseconds>(duration);
}

// Finishes an entry that its caller has taken out of the table: cancels its wait and destroys
// its steady timer. A wait still pending completes with the aborted error, and that completion
// leaves the table alone. One that had expired already may be racing for the entry: whichever
// claims it first decides, and a completion that won still visits the table, so it is counted.
// NOLINTNEXTLINE(bugprone-exception-escape): only a failing mutex throws here, and that is fatal
void Finish(EntryRef taken) noexcept {
    // In a forked child whose copy of the loop is dead, the loop's state may be half changed:
    // the entry and its steady timer are left as they are, for good.
    if (IsDeadAfterFork(taken->timer->get_executor().context())) {
        (void)taken.detach();
        return;
    }
    if (taken->timer->cancel() == 0 && !taken->Move(Entry::kRegistered, Entry::kTaken)) {
        Registry& registry = *taken->registry;
        const std::lock_guard<SpinningMutex> lock(registry.mutex);
        ++registry.visitsOwed;
    }
    taken->timer.reset();
}

// Takes every entry out of the table at once and finishes each, in ascending handle order.
// NOLINTNEXTLINE(bugprone-exception-escape): only a failing mutex throws here, and that is fatal
void FinishAll(Registry& registry) noexcept {
    const ForkGate::Pass pass;
    Table::Batch batch;
    {
        const std::lock_guard<SpinningMutex> lock(registry.mutex);
        batch = registry.entries.TakeAll();
        registry.resizeWanted.store(true, std::memory_order_relaxed);
    }
    batch.SortByHandle();
    for (const Table::Slot& slot : batch) {
        Finish(Adopt(slot.entry));
    }
}

// Requires the registry mutex. Notes whether the table wants resizing before the next insert.
void NoteSize(Registry& registry) noexcept {
    if (registry.entries.WantsResize()) {
        registry.resizeWanted.store(true, std::memory_order_relaxed);
    }
}

// Requires the registry mutex. Resizes the table if it asks for it; the old table is left in
// `old`, to be freed after unlocking. Throws std::bad_alloc, changing nothing.
void ResizeIfWanted(Registry& registry, Table::Slots& old) {
    if (registry.entries.WantsResize()) {
        old = registry.entries.Resize();
    }
    registry.resizeWanted.store(false, std::memory_order_relaxed);
}

// The completion of an expired wait whose entry it claimed: takes the entry out of the table
// and finishes it, unless someone took it out first. Requires a Pass.
void TakeExpired(Entry& entry) noexcept {
    Registry& registry = *entry.registry;
    EntryRef mine;
    {
        const std::lock_guard<SpinningMutex> lock(registry.mutex);
        mine = Adopt(registry.entries.Take(entry.handle));
        if (mine) {
            NoteSize(registry);
        } else {
            --registry.visitsOwed;
        }
    }
    if (mine) {
        mine->timer.reset();
    }
}

// The wait's handler. It holds the entry until Asio destroys it, and names the entry's wait
// memory as its allocator by a plain pointer, which survives a move (see WaitAllocator).
class Completion {
public:
    using allocator_type = WaitAllocator<void, kWaitOperationBytes>;

    explicit Completion(EntryRef entry) noexcept
        : memory(&entry->waitMemory), entry(std::move(entry)) {}

    allocator_type get_allocator() const noexcept { return allocator_type(memory); }

    void operator()(const boost::system::error_code& error) {
        Entry& started = *entry;
        if (error) {
            // Cancelled: by whoever took the entry out of the table, who finishes it, or by a
            // Start that could not register it, which calls nothing.
            if (started.state.load(std::memory_order_acquire) == Entry::kAbandoned) {
                return;
            }
        } else {
            // The claim and the visit to the table pass the fork gate together, so that no fork
            // comes between them: a child would wait for a visit that never comes.
            const ForkGate::Pass pass;
            auto state = started.state.load(std::memory_order_acquire);
            if (state == Entry::kArming &&
                started.state.compare_exchange_strong(state, Entry::kCompletedEarly,
                                                      std::memory_order_acq_rel)) {
                // Completed before Start registered it: Start sees this and finishes it.
            } else if (state == Entry::kRegistered &&
                       started.Move(Entry::kRegistered, Entry::kCompleting)) {
                TakeExpired(started);
            }
            // Otherwise a canceller took it out after it expired, and finishes it.
        }
        // The callback goes with this call, on this thread, as a copy held by the completion
        // would.
        const Callback callback = std::move(started.callback);
        callback(error ? ITimer::Cancelled : ITimer::Expired);
    }

private:
    EntryWaitMemory* memory;
    EntryRef entry;
};

// Builds an entry and starts its wait, first making room for it in the table, so that a
// failure to allocate comes before anything is armed. Throws std::bad_alloc (or what Asio
// throws), leaving the timer as it was: a table allocated for this entry alone goes again.
// Returns the registration's reference.
EntryRef Arm(Registry& registry, boost::asio::io_context& context, std::uint64_t handle,
             std::chrono::microseconds duration, Callback&& callback) {
    Table::Slots oldTable;
    bool tableMadeForThis = false;
    if (registry.resizeWanted.load(std::memory_order_relaxed)) {
        const std::lock_guard<SpinningMutex> lock(registry.mutex);
        tableMadeForThis = registry.entries.Capacity() == 0;
        ResizeIfWanted(registry, oldTable);
    }
    EntryRef entry;
    try {
        entry = Adopt(new Entry(registry, handle, std::move(callback)));
        entry->timer.emplace(context);
        entry->timer->expires_after(SaturatingNanoseconds(duration));
        // Not registered yet, so no other thread can reach this steady timer.
        entry->timer->async_wait(Completion(entry));
        return entry;
    } catch (...) {
        // Back to the caller, to be destroyed outside the fork gate: it is the application's.
        if (entry) {
            callback = std::move(entry->callback);
        }
        if (tableMadeForThis) {
            Table::Batch unused;
            const std::lock_guard<SpinningMutex> lock(registry.mutex);
            if (registry.entries.Size() == 0) {
                unused = registry.entries.TakeAll();
                registry.resizeWanted.store(true, std::memory_order_relaxed);
            }
        }
        throw;
    }
}

// Links an armed entry into the table, unless its completion has come first. Allocates only
// when starts on other threads filled the table since Arm made room; if that fails, the wait
// is cancelled before the failure is reported, so that its callback is never called.
void Register(Registry& registry, EntryRef entry) {
    Table::Slots oldTable;
    {
        std::unique_lock<SpinningMutex> lock(registry.mutex);
        if (!registry.entries.CanInsert()) {
            try {
                ResizeIfWanted(registry, oldTable);
            } catch (...) {
                lock.unlock();
                if (entry->Move(Entry::kArming, Entry::kAbandoned)) {
                    entry->timer.reset();
                    throw;
                }
                entry->timer.reset();  // its completion came first: its callback has run
                return;
            }
        }
        if (entry->Move(Entry::kArming, Entry::kRegistered)) {
            const std::uint64_t handle = entry->handle;
            registry.entries.Insert(handle, entry.detach());
            NoteSize(registry);
            return;
        }
    }
    // Its completion has run already (or is running): the entry was never registered, and the
    // steady timer is still this thread's to destroy.
    entry->timer.reset();
}

}  // namespace

struct DurationTimer::Impl {
    explicit Impl(const std::shared_ptr<IServiceProvider>& provider) : serviceProvider(provider) {}

    // Outlives the provider reference (members go in reverse order); the destructor empties it
    // first, so that no steady timer outlives the event loop this reference may keep alive.
    Registry registry;
    NotNull<std::shared_ptr<IServiceProvider>> serviceProvider;
};

DurationTimer::DurationTimer(const std::shared_ptr<IServiceProvider>& provider)
    : impl(std::make_unique<Impl>(provider)) {
    ForkGate::Install();
}

// NOLINTNEXTLINE(bugprone-exception-escape): only a failing mutex throws here, and that is fatal
DurationTimer::~DurationTimer() {
    Registry& registry = impl->registry;
    FinishAll(registry);
    // Completions that claimed their entry just before it was taken out may still be on their
    // way to the table. Such a visit takes the mutex and nothing else, so this waits only for
    // a completion already running on another thread, never for one still queued.
    for (;;) {
        {
            const ForkGate::Pass pass;
            const std::lock_guard<SpinningMutex> lock(registry.mutex);
            if (registry.visitsOwed == 0) {
                break;
            }
        }
        std::this_thread::yield();
    }
}

TimerId* DurationTimer::Start(const std::chrono::microseconds& duration,
                              std::function<void(ITimer::FinishReason)> callback) {
    if (!callback) {
        return nullptr;
    }
    if (duration.count() <= 0) {
        callback(ITimer::Expired);
        return nullptr;
    }
    TimerId* const handle = NextTimerId();
    Registry& registry = impl->registry;
    // The new entry's slot is likely cold in a large table; by the time the entry is armed and
    // the lock taken, it is not. Start+Cancel on the loop with 1,000,000 pending: 1.31x without,
    // 1.22x with (medians of 5 runs).
    registry.entries.Prefetch(TimerIdValue(handle));
    boost::asio::io_context& context = impl->serviceProvider->GetIoContext();
    // In a forked child whose copy of this loop is dead, the entry never fires there; arming it
    // could reach the parent's descriptors.
    if (IsDeadAfterFork(context)) {
        return handle;
    }
    const ForkGate::Pass pass;
    Register(registry, Arm(registry, context, TimerIdValue(handle), duration, std::move(callback)));
    return handle;
}

void DurationTimer::Cancel(TimerId* handle) {
    const ForkGate::Pass pass;
    Registry& registry = impl->registry;
    EntryRef taken;
    {
        const std::lock_guard<SpinningMutex> lock(registry.mutex);
        taken = Adopt(registry.entries.Take(TimerIdValue(handle)));
        if (taken) {
            NoteSize(registry);
        }
    }
    if (taken) {
        Finish(std::move(taken));
    }
}

void DurationTimer::CancelAll() {
    FinishAll(impl->registry);
}

}  // namespace Kestrin::Time::Boost
