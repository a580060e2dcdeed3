// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#include "timers/BlockCache.hpp"

#include "platform/Platform.hpp"
#include "service-provider/ForkGate.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

namespace Kestrin::Time::Boost {
namespace {

constexpr std::uint32_t kChainBlocks = 32;
constexpr std::int64_t kListFloor = 1024;

// A free block. The first block of a chain in the shared list also links that chain to the next
// one and carries its length, so that chains move whole, in O(1).
struct FreeBlock {
    FreeBlock* next;
    FreeBlock* nextChain;
    std::uint32_t count;
};

struct Chain {
    FreeBlock* head = nullptr;
    std::uint32_t count = 0;

    void Push(void* block) noexcept {
        head = new (block) FreeBlock{head, nullptr, 0};
        ++count;
    }
    void* Pop() noexcept {
        FreeBlock* const block = head;
        head = block->next;
        --count;
        return block;
    }
};

// Blocks that came from the heap through the cache and have not gone back to it.
std::atomic<std::int64_t> fromHeap{0};

// The process-wide list of chains. Constant-initialised and never destroyed, so that blocks
// freed during static destruction still find it. Locked only inside a fork gate's Pass, so that
// no child inherits it locked.
struct SharedChains {
    std::mutex mutex;
    FreeBlock* top = nullptr;      // guarded by the mutex
    std::int64_t blocks = 0;       // guarded by the mutex
    std::atomic<bool> any{false};  // whether `top` is set, for a look without the mutex
};
SharedChains shared;

void FreeToHeap(Chain& chain) noexcept {
    fromHeap.fetch_sub(chain.count, std::memory_order_relaxed);
    while (chain.head != nullptr) {
        ::operator delete(chain.Pop());
    }
}

// Whether the shared list may hold `listed` blocks: no more than the cache's other blocks, those
// in use or kept by threads, or kListFloor if that is more. Requires the list's mutex.
bool WithinBound(std::int64_t listed) noexcept {
    return listed <= std::max(kListFloor, fromHeap.load(std::memory_order_relaxed) - listed);
}

// Requires the list's mutex and a chain in it.
Chain TakeTop() noexcept {
    Chain chain;
    chain.head = shared.top;
    chain.count = chain.head->count;
    shared.top = chain.head->nextChain;
    shared.blocks -= chain.count;
    shared.any.store(shared.top != nullptr, std::memory_order_relaxed);
    return chain;
}

// Hands a chain to the shared list, or back to the heap when the list holds enough, and then
// also one of the list's chains if the list is over its bound (fewer blocks are in use now).
void HandOver(Chain& chain) noexcept {
    if (chain.head == nullptr) {
        return;
    }
    Chain excess;
    {
        const ForkGate::Pass pass;
        const std::lock_guard<std::mutex> lock(shared.mutex);
        if (WithinBound(shared.blocks + chain.count)) {
            chain.head->nextChain = shared.top;
            chain.head->count = chain.count;
            shared.top = chain.head;
            shared.blocks += chain.count;
            shared.any.store(true, std::memory_order_relaxed);
            chain = Chain{};
            return;
        }
        if (shared.top != nullptr && !WithinBound(shared.blocks)) {
            excess = TakeTop();
        }
    }
    FreeToHeap(chain);
    FreeToHeap(excess);
}

// Takes a chain from the shared list; an empty one if it has none.
Chain TakeOver() noexcept {
    Chain chain;
    if (!shared.any.load(std::memory_order_relaxed)) {
        return chain;
    }
    const ForkGate::Pass pass;
    const std::lock_guard<std::mutex> lock(shared.mutex);
    return shared.top != nullptr ? TakeTop() : chain;
}

// This thread's blocks: the chain it takes from and gives to, and one full chain in reserve.
// Kept in a block of the cache's own, not in thread_local storage: when the thread ends, the
// platform's thread-exit hook hands the chains over, and with emulated TLS (MinGW's
// thread_local) a thread's thread_local objects may already be freed by then. The hook gets the
// record from the platform's own slot and touches no thread_local but the pointer below, which
// it only writes (Platform::ThreadExitRecord).
struct ThreadBlocks : Platform::ThreadExitRecord {
    Chain current;
    Chain spare;
};
// Stands for "the heap alone": for a thread whose record could not be made, or that has ended.
ThreadBlocks heapOnly;
// This thread's record; null until it has one. A plain pointer, constant-initialised and
// trivially destructible.
thread_local ThreadBlocks* local = nullptr;

void ThreadEnded(Platform::ThreadExitRecord& record) noexcept {
    auto& mine = static_cast<ThreadBlocks&>(record);
    local = &heapOnly;  // blocks freed later on this thread go to the heap
    HandOver(mine.current);
    HandOver(mine.spare);
    mine.~ThreadBlocks();
    fromHeap.fetch_sub(1, std::memory_order_relaxed);
    ::operator delete(&mine);
}

// Makes this thread's record in `block`, a block from the heap of `size` bytes; null when it
// cannot (the record does not fit, or the platform refuses the thread-exit hook), and the
// thread then uses the heap alone.
ThreadBlocks* Attach(void* block, std::size_t size) noexcept {
    static Platform::ThreadExitSlot slot;
    if (size < sizeof(ThreadBlocks)) {
        local = &heapOnly;
        return nullptr;
    }
    auto* const mine = new (block) ThreadBlocks;
    mine->atExit = ThreadEnded;
    if (!slot.Arm(*mine)) {
        mine->~ThreadBlocks();
        local = &heapOnly;
        return nullptr;
    }
    local = mine;
    return mine;
}

void* FromHeap(std::size_t size) {
    void* const block = ::operator new(size);
    fromHeap.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void ToHeap(void* block) noexcept {
    fromHeap.fetch_sub(1, std::memory_order_relaxed);
    ::operator delete(block);
}

}  // namespace

void* TakeBlock(std::size_t size) {
    ThreadBlocks* mine = local;
    if (mine == nullptr) {
        void* const record = FromHeap(size);
        mine = Attach(record, size);
        if (mine == nullptr) {
            ToHeap(record);
            return FromHeap(size);
        }
    }
    if (mine != &heapOnly) {
        if (mine->current.head == nullptr) {
            mine->current =
                mine->spare.head != nullptr ? std::exchange(mine->spare, Chain{}) : TakeOver();
        }
        if (mine->current.head != nullptr) {
            return mine->current.Pop();
        }
    }
    return FromHeap(size);
}

void GiveBlock(void* block, std::size_t size) noexcept {
    ThreadBlocks* const mine = local;
    if (mine == nullptr) {
        // The first block that a thread gives back becomes its record, so that giving back
        // never allocates.
        if (Attach(block, size) == nullptr) {
            ToHeap(block);
        }
        return;
    }
    if (mine == &heapOnly) {
        ToHeap(block);
        return;
    }
    if (mine->current.count == kChainBlocks) {
        HandOver(mine->spare);
        mine->spare = std::exchange(mine->current, Chain{});
    }
    mine->current.Push(block);
}

}  // namespace Kestrin::Time::Boost
