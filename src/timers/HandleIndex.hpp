// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <boost/intrusive/parent_from_member.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace Kestrin::Time::Boost {

// The link that an entry carries to be indexed by handle: the next entry of its bucket.
// Meaningless once the index has forgotten it.
struct HandleIndexLink {
    HandleIndexLink* next = nullptr;
};

// The registered entries of one timer, indexed by handle: a hash table of chained buckets, the
// bucket of a handle being its value modulo a prime. Handles are drawn in sequence from a counter
// that every timer shares, so a timer's own handles come consecutive or spread by the starts of
// others; modulo a prime, any such stride spreads them over distinct buckets, while consecutive
// handles still fill neighbouring buckets, which stay in cache. A power of two would send a
// stride of 2 into half the buckets. Handles never repeat, so an insert puts the entry at the
// head of its bucket without looking for a duplicate among cold entries, and the newest entry,
// the one most often cancelled or completed next, is found and unlinked first. A bucket links
// one way only: an insert writes nothing into the entries already there, which are cold once a
// million are pending, and an erase walks only over entries inserted after its own.
//
// Find, insert and erase cost O(1) on average in any arrival order. The buckets grow
// to about twice as many once the index holds more entries than buckets. The owner allocates the
// new array without its lock (MakeBuckets) and installs it under the lock (Grow); from then on,
// every insert and erase moves the entries of a few buckets of the old array into the new one,
// so no operation relinks more than a few entries, and the old array is empty, and handed back
// to be freed after unlocking, before the index can want to grow again. A lookup meanwhile looks
// in the new array, then in the old one where that has not been moved yet.
//
// Modulo a prime rather than a power of two: restarting the oldest of a million timeouts whose
// handles alternate with three other timers' took 333 ns against 574 (RestartOldest/1000000/
// stride:4 of kestrin_registry_bench). A few buckets moved per operation rather than a whole
// rehash under the lock: with 8 threads restarting timeouts at a million pending on a timer
// each, no Start over 10 ms in 5 s against 18, the longest 9.4 ms against 30.8
// (SharedRestart/1000000). Medians of 5 runs of each build, as HACKING.md says.
//
// `Entry` has a `HandleIndexLink` member `Link` and a `const std::uint64_t handle`. Not
// thread-safe: the owner guards it, but for MakeBuckets().
template <typename Entry, HandleIndexLink Entry::*Link>
class HandleIndex {
public:
    // Two: a timeout restarted on its own timer object, whose cancelled entry stays until its
    // completion runs, fits without an array.
    static constexpr std::size_t kFirstBuckets = 2;

    // Bucket arrays made for the index, or given back by it, to be freed after unlocking. Those
    // given back by Clear() still link the entries that the index forgot, for ForEach().
    struct Buckets {
        std::unique_ptr<HandleIndexLink*[]> array;
        std::size_t count = 0;
        std::unique_ptr<HandleIndexLink*[]> spare;   // a second array given back
        std::size_t spareCount = 0;                  // its buckets that may still link entries
        HandleIndexLink* first[kFirstBuckets] = {};  // the index's own first buckets, from Clear()
    };

    // Visits every entry that Clear() forgot into `cleared`, bucket by bucket, without the owner's
    // lock. With a timer's handles drawn consecutively, the buckets hold them in ascending order
    // but for one wrap, and the entries, allocated in that order, come in address order.
    template <typename Visit>
    static void ForEach(const Buckets& cleared, Visit visit) {
        const auto walk = [&visit](HandleIndexLink* const* buckets, std::size_t count) {
            for (std::size_t bucket = 0; bucket < count; ++bucket) {
                for (HandleIndexLink* link = buckets[bucket]; link != nullptr; link = link->next) {
                    visit(EntryOf(link));
                }
            }
        };
        walk(cleared.first, kFirstBuckets);
        walk(cleared.array.get(), cleared.array ? cleared.count : 0);
        walk(cleared.spare.get(), cleared.spare ? cleared.spareCount : 0);
    }

    HandleIndex() = default;
    HandleIndex(const HandleIndex&) = delete;
    HandleIndex& operator=(const HandleIndex&) = delete;
    ~HandleIndex() = default;

    // Without the owner's lock: the buckets that the index has asked for, or none. Throws
    // std::bad_alloc.
    Buckets MakeBuckets() const {
        Buckets made;
        made.count = wanted.load(std::memory_order_relaxed);
        if (made.count != 0) {
            made.array = std::make_unique<HandleIndexLink*[]>(made.count);  // zeroed
        }
        return made;
    }
    // Starts moving the index to `made` if that has more buckets than the index and no move is
    // under way; `made` is left with what is to be freed after unlocking.
    void Grow(Buckets& made) noexcept {
        made.spare = older.count == 0 ? std::move(older.array) : nullptr;  // a finished move's
        if (made.array && made.count > current.count && older.count == 0) {
            older = std::move(current);
            current.array = std::move(made.array);
            current.count = made.count;
            moved = 0;
            wanted.store(0, std::memory_order_relaxed);
        }
    }

