// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// The poll of a deadline timer: every 10 ms, counted from the end of the previous check, the loop
// reads the clock once and fires what is due. At any moment the poll is one token: a wait of the
// check timer (pending, or its completion queued), a posted retry of a re-arm that ran out of
// memory, or a check that is running. The token refers to the poll's state by a plain pointer
// that moves with its handler. A check with nothing due reads the clock, takes the mutex once,
// compares the reading with the registry's earliest deadline and re-arms, as a raw ticker
// re-arms; it touches no reference count.
//
// The timer owns the state until its destructor runs. The destructor cancels the wait, then
// either frees the state itself, when the poll has ended, or hands it to the token, which frees
// it when it ends: the aborted wait's completion, a completion or retry still queued (when it
// runs, or when the io_context destroys it unrun), a check on this thread whose callback is
// running the destructor, or a check on another thread that has yet to take the mutex. A token
// that ends while the timer still owns the state marks the poll ended instead. Both happen under
// the mutex, so exactly one of them frees the state. A check on another thread that is calling
// back its batch is waited for; one that has yet to take the mutex finds the timer stopping there
// and calls nothing.

#include <Kestrin/Time/Boost/DeadlineTimer.hpp>

#include "platform/Platform.hpp"
#include "service-provider/ForkGate.hpp"
#include "service-provider/LoopList.hpp"
#include "service-provider/WaitMemory.hpp"
#include "timers/DeadlineRegistry.hpp"
#include "timers/NextTimerId.hpp"
#include "timers/SteadyTimer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>

namespace Kestrin::Time::Boost {
namespace {

constexpr std::chrono::milliseconds kPollInterval{10};

// Room for the post of a retry, so that a re-arm that finds no memory can still post it: 48 bytes
// in Boost 1.74, as measured (80 on Windows); the retry test fails on a version that needs more.
constexpr std::size_t kRetryBytes = 64 + Platform::kAsioOperationExtraBytes;
using RetryMemory = WaitMemory<kRetryBytes>;

struct PollState;

// A batch that a check (Expired) or a CancelAll (Cancelled) is calling back, on the stack of the
// thread doing it. While it has entries it is listed in the poll state, so that a destructor on
// that thread, run by one of its callbacks, can make the calls still owed before it returns, and
// a destructor on another thread can wait for it. Only the delivering thread touches the batch;
// the list is guarded by the mutex.
class Delivery {
public:
    Delivery(PollState& state, ITimer::FinishReason reason) noexcept
        : state(state), reason(reason) {}
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
    // Also on the way out of a callback that threw: the rest of the batch is dropped uncalled.
    ~Delivery();

    // Calls back every entry left in the batch, lowest handle first. Returns early, with the
    // batch empty, when a callback destroyed the timer and the destructor made the rest.
    void Run() {
        while (!batch.Empty()) {
            auto node = batch.TakeFirst();
            DeadlineRegistry::CallbackOf(node)(reason);
        }
    }

    // Require the state's mutex held.
    void Link() noexcept;
    // Returns whether it was listed.
    bool Unlink() noexcept;

    PollState& state;
    const ITimer::FinishReason reason;
    std::thread::id thread;
    DeadlineRegistry::Batch batch;
    bool linked = false;
    Delivery* next = nullptr;
};

// Mends a poll state in a forked child: the batches that other threads were calling back in the
// parent lie on stacks that the child does not have, and with a check's batch, the poll's token
// is gone too (on an application's own loop, that check would have re-armed it).
class ForkMender final : public ForkGate::Participant {
public:
    explicit ForkMender(PollState& state) : state(state) {
        const auto room = ForkGate::LockRoom();
        Join();
    }
    ForkMender(const ForkMender&) = delete;
    ForkMender& operator=(const ForkMender&) = delete;
    ~ForkMender() {
        const auto room = ForkGate::LockRoom();
        Leave();
    }

