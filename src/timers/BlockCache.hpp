#pragma once

#include <cstddef>

namespace Kestrin::Time::Boost {

// Recycles the memory of duration timer entries, which are all of one size. A start takes a
// block and its completion, usually on the loop thread, gives it back; glibc's own per-thread
// cache holds only seven blocks of a size, so a burst of starts and completions, or blocks made
// on one thread and freed on another, otherwise reaches glibc's locked arenas and its trimming
// of the heap top, which then page-faults on the next burst.
//
// A thread that starts timers keeps up to 64 freed blocks of its own, without atomics or locks.
// Threads hand blocks to one process-wide list, and take them from it 32 at a time: a loop
// thread that only completes waits hands each block over under that list's mutex, and the
// threads that start take them back in batches. The list holds at most 1,024 blocks (224 KB);
// what comes beyond goes back to the heap. So the process keeps at most that, plus 64 blocks per
// thread that has freed one, however many timers it has.
//
// Measured on the duration timer (bench/, medians of 3 runs, library / raw Boost.Asio):
// FIGURES.
void* TakeBlock(std::size_t size);
// Requires a block from TakeBlock with the same size. Never allocates.
void GiveBlock(void* block, std::size_t size) noexcept;

}  // namespace Kestrin::Time::Boost
