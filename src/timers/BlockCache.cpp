// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#include "timers/BlockCache.hpp"

#include "service-provider/ForkGate.hpp"
#include "timers/SpinningMutex.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

namespace Kestrin::Time::Boost {
namespace {

constexpr std::uint32_t kBatch = 32;
constexpr std::uint32_t kSharedBatches = 32;

// A free block. The first block of a chain handed to the shared list also links that chain to
// the next one and carries its length, so that chains move whole, in O(1).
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
    // Starts loading the next block for writing, when it was last written on another thread.
    void PrefetchHead(std::size_t size) const noexcept {
        if (head != nullptr) {
            for (std::size_t line = 0; line < size; line += 64) {
                __builtin_prefetch(reinterpret_cast<const char*>(head) + line, 1);
            }
        }
    }
    void Free() noexcept {
        while (head != nullptr) {
            ::operator delete(Pop());
        }
    }
};

// The process-wide list of chains. Constant-initialised and never destroyed, so that blocks
// freed during static destruction still find it; what it holds at exit stays reachable. Locked
// only inside a fork gate's Pass, so that no child inherits it locked.
struct SharedChains {
    SpinningMutex mutex;
    FreeBlock* top = nullptr;  // guarded by the mutex
    std::uint32_t chains = 0;  // guarded by the mutex
    // Whether `top` is set, for a thread that would otherwise lock only to find it empty.
    std::atomic<bool> any{false};
};
SharedChains shared;

// Hands a chain to the shared list, or frees it when the list is full.
void HandOver(Chain& chain) noexcept {
    if (chain.head == nullptr) {
        return;
    }
    {
        const ForkGate::Pass pass;
        const std::lock_guard<SpinningMutex> lock(shared.mutex);
        if (shared.chains < kSharedBatches) {
            chain.head->nextChain = shared.top;
            chain.head->count = chain.count;
            shared.top = chain.head;
            ++shared.chains;
            shared.any.store(true, std::memory_order_relaxed);
            chain = Chain{};
            return;
        }
    }
    chain.Free();
}

// Takes a chain from the shared list; an empty one if it has none.
Chain TakeOver() noexcept {
    Chain chain;
    if (!shared.any.load(std::memory_order_relaxed)) {
        return chain;
    }
    const ForkGate::Pass pass;
    const std::lock_guard<SpinningMutex> lock(shared.mutex);
    if (FreeBlock* const top = shared.top) {
        shared.top = top->nextChain;
        --shared.chains;
        shared.any.store(shared.top != nullptr, std::memory_order_relaxed);
        chain.head = top;
        chain.count = top->count;
    }
    return chain;
}

// This thread's blocks: the chain it takes from and gives to, and one full chain in reserve.
// Trivially destructible, so that it can be read at any time, even while the thread ends;
// ThreadExit hands the blocks over then.
struct ThreadBlocks {
    Chain current;
    Chain spare;
    bool currentFromElsewhere = false;  // taken from the shared list
    bool registered = false;
    bool ended = false;  // blocks freed later (during static destruction) go to the shared list
};
thread_local ThreadBlocks local;

struct ThreadExit {
    ~ThreadExit() {
        local.ended = true;
        HandOver(local.current);
        HandOver(local.spare);
    }
};

ThreadBlocks& Mine() noexcept {
    ThreadBlocks& mine = local;
    if (!mine.registered) {
        // Built on the thread's first use. Registering its destructor for the thread's exit
        // makes glibc allocate a few bytes with calloc, once per thread.
        static thread_local ThreadExit exit;
        (void)exit;
        mine.registered = true;
    }
    return mine;
}

}  // namespace

void* TakeBlock(std::size_t size) {
    ThreadBlocks& mine = Mine();
    if (mine.current.head == nullptr) {
        if (mine.spare.head != nullptr) {
            mine.current = mine.spare;
            mine.spare = Chain{};
            mine.currentFromElsewhere = false;
        } else if (!mine.ended) {
            mine.current = TakeOver();
            mine.currentFromElsewhere = true;
        }
    }
    if (mine.current.head != nullptr) {
        void* const block = mine.current.Pop();
        if (mine.currentFromElsewhere) {
            mine.current.PrefetchHead(size);
        }
        return block;
    }
    return ::operator new(size);
}

void GiveBlock(void* block, std::size_t) noexcept {
    ThreadBlocks& mine = Mine();
    if (mine.ended) {
        Chain one;
        one.Push(block);
        HandOver(one);
        return;
    }
    if (mine.current.count == kBatch) {
        HandOver(mine.spare);
        mine.spare = mine.current;
        mine.current = Chain{};
        mine.currentFromElsewhere = false;
    }
    mine.current.Push(block);
}

}  // namespace Kestrin::Time::Boost