    // In the child, alone: no other thread exists, and none was inside the timer's mutex at the
    // fork.
    void AfterForkInChild() noexcept override;

private:
    PollState& state;
};

// What the poll shares with the timer, owned by the timer and then by the poll's last token.
//
// The members that every check touches come first, up to the mutex, and a check fetches their
// cache lines at once (see CheckHandler); of the rest, a check with nothing due reads only the
// registry's earliest deadline.
struct PollState {
    // Requires a Pass: builds the check timer on `context`.
    PollState(std::shared_ptr<IClock> clock, boost::asio::io_context& context)
        : checkClock(clock.get()),
          checkTimer(std::in_place, context.get_executor()),
          clock(std::move(clock)),
          context(context) {}
    PollState(const PollState&) = delete;
    PollState& operator=(const PollState&) = delete;
    ~PollState() {
        const ForkGate::Pass pass;
        checkTimer.reset();  // still there only when the timer's construction failed
    }

    // Whether destruction has begun: no check starts or re-arms after it.
    bool Stopping() const noexcept { return checkClock.load(std::memory_order_relaxed) == nullptr; }

    // Require the mutex held.
    //
    // Ends the poll on behalf of its token. Returns whether the token owns the state, which it
    // must then free, after unlocking.
    bool EndPollLocked() noexcept {
        if (ownedByToken.load(std::memory_order_relaxed)) {
            return true;
        }
        pollEnded = true;
        return false;
    }

    // The clock that checks read, without the mutex; null once destruction has begun (set under
    // the mutex), so that a completion that runs after the destructor reads no clock.
    std::atomic<IClock*> checkClock;
    // This and every member below but `clock` and `context` are guarded by the mutex.
    // Paces the poll; destroyed by the timer's destructor, before the provider reference goes.
    std::optional<SteadyTimer> checkTimer;
    std::mutex mutex;

    DeadlineRegistry registry;
    // Keeps `checkClock` alive. The destructor releases it only when no check can be reading
    // it, and leaves it to the state otherwise.
    std::shared_ptr<IClock> clock;
    boost::asio::io_context& context;
    RetryMemory retryMemory;
    Delivery* deliveries = nullptr;  // the batches being called back, latest first
    // Also read without the mutex by a destructor waiting in the gate's room.
    std::atomic<std::size_t> linkedDeliveries{0};
    bool pollEnded = false;  // no token is left: nothing of the poll will touch the state again
    // Set by the destructor when it leaves the state to the token. Also read without the mutex
    // by a token that Asio destroys unrun (see PollToken).
    std::atomic<bool> ownedByToken{false};
    ForkMender mender{*this};  // last: joins the fork gate's list fully built, leaves it first
};

void ForkMender::AfterForkInChild() noexcept {
    const std::thread::id self = std::this_thread::get_id();
    for (Delivery** link = &state.deliveries; *link != nullptr;) {
        Delivery* const delivery = *link;
        if (delivery->thread != self) {
            if (delivery->reason == ITimer::Expired) {
                state.pollEnded = true;
            }
            *link = delivery->next;
            state.linkedDeliveries.fetch_sub(1, std::memory_order_relaxed);
        } else {
            link = &delivery->next;
        }
    }
}

// Requires the mutex held. The number of this thread's deliveries.
std::size_t DeliveriesOf(const PollState& state, std::thread::id thread) noexcept {
    std::size_t count = 0;
    for (const Delivery* each = state.deliveries; each != nullptr; each = each->next) {
        count += each->thread == thread ? 1 : 0;
    }
    return count;
}

// Requires the mutex held. Takes this thread's deliveries out of the list, innermost first: a
// thread's deliveries nest, and each is linked in front of the list. Notes whether a check's is
// among them.
Delivery* TakeDeliveriesOf(PollState& state, std::thread::id thread, bool& checkAmong) noexcept {
    Delivery* taken = nullptr;
    Delivery** tail = &taken;
    for (Delivery** link = &state.deliveries; *link != nullptr;) {
        Delivery* const delivery = *link;
        if (delivery->thread == thread) {
            *link = delivery->next;
            delivery->linked = false;
            delivery->next = nullptr;
            state.linkedDeliveries.fetch_sub(1, std::memory_order_relaxed);
            checkAmong = checkAmong || delivery->reason == ITimer::Expired;
            *tail = delivery;
            tail = &delivery->next;
        } else {
            link = &delivery->next;
        }
    }
    return taken;
}

Delivery::~Delivery() {
    if (linked) {
        bool stopping = false;
        {
            const ForkGate::Pass pass;
            std::lock_guard<std::mutex> lock(state.mutex);
            Unlink();
            stopping = state.Stopping();
        }
        if (stopping) {
            ForkGate::WakeAll();  // the destructor may wait for this batch in the gate's room
        }
    }
}

void Delivery::Link() noexcept {
    thread = std::this_thread::get_id();
    next = state.deliveries;
    state.deliveries = this;
    linked = true;
    state.linkedDeliveries.fetch_add(1, std::memory_order_relaxed);
}

bool Delivery::Unlink() noexcept {
    if (!linked) {
        return false;
    }
    for (Delivery** link = &state.deliveries; *link != nullptr; link = &(*link)->next) {
        if (*link == this) {
            *link = next;
            break;
        }
    }
    linked = false;
    state.linkedDeliveries.fetch_sub(1, std::memory_order_release);
    return true;
}

// Ends the poll on behalf of its token, and frees the state if the token owns it.
void EndPoll(PollState& state) noexcept {
    bool owned = false;
    {
        const ForkGate::Pass pass;
        std::lock_guard<std::mutex> lock(state.mutex);
        owned = state.EndPollLocked();
    }
    if (owned) {
        delete &state;
    }
}

// The poll's token inside a handler: the last copy of the handler holds the state, its
// moved-from copies hold nothing. Asio destroys the last copy only after it has freed the
// handler's operation, whether it calls the handler first or discards it unrun.
class PollToken {
public:
    explicit PollToken(PollState& state) noexcept : state(&state) {}
    PollToken(PollToken&& other) noexcept : state(std::exchange(other.state, nullptr)) {}
    PollToken(const PollToken&) = delete;
    PollToken& operator=(const PollToken&) = delete;
    PollToken& operator=(PollToken&&) = delete;

