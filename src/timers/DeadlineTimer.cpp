// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#include <Kestrin/Time/Boost/DeadlineTimer.hpp>

#include "service-provider/ForkGate.hpp"
#include "service-provider/LoopList.hpp"
#include "service-provider/WaitMemory.hpp"
#include "timers/DeadlineRegistry.hpp"
#include "timers/NextTimerId.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

namespace Kestrin::Time::Boost {
namespace {

constexpr std::chrono::milliseconds kPollInterval{10};

// Room for the check timer's one outstanding operation (its wait, or the post of a retry), so
// that re-arming at the end of a check needs no memory. Asio frees a wait's operation before it
// calls the handler, so the next wait, armed from inside that handler, finds the room free again.
// Sized for the check's wait: 128 bytes in Boost 1.74, 152 in 1.81, as measured.
constexpr std::size_t kCheckWaitBytes = 152;
using CheckWaitMemory = WaitMemory<kCheckWaitBytes>;

struct PollState;

// A batch that a check (Expired) or a CancelAll (Cancelled) is calling back, on the stack of
// the thread doing it. While it has entries it is listed in the poll state, so that a
// destructor run by one of its own callbacks can make the calls still owed before returning.
// Only the delivering thread touches the batch itself; the list is guarded by the mutex.
// Every lock of that mutex is taken inside a fork gate's Pass.
class Delivery {
public:
    Delivery(PollState& state, ITimer::FinishReason reason) noexcept
        : state(state), reason(reason), thread(std::this_thread::get_id()) {}
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
    // Also on the way out of a callback that threw: the rest of the batch is dropped uncalled.
    ~Delivery();

    // Calls back every entry left in the batch, lowest handle first. Returns early, with the
    // batch empty, when a callback destroyed the timer and the destructor made the rest.
    void Run() {
        while (!batch.empty()) {
            auto node = DeadlineRegistry::TakeFirst(batch);
            DeadlineRegistry::CallbackOf(node)(reason);
        }
    }

    // Require the state's mutex held.
    void Link() noexcept;
    void Unlink() noexcept;

    PollState& state;
    const ITimer::FinishReason reason;
    const std::thread::id thread;
    DeadlineRegistry::Batch batch;
    bool linked = false;
    Delivery* next = nullptr;
};

// What the poll shares with the timer. The wait's handler holds it weakly: a completion that
// runs after the timer is gone finds nothing, and a check that is running when its own callback
// destroys the timer keeps it alive until the check ends.
//
// Through fork(), it mends in the child what referred to threads that exist only in the parent:
// a check or a batch of callbacks that another thread was running there.
struct PollState final : ForkGate::Participant {
    // Requires a Pass: builds the check timer on `context`.
    PollState(std::shared_ptr<IClock> clock, boost::asio::io_context& context)
        : clock(std::move(clock)),
          arena(std::make_shared<CheckWaitMemory>()),
          context(context),
          checkTimer(std::in_place, context) {
        const auto room = ForkGate::LockRoom();
        Join();
    }
    PollState(const PollState&) = delete;
    PollState& operator=(const PollState&) = delete;
    ~PollState() {
        {
            const ForkGate::Pass pass;
            checkTimer.reset();  // still there only when the timer's construction failed
        }
        const auto room = ForkGate::LockRoom();
        Leave();
    }

    // In the child, alone: no other thread exists, and none was inside the timer at the fork.
    void AfterForkInChild() noexcept override {
        const std::thread::id self = std::this_thread::get_id();
        // Its thread is gone, and the check's re-arm with it: on an application's own loop, a
        // check that another thread was running at the fork ends the poll in the child.
        if (checkRunning.load(std::memory_order_relaxed) && checkThread != self) {
            checkRunning.store(false, std::memory_order_relaxed);
        }
        // The other threads' batches lie on stacks that the child no longer has.
        for (Delivery** link = &deliveries; *link != nullptr;) {
            if ((*link)->thread != self) {
                *link = (*link)->next;
            } else {
                link = &(*link)->next;
            }
        }
    }

    // Takes this thread's deliveries out of the list, innermost first: a thread's deliveries
    // nest, and each is linked in front of the list.
    Delivery* TakeDeliveriesOf(std::thread::id thread) noexcept {
        Delivery* taken = nullptr;
        Delivery** tail = &taken;
        for (Delivery** link = &deliveries; *link != nullptr;) {
            Delivery* const delivery = *link;
            if (delivery->thread == thread) {
                *link = delivery->next;
                delivery->linked = false;
                delivery->next = nullptr;
                *tail = delivery;
                tail = &delivery->next;
            } else {
                link = &delivery->next;
            }
        }
        return taken;
    }

    const std::shared_ptr<IClock> clock;
    const std::shared_ptr<CheckWaitMemory> arena;
    boost::asio::io_context& context;

