// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <cstddef>
#include <new>

namespace Kestrin::Time::Boost {

// Room for one handler's operation, reused: a handler whose associated allocator is a
// SlotAllocator on it costs Boost.Asio no heap allocation. Only one such operation may be
// outstanding at a time, which Boost.Asio's ordering of allocate and deallocate makes a plain
// flag enough for; an operation that does not fit (another Boost version) takes the heap.
class HandlerSlot {
public:
    HandlerSlot() = default;
    HandlerSlot(const HandlerSlot&) = delete;
    HandlerSlot& operator=(const HandlerSlot&) = delete;

    void* Allocate(std::size_t size, std::size_t alignment) {
        if (!inUse && size <= sizeof(storage) && alignment <= alignof(std::max_align_t)) {
            inUse = true;
            return storage;
        }
        return ::operator new(size, std::align_val_t(alignment));
    }
    void Deallocate(void* block, std::size_t alignment) noexcept {
        if (block == storage) {
            inUse = false;
        } else {
            ::operator delete(block, std::align_val_t(alignment));
        }
    }

private:
    bool inUse = false;
    alignas(std::max_align_t) unsigned char storage[128];
};

// The allocator that Boost.Asio finds through a handler's get_allocator().
template <typename T>
class SlotAllocator {
public:
    using value_type = T;

    explicit SlotAllocator(HandlerSlot& slot) noexcept : slot(&slot) {}
    template <typename U>
    // NOLINTNEXTLINE(google-explicit-constructor): allocators rebind implicitly
    SlotAllocator(const SlotAllocator<U>& other) noexcept : slot(other.slot) {}

    T* allocate(std::size_t count) {
        return static_cast<T*>(slot->Allocate(count * sizeof(T), alignof(T)));
    }
    void deallocate(T* block, std::size_t) noexcept { slot->Deallocate(block, alignof(T)); }

    template <typename U>
    bool operator==(const SlotAllocator<U>& other) const noexcept {
        return slot == other.slot;
    }
    template <typename U>
    bool operator!=(const SlotAllocator<U>& other) const noexcept {
        return slot != other.slot;
    }

private:
    template <typename U>
    friend class SlotAllocator;
    HandlerSlot* slot;
};

}  // namespace Kestrin::Time::Boost
