// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#include "support/ReplacedHeap.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

#if defined(_WIN32)
#include <malloc.h>
#endif

namespace KestrinTest {

#if defined(_WIN32)

// The Windows C runtime has no posix_memalign, and its aligned blocks need a free of their own.
// Ordinary blocks come from malloc, as the runtime's operator new takes them: a block that one
// of them allocates, the other frees (see ReplacedHeap.hpp).
void* MallocAligned(std::size_t size, std::size_t alignment) noexcept {
    // malloc(0) may return null, which HeapAllocate would take for exhausted memory.
    if (size == 0) {
        size = 1;
    }
    if (alignment <= alignof(std::max_align_t)) {
        return std::malloc(size);
    }
    return _aligned_malloc(size, alignment);
}

void FreeAligned(void* block, std::size_t alignment) noexcept {
    // Must be the same test as in MallocAligned: a block from _aligned_malloc cannot go to free,
    // nor one from malloc to _aligned_free.
    if (alignment <= alignof(std::max_align_t)) {
        std::free(block);
    } else {
        _aligned_free(block);
    }
}

#else

void* MallocAligned(std::size_t size, std::size_t alignment) noexcept {
    // A request for no bytes still has to yield a distinct block, and null is kept to mean
    // failure.
    if (size == 0) {
        size = 1;
    }
    if (alignment <= alignof(std::max_align_t)) {
        return std::malloc(size);
    }
    // posix_memalign reports failure through its result, and the pointer is not to be relied on
    // then, so null is returned explicitly. It needs a power of two that is a multiple of the
    // pointer size, which the alignments of over-aligned types that get this far are.
    void* block = nullptr;
    return posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
}

// Blocks from posix_memalign and malloc both go back through free, so the alignment is not needed
// here.
void FreeAligned(void* block, std::size_t) noexcept {
    std::free(block);
}

#endif

}  // namespace KestrinTest

namespace {

// The same bound that MallocAligned tests, so the forms without an alignment end in plain malloc.
// Where it is 16, a request aligned to 16 uses malloc and one aligned to 64 takes the over-aligned
// path.
constexpr std::size_t kDefault = alignof(std::max_align_t);

void* Allocate(std::size_t size, std::size_t alignment) {
    return KestrinTest::HeapAllocate(size, alignment);
}

// Turns the hook's exception into the null that the nothrow forms promise, so a failure made on
// request reaches their callers as null. Any other exception would end the program, as this is
// noexcept.
void* AllocateNoThrow(std::size_t size, std::size_t alignment) noexcept {
    try {
        return KestrinTest::HeapAllocate(size, alignment);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void Free(void* block, std::size_t alignment = kDefault) noexcept {
    KestrinTest::HeapFree(block, alignment);
}

}  // namespace

void* operator new(std::size_t size) {
    return Allocate(size, kDefault);
}
void* operator new[](std::size_t size) {
    return Allocate(size, kDefault);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateNoThrow(size, kDefault);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateNoThrow(size, kDefault);
}
// The compiler picks the align_val_t forms for types aligned more strictly than plain new
// guarantees.
void* operator new(std::size_t size, std::align_val_t alignment) {
    return Allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return Allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return AllocateNoThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return AllocateNoThrow(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* block) noexcept {
    Free(block);
}
void operator delete[](void* block) noexcept {
    Free(block);
}
// The size is dropped, since neither the hook nor the free functions beneath it use one.
void operator delete(void* block, std::size_t) noexcept {
    Free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    Free(block);
}
// Called by the compiler when a constructor throws after a nothrow new, to give the block back.
void operator delete(void* block, const std::nothrow_t&) noexcept {
    Free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    Free(block);
}
// The alignment has to travel on to HeapFree, as it may decide which function releases the block.
void operator delete(void* block, std::align_val_t alignment) noexcept {
    Free(block, static_cast<std::size_t>(alignment));
}
void operator delete[](void* block, std::align_val_t alignment) noexcept {
    Free(block, static_cast<std::size_t>(alignment));
}
void operator delete(void* block, std::size_t, std::align_val_t alignment) noexcept {
    Free(block, static_cast<std::size_t>(alignment));
}
void operator delete[](void* block, std::size_t, std::align_val_t alignment) noexcept {
    Free(block, static_cast<std::size_t>(alignment));
}
void operator delete(void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    Free(block, static_cast<std::size_t>(alignment));
}
void operator delete[](void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    Free(block, static_cast<std::size_t>(alignment));
}
