// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <Kestrin/Time/ITimer.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>

namespace Kestrin::Time::Boost {

// The entries of one deadline timer, indexed twice: by handle, which decides the order in which
// callbacks run, and in a binary min-heap by deadline, so that finding the due entries touches
// only those, and a start with a random deadline seldom moves more than a slot or two.
//
// Not thread-safe: the owner guards it. Entries are allocated by Prepare() and freed by the
// taker of the returned nodes, so that neither has to happen under the owner's lock. Only
// Prepare() and Insert() allocate: taking entries out moves map nodes, so a check, a cancel or
// a destruction cannot fail for want of memory.
class DeadlineRegistry {
public:
    using Callback = std::function<void(ITimer::FinishReason)>;

private:
    struct Entry {
        Callback callback;
        std::size_t heapPosition = 0;
    };
    using ById = std::map<std::uint64_t, Entry>;
    struct HeapSlot {
        std::int64_t deadline = 0;
        ById::iterator entry;
    };

public:
    // Taken entries, ascending by handle. An empty batch holds no memory, and splicing a node
    // into it allocates nothing.
    using Batch = ById;
    // A taken entry; its callback is `CallbackOf(node)`, its handle `node.key()`.
    using Node = ById::node_type;

    // An entry built outside the registry, ready to be inserted.
    struct Prepared {
        Node byId;
        std::int64_t deadline;
    };

    static Prepared Prepare(std::uint64_t handle, std::int64_t deadline, Callback callback);
    static Callback& CallbackOf(Node& node) { return node.mapped().callback; }

    // Throws std::bad_alloc, leaving the registry unchanged, when the heap cannot grow.
    void Insert(Prepared&& entry);
    // Moves every entry whose deadline is at most `now` into `due`.
    void TakeDue(std::int64_t now, Batch& due) noexcept;
    // The entry with this handle, or an empty node when there is none.
    Node Take(std::uint64_t handle) noexcept;
    // Moves every entry into `into`, which must be empty, leaving the registry empty.
    void TakeAll(Batch& into) noexcept;
    // The lowest-handle entry of a non-empty batch, taken out of it.
    static Node TakeFirst(Batch& batch) noexcept { return batch.extract(batch.begin()); }

    bool Empty() const noexcept { return byId.empty(); }
    std::size_t Size() const noexcept { return byId.size(); }

private:
    void Place(std::size_t position, const HeapSlot& slot) noexcept;
    void SiftUp(std::size_t position) noexcept;
    void SiftDown(std::size_t position) noexcept;
    void RemoveFromHeap(std::size_t position) noexcept;

    ById byId;
    // A deque, not a vector: growing it never copies the slots already there.
    std::deque<HeapSlot> heap;
};

}  // namespace Kestrin::Time::Boost
