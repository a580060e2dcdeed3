// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <Kestrin/Time/TimerId.hpp>

#include <cstdint>

namespace Kestrin::Time::Boost {

// Draws the next handle from one process-wide counter shared by every timer of both kinds.
// The first draw returns 1; handles never repeat. Lock-free.
TimerId* NextTimerId() noexcept;

// The numeric value of a handle, by which handles are ordered and compared.
inline std::uint64_t TimerIdValue(const TimerId* id) noexcept {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(id));
}

// Handles are numbers carried in an opaque pointer type; they are never dereferenced.
inline TimerId* TimerIdFromValue(std::uint64_t value) noexcept {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the pointer is a number, never dereferenced
    return reinterpret_cast<TimerId*>(static_cast<std::uintptr_t>(value));
}

}  // namespace Kestrin::Time::Boost
