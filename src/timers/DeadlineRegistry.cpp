#include "timers/DeadlineRegistry.hpp"

#include <algorithm>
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

void DeadlineRegistry::TakeDue(std::int64_t now, Batch& due) {
    const std::size_t first = due.size();
    while (!heap.empty() && heap.front().deadline <= now) {
        const auto entry = heap.front().entry;
        RemoveFromHeap(0);
        due.push_back(byId.extract(entry));
    }
    // The heap yields them by deadline; callbacks run by handle.
    std::sort(due.begin() + static_cast<std::ptrdiff_t>(first), due.end(),
              [](const Node& left, const Node& right) { return left.key() < right.key(); });
}

DeadlineRegistry::Node DeadlineRegistry::Take(std::uint64_t handle) {
    const auto found = byId.find(handle);
    if (found == byId.end()) {
        return {};
    }
    RemoveFromHeap(found->second.heapPosition);
    return byId.extract(found);
}

void DeadlineRegistry::TakeAll(DeadlineRegistry& into) noexcept {
    into.byId.swap(byId);
    into.heap.swap(heap);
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