    std::mutex mutex;  // guards every member below
    DeadlineRegistry registry;
    // Paces the poll; destroyed by the timer's destructor, before the provider reference goes.
    std::optional<boost::asio::steady_timer> checkTimer;
    // Set once, when destruction begins; no check starts or re-arms after it.
    bool stopping = false;
    // Also read without the mutex by a destructor waiting for the check, in the gate's room.
    std::atomic<bool> checkRunning{false};
    std::thread::id checkThread;
    Delivery* deliveries = nullptr;  // the batches being called back, latest first
    // Set only in a forked child whose copy of the loop is dead: the state keeps itself, as
    // its check timer may be neither cancelled nor destroyed there.
    std::shared_ptr<PollState> keptOnDeadLoop;
};

Delivery::~Delivery() {
    if (linked) {
        const ForkGate::Pass pass;
        std::lock_guard<std::mutex> lock(state.mutex);
        Unlink();
    }
}

void Delivery::Link() noexcept {
    next = state.deliveries;
    state.deliveries = this;
    linked = true;
}

void Delivery::Unlink() noexcept {
    for (Delivery** link = &state.deliveries; *link != nullptr; link = &(*link)->next) {
        if (*link == this) {
            *link = next;
            break;
        }
    }
    linked = false;
}

void ScheduleCheckOrRetry(const std::shared_ptr<PollState>& state);

// One poll tick: one clock reading, every due entry taken out under the lock, their callbacks
// called outside it, then the next wait armed 10 ms after this check ends.
void CheckDeadlines(const std::shared_ptr<PollState>& state) {
    {
        // Marked running before the clock is read, so that a destructor on another thread
        // either stops this check here or waits for all of it.
        const ForkGate::Pass pass;
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->stopping) {
            return;
        }
        state->checkThread = std::this_thread::get_id();
        state->checkRunning.store(true, std::memory_order_relaxed);
    }
    // The clock and the callbacks must not throw. If one does, the check ends here without
    // re-arming, and a destructor waiting on another thread must still be let go.
    struct ClearOnThrow {
        PollState& state;
        bool ended = false;
        ~ClearOnThrow() {
            if (!ended) {
                {
                    const ForkGate::Pass pass;
                    std::lock_guard<std::mutex> lock(state.mutex);
                    state.checkRunning.store(false, std::memory_order_release);
                }
                ForkGate::WakeAll();
            }
        }
    } running{*state};

    const std::int64_t now = state->clock->Now().time_since_epoch().count();
    Delivery due(*state, ITimer::Expired);
    {
        const ForkGate::Pass pass;
        std::lock_guard<std::mutex> lock(state->mutex);
        state->registry.TakeDue(now, due.batch);
        if (!due.batch.empty()) {
            due.Link();
        }
    }
    // A callback may destroy the timer; `state` stays valid, and the destructor calls the rest
    // of the batch before it returns.
    due.Run();

    bool stopping = false;
    {
        const ForkGate::Pass pass;
        std::lock_guard<std::mutex> lock(state->mutex);
        if (due.linked) {
            due.Unlink();
        }
        running.ended = true;
        state->checkRunning.store(false, std::memory_order_release);
        stopping = state->stopping;
        if (!stopping) {
            ScheduleCheckOrRetry(state);
        }
    }
    if (stopping) {
        ForkGate::WakeAll();  // the destructor waits for this check in the gate's room
    }
}

class CheckHandler {
public:
    using allocator_type = WaitAllocator<void, kCheckWaitBytes>;

    explicit CheckHandler(const std::shared_ptr<PollState>& state) noexcept
        : state(state), arena(state->arena), memory(arena.get()) {}

    allocator_type get_allocator() const noexcept { return allocator_type(memory); }

    void operator()(const boost::system::error_code& error) const {
        // Any failure, the abort at destruction included, ends the poll for good.
        if (error) {
            return;
        }
        if (const auto locked = state.lock()) {
            CheckDeadlines(locked);
        }
    }

private:
    std::weak_ptr<PollState> state;
    // Shared, so that the room stays valid while an aborted wait is still queued after the timer
    // is gone; the plain pointer survives a move (see WaitAllocator).
    std::shared_ptr<CheckWaitMemory> arena;
    CheckWaitMemory* memory;
};

// Requires: `state->mutex` is held, or the state is not yet shared. Throws std::bad_alloc, with
// no wait armed, only when Asio's timer queue cannot grow.
void ScheduleCheck(const std::shared_ptr<PollState>& state) {
    state->checkTimer->expires_after(kPollInterval);
    state->checkTimer->async_wait(CheckHandler(state));
}

// Arms the next check from a handler of its own, posted when arming it from a check failed.
class RetryHandler {
public:
    using allocator_type = WaitAllocator<void, kCheckWaitBytes>;

    explicit RetryHandler(const std::shared_ptr<PollState>& state) noexcept
        : state(state), arena(state->arena), memory(arena.get()) {}

