// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <cstddef>

namespace KestrinTest {

// A binary that links ReplacedHeap.cpp replaces every form of the global operator new and
// delete, for the whole process (the library's allocations included: the executable's
// definitions take precedence over libstdc++'s). Each form calls one of the two hooks below,
// which that binary defines itself.

// Returns a block of at least `size` bytes aligned to `alignment`, or throws std::bad_alloc.
void* HeapAllocate(std::size_t size, std::size_t alignment);
// Frees a block from HeapAllocate, or from the runtime's own operator new (see FreeAligned);
// takes null too. `alignment` is the one the block was asked for with.
void HeapFree(void* block, std::size_t alignment) noexcept;

// malloc, or posix_memalign for over-aligned blocks (_aligned_malloc on Windows); null when
// memory runs out. Blocks go back with FreeAligned, given the same alignment.
//
// On Windows the runtime's DLL keeps its own operator new, which its own code calls (the
// out-of-line members of std::string, say): malloc, and _aligned_malloc for over-aligned blocks.
// Its blocks reach this program's operator delete, and this program's reach the DLL's, so these
// allocate and free as the runtime does.
void* MallocAligned(std::size_t size, std::size_t alignment) noexcept;
void FreeAligned(void* block, std::size_t alignment) noexcept;

}  // namespace KestrinTest