    // A token destroyed unrun: the io_context went with it queued, which the event loop's
    // contract allows only after the timer's destruction, which then handed the state over; or
    // async_wait failed to start it, and its caller goes on with the poll under the mutex.
    ~PollToken() {
        if (state != nullptr && state->ownedByToken.load(std::memory_order_acquire)) {
            delete state;
        }
    }

protected:
    // The state, from now on the caller's to end the poll with or to re-arm.
    PollState& Take() noexcept { return *std::exchange(state, nullptr); }

private:
    PollState* state;
};

void ScheduleCheckOrRetry(PollState& state);
void Check(PollState& state, IClock& clock);

// The wait's handler. Its operation takes memory from Asio's own per-thread recycling, which
// hands the re-arm the block that the completed wait has just given back: a room in the state,
// as the retry has, measured no faster (1.28x against 1.30x and 1.28x against 1.27x, on
// IdleDeadlineTimers/interleaved/1000 and /10000 of bench/).
class CheckHandler : public PollToken {
public:
    explicit CheckHandler(PollState& state) noexcept : PollToken(state) {}

    void operator()(const boost::system::error_code& error) {
        PollState& state = Take();
        // 10 ms after the last check the state's lines have left the cache, and the mutex's lock,
        // a locked instruction, would wait for its line. Asked for all at once here, they arrive
        // while the clock is read. Without: 1.52x and 1.54x a raw ticker's CPU per check, with:
        // 1.23x and 1.25x (the same cases, medians of 3 rounds).
        const char* const first = reinterpret_cast<const char*>(&state);
        const char* const last = reinterpret_cast<const char*>(&state.mutex + 1) - 1;
        for (const char* line = first; line < last; line += 64) {
            __builtin_prefetch(line, 1);
        }
        __builtin_prefetch(last, 1);
        IClock* const clock = state.checkClock.load(std::memory_order_acquire);
        // Any failure, the abort at destruction included, ends the poll for good.
        if (error || clock == nullptr) {
            EndPoll(state);
            return;
        }
        Check(state, *clock);
    }
};

// Requires: the mutex is held, or the state is not yet shared. Throws std::bad_alloc, with no
// wait armed, when memory for the wait's operation or for Asio's timer queue is short.
void ScheduleCheck(PollState& state) {
    state.checkTimer->expires_after(kPollInterval);
    state.checkTimer->async_wait(CheckHandler(state));
}

// Arms the next check from a handler of its own, posted when arming it from a check failed.
class RetryHandler : public PollToken {
public:
    using allocator_type = WaitAllocator<void, kRetryBytes>;

