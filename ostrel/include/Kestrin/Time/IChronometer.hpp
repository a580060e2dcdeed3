// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <Kestrin/Time/Export.hpp>

#include <chrono>
#include <cstdint>

namespace Kestrin::Time {

/// Measures elapsed time on a monotonic clock. Thread-safe.
class KESTRIN_TIME_EXPORT IChronometer {
public:
    virtual ~IChronometer();
    /// Time since construction or since the last Reset().
    virtual std::chrono::duration<std::int64_t, std::micro> Elapsed() = 0;
    /// Starts measuring again from now.
    virtual void Reset() = 0;
};

}  // namespace Kestrin::Time
