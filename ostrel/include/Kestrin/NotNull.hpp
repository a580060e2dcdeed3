// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <stdexcept>
#include <type_traits>
#include <utility>

namespace Kestrin {

/// Holds a pointer-like value (usually a std::shared_ptr) that is never null.
///
/// The check runs once, at construction from a raw value; copies and assignments of a NotNull
/// need none. There is no move constructor, so a moved-from NotNull still holds its pointer.
template <typename T>
class NotNull;

namespace Detail {
template <typename U>
struct IsNotNull : std::false_type {};
template <typename U>
struct IsNotNull<NotNull<U>> : std::true_type {};
}  // namespace Detail

template <typename T>
class NotNull {
public:
    /// Throws std::logic_error when `pointer` is null.
    template <typename U, typename = std::enable_if_t<!Detail::IsNotNull<std::decay_t<U>>::value &&
                                                      std::is_constructible_v<T, U&&>>>
    NotNull(U&& pointer)  // NOLINT(google-explicit-constructor): converts like the pointer does
        : held(std::forward<U>(pointer)) {
        if (held == nullptr) {
            throw std::logic_error("NotNull can not initialized by null");
        }
    }

    /// Converts from a NotNull of a compatible pointer type; already known to be non-null.
    template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, const U&>>>
    NotNull(const NotNull<U>& other)  // NOLINT(google-explicit-constructor)
        : held(other.Get()) {}

    /// Copies the held pointer; no check needed.
    NotNull(const NotNull&) = default;
    /// Copies the held pointer; no check needed.
    NotNull& operator=(const NotNull&) = default;
    ~NotNull() = default;

    /// The held pointer, never null.
    const T& Get() const noexcept { return held; }
    /// The held pointer, never null.
    operator const T&() const noexcept { return held; }  // NOLINT(google-explicit-constructor)
    /// Member access through the held pointer.
    decltype(auto) operator->() const noexcept { return held.operator->(); }
    /// The object the held pointer points to.
    decltype(auto) operator*() const noexcept { return *held; }

private:
    T held;
};

}  // namespace Kestrin
