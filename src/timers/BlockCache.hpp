// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <cstddef>

namespace Kestrin::Time::Boost {

// Recycles the memory of duration timer entries, which are all of one size. A start takes a
// block, usually on an application thread, and its completion gives it back on the loop
// thread. glibc's own per-thread cache holds only seven blocks of a size, so without this a
// loop thread frees into the arenas of the threads that started, under their locks.
//
// Each thread keeps two chains of up to 32 freed blocks, without atomics or locks. Beyond that
// it hands a whole chain to one process-wide list, in O(1) under that list's mutex, and a thread
// that runs out takes a whole chain from it. The list holds at most as many blocks as the
// cache's other blocks (those in use or kept by threads), or 1,024 if that is more; what comes
// beyond goes back to the heap, and with it a chain of the list while the list holds more. So a
// burst of cancels with many entries pending stays for the next starts, and idle blocks go back
// to the heap as use falls.
//
// A thread's blocks go to the list when it ends, through a thread-specific key; a thread for
// which the key cannot be set (the C library could not allocate its slot) uses the heap alone.
//
// Measured against plain new and delete (ratios to raw Boost.Asio in the same run of bench/,
// medians of 5 runs of each build, alternating): Start+Cancel pipelined from one thread
// (Pipelined/interleaved) 0.84x with the cache, 1.09x without; Start+Cancel on the loop with
// 1,000 pending (OnLoop/interleaved/1000) 1.22x and 1.32x; idle timeouts restarted on the loop
// with 100,000 connections (IdleTimeout/on_loop/100000) 1.24x and 1.49x.
void* TakeBlock(std::size_t size);
// Requires a block from TakeBlock with the same size. Never allocates.
void GiveBlock(void* block, std::size_t size) noexcept;
// The same, straight back to the heap: for a block whose start failed for want of memory.
void FreeBlockToHeap(void* block) noexcept;

}  // namespace Kestrin::Time::Boost