    explicit RetryHandler(PollState& state) noexcept
        : PollToken(state), memory(&state.retryMemory) {}

    allocator_type get_allocator() const noexcept { return allocator_type(memory); }

    void operator()() {
        PollState& state = Take();
        bool owned = false;
        {
            const ForkGate::Pass pass;
            std::lock_guard<std::mutex> lock(state.mutex);
            if (state.Stopping()) {
                owned = state.EndPollLocked();
            } else {
                ScheduleCheckOrRetry(state);
            }
        }
        if (owned) {
            delete &state;
        }
    }

private:
    RetryMemory* memory;  // a plain pointer, which survives a move (see WaitAllocator)
};

// Requires the mutex held. Arming fails only when memory is short: for the wait's operation, or
// for Asio's timer queue, which grows when its io_context holds more timers than ever before.
// The poll then tries again from a posted handler, whose operation takes the room kept for it,
// so that no check is lost and nothing waits for a call from the application.
void ScheduleCheckOrRetry(PollState& state) {
    try {
        ScheduleCheck(state);
    } catch (const std::bad_alloc&) {
        boost::asio::post(state.context, RetryHandler(state));
    }
}

// What a check leaves to do once it has unlocked: wake a destructor waiting in the gate's room,
// free the state.
struct CheckEnd {
    bool wake = false;
    bool free = false;
};

// Requires the mutex held. Ends a check: takes its batch off the list, then re-arms the poll, or
// ends it when the timer is being destroyed or the check was interrupted.
CheckEnd EndCheckLocked(PollState& state, Delivery& due, bool interrupted) {
    CheckEnd end;
    const bool stopping = state.Stopping();
    end.wake = due.Unlink() && stopping;
    if (stopping || interrupted) {
        end.free = state.EndPollLocked();
    } else {
        ScheduleCheckOrRetry(state);
    }
    return end;
}

void AfterCheck(PollState& state, CheckEnd end) noexcept {
    if (end.wake) {
        ForkGate::WakeAll();
    }
    if (end.free) {
        delete &state;
    }
}

// One poll tick: one clock reading, every due entry taken out under the lock, their callbacks
// called outside it, then the next wait armed 10 ms after this check ends.
void Check(PollState& state, IClock& clock) {
    Delivery due(state, ITimer::Expired);
    // The clock and the callbacks must not throw. If one does, the check ends here without
    // re-arming or calling the rest of its batch, and a destructor waiting on another thread is
    // let go.
    struct Interruption {
        PollState& state;
        Delivery& due;
        bool armed = true;
        ~Interruption() {
            if (armed) {
                CheckEnd end;
                {
                    const ForkGate::Pass pass;
                    std::lock_guard<std::mutex> lock(state.mutex);
                    end = EndCheckLocked(state, due, true);
                }
                AfterCheck(state, end);
            }
        }
    } interruption{state, due};

    const std::int64_t now = clock.Now().time_since_epoch().count();
    CheckEnd end;
    {
        const ForkGate::Pass pass;
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.Stopping()) {
            end = EndCheckLocked(state, due, false);
        } else {
            if (now >= state.registry.Earliest()) {
                state.registry.TakeDue(now, due.batch);
            }
            if (due.batch.Empty()) {
                ScheduleCheckOrRetry(state);
                interruption.armed = false;
                return;
            }
            due.Link();
        }
    }
    if (due.linked) {
        // A callback may destroy the timer: the state is then this check's, and the destructor
        // calls the rest of the batch before it returns.
        due.Run();
        const ForkGate::Pass pass;
        std::lock_guard<std::mutex> lock(state.mutex);
        end = EndCheckLocked(state, due, false);
    }
    interruption.armed = false;
    AfterCheck(state, end);
}

}  // namespace

