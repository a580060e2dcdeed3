// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#include "timers/DeadlineRegistry.hpp"

#include <utility>

namespace Kestrin::Time::Boost {

DeadlineRegistry::Prepared DeadlineRegistry::Prepare(std::uint64_t handle, std::int64_t deadline,
                                                     Callback callback) {
    ById staging;
    staging.emplace(handle, Entry{std::move(callback)});
    return Prepared{staging.extract(staging.begin()), deadline};
}

void DeadlineRegistry::Insert(Prepared&& entry) {
    heap.push_back(HeapSlot{entry.deadline, {}});  // the only step that can throw
    // Handles never repeat, so the insert succeeds.
    const auto inserted = byId.insert(std::move(entry.byId)).position;
    Place(heap.size() - 1, HeapSlot{entry.deadline, inserted});
    SiftUp(heap.size() - 1);
}

void DeadlineRegistry::TakeDue(std::int64_t now, Batch& due) noexcept {
    // The heap yields them by deadline; the batch orders them by handle.
    while (!heap.empty() && heap.front().deadline <= now) {
        const auto entry = heap.front().entry;
        RemoveFromHeap(0);
        due.insert(byId.extract(entry));
    }
}

DeadlineRegistry::Node DeadlineRegistry::Take(std::uint64_t handle) noexcept {
    const auto found = byId.find(handle);
    if (found == byId.end()) {
        return {};
    }
    RemoveFromHeap(found->second.heapPosition);
    return byId.extract(found);
}

void DeadlineRegistry::TakeAll(Batch& into) noexcept {
    into.swap(byId);
    // Cleared in place: a fresh deque would allocate.
    heap.clear();
}

void DeadlineRegistry::Place(std::size_t position, const HeapSlot& slot) noexcept {
    heap[position] = slot;
    slot.entry->second.heapPosition = position;
}

void DeadlineRegistry::SiftUp(std::size_t position) noexcept {
    const HeapSlot moving = heap[position];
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
            SiftUp(position);
        } else {
            SiftDown(position);
        }
    }
}

}  // namespace Kestrin::Time::Boost
