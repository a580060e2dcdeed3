// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#include "timers/BlockCache.hpp"

#include "service-provider/ForkGate.hpp"

#include <pthread.h>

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
// Trivially destructible: the thread-specific key hands the blocks over when the thread ends.
struct ThreadBlocks {
    enum State : std::uint8_t { kUnknown, kCaching, kHeapOnly };
    Chain current;
    Chain spare;
    State state = kUnknown;
};
thread_local ThreadBlocks local;

void ThreadEnded(void* blocks) noexcept {
    auto& mine = *static_cast<ThreadBlocks*>(blocks);
    mine.state = ThreadBlocks::kHeapOnly;  // blocks freed later on this thread go to the heap
    HandOver(mine.current);
    HandOver(mine.spare);
}

// This thread's blocks, or null when it uses the heap alone.
ThreadBlocks* Mine() noexcept {
    ThreadBlocks& mine = local;
    if (mine.state == ThreadBlocks::kUnknown) {
        static pthread_key_t key;
        static const bool keyMade = pthread_key_create(&key, ThreadEnded) == 0;
        mine.state = keyMade && pthread_setspecific(key, &mine) == 0 ? ThreadBlocks::kCaching
                                                                     : ThreadBlocks::kHeapOnly;
    }
    return mine.state == ThreadBlocks::kCaching ? &mine : nullptr;
}

}  // namespace

void* TakeBlock(std::size_t size) {
    if (ThreadBlocks* const mine = Mine()) {
        if (mine->current.head == nullptr) {
            mine->current =
                mine->spare.head != nullptr ? std::exchange(mine->spare, Chain{}) : TakeOver();
        }
        if (mine->current.head != nullptr) {
            return mine->current.Pop();
        }
    }
    void* const block = ::operator new(size);
    fromHeap.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void GiveBlock(void* block, std::size_t) noexcept {
    ThreadBlocks* const mine = Mine();
    if (mine == nullptr) {
        fromHeap.fetch_sub(1, std::memory_order_relaxed);
        ::operator delete(block);
        return;
    }
    if (mine->current.count == kChainBlocks) {
        HandOver(mine->spare);
        mine->spare = std::exchange(mine->current, Chain{});
    }
    mine->current.Push(block);
}

}  // namespace Kestrin::Time::Boost
