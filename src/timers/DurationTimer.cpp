// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// A started entry is one heap block (Entry): its steady timer, its wait's memory and its links
// in the timer's registry, which indexes entries by handle and keeps them in handle order. The
// registry's mutex guards both and every use of a registered entry's steady timer. The wait's
// completion owns the entry and holds the callback and a reference to the registry. The road of
// one callback:
//
// 1. Start makes the entry and its steady timer without the mutex. Under it, Start registers the
//    entry, sets the expiry and arms the wait; then it unlocks and touches the timer no more.
//    Every completion begins by taking the mutex, so none runs before that unlock: a callback
//    may destroy its own timer at any moment.
// 2. Cancel and CancelAll cancel steady timers under the mutex; a cancelled wait completes on
//    the loop thread with the aborted error.
// 3. The completion takes its entry out under the mutex, destroying the steady timer, and calls
//    the callback after unlocking. Asio then destroys the completion, with the callback and the
//    entry, outside every lock.
// 4. The destructor cancels every entry and empties the registry. Completions still queued keep
//    the registry alive and find their entry gone; their callbacks get Cancelled.
//
// Each speed mechanism's comment gives its gain on a case of bench/, measured as HACKING.md says.

#include <Kestrin/NotNull.hpp>
#include <Kestrin/Time/Boost/DurationTimer.hpp>

#include "service-provider/ForkGate.hpp"
#include "service-provider/LoopList.hpp"
#include "service-provider/WaitMemory.hpp"
#include "timers/AdaptiveMutex.hpp"
#include "timers/BlockCache.hpp"
#include "timers/HandleIndex.hpp"
#include "timers/NextTimerId.hpp"
#include "timers/SteadyTimer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>
#include <boost/system/error_code.hpp>
#include <boost/version.hpp>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace Kestrin::Time::Boost {
namespace {

using Callback = std::function<void(ITimer::FinishReason)>;

// Room in each entry for Asio's operation around its wait: a start allocates one block where raw
// Asio allocates two. Without it, OnLoop/interleaved/1000 1.32x raw instead of 1.18x, and
// MemoryPerEntry 0.97x instead of 0.94x; IdleTimeout/shared_timer/100000 gains nothing (1.27x
// without, 1.29x with). Sized to the byte, as every pending entry carries it: 104 bytes in
// Boost 1.74, 120 in 1.81 and, to be safe, the versions between. The allocation-count test fails if
// one needs more.
constexpr std::size_t kWaitOperationBytes = BOOST_VERSION <= 107400 ? 104 : 120;
using EntryWaitMemory = WaitMemory<kWaitOperationBytes>;

// Unlinked by the entry's own erase, or with the whole list.
using OrderLink =
    boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

// One started entry, owned by its wait's completion; its links and steady timer are guarded by
// the registry's mutex.
struct Entry {
    explicit Entry(std::uint64_t handle) noexcept : handle(handle) {}

    static void* operator new(std::size_t size) { return TakeBlock(size); }
    static void operator delete(void* block, std::size_t size) noexcept { GiveBlock(block, size); }

