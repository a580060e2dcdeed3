// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include "timers/HandleIndex.hpp"

#include <Kestrin/Time/ITimer.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace Kestrin::Time::Boost {

// The entries of one deadline timer, each a heap block of its own, indexed twice: by handle
// (HandleIndex), so that a cancel finds its entry in two cache misses whatever the number
// registered, and in a binary min-heap by deadline, so that finding the due entries touches only
// those, and a start with a random deadline seldom moves more than a slot or two. Callbacks are
// called in ascending handle order, which neither index keeps: a batch of due entries is linked
// into a list and sorted (a merge sort, O(k log k) for k entries, nothing for one) when its first
// entry is taken from it, outside the owner's lock. TakeAll hands the heap's array and the
// index's buckets over whole without touching an entry, so that the owner's lock covers O(1)
// work; the batch then refills the array's slots with (handle, entry) through the index's
// buckets and sorts them in place, reading each entry once, where sorting a list of a million
// cold entries would miss the cache at every step of every pass.
//
// With an ordered set by handle in place of the hash index, a cancel of a random entry among
// 1,000,000 (StartCancelAtSize/random of bench/) measured 2.26x raw Asio's time instead of
// 0.99x, and a start 1.52x instead of 0.65x. Sorting the array in place, against linking every
// entry into the list and sorting that: DeadlineCancelAll/1000000 of kestrin_registry_bench
// 0.37x raw Asio cancelling each instead of 6.63x.
//
// Not thread-safe: the owner guards it, but for MakeBuckets(). Entries are allocated by Prepare()
// and freed by the taker of the returned nodes, and the index's buckets by MakeBuckets(), so that
// none of it has to happen under the owner's lock. Only Prepare(), MakeBuckets() and Insert()
// allocate: a check, a cancel or a destruction cannot fail for want of memory.
class DeadlineRegistry {
public:
    using Callback = std::function<void(ITimer::FinishReason)>;

    // One registered entry. Its heap position is kept while it is registered, its link while it
    // is in a batch.
    struct Entry {
        Entry(std::uint64_t handle, Callback&& callback) noexcept
            : handle(handle), callback(std::move(callback)) {}

        const std::uint64_t handle;
        HandleIndexLink indexLink;
        std::size_t heapPosition = 0;
        Entry* next = nullptr;
        Callback callback;
    };
    struct FreeEntry {
        void operator()(Entry* entry) const noexcept { delete entry; }
    };
    // A prepared or taken entry, owned.
    using Node = std::unique_ptr<Entry, FreeEntry>;

private:
    struct HeapSlot {
        std::int64_t deadline = 0;
        Entry* entry = nullptr;
    };
    using Heap = std::vector<HeapSlot>;
    using Index = HandleIndex<Entry, &Entry::indexLink>;

public:
    // Taken entries, handed out in ascending handle order. Frees those it still holds.
    class Batch {
    public:
        Batch() = default;
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
        ~Batch();

        bool Empty() const noexcept { return list == nullptr && nextOfAll == all.size(); }
        // The lowest-handle entry left, taken out of the batch; requires !Empty().
        Node TakeFirst() noexcept {
            // A CancelAll's batch, once sorted, holds no list: it is handed out slot by slot,
            // inline. DeadlineCancelAll/1000 of bench/: 0.97x the floor, against 1.20x with every
            // entry taken through the merge out of line (0.55x against 0.60x at 100,000).
            if (sorted && list == nullptr) {
                return Node(all[nextOfAll++].entry);
            }
            return TakeFirstMerged();
        }

    private:
        friend class DeadlineRegistry;
        void Push(Entry* entry) noexcept;
        Node TakeFirstMerged() noexcept;
        void SortAllByHandle() noexcept;

        Entry* list = nullptr;  // linked, unsorted until `sorted`
        bool sorted = false;
        // From TakeAll: the heap's array, sorted by handle in place when first taken from, and
        // handed out from `nextOfAll` on; the array and the index's buckets are freed here.
        Heap all;
        std::size_t nextOfAll = 0;
        Index::Buckets buckets;
    };

    // Buckets made for the handle index, or given back by it, to be freed after unlocking.
    using Buckets = Index::Buckets;

    static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

    DeadlineRegistry() = default;
    DeadlineRegistry(const DeadlineRegistry&) = delete;
    DeadlineRegistry& operator=(const DeadlineRegistry&) = delete;
    ~DeadlineRegistry();

    // An entry built outside the registry, ready to be inserted.
    struct Prepared {
        Node entry;
        std::int64_t deadline;
    };

    // Throws std::bad_alloc.
    static Prepared Prepare(std::uint64_t handle, std::int64_t deadline, Callback callback);
    static Callback& CallbackOf(Node& node) noexcept { return node->callback; }

    // The earliest deadline registered, or kNever.
    std::int64_t Earliest() const noexcept { return heap.empty() ? kNever : heap.front().deadline; }

    // Without the owner's lock: the buckets that the handle index wants before the next insert,
    // or none. Throws std::bad_alloc.
    Buckets MakeBuckets() const { return byHandle.MakeBuckets(); }
    // Moves the handle index to `made` first, if that has more buckets; `made` is left with what
    // is to be freed after unlocking. Throws std::bad_alloc, leaving the registry unchanged, when
    // the heap cannot grow.
    void Insert(Prepared&& prepared, Buckets& made);
    // Moves every entry whose deadline is at most `now` into `due`.
    void TakeDue(std::int64_t now, Batch& due) noexcept;
    // The entry with this handle, or an empty node when there is none.
    Node Take(std::uint64_t handle) noexcept;
    // Moves every entry into `into`, which must be empty, leaving the registry empty.
    void TakeAll(Batch& into) noexcept;

private:
    void Place(std::size_t position, const HeapSlot& slot) noexcept;
    // Moves `moving` up from `position`, whose slot it then takes.
    void SiftUp(std::size_t position, HeapSlot moving) noexcept;
    void SiftDown(std::size_t position) noexcept;
    void RemoveFromHeap(std::size_t position) noexcept;

    Index byHandle;
    // A vector: a random cancel among a million entries reaches a slot and its parent, each one
    // cold cache line here and two in a deque (its map's, then its block's). Cancel of a random
    // entry among 1,000,000: 1.01x raw Asio's time with a vector, 1.14x with a deque; Start with
    // a random deadline: 0.63x and 0.75x (StartCancelAtSize/random of bench/, medians of 5 runs).
    // Growing it copies the slots, amortised over the inserts that filled it.
    Heap heap;
};

}  // namespace Kestrin::Time::Boost