struct DeadlineTimer::Impl {
    Impl(const std::shared_ptr<IClock>& clock, const std::shared_ptr<IServiceProvider>& provider)
        : serviceProvider(provider) {
        ForkGate::Install();
        boost::asio::io_context& context = serviceProvider->GetIoContext();
        const ForkGate::Pass pass;
        auto made = std::make_unique<PollState>(clock, context);
        // In a forked child whose copy of this loop is dead, the poll never starts: arming it
        // could reach the parent's descriptors.
        if (IsDeadAfterFork(context)) {
            made->pollEnded = true;
        } else {
            ScheduleCheck(*made);
        }
        state = made.release();
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() = default;

    // Held for the timer's whole life: the check timer lives on the provider's io_context.
    NotNull<std::shared_ptr<IServiceProvider>> serviceProvider;
    // Owned until the destructor frees it or hands it to the poll's token.
    PollState* state = nullptr;
};

DeadlineTimer::DeadlineTimer(const NotNull<std::shared_ptr<IClock>>& clock,
                             const std::shared_ptr<IServiceProvider>& provider)
    : impl(std::make_unique<Impl>(clock, provider)) {}

// Only a failing mutex throws here, or a callback that throws, which callbacks must not; either
// is fatal.
// NOLINTNEXTLINE(bugprone-exception-escape): as said above
DeadlineTimer::~DeadlineTimer() {
    PollState& state = *impl->state;
    const std::thread::id self = std::this_thread::get_id();
    // In a forked child whose copy of the loop is dead, that loop's state may be half changed:
    // its check timer is neither cancelled nor destroyed there, and no token of its poll runs.
    const bool loopDead = IsDeadAfterFork(state.context);
    bool waitCancelled = false;
    std::size_t own = 0;
    bool othersDelivering = false;
    {
        const ForkGate::Pass pass;
        std::lock_guard<std::mutex> lock(state.mutex);
        state.checkClock.store(nullptr, std::memory_order_relaxed);
        if (!loopDead) {
            // A pending wait completes aborted: a token that reads no clock.
            waitCancelled = state.checkTimer->cancel() != 0;
            state.checkTimer.reset();
        }
        own = DeliveriesOf(state, self);
        othersDelivering = state.linkedDeliveries.load(std::memory_order_relaxed) != own;
    }
    // A batch that another thread is calling back finishes first, waited for in the gate's room
    // so that a fork meanwhile finds no lock held. This thread's own batches are its callers:
    // they are finished here instead.
    if (othersDelivering) {
        ForkGate::WaitUntil([&state, own] {
            return state.linkedDeliveries.load(std::memory_order_acquire) == own;
        });
    }
    std::shared_ptr<IClock> clock;  // released here unless a check may still be reading it
    Delivery cancelled(state, ITimer::Cancelled);  // allocates nothing until entries move in
    Delivery* interrupted = nullptr;
    bool handedOver = false;
    {
        const ForkGate::Pass pass;
        std::lock_guard<std::mutex> lock(state.mutex);
        bool checkAmong = false;
        interrupted = TakeDeliveriesOf(state, self, checkAmong);
        state.registry.TakeAll(cancelled.batch);
        // Whatever token is left, a check on this thread among them, frees the state. On a dead
        // loop the state stays for good, with its check timer, reachable from the fork gate's
        // participants.
        handedOver = !state.pollEnded || loopDead;
        state.ownedByToken.store(handedOver, std::memory_order_release);
        // An aborted wait and a check on this thread have read the clock for the last time.
        if (!handedOver || waitCancelled || checkAmong) {
            clock = std::move(state.clock);
        }
    }
    // The batches that this thread was calling back when it got here, innermost first, as they
    // would have gone on had the timer lived; each deliverer then finds its batch empty.
    for (Delivery* delivery = interrupted; delivery != nullptr; delivery = delivery->next) {
        delivery->Run();
    }
    cancelled.Run();
    if (!handedOver) {
        delete &state;
    }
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
    DeadlineRegistry::Buckets made = state.registry.MakeBuckets();  // freed after unlocking
    const ForkGate::Pass pass;
    std::lock_guard<std::mutex> lock(state.mutex);
    state.registry.Insert(std::move(entry), made);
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
    PollState& state = *impl->state;
    // A callback may destroy the timer while the batch is being called back: from then on
    // nothing here touches the state.
    Delivery cancelled(state, ITimer::Cancelled);
    {
        const ForkGate::Pass pass;
        std::lock_guard<std::mutex> lock(state.mutex);
        state.registry.TakeAll(cancelled.batch);
        if (!cancelled.batch.Empty()) {
            cancelled.Link();
        }
    }
    cancelled.Run();
}

}  // namespace Kestrin::Time::Boost
