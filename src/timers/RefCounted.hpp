// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <atomic>
#include <cstdint>

namespace Kestrin::Time::Boost {

// An intrusive, thread-safe reference count for boost::intrusive_ptr. A new object holds one
// reference, its creator's, which Adopt() takes over without an atomic increment: an object
// shared by two holders costs one increment and two decrements. (A duration start's own locked
// instructions showed among its most expensive in the profile: each waits for the stores before
// it.) `Derived` is deleted through its own type when the last reference goes, so that a
// class-specific operator delete applies.
template <typename Derived>
class RefCounted {
public:
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;

    friend void intrusive_ptr_add_ref(const RefCounted* object) noexcept {
        // Relaxed: a new reference is made from an existing one, which already orders it.
        object->references.fetch_add(1, std::memory_order_relaxed);
    }

    friend void intrusive_ptr_release(const RefCounted* object) noexcept {
        if (object->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete static_cast<const Derived*>(object);
        }
    }

protected:
    RefCounted() noexcept = default;
    ~RefCounted() = default;

private:
    mutable std::atomic<std::uint32_t> references{1};
};

// Takes over the creator's reference of a new object.
template <typename T>
boost::intrusive_ptr<T> Adopt(T* created) noexcept {
    return boost::intrusive_ptr<T>(created, false);
}

}  // namespace Kestrin::Time::Boost
