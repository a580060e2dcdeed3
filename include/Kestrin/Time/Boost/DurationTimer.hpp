// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <Kestrin/Time/Boost/Export.hpp>
#include <Kestrin/Time/Boost/IServiceProvider.hpp>
#include <Kestrin/Time/IDurationTimer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace Kestrin::Time::Boost {

/// A duration timer on a Boost.Asio event loop.
///
/// Each started entry is one steady timer with one asynchronous wait on the provider's
/// io_context.
///
/// Threads: Start, Cancel and CancelAll may be called from any thread, concurrently, and from
/// inside callbacks (including this timer's own). Every callback runs on the thread that runs
/// the event loop, except the immediate Expired of a Start with a duration that is not positive,
/// which runs on the caller's thread before Start returns.
///
/// Cancels are asynchronous: Cancel and CancelAll never call a callback themselves; the
/// cancelled entry's callback follows on the event-loop thread with Cancelled. An entry whose
/// expiry the loop has already seen still gets Expired.
///
/// Destruction cancels every entry and does not wait for the event loop: the callbacks of those
/// entries still run afterwards, on the loop thread, with Cancelled. A callback may destroy its
/// own timer, or hold its last owner, at any moment: even while the Start that armed it has not
/// yet returned on another thread, since Start touches nothing of the timer once its entry can
/// complete. If the event loop is shut down while an entry is pending, that entry's callback is
/// never called.
///
/// Draining: no callback of this timer comes again once every entry started on it has called
/// back. To know when, destroy the timer (or call CancelAll), then wait for the Cancelled of its
/// pending entries, which come on the event-loop thread: count the entries started against the
/// callbacks run, or let each callback hold a shared state whose destructor tells. Wait while
/// the event loop runs, since an entry still pending when it is shut down is never called.
///
/// The timer keeps its provider alive. Callbacks must not throw, and should not block: a blocked
/// callback delays every other timer on the same loop.
///
/// One timer or one per owner: a timer shared by many connections is one object, but every
/// Start and Cancel of all of them takes its one mutex, and its CancelAll and destructor reach
/// every connection's entries. A timer per connection costs one timer object each and no shared
/// lock. docs/performance.md ("Idle timeouts") measures both.
class KESTRIN_TIME_BOOST_EXPORT DurationTimer : public IDurationTimer {
public:
    /// Throws std::logic_error when `provider` is empty, std::bad_alloc when memory runs out.
    explicit DurationTimer(const std::shared_ptr<IServiceProvider>& provider);
    DurationTimer(const DurationTimer&) = delete;
    DurationTimer& operator=(const DurationTimer&) = delete;
    ~DurationTimer() override;  // NOLINT(bugprone-exception-escape): see its definition

    // The duration is a std::chrono::microseconds, spelt as IDurationTimer spells it, so that the
    // reference shows this Start as the override it is.
    /// Returns the new entry's handle (strictly increasing within the process, first is 1), or
    /// null when nothing was registered: for an empty callback (nothing is called), or for a
    /// duration that is not positive (the callback has been called with Expired). Durations too
    /// long to represent never expire. Throws std::bad_alloc when memory runs out, having
    /// registered nothing and without calling the callback.
    ///
    /// The duration is a signed 64-bit count of microseconds, some 292,000 years at most.
    /// Converting a coarser unit is the caller's arithmetic and may overflow before Start sees
    /// it: std::chrono::hours beyond duration_cast<hours>(microseconds::max()) typically wraps to
    /// a negative count, an immediate Expired. Compare with that bound before converting.
    TimerId* Start(const std::chrono::duration<std::int64_t, std::micro>& duration,
                   std::function<void(ITimer::FinishReason)> callback) override;
    /// Ignores null, foreign and finished handles.
    void Cancel(TimerId* handle) override;
    void CancelAll() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace Kestrin::Time::Boost
