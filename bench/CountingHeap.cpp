// Replaces the global allocation functions for the whole binary (the library's allocations
// included: the executable's definitions take precedence over libstdc++'s).

#include "CountingHeap.hpp"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace KestrinBench {
namespace {

std::atomic<bool> counting{false};
std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> liveBlocks{0};

void Note(void* block, std::int64_t sign) {
    if (block != nullptr && counting.load(std::memory_order_relaxed)) {
        liveBytes.fetch_add(sign * static_cast<std::int64_t>(malloc_usable_size(block)),
                            std::memory_order_relaxed);
        liveBlocks.fetch_add(sign, std::memory_order_relaxed);
    }
}

void* TryAllocate(std::size_t size, std::size_t alignment) {
    if (size == 0) {
        size = 1;
    }
    if (alignment <= alignof(std::max_align_t)) {
        return std::malloc(size);
    }
    void* block = nullptr;
    return posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
}

void* Allocate(std::size_t size, std::size_t alignment) {
    for (;;) {
        if (void* const block = TryAllocate(size, alignment)) {
            Note(block, +1);
            return block;
        }
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            throw std::bad_alloc();
        }
        handler();
    }
}

void* AllocateNoThrow(std::size_t size, std::size_t alignment) noexcept {
    try {
        return Allocate(size, alignment);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void Free(void* block) noexcept {
    Note(block, -1);
    std::free(block);
}

constexpr std::size_t kDefault = alignof(std::max_align_t);

}  // namespace

void StartCountingHeap() {
    liveBytes.store(0, std::memory_order_relaxed);
    liveBlocks.store(0, std::memory_order_relaxed);
    counting.store(true, std::memory_order_seq_cst);
}

HeapUse StopCountingHeap() {
    counting.store(false, std::memory_order_seq_cst);
    return {liveBytes.load(std::memory_order_relaxed), liveBlocks.load(std::memory_order_relaxed)};
}

}  // namespace KestrinBench

using KestrinBench::Allocate;
using KestrinBench::AllocateNoThrow;
using KestrinBench::Free;
using KestrinBench::kDefault;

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
void operator delete(void* block, std::size_t) noexcept {
    Free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    Free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    Free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    Free(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
    Free(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
    Free(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
    Free(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
    Free(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    Free(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    Free(block);
}
