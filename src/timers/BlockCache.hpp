// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <cstddef>

namespace Kestrin::Time::Boost {

// Recycles the memory of duration timer entries, which are all of one size. A start takes a
// block, usually on an application thread, and its completion gives it back on the loop thread;
// glibc's own per-thread cache holds only seven blocks of a size, so without this a loop thread
// frees into the arenas of the threads that started, under their locks.
//
// Each thread keeps two chains of up to 32 freed blocks, without atomics or locks, and hands
// whole chains to, or takes them from, a process-wide list under its mutex. The list holds at
// most as many blocks as are in use or kept by threads (at least 1,024), so a burst of cancels
// stays for the next starts and idle blocks go back to the heap as use falls. A thread's blocks
// go to the list when it ends, through a thread-specific key; a thread for which the key cannot
// be set uses the heap alone.
//
// Against plain new and delete: Pipelined/interleaved 1.02x raw with the cache, 1.12x without;
// OnLoop/interleaved/1000 1.16x and 1.23x; IdleTimeout/on_loop/100000 1.27x and 1.51x.
void* TakeBlock(std::size_t size);
// Requires a block from TakeBlock with the same size. Never allocates.
void GiveBlock(void* block, std::size_t size) noexcept;

}  // namespace Kestrin::Time::Boost
