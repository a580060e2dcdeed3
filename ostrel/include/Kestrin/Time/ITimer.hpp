// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <Kestrin/Time/Export.hpp>
#include <Kestrin/Time/TimerId.hpp>

namespace Kestrin::Time {

/// A timer object that carries any number of started entries.
///
/// Each entry is identified by the handle that its `Start` returned. While the timer's event
/// loop runs, every registered callback is called exactly once, with the reason below; a
/// callback still waiting on an event loop that is shut down is never called.
class KESTRIN_TIME_EXPORT ITimer {
public:
    /// Why a callback is called.
    enum FinishReason {
        Expired = 0,   ///< the time came (also when it had already come at Start)
        Cancelled = 1  ///< cancelled, destroyed with its timer object, or its wait failed
    };

    /// Cancels the entry with this handle; unknown and null handles are ignored.
    virtual void Cancel(TimerId* id) = 0;
    /// Cancels every entry of this timer object.
    virtual void CancelAll() = 0;
    virtual ~ITimer();
};

}  // namespace Kestrin::Time
