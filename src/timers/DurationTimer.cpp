// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#include <Kestrin/NotNull.hpp>
#include <Kestrin/Time/Boost/DurationTimer.hpp>

#include "service-provider/ForkGate.hpp"
#include "service-provider/LoopList.hpp"
#include "timers/NextTimerId.hpp"

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/detail/wait_handler.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/wait_traits.hpp>
#include <boost/intrusive/set.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

namespace Kestrin::Time::Boost {
namespace {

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

// A steady-clock waitable timer bound to the io_context's own executor rather than the
// polymorphic any_io_executor: the provider always hands out an io_context, and the concrete
// executor makes both the timer and its wait operation smaller and cheaper to start.
using SteadyTimer =
    boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                      boost::asio::wait_traits<std::chrono::steady_clock>,
                                      boost::asio::io_context::executor_type>;

struct Entry;
struct Registry;

// Drops one of an entry's holders; the last one frees the entry.
void Release(Entry& entry) noexcept;

// Hands Boost.Asio the storage reserved inside the entry for the wait's operation, so that a
// start costs one allocation and the loop thread never frees a second block.
template <typename T>
class OperationAllocator {
public:
    using value_type = T;

    explicit OperationAllocator(Entry& entry) noexcept : entry(&entry) {}
    template <typename U>
    // NOLINTNEXTLINE(google-explicit-constructor): allocators rebind implicitly
    OperationAllocator(const OperationAllocator<U>& other) noexcept : entry(other.entry) {}

    T* allocate(std::size_t count);
    void deallocate(T* block, std::size_t count) noexcept;

    template <typename U>
    bool operator==(const OperationAllocator<U>& other) const noexcept {
        return entry == other.entry;
    }
    template <typename U>
    bool operator!=(const OperationAllocator<U>& other) const noexcept {
        return entry != other.entry;
    }

private:
    template <typename U>
    friend class OperationAllocator;
    Entry* entry;
};

// The wait's completion: the entry, and whether this copy holds it. A moved-from completion
// still names its entry, because Boost.Asio asks it for the allocator when it frees the
// operation after a failed start. The owning copy holds the entry (and through it the callback
// and the registry) until Boost.Asio destroys it, whether it ran or was discarded at shutdown.
class Completion {
public:
    using allocator_type = OperationAllocator<void>;

    explicit Completion(Entry& entry) noexcept : entry(&entry) {}
    Completion(Completion&& other) noexcept
        : entry(other.entry), owner(std::exchange(other.owner, false)) {}
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;
    Completion& operator=(Completion&&) = delete;
    ~Completion() {
        if (owner) {
            Release(*entry);
        }
    }

    allocator_type get_allocator() const noexcept { return allocator_type(*entry); }

    void operator()(const boost::system::error_code& error);

private:
    Entry* entry;
    bool owner = true;
};

using Operation = boost::asio::detail::wait_handler<Completion, SteadyTimer::executor_type>;

using EntryHook =
    boost::intrusive::set_base_hook<boost::intrusive::optimize_size<true>,
                                    boost::intrusive::link_mode<boost::intrusive::normal_link>>;

// One started timer, in a single heap block: the registry's link, the callback, the steady
// timer and the storage for its wait's operation.
//
// Two holders keep the block: its starter and then the registry, until the entry is taken out
// and its steady timer destroyed; and the completion, until Boost.Asio destroys it, which may
// be after the DurationTimer is gone (queued completions) or when the io_context discards it.
// The operation memory needs no hold of its own: Boost.Asio frees it while the completion
// still exists (it moves the completion out first, the way it supports handlers that own their
// operation's memory), and when a start fails the starter's hold is still there. Every block
// holds its registry from its start until it is freed.
struct Entry : EntryHook {
    Entry(Registry& owner, std::uint64_t id, std::function<void(ITimer::FinishReason)>&& call)
        : key(id), registry(&owner), callback(std::move(call)) {}

    SteadyTimer& Timer() noexcept {
        return *std::launder(reinterpret_cast<SteadyTimer*>(timerStorage));
    }
    // Destroying the steady timer also cancels its wait if that is still pending.
    void DestroyTimer() noexcept { Timer().~SteadyTimer(); }

    // Where the entry stands. Start arms the steady timer before registering the entry, so a
    // short wait can complete first: the completion then marks it kCompletedEarly and Start,
    // seeing that, does not register it. kRegistered and kTaken change only under the registry
    // mutex; the completion reads them without it, so that a cancelled entry's completion
    // takes no lock.
    enum State : std::uint8_t { kArming, kRegistered, kTaken, kCompletedEarly };

