// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <cstddef>
#include <new>

namespace Kestrin::Time::Boost {

// Room for one asynchronous operation at a time, handed to Boost.Asio through its documented
// hook, as in Asio's "allocation" example: a handler whose `get_allocator()` returns a
// WaitAllocator has the operation of its async_wait (or post) built here instead of on the heap.
// Asio frees an operation before it calls the handler, so a wait armed again from the handler
// finds the room free. `Bytes` is sized by each user for its handler (the allocation-count test
// fails if a Boost version needs more); a request that does not fit, or comes while the room is
// taken, goes to the heap. Not thread-safe: one owner arms one operation at a time.
template <std::size_t Bytes>
class WaitMemory {
public:
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): `storage` is written first by Asio
    WaitMemory() = default;
    WaitMemory(const WaitMemory&) = delete;
    WaitMemory& operator=(const WaitMemory&) = delete;

    void* Allocate(std::size_t size, std::size_t alignment) {
        if (!inUse && size <= Bytes && alignment <= alignof(Storage)) {
            inUse = true;
            return &storage;
        }
        if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
            return ::operator new(size, std::align_val_t(alignment));
        }
        return ::operator new(size);
    }

    void Deallocate(void* block, std::size_t alignment) noexcept {
        if (block == &storage) {
            inUse = false;
        } else if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
            ::operator delete(block, std::align_val_t(alignment));
        } else {
            ::operator delete(block);
        }
    }

private:
    // Pointer-aligned, as Asio's operations need (they hold pointers and integers); max_align_t
    // would pad every duration entry by 8 bytes. Left uninitialised: Asio writes it first.
    struct alignas(void*) Storage {
        unsigned char bytes[Bytes];
    };
    Storage storage;
    bool inUse = false;
};

// The allocator that a handler associates with its WaitMemory, by a plain pointer that a move
// copies: Asio frees the operation of a wait that failed to start through the handler it has
// already moved from. The owner keeps the memory alive while an operation may be in it.
template <typename T, std::size_t Bytes>
class WaitAllocator {
public:
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = WaitAllocator<U, Bytes>;
    };

    explicit WaitAllocator(WaitMemory<Bytes>* memory) noexcept : memory(memory) {}
    template <typename U>
    // NOLINTNEXTLINE(google-explicit-constructor): allocators rebind implicitly
    WaitAllocator(const WaitAllocator<U, Bytes>& other) noexcept : memory(other.memory) {}

    T* allocate(std::size_t count) {
        return static_cast<T*>(memory->Allocate(count * sizeof(T), alignof(T)));
    }
    void deallocate(T* block, std::size_t) noexcept { memory->Deallocate(block, alignof(T)); }

    template <typename U>
    bool operator==(const WaitAllocator<U, Bytes>& other) const noexcept {
        return memory == other.memory;
    }
    template <typename U>
    bool operator!=(const WaitAllocator<U, Bytes>& other) const noexcept {
        return memory != other.memory;
    }

private:
    template <typename, std::size_t>
    friend class WaitAllocator;
    WaitMemory<Bytes>* memory;
};

}  // namespace Kestrin::Time::Boost
