// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#include "support/FailingHeap.hpp"

#include "support/ReplacedHeap.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace KestrinTest::FailingHeap {
namespace {

// Plain zero-initialised thread_locals need no initialisation code, so operator new may touch
// them at any time, on any thread.
thread_local bool counting = false;
thread_local bool failingAll = false;
thread_local std::uint64_t counted = 0;
// 0 never matches, since the count is raised before it is compared and so starts at 1.
thread_local std::uint64_t failAt = 0;
// Signed, because a block counts against the thread that frees it: a thread that frees more blocks
// than it allocated goes below zero.
thread_local std::int64_t liveBlocks = 0;

std::atomic<bool> countingEverywhere{false};
std::atomic<std::uint64_t> countedEverywhere{0};
std::atomic<std::uint64_t> failEverywhereAt{0};

}  // namespace

thread_local bool exempt = false;

namespace {

// Whether the allocation now asked for is to fail.
bool Fails() noexcept {
    bool fails = false;
    if (counting) {
        // The increment comes first, so refused requests are counted even while everything fails.
        // With failAt 3, the third request fails and the fourth, at count 4, goes through.
        fails = ++counted == failAt || failingAll;
    }
    // An exempt thread stops before the increment and so does not shift which request fails. The
    // increment is atomic, so two threads cannot both draw the chosen number.
    if (countingEverywhere.load(std::memory_order_relaxed) && !exempt &&
        ++countedEverywhere == failEverywhereAt) {
        fails = true;
    }
    return fails;
}

}  // namespace

void CountOnThisThread(std::uint64_t at) noexcept {
    counted = 0;
    failAt = at;
    failingAll = false;
    counting = true;
}

void FailAllOnThisThread() noexcept {
    // Must come before the flag is set, since it clears failingAll.
    CountOnThisThread();
    failingAll = true;
}

bool FailsAllOnThisThread() noexcept {
    return failingAll;
}

std::uint64_t StopOnThisThread() noexcept {
    counting = false;
    failingAll = false;
    return counted;
}

std::int64_t LiveBlocksOfThisThread() noexcept {
    return liveBlocks;
}

void CountEverywhere(std::uint64_t at) noexcept {
    countedEverywhere = 0;
    failEverywhereAt = at;
    countingEverywhere = true;
}

std::uint64_t StopEverywhere() noexcept {
    countingEverywhere = false;
    return countedEverywhere;
}

}  // namespace KestrinTest::FailingHeap

void* KestrinTest::HeapAllocate(std::size_t size, std::size_t alignment) {
    // Decided before any memory is taken, so a refused request leaves no block behind and
    // liveBlocks unchanged.
    if (FailingHeap::Fails()) {
        throw std::bad_alloc();
    }
    void* const block = MallocAligned(size, alignment);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    ++FailingHeap::liveBlocks;
    return block;
}

void KestrinTest::HeapFree(void* block, std::size_t alignment) noexcept {
    if (block != nullptr) {
        --FailingHeap::liveBlocks;
        FreeAligned(block, alignment);
    }
}