    const std::uint64_t key;
    std::atomic<std::uint32_t> holders{0};
    std::atomic<State> state{kArming};
    // Touched only through the allocator, which Boost.Asio calls in order for one wait.
    bool operationInUse = false;
    Registry* const registry;
    std::function<void(ITimer::FinishReason)> callback;
    alignas(SteadyTimer) unsigned char timerStorage[sizeof(SteadyTimer)];
    alignas(Operation) unsigned char operation[sizeof(Operation)];
};

struct EntryKey {
    using type = std::uint64_t;
    const type& operator()(const Entry& entry) const noexcept { return entry.key; }
};

using EntrySet = boost::intrusive::set<Entry, boost::intrusive::key_of_value<EntryKey>,
                                       boost::intrusive::constant_time_size<false>>;

// Locks the registry mutex, first spinning briefly on try_lock: the mutex is only ever held for
// a few list and tree operations, so a contender that waits a moment usually gets it without
// the two system calls of sleeping on it and being woken.
std::unique_lock<std::mutex> LockBriefly(std::mutex& mutex) {
    for (int spin = 0; spin < 100; ++spin) {
        if (mutex.try_lock()) {
            return std::unique_lock<std::mutex>(mutex, std::adopt_lock);
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return std::unique_lock<std::mutex>(mutex);
}

// Keeps data written by different threads apart, so that they do not contend for one line.
constexpr std::size_t kCacheLine = 64;

// Freed entry blocks kept for this timer's next starts. A busy timer then rarely goes to the
// general allocator, for which these blocks are too big to take its fast path, and which would
// otherwise see them made on one thread and freed on another (the loop thread).
class BlockPool {
public:
    BlockPool() = default;
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;
    ~BlockPool() {
        FreeChain(spare.exchange(nullptr, std::memory_order_acquire));
        FreeChain(local);
        FreeChain(incoming.exchange(nullptr, std::memory_order_acquire));
    }

    // A block for the next entry, or null. Any thread, no lock.
    void* Take() noexcept { return spare.exchange(nullptr, std::memory_order_acquire); }

    // Keeps a freed block, or frees it when the pool is full. Any thread, no lock.
    void Give(void* block) noexcept {
        if (count.fetch_add(1, std::memory_order_relaxed) >= kCapacity) {
            count.fetch_sub(1, std::memory_order_relaxed);
            ::operator delete(block);
            return;
        }
        auto* const free = new (block) FreeBlock{incoming.load(std::memory_order_relaxed)};
        while (!incoming.compare_exchange_weak(free->next, free, std::memory_order_release,
                                               std::memory_order_relaxed)) {
        }
    }

    // Puts a kept block where the next Take finds it. Only under the registry mutex, so that
    // `spare` has one writer and `local` one user at a time; taking the whole incoming stack
    // at once leaves no room for the ABA problem of popping single blocks.
    void Refill() noexcept {
        if (spare.load(std::memory_order_relaxed) != nullptr) {
            return;
        }
        if (local == nullptr) {
            local = incoming.exchange(nullptr, std::memory_order_acquire);
            if (local == nullptr) {
                return;
            }
        }
        FreeBlock* const block = local;
        local = block->next;
        block->next = nullptr;
        count.fetch_sub(1, std::memory_order_relaxed);
        spare.store(block, std::memory_order_release);
    }

private:
    struct FreeBlock {
        FreeBlock* next;
    };

    // Enough for a burst of a thousand or so starts in flight; more goes back to the heap.
    static constexpr int kCapacity = 1024;

    static void FreeChain(void* chain) noexcept {
        for (auto* block = static_cast<FreeBlock*>(chain); block != nullptr;) {
            FreeBlock* const next = block->next;
            ::operator delete(static_cast<void*>(block));
            block = next;
        }
    }

    // Pushed to by whoever frees a block, mostly the loop thread.
    alignas(kCacheLine) std::atomic<FreeBlock*> incoming{nullptr};
    std::atomic<int> count{0};
    // Taken from by starters without the lock: kept off the lines that others write.
    alignas(kCacheLine) std::atomic<FreeBlock*> spare{nullptr};
    // Used under the registry mutex only.
    FreeBlock* local = nullptr;
};

// The registry, shared with every entry still alive, so that a completion running after the
// timer's destruction finds its entry already taken out instead of freed memory.
struct Registry {
    // Guards `entries` and every use of a steady timer while its entry is registered.
    alignas(kCacheLine) std::mutex mutex;
    EntrySet entries;
    // The timer itself, and every entry block in use.
    // Dropped mostly by the loop thread, so kept off the mutex's line.
    alignas(kCacheLine) std::atomic<std::uint32_t> holders{1};
    BlockPool pool;

    void Release() noexcept {
        if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }
};

// Frees an entry whose steady timer is gone (or was never made), and drops its registry. The
// block is kept for reuse, unless its start failed: a failed start leaves nothing behind.
void DestroyEntry(Entry* entry, bool reuse = true) noexcept {
    Registry& registry = *entry->registry;
    entry->~Entry();
    if (reuse) {
        registry.pool.Give(entry);
    } else {
        ::operator delete(static_cast<void*>(entry));
    }
    registry.Release();
}

void Release(Entry& entry) noexcept {
    if (entry.holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        DestroyEntry(&entry);
    }
}

// The entry with the highest handle, or null. The tree's header keeps its rightmost node, so
// this is O(1) (unlike stepping back from end(), which walks down from the root).
Entry* Newest(EntrySet& entries) noexcept {
    if (entries.empty()) {
        return nullptr;
    }
    return &*EntrySet::value_traits::to_value_ptr(
        EntrySet::node_traits::get_right(entries.end().pointed_node()));
}

// Handles increase, so a new entry nearly always goes last, which costs O(1).
void Insert(EntrySet& entries, Entry& entry) noexcept {
    Entry* const newest = Newest(entries);
    if (newest == nullptr || newest->key < entry.key) {
        entries.push_back(entry);
    } else {
        entries.insert_unique(entry);
    }
}

// Looks a handle up, trying the newest entry first: a timeout that is cancelled soon after its
// start is the common case, and then this costs O(1) however many entries are pending.
EntrySet::iterator Find(EntrySet& entries, std::uint64_t key) {
    Entry* const newest = Newest(entries);
    if (newest != nullptr && newest->key == key) {
        return entries.iterator_to(*newest);
    }
    return entries.find(key);
}

// Takes an entry out of the registry; the caller holds the registry mutex. From here on no
// other thread uses its steady timer, so the caller finishes it after unlocking.
void Unregister(Registry& registry, Entry& entry) noexcept {
    registry.entries.erase(registry.entries.iterator_to(entry));
    entry.state.store(Entry::kTaken, std::memory_order_relaxed);
}

// Destroys the steady timer of an entry taken out of the registry (cancelling its wait if that
// is pending) and drops the registration's hold. Called without the registry mutex: this is
// where Boost.Asio may wake the loop thread.
void Finish(Entry& entry) noexcept {
    entry.DestroyTimer();
    Release(entry);
}

// Takes every entry out of the registry and finishes each, in ascending id order.
void FinishAll(Registry& registry) {
    const ForkGate::Pass pass;
    EntrySet taken;
    {
        const auto lock = LockBriefly(registry.mutex);
        for (Entry& entry : registry.entries) {
            entry.state.store(Entry::kTaken, std::memory_order_relaxed);
        }
        taken.swap(registry.entries);
    }
    while (Entry* const entry = taken.unlink_leftmost_without_rebalance()) {
        Finish(*entry);
    }
}

template <typename T>
T* OperationAllocator<T>::allocate(std::size_t count) {
    const std::size_t bytes = count * sizeof(T);
    if (!entry->operationInUse && bytes <= sizeof(entry->operation) &&
        alignof(T) <= alignof(Operation)) {
        entry->operationInUse = true;
        return reinterpret_cast<T*>(entry->operation);
    }
    // Not the one wait operation this storage is sized for.
    return static_cast<T*>(::operator new(bytes));
}

template <typename T>
void OperationAllocator<T>::deallocate(T* block, std::size_t) noexcept {
    if (reinterpret_cast<unsigned char*>(block) == entry->operation) {
        entry->operationInUse = false;
        return;
    }
    ::operator delete(static_cast<void*>(block));
}

void Completion::operator()(const boost::system::error_code& error) {
    Entry& started = *entry;
    std::optional<ForkGate::Pass> pass(std::in_place);
    auto state = started.state.load(std::memory_order_acquire);
    // Completed before Start registered the entry: Start sees this and finishes it.
    if (state == Entry::kArming && started.state.compare_exchange_strong(
                                       state, Entry::kCompletedEarly, std::memory_order_acq_rel)) {
        state = Entry::kCompletedEarly;
    }
    // Cancel, CancelAll and the destructor take the entry out before they cancel it, so their
    // completions find nothing to erase and take no lock.
    if (state == Entry::kRegistered) {
        Registry& registry = *started.registry;
        bool taken = false;
        {
            const auto lock = LockBriefly(registry.mutex);
            if (started.state.load(std::memory_order_relaxed) == Entry::kRegistered) {
                Unregister(registry, started);
                taken = true;
            }
        }
        if (taken) {
            Finish(started);
        }
    }
    pass.reset();
    // The callback goes with this call, on this thread, as a copy held by the completion would.
    const auto callback = std::move(started.callback);
    callback(error ? ITimer::Cancelled : ITimer::Expired);
}

// Drops the timer's hold on its registry.
struct RegistryHandle {
    RegistryHandle() : registry(new Registry) {}
    RegistryHandle(const RegistryHandle&) = delete;
    RegistryHandle& operator=(const RegistryHandle&) = delete;
    ~RegistryHandle() { registry->Release(); }

    Registry* const registry;
};

}  // namespace

struct DurationTimer::Impl {
    explicit Impl(const std::shared_ptr<IServiceProvider>& provider) : serviceProvider(provider) {}

    // Outlives the provider reference (members go in reverse order), and entries may hold it
    // longer still, so the destructor empties it first: no steady timer may outlive the event
    // loop that this reference can be the last to keep alive.
    RegistryHandle registry;
    NotNull<std::shared_ptr<IServiceProvider>> serviceProvider;
};

DurationTimer::DurationTimer(const std::shared_ptr<IServiceProvider>& provider)
    : impl(std::make_unique<Impl>(provider)) {
    ForkGate::Install();
}

// NOLINTNEXTLINE(bugprone-exception-escape): only a failing mutex throws here, and that is fatal
DurationTimer::~DurationTimer() {
    // Destroying the steady timers here, before the provider reference goes, keeps them from
    // outliving their io_context. Queued completions find their entries already taken out.
    FinishAll(*impl->registry.registry);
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

    TimerId* const id = NextTimerId();
    boost::asio::io_context& context = impl->serviceProvider->GetIoContext();
    Registry& registry = *impl->registry.registry;
    // In a forked child whose copy of this loop is dead, the entry never fires there; arming it
    // could reach the parent's descriptors.
    if (IsDeadAfterFork(context)) {
        return id;
    }
    const ForkGate::Pass pass;

    // Build and arm the entry outside the lock; under it, only link the entry in.
    void* block = registry.pool.Take();
    if (block == nullptr) {
        block = ::operator new(sizeof(Entry));
    }
    // The block holds its registry from here on, so that whatever frees it (possibly a
    // completion that runs before this Start has even returned) finds the registry alive.
    registry.holders.fetch_add(1, std::memory_order_relaxed);
    auto* const entry = new (block) Entry(registry, TimerIdValue(id), std::move(callback));
    try {
        new (entry->timerStorage) SteadyTimer(context);
    } catch (...) {
        DestroyEntry(entry, false);
        throw;
    }
    // The starter's hold, which passes to the registry.
    entry->holders.store(1, std::memory_order_relaxed);
    try {
        entry->Timer().expires_after(SaturatingNanoseconds(duration));
        // The completion about to be made: exactly one of its copies holds the entry, and
        // whichever it is drops that hold when it goes, also when starting the wait fails.
        entry->holders.store(2, std::memory_order_relaxed);
        // Not registered yet, so no other thread can reach this steady timer.
        entry->Timer().async_wait(Completion(*entry));
    } catch (...) {
        // The wait never started: nothing was registered and nothing is called. The
        // completion's copies are gone with the unwinding, so this hold is normally the last.
        entry->DestroyTimer();
        if (entry->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            DestroyEntry(entry, false);
        }
        throw;
    }

    {
        const auto lock = LockBriefly(registry.mutex);
        auto arming = Entry::kArming;
        if (entry->state.compare_exchange_strong(arming, Entry::kRegistered,
                                                 std::memory_order_acq_rel)) {
            Insert(registry.entries, *entry);
            registry.pool.Refill();
            return id;
        }
    }
    // Its completion has run already (or is running): the entry was never registered, and the
    // steady timer is still this thread's to destroy.
    Finish(*entry);
    return id;
}

void DurationTimer::Cancel(TimerId* id) {
    const ForkGate::Pass pass;
    Registry& registry = *impl->registry.registry;
    Entry* found = nullptr;
    {
        const auto lock = LockBriefly(registry.mutex);
        const auto position = Find(registry.entries, TimerIdValue(id));
        if (position != registry.entries.end()) {
            found = &*position;
            Unregister(registry, *found);
        }
    }
    if (found != nullptr) {
        Finish(*found);
    }
}

void DurationTimer::CancelAll() {
    FinishAll(*impl->registry.registry);
}

}  // namespace Kestrin::Time::Boost
