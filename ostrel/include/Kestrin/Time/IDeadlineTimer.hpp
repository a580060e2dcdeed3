// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <Kestrin/Time/IClock.hpp>
#include <Kestrin/Time/ITimer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>

namespace Kestrin::Time {

/// A timer whose entries expire once its clock reaches a deadline.
class KESTRIN_TIME_EXPORT IDeadlineTimer : public virtual ITimer {
public:
    /// Starts an entry that expires when the timer's clock reaches `deadline`. Returns its
    /// handle, or null when nothing was registered (an empty callback, or a deadline already
    /// reached, in which case the callback has already been called with Expired).
    virtual TimerId* Start(const std::chrono::time_point<
                               IClock, std::chrono::duration<std::int64_t, std::micro>>& deadline,
                           std::function<void(ITimer::FinishReason)> callback) = 0;
    ~IDeadlineTimer() override;
};

}  // namespace Kestrin::Time