    allocator_type get_allocator() const noexcept { return allocator_type(memory); }

    void operator()() const {
        if (const auto locked = state.lock()) {
            const ForkGate::Pass pass;
            std::lock_guard<std::mutex> lock(locked->mutex);
            if (!locked->stopping) {
                ScheduleCheckOrRetry(locked);
            }
        }
    }

private:
    std::weak_ptr<PollState> state;
    std::shared_ptr<CheckWaitMemory> arena;  // as in CheckHandler
    CheckWaitMemory* memory;
};

// Requires: `state->mutex` is held. Arming fails only when Asio's timer queue has to grow (its
// io_context holds more timers than ever before) and memory is short. The poll then tries again
// from a posted handler, whose operation takes the arena that the failed wait has just given
// back, so that no check is lost and nothing waits for a call from the application.
void ScheduleCheckOrRetry(const std::shared_ptr<PollState>& state) {
    try {
        ScheduleCheck(state);
    } catch (const std::bad_alloc&) {
        boost::asio::post(state->context, RetryHandler(state));
    }
}

}  // namespace

struct DeadlineTimer::Impl {
    Impl(const std::shared_ptr<IClock>& clock, const std::shared_ptr<IServiceProvider>& provider)
        : serviceProvider(provider) {
        ForkGate::Install();
        boost::asio::io_context& context = serviceProvider->GetIoContext();
        const ForkGate::Pass pass;
        state = std::make_shared<PollState>(clock, context);
        // In a forked child whose copy of this loop is dead, the poll never starts: arming it
        // could reach the parent's descriptors.
        if (!IsDeadAfterFork(context)) {
            ScheduleCheck(state);
        }
    }

    // Held for the timer's whole life: the check timer lives on the provider's io_context.
    NotNull<std::shared_ptr<IServiceProvider>> serviceProvider;
    std::shared_ptr<PollState> state;
};

DeadlineTimer::DeadlineTimer(const NotNull<std::shared_ptr<IClock>>& clock,
                             const std::shared_ptr<IServiceProvider>& provider)
    : impl(std::make_unique<Impl>(clock, provider)) {}

DeadlineTimer::~DeadlineTimer() {
    PollState& state = *impl->state;
    const std::thread::id self = std::this_thread::get_id();
    const bool loopDead = IsDeadAfterFork(state.context);
    bool checkElsewhere = false;
    {
        const ForkGate::Pass pass;
        std::lock_guard<std::mutex> lock(state.mutex);
        state.stopping = true;
        if (loopDead) {
            state.keptOnDeadLoop = impl->state;
        } else {
            state.checkTimer.reset();  // also cancels the pending wait
        }
        checkElsewhere =
            state.checkRunning.load(std::memory_order_relaxed) && state.checkThread != self;
    }
    // A check on another thread finishes first, waited for in the gate's room so that a fork
    // meanwhile finds no lock held; one on this thread is the caller of this destructor and has
    // its batch finished here instead.
    if (checkElsewhere) {
        ForkGate::WaitUntil(
            [&state] { return !state.checkRunning.load(std::memory_order_acquire); });
    }
    Delivery* interrupted = nullptr;
    Delivery cancelled(state, ITimer::Cancelled);  // allocates nothing until entries move in
    {
        const ForkGate::Pass pass;
        std::lock_guard<std::mutex> lock(state.mutex);
        interrupted = state.TakeDeliveriesOf(self);
        state.registry.TakeAll(cancelled.batch);
    }
    // The batches that this thread was calling back when it got here, innermost first, as they
    // would have gone on had the timer lived; each deliverer then finds its batch empty.
    for (Delivery* delivery = interrupted; delivery != nullptr; delivery = delivery->next) {
        delivery->Run();
    }
    cancelled.Run();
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
    const ForkGate::Pass pass;
    std::lock_guard<std::mutex> lock(state.mutex);
    state.registry.Insert(std::move(entry));
    return id;
}

void DeadlineTimer::Cancel(TimerId* id) {
    PollState& state = *impl->state;
    DeadlineRegistry::Node taken;
    {
        const ForkGate::Pass pass;
        std::lock_guard<std::mutex> lock(state.mutex);
        taken = state.registry.Take(TimerIdValue(id));
    }
    if (taken) {
        DeadlineRegistry::CallbackOf(taken)(ITimer::Cancelled);
    }
}

void DeadlineTimer::CancelAll() {
    // Held here: a callback may destroy the timer while the batch is being called back.
    const std::shared_ptr<PollState> state = impl->state;
    Delivery cancelled(*state, ITimer::Cancelled);
    {
        const ForkGate::Pass pass;
        std::lock_guard<std::mutex> lock(state->mutex);
        state->registry.TakeAll(cancelled.batch);
        if (!cancelled.batch.empty()) {
            cancelled.Link();
        }
    }
    cancelled.Run();
}

}  // namespace Kestrin::Time::Boost
