// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace Kestrin::Time::Boost {

// Entries indexed by handle in an open-addressing hash table: 16-byte slots (handle, entry), a
// power-of-two capacity, linear probing and deletion by backward shift, so that no slot is ever
// a tombstone. Handle 0 marks a free slot (handles start at 1). At most 3/4 of the slots are in
// use; the table asks to shrink once fewer than 1/8 are, so that its memory follows what is
// registered.
//
// Handles are hashed in groups of four: a group's home is spread over the table by Fibonacci
// hashing, and its four handles take the four slots of one cache line (tables of a line or more
// start on a line), so handles drawn in a row are neighbours and registering them one after
// another misses the cache about once per four. A lookup touches the line of the handle's group
// (rarely the next) and nothing else, where a red-black tree of a million entries misses the
// cache once per level of 20.
//
// Insert and Take are O(1) on average, whatever the order in which handles arrive. TakeAll is
// O(1): it hands the slot array over, and its taker sorts it in place. Only Resize allocates.
//
// Not thread-safe: the owner guards it. The index does not own what its entries point to.
template <typename Entry>
class HandleIndex {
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

    // A whole table taken out at once: its capacity and the entries in it.
    struct Taken {
        Slots slots;
        std::size_t capacity = 0;
        std::size_t size = 0;

        // Moves the used slots to the front, ascending by handle, in place.
        void SortByHandle() noexcept {
            Slot* const first = slots.get();
            Slot* const used = std::partition(first, first + capacity,
                                              [](const Slot& slot) { return slot.handle != 0; });
            std::sort(first, used,
                      [](const Slot& a, const Slot& b) { return a.handle < b.handle; });
        }
    };

    HandleIndex() = default;
    HandleIndex(const HandleIndex&) = delete;
    HandleIndex& operator=(const HandleIndex&) = delete;

    std::size_t Size() const noexcept { return size; }

    // Whether the table should be resized before the next insert: one more entry would pass its
    // load limit, or it is mostly empty.
    bool WantsResize() const noexcept { return WantedCapacity() != capacity; }

    // Resizes the table to suit one more entry than it holds. Returns the old slot array, for the
    // caller to free (outside its lock). Throws std::bad_alloc, leaving the table unchanged.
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
        return old;
    }

    // Requires !WantsResize(), and a handle that is not registered.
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

    // Every entry, taken out at once; the index is left empty, without a slot array.
    Taken TakeAll() noexcept {
        shift = 63;
        return Taken{std::move(slots), std::exchange(capacity, 0), std::exchange(size, 0)};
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

    // The group's home by Fibonacci hashing (the top bits of its number times 2^64 / phi), then
    // the handle's place within the group's line.
    std::size_t Home(std::uint64_t handle) const noexcept {
        const auto group =
            static_cast<std::size_t>(((handle / kGroup) * 0x9E3779B97F4A7C15ULL) >> shift);
        return ((group & ~(kGroup - 1)) | (handle % kGroup)) & (capacity - 1);
    }

    void Place(const Slot& slot) noexcept {
        std::size_t i = Home(slot.handle);
        while (slots[i].handle != 0) {
            i = (i + 1) & (capacity - 1);
        }
        slots[i] = slot;
    }

    // Empties slot `hole`, then moves back each later slot of its run whose home lies at or before
    // the hole, so that every entry stays reachable from its home without tombstones.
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
};

}  // namespace Kestrin::Time::Boost
