// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <Kestrin/Time/IClock.hpp>

namespace Kestrin::Time {

/// A clock that follows the wall clock.
///
/// Its epoch is the Unix epoch (1970-01-01 00:00:00 UTC), as for std::chrono::system_clock, and
/// it may jump when the system time is set.
class KESTRIN_TIME_EXPORT ISystemClock : public IClock {
public:
    ~ISystemClock() override;
};

}  // namespace Kestrin::Time
