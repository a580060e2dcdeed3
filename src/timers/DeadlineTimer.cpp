#include <Kestrin/Time/Boost/DeadlineTimer.hpp>

#include "timers/DeadlineRegistry.hpp"
#include "timers/NextTimerId.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace Kestrin::Time::Boost {
namespace {

constexpr std::chrono::milliseconds kPollInterval{10};

// What the poll shares with the timer. The wait's handler holds it weakly: a completion that
// runs after the timer is gone finds nothing, and a check that is running when its own callback
// destroys the timer keeps it alive until the check ends.
struct PollState {
    PollState(std::shared_ptr<IClock> clock, boost::asio::io_context& context)
        : clock(std::move(clock)), checkTimer(std::in_place, context) {}

    const std::shared_ptr<IClock> clock;

    std::mutex mutex;  // guards every member below
    DeadlineRegistry registry;
    // Paces the poll; destroyed by the timer's destructor, before the provider reference goes.
    std::optional<boost::asio::steady_timer> checkTimer;
    // Set once, when destruction begins; no check starts or re-arms after it.
    bool stopping = false;
    bool checkRunning = false;
    std::thread::id checkThread;
    std::condition_variable checkFinished;
};

void CallAll(DeadlineRegistry::Batch& batch, ITimer::FinishReason reason) {
    for (auto& node : batch) {
        DeadlineRegistry::CallbackOf(node)(reason);
    }
}

void ScheduleCheck(const std::shared_ptr<PollState>& state);

// One poll tick: one clock reading, every due entry taken out under the lock, their callbacks
// called outside it, then the next wait armed 10 ms after this check ends.
void CheckDeadlines(const std::shared_ptr<PollState>& state) {
    {
        // Marked running before the clock is read, so that a destructor on another thread
        // either stops this check here or waits for all of it.
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->stopping) {
            return;
        }
        state->checkRunning = true;
        state->checkThread = std::this_thread::get_id();
    }
    // The clock and the callbacks must not throw. If one does, the check ends here without
    // re-arming, and a destructor waiting on another thread must still be let go.
    struct ClearOnThrow {
        PollState& state;
        bool ended = false;
        ~ClearOnThrow() {
            if (!ended) {
                std::lock_guard<std::mutex> lock(state.mutex);
                state.checkRunning = false;
                state.checkFinished.notify_all();
            }
        }
    } running{*state};

    const std::int64_t now = state->clock->Now().time_since_epoch().count();
    DeadlineRegistry::Batch due;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->registry.TakeDue(now, due);
    }
    // A callback may destroy the timer; `state` stays valid, and the rest of the batch, already
    // out of the registry, still gets its one call.
    CallAll(due, ITimer::Expired);
    due.clear();

    std::lock_guard<std::mutex> lock(state->mutex);
    running.ended = true;
    state->checkRunning = false;
    if (state->stopping) {
        state->checkFinished.notify_all();
        return;
    }
    ScheduleCheck(state);
}

// Requires: `state->mutex` is held, or the state is not yet shared.
void ScheduleCheck(const std::shared_ptr<PollState>& state) {
    state->checkTimer->expires_after(kPollInterval);
    state->checkTimer->async_wait(
        [weak = std::weak_ptr<PollState>(state)](const boost::system::error_code& error) {
            // Any failure, the abort at destruction included, ends the poll for good.
            if (error) {
                return;
            }
            if (const auto state = weak.lock()) {
                CheckDeadlines(state);
            }
        });
}

}  // namespace

struct DeadlineTimer::Impl {
    Impl(const std::shared_ptr<IClock>& clock, const std::shared_ptr<IServiceProvider>& provider)
        : serviceProvider(provider),
          state(std::make_shared<PollState>(clock, serviceProvider->GetIoContext())) {}

    // Held for the timer's whole life: the check timer lives on the provider's io_context.
    NotNull<std::shared_ptr<IServiceProvider>> serviceProvider;
    std::shared_ptr<PollState> state;
};

DeadlineTimer::DeadlineTimer(const NotNull<std::shared_ptr<IClock>>& clock,
                             const std::shared_ptr<IServiceProvider>& provider)
    : impl(std::make_unique<Impl>(clock, provider)) {
    ScheduleCheck(impl->state);
}

DeadlineTimer::~DeadlineTimer() {
    PollState& state = *impl->state;
    DeadlineRegistry cancelled;
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        state.stopping = true;
        state.checkTimer.reset();  // also cancels the pending wait
        // A check on another thread finishes first; one on this thread is the caller of this
        // destructor and carries on with its own batch after it returns.
        state.checkFinished.wait(lock, [&state] {
            return !state.checkRunning || state.checkThread == std::this_thread::get_id();
        });
        state.registry.TakeAll(cancelled);
    }
    cancelled.ForEach([](DeadlineRegistry::Callback& callback) { callback(ITimer::Cancelled); });
}

TimerId* DeadlineTimer::Start(const IClock::time_point& deadline,
                              std::function<void(ITimer::FinishReason)> callback) {
    if (!callback) {
        return nullptr;
    }
    PollState& state = *impl->state;
    if (state.clock->Now() >= deadline) {
        callback(ITimer::Expired);
        return nullptr;
    }
    TimerId* const id = NextTimerId();
    auto entry = DeadlineRegistry::Prepare(TimerIdValue(id), deadline.time_since_epoch().count(),
                                           std::move(callback));
    std::lock_guard<std::mutex> lock(state.mutex);
    state.registry.Insert(std::move(entry));
    return id;
}

void DeadlineTimer::Cancel(TimerId* id) {
    PollState& state = *impl->state;
    DeadlineRegistry::Node taken;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        taken = state.registry.Take(TimerIdValue(id));
    }
    if (taken) {
        DeadlineRegistry::CallbackOf(taken)(ITimer::Cancelled);
    }
}

void DeadlineTimer::CancelAll() {
    PollState& state = *impl->state;
    DeadlineRegistry cancelled;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.registry.TakeAll(cancelled);
    }
    cancelled.ForEach([](DeadlineRegistry::Callback& callback) { callback(ITimer::Cancelled); });
}

}  // namespace Kestrin::Time::Boost
