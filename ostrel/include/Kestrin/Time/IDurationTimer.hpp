// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <Kestrin/Time/ITimer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>

namespace Kestrin::Time {

/// A timer whose entries expire once a duration has passed.
class KESTRIN_TIME_EXPORT IDurationTimer : public virtual ITimer {
public:
    /// Starts an entry that expires after `duration`. Returns its handle, or null when nothing
    /// was registered (an empty callback, or a duration that is not positive, in which case the
    /// callback has already been called with Expired).
    virtual TimerId* Start(const std::chrono::duration<std::int64_t, std::micro>& duration,
                           std::function<void(ITimer::FinishReason)> callback) = 0;
    ~IDurationTimer() override;
};

}  // namespace Kestrin::Time
