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
// Frees a block from HeapAllocate; takes null too.
void HeapFree(void* block) noexcept;

// malloc, or posix_memalign for over-aligned blocks (_aligned_malloc on Windows); null when
// memory runs out. Blocks go back with FreeAligned.
void* MallocAligned(std::size_t size, std::size_t alignment) noexcept;
void FreeAligned(void* block) noexcept;

}  // namespace KestrinTest