    OrderLink order;  // linked while registered
    HandleIndexLink index;
    const std::uint64_t handle;
    std::optional<SteadyTimer> timer;
    EntryWaitMemory waitMemory;
};

using Order =
    boost::intrusive::list<Entry, boost::intrusive::member_hook<Entry, OrderLink, &Entry::order>,
                           boost::intrusive::constant_time_size<false>>;
using Index = HandleIndex<Entry, &Entry::index>;

// The registered entries of one timer, shared with their completions, which may outlive it;
// guarded by the mutex. Found by handle in a hash index, and kept in handle order for CancelAll
// and the destructor, which cancel in that order. With an ordered set in place of the index,
// OnLoop/interleaved/1000000 2.70x raw instead of 1.16x, IdleTimeout/on_loop/100000 2.40x
// instead of 1.29x.
//
// Starts on several threads register their handles a little out of order, so an insert walks
// back over the few entries registered since its handle was drawn, which are still in cache.
// One that would walk further, a start delayed between drawing its handle and registering,
// joins the strays instead: the cost under the lock stays flat in the number of entries, and the
// strays are sorted when they are cancelled together, merged into the order as they go.
struct Registry : boost::intrusive_ref_counter<Registry, boost::thread_safe_counter> {
    // Indexes the entry and places it in handle order, or among the strays.
    void Insert(Entry& entry) noexcept {
        index.Insert(entry);
        auto after = inOrder.end();
        for (std::size_t steps = 0;
             after != inOrder.begin() && std::prev(after)->handle > entry.handle; ++steps) {
            if (steps == kPlacingSteps) {
                strays.push_back(entry);
                return;
            }
            --after;
        }
        inOrder.insert(after, entry);
    }
    void Erase(Entry& entry) noexcept {
        index.Erase(entry);
        entry.order.unlink();
    }
    // The first entry registered, or null.
    Entry* Any() noexcept {
        return !inOrder.empty() ? &inOrder.front() : !strays.empty() ? &strays.front() : nullptr;
    }
    // Calls `visit` with every entry, in ascending handle order.
    template <typename Visit>
    void ForEachInHandleOrder(Visit visit) {
        strays.sort([](const Entry& a, const Entry& b) { return a.handle < b.handle; });
        auto stray = strays.begin();
        for (Entry& entry : inOrder) {
            for (; stray != strays.end() && stray->handle < entry.handle; ++stray) {
                visit(*stray);
            }
            visit(entry);
        }
        for (; stray != strays.end(); ++stray) {
            visit(*stray);
        }
    }
    // Forgets every entry, destroying its steady timer; `out` receives the index's arrays.
    void Clear(Index::Buckets& out) noexcept {
        index.Clear(out);
        const auto destroyTimer = [](Entry* entry) { entry->timer.reset(); };
        inOrder.clear_and_dispose(destroyTimer);
        strays.clear_and_dispose(destroyTimer);
    }

    // Entries walked back over, at most, to place one in order.
    static constexpr std::size_t kPlacingSteps = 16;

    AdaptiveMutex mutex;
    Order inOrder;
    Order strays;  // in no order until sorted
    Index index;
};

// Requires the registry's mutex. Whether the loop of `entry`, which is that of every entry of its
// timer, is dead in this forked child: its state may be half changed there, so the steady timers
// are neither cancelled nor destroyed, and their completions never run.
bool OnDeadLoop(Entry& entry) noexcept {
    return IsDeadAfterFork(entry.timer->get_executor().context());
}

// A positive duration in the steady timer's nanoseconds, saturating: one too long to count in
// nanoseconds becomes the longest, which never expires.
std::chrono::steady_clock::duration SaturatingNanoseconds(std::chrono::microseconds duration) {
    using Nanoseconds = std::chrono::steady_clock::duration;
    constexpr auto limit =
        std::chrono::duration_cast<std::chrono::microseconds>(Nanoseconds::max());
    if (duration > limit) {
        return Nanoseconds::max();
    }
    return std::chrono::duration_cast<Nanoseconds>(duration);
}

// The handler of one wait, whose allocator is its entry's wait memory. Asio destroys it after
// the call, on the loop thread and outside every lock, or uncalled when the io_context goes.
class Completion {
public:
    using allocator_type = WaitAllocator<void, kWaitOperationBytes>;

    Completion(boost::intrusive_ptr<Registry> registry, Callback&& callback) noexcept
        : registry(std::move(registry)), callback(std::move(callback)) {}
    Completion(Completion&& other) noexcept
        : registry(std::move(other.registry)),
          entry(std::move(other.entry)),
          memory(other.memory),
          callback(std::exchange(other.callback, nullptr)) {}
    Completion& operator=(Completion&&) = delete;
    ~Completion() {
        // Asio destroys the handler of a wait it failed to start inside async_wait, while Start
        // holds the mutex. The callback is the application's: it goes back into the completion
        // that Start moved from, to be destroyed after unlocking, and with it the entry.
        if (entry && returnTo != nullptr) {
            returnTo->callback = std::move(callback);
            returnTo->entry = std::move(entry);
        }
    }

    allocator_type get_allocator() const noexcept { return allocator_type(memory); }

    // Makes the entry and its steady timer. Throws std::bad_alloc.
    Entry& MakeEntry(std::uint64_t handle, boost::asio::io_context& context) {
        entry.reset(new Entry(handle));
        memory = &entry->waitMemory;
        entry->timer.emplace(context);
        return *entry;
    }

