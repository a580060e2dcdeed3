// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#include "timers/DeadlineRegistry.hpp"

#include <algorithm>
#include <utility>

namespace Kestrin::Time::Boost {
namespace {

using Entry = DeadlineRegistry::Entry;

// Bottom-up merge sort of a linked list, ascending by handle: runs of 1, 2, 4, ... entries merged
// pairwise until one run is left. O(k log k), in place, no recursion.
Entry* SortByHandle(Entry* list) noexcept {
    if (list == nullptr || list->next == nullptr) {
        return list;
    }
    // Each pass doubles the run length. Handles 3, 1, 2 become 1, 3, 2 after width 1 (two merges),
    // then 1, 2, 3 after width 2 (one merge), which ends the sort.
    for (std::size_t width = 1;; width *= 2) {
        Entry* rest = list;
        Entry* sorted = nullptr;
        Entry** tail = &sorted;
        std::size_t merges = 0;
        while (rest != nullptr) {
            ++merges;
            Entry* a = rest;
            Entry* b = rest;
            std::size_t aLeft = 0;
            // Counts the first run while finding where the second starts; at the list's end the
            // first may be shorter than `width` and the second empty.
            for (; aLeft < width && b != nullptr; ++aLeft) {
                b = b->next;
            }
            std::size_t bLeft = width;
            while (aLeft > 0 || (bLeft > 0 && b != nullptr)) {
                const bool fromA =
                    bLeft == 0 || b == nullptr || (aLeft > 0 && a->handle < b->handle);
                // A reference, so that advancing `from` moves the cursor of the chosen run. It
                // must advance before the next append, which overwrites the link of the entry just
                // taken.
                Entry*& from = fromA ? a : b;
                --(fromA ? aLeft : bLeft);
                *tail = from;
                tail = &from->next;
                from = from->next;
            }
            rest = b;
        }
        *tail = nullptr;
        list = sorted;
        if (merges == 1) {
            return list;
        }
    }
}

}  // namespace

DeadlineRegistry::Batch::~Batch() {
    while (list != nullptr) {
        delete std::exchange(list, list->next);
    }
    for (std::size_t slot = nextOfAll; slot < all.size(); ++slot) {
        delete all[slot].entry;
    }
}

DeadlineRegistry::Node DeadlineRegistry::Batch::TakeFirstMerged() noexcept {
    if (!sorted) {
        list = SortByHandle(list);
        SortAllByHandle();
        sorted = true;
    }
    if (list != nullptr &&
        (nextOfAll == all.size() || list->handle < all[nextOfAll].entry->handle)) {
        return Node(std::exchange(list, list->next));
    }
    return Node(all[nextOfAll++].entry);
}

void DeadlineRegistry::Batch::SortAllByHandle() noexcept {
    if (all.empty()) {
        return;
    }
    // The slots taken by TakeAll, refilled in the order of the index's buckets, as (handle,
    // entry): their deadlines are of no more use. The heap's order is by deadline, so reading the
    // entries through it would jump around the whole registry; the buckets reach them about in
    // the order they were allocated, and usually sorted but for one wrap, which a rotation
    // undoes where a sort of a million slots would compare each some twenty times. Against the
    // floor's CancelAll (DeadlineCancelAll/1000, /100000, /1000000 of bench/): 1.19x, 0.59x and
    // 0.46x, against 2.10x, 1.42x and 1.10x reading through the heap and sorting.
    std::size_t filled = 0;
    Index::ForEach(buckets, [this, &filled](Entry& entry) {
        all[filled++] = HeapSlot{static_cast<std::int64_t>(entry.handle), &entry};
    });
    const auto before = [](const HeapSlot& a, const HeapSlot& b) {
        return static_cast<std::uint64_t>(a.deadline) < static_cast<std::uint64_t>(b.deadline);
    };
    const auto wrap = std::is_sorted_until(all.begin(), all.end(), before);
    if (wrap == all.end()) {
        return;
    }
    if (std::is_sorted(wrap, all.end(), before) && before(all.back(), all.front())) {
        std::rotate(all.begin(), wrap, all.end());
    } else {
        std::sort(all.begin(), all.end(), before);
    }
}

void DeadlineRegistry::Batch::Push(Entry* entry) noexcept {
    entry->next = list;
    list = entry;
}

DeadlineRegistry::~DeadlineRegistry() {
    for (const HeapSlot& slot : heap) {
        delete slot.entry;
    }
}

DeadlineRegistry::Prepared DeadlineRegistry::Prepare(std::uint64_t handle, std::int64_t deadline,
                                                     Callback callback) {
    return Prepared{Node(new Entry(handle, std::move(callback))), deadline};
}

void DeadlineRegistry::Insert(Prepared&& prepared, Buckets& made) {
    heap.emplace_back();  // the one step that can throw
    byHandle.Grow(made);
    Entry* const entry = prepared.entry.release();
    byHandle.Insert(*entry);
    // The new slot goes straight to its place: written once, never read back.
    SiftUp(heap.size() - 1, HeapSlot{prepared.deadline, entry});
}

void DeadlineRegistry::TakeDue(std::int64_t now, Batch& due) noexcept {
    while (!heap.empty() && heap.front().deadline <= now) {
        // Read before the removal, which overwrites the front slot.
        Entry* const entry = heap.front().entry;
        RemoveFromHeap(0);
        byHandle.Erase(*entry);
        due.Push(entry);
    }
}

DeadlineRegistry::Node DeadlineRegistry::Take(std::uint64_t handle) noexcept {
    Entry* const entry = byHandle.Find(handle);
    if (entry == nullptr) {
        return {};
    }
    byHandle.Erase(*entry);
    RemoveFromHeap(entry->heapPosition);
    return Node(entry);
}

void DeadlineRegistry::TakeAll(Batch& into) noexcept {
    // The heap holds every entry: its array goes with the batch, and is freed outside the lock.
    into.all.swap(heap);
    heap.clear();
    byHandle.Clear(into.buckets);
}

// Slots that hold an entry are written through here, which keeps `heapPosition` true for Take().
void DeadlineRegistry::Place(std::size_t position, const HeapSlot& slot) noexcept {
    heap[position] = slot;
    slot.entry->heapPosition = position;
}

void DeadlineRegistry::SiftUp(std::size_t position, const HeapSlot moving) noexcept {
    while (position > 0) {
        const std::size_t parent = (position - 1) / 2;
        if (heap[parent].deadline <= moving.deadline) {
            break;
        }
        Place(position, heap[parent]);
        position = parent;
    }
    Place(position, moving);
}

// The smaller child moves up, since it must not be later than its sibling, its new child.
void DeadlineRegistry::SiftDown(std::size_t position) noexcept {
    const HeapSlot moving = heap[position];
    const std::size_t size = heap.size();
    for (;;) {
        std::size_t child = 2 * position + 1;
        if (child >= size) {
            break;
        }
        if (child + 1 < size && heap[child + 1].deadline < heap[child].deadline) {
            ++child;
        }
        if (moving.deadline <= heap[child].deadline) {
            break;
        }
        Place(position, heap[child]);
        position = child;
    }
    Place(position, moving);
}

void DeadlineRegistry::RemoveFromHeap(std::size_t position) noexcept {
    const std::size_t last = heap.size() - 1;
    if (position != last) {
        Place(position, heap[last]);
    }
    heap.pop_back();
    if (position < heap.size()) {
        // The slot moved in from the end may belong above or below its new place.
        if (position > 0 && heap[position].deadline < heap[(position - 1) / 2].deadline) {
            SiftUp(position, heap[position]);
        } else {
            SiftDown(position);
        }
    }
}

}  // namespace Kestrin::Time::Boost
