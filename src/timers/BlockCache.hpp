// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <cstddef>

namespace Kestrin::Time::Boost {

// Recycles the memory of duration timer entries, which are all of one size. A start takes a
// block and its completion, usually on the loop thread, gives it back. glibc's own per-thread
// cache holds only seven blocks of a size, so a burst of starts and completions, or blocks made
// on one thread and freed on another, otherwise goes to glibc's locked arenas and to its
// trimming of the heap's top, after which the next burst page-faults.
//
// Each thread keeps two chains of up to 32 freed blocks, without atomics or locks. Beyond that
// it hands a whole chain to one process-wide list, in O(1) under that list's mutex, and a thread
// that runs out takes a whole chain from it. The list holds at most 32 chains (1,024 blocks,
// 216 KB in Boost 1.74); what comes beyond goes back to the heap. So the process keeps at most
// that plus 64 blocks per thread that has freed one, however many timers it has. Blocks taken
// from the list were last written on another thread: the next one is prefetched for writing.
//
// Measured (ratios to raw Boost.Asio, bench/, medians of 3 runs): Start+Cancel on the loop with
// 1,000 pending 1.30x without the cache, 0.90x with; with 1,000,000 pending 1.34x and 1.22x;
// pipelined from one thread 1.12x and 0.92x. On starts from 4 threads on one timer, where the
// blocks come back from the loop thread, 1.32x without the cache, 1.29x with it, 1.16x with it
// and the prefetch (medians of 5 runs).
void* TakeBlock(std::size_t size);
// Requires a block from TakeBlock with the same size. Never allocates.
void GiveBlock(void* block, std::size_t size) noexcept;

}  // namespace Kestrin::Time::Boost
