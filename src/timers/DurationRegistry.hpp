// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace Kestrin::Time::Boost {

// The pending entries of one duration timer, indexed by handle in an open-addressing hash table:
// 16-byte slots (handle, entry), a power-of-two capacity, linear probing and deletion by
// backward shift, so that no slot is ever a tombstone. Handle 0 marks a free slot (handles start
// at 1). At most 3/4 of the slots are in use; the table asks to shrink once fewer than 1/8 are,
// so that its memory follows what is pending.
//
// Handles are hashed in groups of four: a group's home is spread over the table by Fibonacci
// hashing, and its four handles take the four slots of one cache line (tables of a line or more
// start on a line). Handles drawn in a row are thus neighbours, and a timer that starts and
// cancels its newest entries, with a million others pending, misses the cache about once per
// four starts instead of once per start: 1.22x raw Boost.Asio instead of 1.37x with each handle
// hashed on its own (Start+Cancel on the loop, medians of 3 runs of bench/).
//
// Costs: insert and take are O(1) on average, whatever the order in which handles arrive, so
// starts that contend from several threads need not draw their handles in order. A take touches
// the line of the handle's group (rarely the next) and nothing of the other entries, so that
// cancelling an arbitrary entry among a million touches two cold lines: that slot's and the
// entry's own. (The red-black tree this replaced missed the cache once per level of 20.) TakeAll
// is O(1) under the owner's lock: it moves the slot array out, and the batch sorts it in place,
// outside the lock, into ascending handle order (O(n log n), no allocation). A slot is 16 bytes:
// 21 bytes per entry in a table 3/4 full, 32 with a million entries pending.
//
// Not thread-safe: the owner guards it. Only Resize allocates; Insert, Take and TakeAll never do,
// so that cancelling, completing and destroying cannot fail for want of memory. The registry does
// not own what its entries point to.
template <typename Entry>
class DurationRegistry {
public:
    struct Slot {
        std::uint64_t handle = 0;
        Entry* entry = nullptr;
    };

private:
    static constexpr std::size_t kLine = 64;
    static constexpr std::size_t kGroup = kLine / sizeof(Slot);

    // Frees a slot array as it was allocated: line-aligned when it spans a line or more.
    struct FreeSlots {
        std::size_t capacity = 0;
        void operator()(Slot* slots) const noexcept {
            if (capacity >= kGroup) {
                ::operator delete(slots, std::align_val_t(kLine));
            } else {
                ::operator delete(slots);
            }
        }
    };

public:
    using Slots = std::unique_ptr<Slot[], FreeSlots>;

    // Entries taken out together, ascending by handle once sorted. Owns the slot array.
    class Batch {
    public:
        Batch() = default;

        // Moves the used slots to the front, ascending by handle. Allocates nothing: the
        // partition and the sort both work in place.
        void SortByHandle() noexcept {
            Slot* const first = slots.get();
            Slot* const used = std::partition(first, first + capacity,
                                              [](const Slot& slot) { return slot.handle != 0; });
            std::sort(first, used,
                      [](const Slot& a, const Slot& b) { return a.handle < b.handle; });
        }

        const Slot* begin() const noexcept { return slots.get(); }
        const Slot* end() const noexcept { return slots.get() + size; }
        std::size_t Size() const noexcept { return size; }

    private:
        friend class DurationRegistry;
        Batch(Slots slots, std::size_t capacity, std::size_t size) noexcept
            : slots(std::move(slots)), capacity(capacity), size(size) {}

        Slots slots;
        std::size_t capacity = 0;
        std::size_t size = 0;
    };

    DurationRegistry() = default;
    DurationRegistry(const DurationRegistry&) = delete;
    DurationRegistry& operator=(const DurationRegistry&) = delete;

    std::size_t Size() const noexcept { return size; }
    std::size_t Capacity() const noexcept { return capacity; }

    // Whether the table should be resized before the next insert: one more entry would pass
    // its load limit, or it is mostly empty.
    bool WantsResize() const noexcept { return WantedCapacity() != capacity; }
    // Whether Insert may be called: one slot must stay free, so that every probe ends.
    bool CanInsert() const noexcept { return size + 1 < capacity; }

    // Resizes the table to suit one more entry than it holds. Returns the old slot array, for
    // the caller to free (outside its lock). Throws std::bad_alloc, leaving the table unchanged.
    Slots Resize() {
        const std::size_t wanted = WantedCapacity();
        Slots old = std::exchange(slots, AllocateSlots(wanted));
        const std::size_t oldCapacity = std::exchange(capacity, wanted);
        shift = 64;
        for (std::size_t bits = capacity; bits > 1; bits /= 2) {
            --shift;
        }
        for (std::size_t i = 0; i < oldCapacity; ++i) {
            if (old[i].handle != 0) {
                Place(old[i]);
            }
        }
        PublishHints();
        return old;
    }