    // Requires a handle that is not indexed.
    void Insert(Entry& entry) noexcept {
        LinkAtHead(Head(current, entry.handle), entry.*Link);
        ++size;
        if (size > current.count && older.count == 0) {
            wanted.store(NextCount(current.count), std::memory_order_relaxed);
        }
        Move();
    }
    // The entry indexed under `handle`, or null.
    Entry* Find(std::uint64_t handle) noexcept {
        Entry* found = FindIn(Head(current, handle), handle);
        if (found == nullptr && older.count != 0 && older.Bucket(handle) >= moved) {
            found = FindIn(Head(older, handle), handle);
        }
        return found;
    }
    // Requires an indexed entry.
    void Erase(Entry& entry) noexcept {
        HandleIndexLink* const link = &(entry.*Link);
        if (!Unlink(Head(current, entry.handle), link) && older.count != 0) {
            Unlink(Head(older, entry.handle), link);  // not moved yet
        }
        --size;
        Move();
    }
    // Forgets every entry at once, touching none; `out` receives the arrays to be freed after
    // unlocking.
    void Clear(Buckets& out) noexcept {
        out.count = current.array ? current.count : 0;
        out.array = std::move(current.array);
        // A finished move's array is empty: its count is 0 then.
        out.spareCount = older.array ? older.count : 0;
        out.spare = std::move(older.array);
        out.first[0] = firstBuckets[0];
        out.first[1] = firstBuckets[1];
        current = Table{nullptr, kFirstBuckets};
        older = Table{};
        firstBuckets[0] = firstBuckets[1] = nullptr;
        size = 0;
        moved = 0;
        wanted.store(0, std::memory_order_relaxed);
    }

private:
    // An array of buckets, or, without one, the index's own first buckets.
    struct Table {
        std::unique_ptr<HandleIndexLink*[]> array;
        std::size_t count = 0;

        std::size_t Bucket(std::uint64_t handle) const noexcept {
            return static_cast<std::size_t>(handle % count);
        }
    };

    // Per insert or erase while the index grows: entries moved, or buckets looked at if they are
    // empty. One bucket at the least, so the move ends within as many inserts as the old array
    // has buckets, before the new one can be full.
    static constexpr std::size_t kMovedPerStep = 2;
    static constexpr std::size_t kLookedAtPerStep = 16;

    static Entry& EntryOf(HandleIndexLink* link) noexcept {
        return *boost::intrusive::get_parent_from_member<Entry>(link, Link);
    }

    static void LinkAtHead(HandleIndexLink*& head, HandleIndexLink& link) noexcept {
        link.next = head;
        head = &link;
    }

    static bool Unlink(HandleIndexLink*& head, HandleIndexLink* link) noexcept {
        for (HandleIndexLink** at = &head; *at != nullptr; at = &(*at)->next) {
            if (*at == link) {
                *at = link->next;
                return true;
            }
        }
        return false;
    }

    static Entry* FindIn(HandleIndexLink* link, std::uint64_t handle) noexcept {
        for (; link != nullptr; link = link->next) {
            Entry& entry = EntryOf(link);
            if (entry.handle == handle) {
                return &entry;
            }
        }
        return nullptr;
    }

    // The largest prime below the next power of two: about twice `count`.
    static std::size_t NextCount(std::size_t count) noexcept {
        static constexpr std::uint64_t kPrimes[] = {
            7,          13,         31,         61,          127,         251,        509,
            1021,       2039,       4093,       8191,        16381,       32749,      65521,
            131071,     262139,     524287,     1048573,     2097143,     4194301,    8388593,
            16777213,   33554393,   67108859,   134217689,   268435399,   536870909,  1073741789,
            2147483647, 4294967291, 8589934583, 17179869143, 34359738337, 68719476731};
        for (const std::uint64_t prime : kPrimes) {
            if (prime > count) {
                return static_cast<std::size_t>(prime);
            }
        }
        return count;  // beyond any memory: chains grow instead
    }

    HandleIndexLink** BucketsOf(Table& table) noexcept {
        return table.array ? table.array.get() : firstBuckets;
    }
    HandleIndexLink*& Head(Table& table, std::uint64_t handle) noexcept {
        return BucketsOf(table)[table.Bucket(handle)];
    }

    // Moves a few buckets of the old array into the new one, if the index is growing.
    void Move() noexcept {
        if (older.count == 0) {
            return;
        }
        HandleIndexLink** const from = BucketsOf(older);
        std::size_t entries = 0;
        for (std::size_t looked = 0;
             moved < older.count && entries < kMovedPerStep && looked < kLookedAtPerStep;
             ++looked, ++moved) {
            HandleIndexLink* link = std::exchange(from[moved], nullptr);
            while (link != nullptr) {
                HandleIndexLink* const next = link->next;
                LinkAtHead(Head(current, EntryOf(link).handle), *link);
                link = next;
                ++entries;
            }
        }
        if (moved == older.count) {
            older.count = 0;  // its array, if any, waits for Grow or Clear to give it back
            if (size > current.count) {
                wanted.store(NextCount(current.count), std::memory_order_relaxed);
            }
        }
    }

    HandleIndexLink* firstBuckets[kFirstBuckets] = {};
    Table current{nullptr, kFirstBuckets};
    // While the index grows (`count` not 0): the array whose buckets below `moved` are moved.
    Table older;
    std::size_t moved = 0;
    std::size_t size = 0;
    // The bucket count for the owner to allocate next: set under its lock, read without it.
    std::atomic<std::size_t> wanted{0};
};

}  // namespace Kestrin::Time::Boost