    void operator()(const boost::system::error_code& error) {
        {
            const ForkGate::Pass pass;
            const std::lock_guard<AdaptiveMutex> lock(registry->mutex);
            // Taken out already if the timer is gone.
            if (entry->order.is_linked()) {
                registry->Erase(*entry);
                entry->timer.reset();
            }
        }
        callback(error ? ITimer::Cancelled : ITimer::Expired);
    }

    // Set by Start, on its own thread, while it starts a wait.
    static thread_local Completion* returnTo;

private:
    boost::intrusive_ptr<Registry> registry;
    std::unique_ptr<Entry> entry;
    EntryWaitMemory* memory = nullptr;
    Callback callback;
};

thread_local Completion* Completion::returnTo = nullptr;

// Makes the index's new buckets if it asked for some, the entry and its steady timer; then, under
// the mutex, registers the entry, sets its expiry, arms its wait and installs the buckets. If
// arming throws, nothing stays registered, `completion` holds the callback and the entry, and the
// callback never runs.
void Arm(Registry& registry, boost::asio::io_context& context, std::uint64_t handle,
         std::chrono::microseconds duration, Completion& completion) {
    const ForkGate::Pass pass;
    Index::Buckets grown = registry.index.MakeBuckets();  // freed after unlocking
    Entry& entry = completion.MakeEntry(handle, context);
    const std::lock_guard<AdaptiveMutex> lock(registry.mutex);
    registry.Insert(entry);
    entry.timer->expires_after(SaturatingNanoseconds(duration));
    Completion::returnTo = &completion;
    try {
        entry.timer->async_wait(std::move(completion));
    } catch (...) {
        Completion::returnTo = nullptr;
        registry.Erase(entry);
        entry.timer.reset();
        throw;
    }
    Completion::returnTo = nullptr;
    // Only once nothing can fail: a start that throws leaves the index as it was.
    registry.index.Grow(grown);
}

}  // namespace

struct DurationTimer::Impl {
    explicit Impl(const std::shared_ptr<IServiceProvider>& provider) : serviceProvider(provider) {}

    // Released before the provider reference (members go in reverse order), once the
    // destructor has destroyed every steady timer.
    const boost::intrusive_ptr<Registry> registry{new Registry};
    NotNull<std::shared_ptr<IServiceProvider>> serviceProvider;
};

DurationTimer::DurationTimer(const std::shared_ptr<IServiceProvider>& provider)
    : impl(std::make_unique<Impl>(provider)) {
    ForkGate::Install();
}

// NOLINTNEXTLINE(bugprone-exception-escape): only a failing mutex throws here, and that is fatal
DurationTimer::~DurationTimer() {
    Index::Buckets freed;  // after unlocking
    const ForkGate::Pass pass;
    Registry& registry = *impl->registry;
    const std::lock_guard<AdaptiveMutex> lock(registry.mutex);
    Entry* const any = registry.Any();
    if (any != nullptr && OnDeadLoop(*any)) {
        return;  // the entries stay, with their completions, on the dead loop
    }
    registry.ForEachInHandleOrder([](Entry& entry) { entry.timer->cancel(); });
    registry.Clear(freed);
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
    boost::asio::io_context& context = impl->serviceProvider->GetIoContext();
    // In a forked child whose copy of this loop is dead, the entry never fires there; arming it
    // could reach the parent's descriptors.
    if (IsDeadAfterFork(context)) {
        return handle;
    }
    // Destroyed here, outside the mutex and the fork gate, with the callback if arming failed.
    Completion completion(impl->registry, std::move(callback));
    Arm(*impl->registry, context, TimerIdValue(handle), duration, completion);
    return handle;
}

void DurationTimer::Cancel(TimerId* handle) {
    const ForkGate::Pass pass;
    Registry& registry = *impl->registry;
    const std::lock_guard<AdaptiveMutex> lock(registry.mutex);
    Entry* const found = registry.index.Find(TimerIdValue(handle));
    if (found != nullptr && !OnDeadLoop(*found)) {
        found->timer->cancel();
    }
}

void DurationTimer::CancelAll() {
    const ForkGate::Pass pass;
    Registry& registry = *impl->registry;
    const std::lock_guard<AdaptiveMutex> lock(registry.mutex);
    Entry* const any = registry.Any();
    if (any != nullptr && OnDeadLoop(*any)) {
        return;
    }
    registry.ForEachInHandleOrder([](Entry& entry) { entry.timer->cancel(); });
}

}  // namespace Kestrin::Time::Boost
