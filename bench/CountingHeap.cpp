// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// Counts what the whole binary allocates, through the replaced global allocation functions.

#include "CountingHeap.hpp"

#include "support/ReplacedHeap.hpp"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace KestrinBench {
namespace {

// HeapAllocate and HeapFree hand their blocks to Note, which adjusts two running totals while this
// flag is up. Starting zeroes them and opens the window, stopping closes it, and peeking reads
// them midway.
std::atomic<bool> counting{false};
std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> liveBlocks{0};

// What the C runtime holds for the block beyond its header. On Windows only blocks from malloc
// have a size to read: msvcrt, which mingw-w64 links by default, has no _aligned_msize, so the
// over-aligned blocks that ReplacedHeap.cpp takes from _aligned_malloc count as blocks of 0 bytes.
std::size_t UsableSize(void* block, std::size_t alignment) {
#if defined(_WIN32)
    return alignment <= alignof(std::max_align_t) ? _msize(block) : 0;
#else
    static_cast<void>(alignment);
    return malloc_usable_size(block);
#endif
}

void Note(void* block, std::size_t alignment, std::int64_t sign) {
    if (block != nullptr && counting.load(std::memory_order_relaxed)) {
        liveBytes.fetch_add(sign * static_cast<std::int64_t>(UsableSize(block, alignment)),
                            std::memory_order_relaxed);
        liveBlocks.fetch_add(sign, std::memory_order_relaxed);
    }
}

}  // namespace

void StartCountingHeap() {
    liveBytes.store(0, std::memory_order_relaxed);
    liveBlocks.store(0, std::memory_order_relaxed);
    // Raised last, so that zeroing cannot wipe out a block already counted in this window.
    counting.store(true, std::memory_order_seq_cst);
}

HeapUse StopCountingHeap() {
    counting.store(false, std::memory_order_seq_cst);
    return {liveBytes.load(std::memory_order_relaxed), liveBlocks.load(std::memory_order_relaxed)};
}

HeapUse PeekCountingHeap() {
    return {liveBytes.load(std::memory_order_relaxed), liveBlocks.load(std::memory_order_relaxed)};
}

}  // namespace KestrinBench

// Every form of operator new and delete ends here.
void* KestrinTest::HeapAllocate(std::size_t size, std::size_t alignment) {
    for (;;) {
        if (void* const block = MallocAligned(size, alignment)) {
            KestrinBench::Note(block, alignment, +1);
            return block;
        }
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            throw std::bad_alloc();
        }
        handler();
    }
}

void KestrinTest::HeapFree(void* block, std::size_t alignment) noexcept {
    KestrinBench::Note(block, alignment, -1);
    KestrinTest::FreeAligned(block, alignment);
}