    // Requires CanInsert(), and a handle that is not registered.
    void Insert(std::uint64_t handle, Entry* entry) noexcept {
        Place(Slot{handle, entry});
        ++size;
    }

    // The entry registered under `handle`, taken out; null when there is none.
    Entry* Take(std::uint64_t handle) noexcept {
        if (size == 0 || handle == 0) {
            return nullptr;
        }
        for (std::size_t i = Home(handle);; i = (i + 1) & (capacity - 1)) {
            if (slots[i].handle == handle) {
                Entry* const entry = slots[i].entry;
                Remove(i);
                return entry;
            }
            if (slots[i].handle == 0) {
                return nullptr;
            }
        }
    }

    // Starts loading the cache line of `handle`'s home slot. Any thread, without the owner's
    // lock: it reads only hints, and a stale one merely prefetches the wrong line.
    void Prefetch(std::uint64_t handle) const noexcept {
        Slot* const base = hintSlots.load(std::memory_order_relaxed);
        if (base != nullptr) {
            const std::size_t capacity = hintCapacity.load(std::memory_order_relaxed);
            const std::size_t home =
                HomeFor(handle, hintShift.load(std::memory_order_relaxed), capacity);
            __builtin_prefetch(base + home, 1);
        }
    }

    // Every entry, taken out at once; the registry is left empty, without a slot array.
    Batch TakeAll() noexcept {
        Batch batch(std::move(slots), std::exchange(capacity, 0), std::exchange(size, 0));
        slots.reset();
        PublishHints();
        return batch;
    }

private:
    static constexpr std::size_t kMinimumCapacity = 2;

    static Slots AllocateSlots(std::size_t capacity) {
        void* const memory = capacity >= kGroup
                                 ? ::operator new(capacity * sizeof(Slot), std::align_val_t(kLine))
                                 : ::operator new(capacity * sizeof(Slot));
        Slot* const first = static_cast<Slot*>(memory);
        std::uninitialized_fill_n(first, capacity, Slot{});
        return Slots(first, FreeSlots{capacity});
    }

    // The capacity for one more entry: the current one while it is between 1/8 and 3/4 full,
    // otherwise the least power of two that holds it at most 3/4 full.
    std::size_t WantedCapacity() const noexcept {
        const std::size_t needed = size + 1;
        if (capacity != 0 && 4 * needed <= 3 * capacity &&
            (capacity == kMinimumCapacity || 8 * needed >= capacity)) {
            return capacity;
        }
        std::size_t wanted = kMinimumCapacity;
        while (4 * needed > 3 * wanted) {
            wanted *= 2;
        }
        return wanted;
    }

    // The group's home by Fibonacci hashing (the top bits of its number times 2^64 / phi),
    // then the handle's place within the group's line.
    static std::size_t HomeFor(std::uint64_t handle, unsigned shift,
                               std::size_t capacity) noexcept {
        const auto group =
            static_cast<std::size_t>(((handle / kGroup) * 0x9E3779B97F4A7C15ULL) >> shift);
        return ((group & ~(kGroup - 1)) | (handle % kGroup)) & (capacity - 1);
    }
    std::size_t Home(std::uint64_t handle) const noexcept {
        return HomeFor(handle, shift, capacity);
    }

    void PublishHints() noexcept {
        hintSlots.store(slots.get(), std::memory_order_relaxed);
        hintShift.store(shift, std::memory_order_relaxed);
        hintCapacity.store(capacity, std::memory_order_relaxed);
    }

    void Place(const Slot& slot) noexcept {
        std::size_t i = Home(slot.handle);
        while (slots[i].handle != 0) {
            i = (i + 1) & (capacity - 1);
        }
        slots[i] = slot;
    }

    // Empties slot `hole`, then moves back each later slot of its run whose home lies at or
    // before the hole, so that every entry stays reachable from its home without tombstones.
    void Remove(std::size_t hole) noexcept {
        for (std::size_t next = (hole + 1) & (capacity - 1); slots[next].handle != 0;
             next = (next + 1) & (capacity - 1)) {
            const std::size_t home = Home(slots[next].handle);
            if (((next - home) & (capacity - 1)) >= ((next - hole) & (capacity - 1))) {
                slots[hole] = slots[next];
                hole = next;
            }
        }
        slots[hole] = Slot{};
        --size;
    }

    Slots slots;
    std::size_t capacity = 0;
    unsigned shift = 63;  // 64 minus log2(capacity)
    std::size_t size = 0;
    std::atomic<Slot*> hintSlots{nullptr};
    std::atomic<unsigned> hintShift{63};
    std::atomic<std::size_t> hintCapacity{0};
};

}  // namespace Kestrin::Time::Boost
