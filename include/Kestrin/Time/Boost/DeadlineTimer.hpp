// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <Kestrin/NotNull.hpp>
#include <Kestrin/Time/Boost/Export.hpp>
#include <Kestrin/Time/Boost/IServiceProvider.hpp>
#include <Kestrin/Time/IClock.hpp>
#include <Kestrin/Time/IDeadlineTimer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace Kestrin::Time::Boost {

/// A deadline timer that polls the caller's clock on a Boost.Asio event loop.
///
/// Every 10 ms, counted from the end of the previous check, the event loop reads the clock once
/// and fires every entry whose deadline has been reached, lowest handle first.
///
/// Threads: Start, Cancel and CancelAll may be called from any thread, concurrently, and from
/// inside callbacks (including this timer's own). Expired runs on the event-loop thread, or on
/// the caller's thread when Start is given a deadline already reached. Cancelled always runs
/// synchronously on the thread that cancels: Cancel, CancelAll and the destructor call it before
/// they return, in ascending handle order. An entry that a check has already taken out can no
/// longer be cancelled and still gets Expired.
///
/// Destruction waits for a check that another thread is calling back to finish, then cancels
/// every entry; after the destructor returns no callback of this timer runs. It never waits for
/// a check that has yet to call back (one still queued, or one reading the clock on the loop
/// thread): such a check calls nothing and ends on its own. It may be called from one of this
/// timer's own callbacks: it then first finishes the batch that callback belongs to (Expired for
/// the rest of a check's due entries, Cancelled for the rest of a CancelAll), then cancels the
/// entries still registered. Callbacks run by the destructor must not call into this timer.
///
/// Draining: nothing needs to be waited for. Once the destructor has returned, every entry has
/// had its one callback and no callback of this timer runs again (apart from the one that
/// destroyed it, which is still running).
///
/// The clock is read without any lock held, from the loop thread and from every thread calling
/// Start, so it must be thread-safe. The timer keeps its clock and its provider alive. The last
/// reference to the clock goes with the destructor, unless a check that reads it has begun or is
/// queued on the loop: it then goes when that check ends. Callbacks and the clock must not throw;
/// callbacks should not block.
///
/// Idle, a deadline timer object costs one check every 10 ms on its event loop's thread, whether
/// or not it has entries: many deadlines on one clock are cheaper as entries of one timer than as
/// timers of their own. On an application's own io_context that check keeps run() from
/// returning until the timer is destroyed. A clock moved by hand is read at the next check, up to
/// 10 ms after the move: nothing brings a check forward.
class KESTRIN_TIME_BOOST_EXPORT DeadlineTimer : public IDeadlineTimer {
public:
    /// Throws std::logic_error when `provider` is empty, std::bad_alloc when memory runs out,
    /// boost::system::system_error when the event loop cannot open its descriptors.
    DeadlineTimer(const NotNull<std::shared_ptr<IClock>>& clock,
                  const std::shared_ptr<IServiceProvider>& provider);
    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;
    ~DeadlineTimer() override;  // NOLINT(bugprone-exception-escape): see its definition

    // The deadline is a IClock::time_point, spelt as IDeadlineTimer spells it, so that the
    // reference shows this Start as the override it is.
    /// Returns the new entry's handle, or null when nothing was registered: for an empty callback
    /// (the clock is not read, nothing is called), or for a deadline the clock has reached (the
    /// callback has been called with Expired). Throws std::bad_alloc when memory runs out, having
    /// registered nothing and without calling the callback.
    TimerId* Start(const std::chrono::time_point<
                       IClock, std::chrono::duration<std::int64_t, std::micro>>& deadline,
                   std::function<void(ITimer::FinishReason)> callback) override;
    /// Ignores null, foreign and finished handles.
    void Cancel(TimerId* id) override;
    void CancelAll() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace Kestrin::Time::Boost
