// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// A deadline timer and its poll share one PollState: the registry, its mutex, the clock and the
// check timer. The timer holds one reference to it, the poll's token another. The token is the
// handler of the poll's next step (the check timer's wait, pending or with its completion queued;
// a posted retry of a re-arm that ran out of memory; or the check that is running), and it moves
// from handler to handler as Asio moves handlers, so a check touches no reference count. Whoever
// lets go of the last reference frees the state: the timer's destructor, or the token once the
// poll has ended, run or destroyed unrun with its io_context.
//
// The road of one entry:
//
// 1. Start reads the clock without the mutex; a deadline already reached is called back at once
//    with Expired. Otherwise Start draws a handle, builds the entry outside the mutex and
//    registers it under it.
// 2. Every 10 ms, counted from the end of the previous check, a check reads the clock once. Under
//    the mutex it compares the reading with the registry's earliest deadline and takes every due
//    entry into a batch (a Delivery), which it lists in the state. After unlocking it calls the
//    batch back with Expired, lowest handle first; then it takes the batch off the list and
//    re-arms the wait, under the mutex again. A check with nothing due re-arms at once, as a raw
//    ticker does.
// 3. Cancel takes its entry out under the mutex and calls it back with Cancelled after unlocking.
//    CancelAll takes every entry into a listed batch and calls it back the same way.
// 4. The destructor marks the state stopping and cancels the wait, under the mutex; a check that
//    comes after finds the state stopping and calls nothing. It waits, in the fork gate's room,
//    for the batches that other threads are calling back. Those of its own thread are the callers
//    of the callback that runs it: it finishes them itself, innermost first, then calls back every
//    entry still registered with Cancelled, and lets go of its reference.
//
// In a forked child only the forking thread goes on: the batches that other threads were calling
// back are not finished there, and with a check's batch the poll's token is lost too. The child
// adopts that token, and re-arms the poll when the loop lives on there.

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

// A batch that a check (Expired), a CancelAll or a destructor (Cancelled) calls back, on the stack
// of the thread doing it. Only that thread touches the batch.
struct Delivery {
    explicit Delivery(ITimer::FinishReason reason) noexcept : reason(reason) {}
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    // Calls back every entry left in the batch, lowest handle first. When a callback destroys the
    // timer, the destructor calls the rest, and this finds the batch empty.
    void Run() {
        while (!batch.Empty()) {
            auto node = batch.TakeFirst();
            DeadlineRegistry::CallbackOf(node)(reason);
        }
    }

    const ITimer::FinishReason reason;
    DeadlineRegistry::Batch batch;
    // Set by Deliveries while the batch is listed there.
    std::thread::id thread;
    Delivery* next = nullptr;
    bool listed = false;
};

// The batches being called back: a destructor run by one of their callbacks makes the calls that
// they still owe before it returns, and a destructor on another thread waits for them. Guarded by
// the timer's mutex; Count() is also read in the fork gate's room, by a destructor waiting there.
class Deliveries {
public:
    void Add(Delivery& delivery) noexcept {
        delivery.thread = std::this_thread::get_id();
        delivery.next = first;
        delivery.listed = true;
        first = &delivery;
        count.fetch_add(1, std::memory_order_relaxed);
    }

    // Returns whether it was listed.
    bool Remove(Delivery& delivery) noexcept {
        if (!delivery.listed) {
            return false;
        }
        (void)TakeIf([&delivery](const Delivery& each) { return &each == &delivery; });
        return true;
    }

    std::size_t Count() const noexcept { return count.load(std::memory_order_acquire); }
    std::size_t CountOf(std::thread::id thread) const noexcept {
        std::size_t mine = 0;
        for (const Delivery* each = first; each != nullptr; each = each->next) {
            mine += each->thread == thread ? 1 : 0;
        }
        return mine;
    }

    // Takes the batches of `thread` off the list, innermost first (a thread's batches nest, and
    // each is listed in front), linked through `next`.
    Delivery* TakeAllOf(std::thread::id thread) noexcept {
        return TakeIf([thread](const Delivery& each) { return each.thread == thread; });
    }

    // In a forked child: forgets the batches of every thread but this one, which lie on stacks
    // that the child does not have. Returns whether a check's batch was among them.
    bool ForgetOthersInChild() noexcept {
        const std::thread::id self = std::this_thread::get_id();
        bool check = false;
        for (Delivery* each = TakeIf([self](const Delivery& one) { return one.thread != self; });
             each != nullptr; each = each->next) {
            check = check || each->reason == ITimer::Expired;
        }
        return check;
    }

private:
    template <typename Predicate>
    Delivery* TakeIf(Predicate taken) noexcept {
        Delivery* head = nullptr;
        Delivery** tail = &head;
        for (Delivery** link = &first; *link != nullptr;) {
            Delivery* const each = *link;
            if (!taken(*each)) {
                link = &each->next;
                continue;
            }
            *link = each->next;
            each->next = nullptr;
            each->listed = false;
            count.fetch_sub(1, std::memory_order_release);
            *tail = each;
            tail = &each->next;
        }
        return head;
    }

    Delivery* first = nullptr;  // latest first
    std::atomic<std::size_t> count{0};
};

// What the timer and its poll share (see the top of this file).
//
// The members that every check touches come first, up to the mutex, and a check fetches their
// cache lines at once (see CheckHandler); of the rest, a check with nothing due reads only the
// registry's earliest deadline.
struct PollState : std::enable_shared_from_this<PollState> {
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

    // Whether destruction has begun: no check calls back or re-arms after it.
    bool Stopping() const noexcept { return checkClock.load(std::memory_order_relaxed) == nullptr; }

    // Calls back a listed batch, then takes it off the list, waking a destructor that may wait for
    // it; also when a callback throws (callbacks must not), dropping the rest of the batch
    // uncalled.
    void CallBack(Delivery& delivery) {
        struct Unlist {
            PollState& state;
            Delivery& delivery;
            ~Unlist() {
                bool wake = false;
                {
                    const ForkGate::Pass pass;
                    std::lock_guard<std::mutex> lock(state.mutex);
                    wake = state.deliveries.Remove(delivery) && state.Stopping();
                    if (delivery.reason == ITimer::Expired) {
                        state.checkToken = nullptr;
                    }
                }
                if (wake) {
                    ForkGate::WakeAll();
                }
            }
        } unlist{*this, delivery};
        delivery.Run();
    }

    // In the child, alone: no other thread exists, and none was inside the mutex at the fork.
    void AfterForkInChild() noexcept;  // with the poll's handlers, below

    // The clock that checks read, without the mutex; null once destruction has begun (set under
    // the mutex), so that a check that comes after reads no clock.
    std::atomic<IClock*> checkClock;
    // This and every member below but `context` are guarded by the mutex.
    // Paces the poll; destroyed by the timer's destructor, before the provider reference goes.
    std::optional<SteadyTimer> checkTimer;
    std::mutex mutex;

    DeadlineRegistry registry;
    Deliveries deliveries;
    // The token of the check that is calling back its batch (checks never overlap), on that
    // check's stack, for a forked child to adopt.
    std::shared_ptr<PollState>* checkToken = nullptr;
    // Keeps `checkClock` alive. The destructor lets go of it early where no check can be reading
    // it, and leaves it to the state otherwise.
    std::shared_ptr<IClock> clock;
    boost::asio::io_context& context;
    RetryMemory retryMemory;
    // Set by the destructor on a loop that is dead in this forked child: the state then keeps
    // itself for good, as its check timer may be neither cancelled nor destroyed there. It stays
    // reachable through the fork gate's participants.
    std::shared_ptr<PollState> keptForGood;

    class Mender final : public ForkGate::Participant {
    public:
        explicit Mender(PollState& state) : state(state) {
            const auto room = ForkGate::LockRoom();
            Join();
        }
        Mender(const Mender&) = delete;
        Mender& operator=(const Mender&) = delete;
        ~Mender() {
            const auto room = ForkGate::LockRoom();
            Leave();
        }
        void AfterForkInChild() noexcept override { state.AfterForkInChild(); }

    private:
        PollState& state;
    } mender{*this};  // last: joins the fork gate's list fully built, leaves it first
};

// The wait's handler: the poll's token, and the check it runs.
//
// The token moves from the completed wait's handler to the next one, so a check touches no
// reference count. With a copy of the state's shared_ptr per re-arm instead, the idle check of
// 1,000 and 10,000 timer objects measured 1.39x and 1.41x a raw ticker's CPU per check, against
// 1.34x and 1.32x (the cases and runs of the prefetch's figures below).
//
// Its operation takes memory from Asio's own per-thread recycling, which hands the re-arm the
// block that the completed wait has just given back: a room in the state, as the retry has,
// measured no faster (1.28x against 1.30x and 1.28x against 1.27x, on
// IdleDeadlineTimers/interleaved/1000 and /10000 of bench/).
class CheckHandler {
public:
    explicit CheckHandler(std::shared_ptr<PollState>&& token) noexcept : token(std::move(token)) {}
    CheckHandler(CheckHandler&&) noexcept = default;
    CheckHandler(const CheckHandler&) = delete;
    CheckHandler& operator=(const CheckHandler&) = delete;
    CheckHandler& operator=(CheckHandler&&) = delete;

    // Arms the next check. Requires the mutex held, or the state not yet shared. Throws
    // std::bad_alloc, having let go of `token`, when memory for the wait's operation or for
    // Asio's timer queue is short.
    static void Arm(std::shared_ptr<PollState>&& token) {
        SteadyTimer& timer = *token->checkTimer;
        timer.expires_after(kPollInterval);
        timer.async_wait(CheckHandler(std::move(token)));
    }

    // Requires the mutex held and the state not stopping. Arming fails only when memory is short
    // (Asio's timer queue grows when its io_context holds more timers than ever before): the poll
    // then tries again from a posted handler, whose operation takes the room kept for it, so that
    // no check is lost and nothing waits for a call from the application.
    static void ArmOrRetry(std::shared_ptr<PollState>&& token) {
        PollState& state = *token;
        try {
            Arm(std::move(token));
        } catch (const std::bad_alloc&) {
            // The timer's own reference still holds the state: it is not stopping.
            boost::asio::post(state.context, Retry(state.shared_from_this()));
        }
    }

    // Arms the next check from a handler of its own.
    class Retry {
    public:
        using allocator_type = WaitAllocator<void, kRetryBytes>;

        explicit Retry(std::shared_ptr<PollState>&& token) noexcept
            : memory(&token->retryMemory), token(std::move(token)) {}

        allocator_type get_allocator() const noexcept { return allocator_type(memory); }

        void operator()() {
            const std::shared_ptr<PollState> held = std::move(token);  // let go of after unlocking
            const ForkGate::Pass pass;
            std::lock_guard<std::mutex> lock(held->mutex);
            if (!held->Stopping()) {
                ArmOrRetry(std::shared_ptr<PollState>(held));
            }
        }

    private:
        RetryMemory* memory;  // a plain pointer, which survives a move (see WaitAllocator)
        std::shared_ptr<PollState> token;
    };

    void operator()(const boost::system::error_code& error) {
        std::shared_ptr<PollState> held = std::move(token);
        PollState& state = *held;
        // 10 ms after the last check the state's lines have left the cache, and the mutex's lock,
        // a locked instruction, would wait for its line. Asked for all at once here, they arrive
        // while the clock is read. On the idle check of 1,000 and 10,000 timer objects
        // (IdleDeadlineTimers/interleaved of bench/): 1.34x and 1.32x a raw ticker's CPU per
        // check with it, 1.34x and 1.45x without (medians of 10 alternating runs of each build).
        const char* const first = reinterpret_cast<const char*>(&state);
        const char* const last = reinterpret_cast<const char*>(&state.mutex + 1) - 1;
        for (const char* line = first; line < last; line += 64) {
            __builtin_prefetch(line, 1);
        }
        __builtin_prefetch(last, 1);
        IClock* const clock = state.checkClock.load(std::memory_order_acquire);
        // Any failure, the abort at destruction included, ends the poll for good: the token goes
        // with this handler.
        if (!error && clock != nullptr) {
            Check(held, *clock);
        }
    }

private:
    // One poll tick. The clock and the callbacks must not throw; if one does, the check ends
    // there, without re-arming or calling the rest of its batch, and the token goes.
    static void Check(std::shared_ptr<PollState>& held, IClock& clock) {
        PollState& state = *held;
        const std::int64_t now = clock.Now().time_since_epoch().count();
        Delivery due(ITimer::Expired);
        {
            const ForkGate::Pass pass;
            std::lock_guard<std::mutex> lock(state.mutex);
            if (state.Stopping()) {
                return;  // the destructor went ahead without this check, which calls nothing
            }
            if (now >= state.registry.Earliest()) {
                state.registry.TakeDue(now, due.batch);
            }
            if (due.batch.Empty()) {
                ArmOrRetry(std::move(held));
                return;
            }
            state.deliveries.Add(due);
            state.checkToken = &held;
        }
        // A callback may destroy the timer: the token still holds the state, and the destructor
        // calls the rest of the batch before it returns.
        state.CallBack(due);
        const ForkGate::Pass pass;
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.Stopping()) {
            ArmOrRetry(std::move(held));
        }
    }

    std::shared_ptr<PollState> token;
};

void PollState::AfterForkInChild() noexcept {
    if (!deliveries.ForgetOthersInChild()) {
        return;
    }
    // The check's token, adopted from the stack it lies on. It is never the last reference: the
    // timer's own, or its destructor's, is held too.
    std::shared_ptr<PollState> token = std::move(*std::exchange(checkToken, nullptr));
    // On a process-wide loop that lives on in this child, the loop's thread was waiting inside a
    // fork() of its own, called from that check's callback. The poll is re-armed from a posted
    // retry, which takes the room kept for it. Posting only queues it: that thread held none of
    // the loop's locks and was not in the kernel's wait, so nothing reaches the parent's
    // descriptors. The child then renews the loop and runs it on a thread of its own. On any other
    // loop the poll ends here.
    if (!Stopping() && WasQuietAtFork(context)) {
        try {
            boost::asio::post(context, CheckHandler::Retry(std::move(token)));
        } catch (const std::bad_alloc&) {
            // Only when the retry does not fit its room (another Boost version): the poll ends.
        }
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
            CheckHandler::Arm(std::shared_ptr<PollState>(state));
        }
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() = default;

    // Held for the timer's whole life: the check timer lives on the provider's io_context.
    NotNull<std::shared_ptr<IServiceProvider>> serviceProvider;
    // The timer's reference, which its destructor lets go of.
    std::shared_ptr<PollState> state;
};

DeadlineTimer::DeadlineTimer(const NotNull<std::shared_ptr<IClock>>& clock,
                             const std::shared_ptr<IServiceProvider>& provider)
    : impl(std::make_unique<Impl>(clock, provider)) {}

// Only a failing mutex throws here, or a callback that throws, which callbacks must not; either
// is fatal.
// NOLINTNEXTLINE(bugprone-exception-escape): as said above
DeadlineTimer::~DeadlineTimer() {
    // Let go of last: the state goes here, unless the poll's token still holds it.
    const std::shared_ptr<PollState> state = std::move(impl->state);
    const std::thread::id self = std::this_thread::get_id();
    // In a forked child whose copy of the loop is dead, that loop's state may be half changed:
    // its check timer is neither cancelled nor destroyed there, and no token of its poll runs.
    const bool loopDead = IsDeadAfterFork(state->context);
    bool waitCancelled = false;
    std::size_t own = 0;
    bool othersDelivering = false;
    {
        const ForkGate::Pass pass;
        std::lock_guard<std::mutex> lock(state->mutex);
        state->checkClock.store(nullptr, std::memory_order_relaxed);
        if (!loopDead) {
            // A pending wait completes aborted: a token that reads no clock.
            waitCancelled = state->checkTimer->cancel() != 0;
            state->checkTimer.reset();
        }
        own = state->deliveries.CountOf(self);
        othersDelivering = state->deliveries.Count() != own;
    }
    // A batch that another thread is calling back finishes first, waited for in the gate's room
    // so that a fork meanwhile finds no lock held.
    if (othersDelivering) {
        ForkGate::WaitUntil([&state, own] { return state->deliveries.Count() == own; });
    }
    std::shared_ptr<IClock> clock;          // let go of here when no check can still be reading it
    Delivery cancelled(ITimer::Cancelled);  // allocates nothing until entries move in
    Delivery* interrupted = nullptr;
    {
        const ForkGate::Pass pass;
        std::lock_guard<std::mutex> lock(state->mutex);
        interrupted = state->deliveries.TakeAllOf(self);
        state->registry.TakeAll(cancelled.batch);
        bool checkAmong = false;
        for (const Delivery* each = interrupted; each != nullptr; each = each->next) {
            checkAmong = checkAmong || each->reason == ITimer::Expired;
        }
        // An aborted wait reads no clock, and a check on this thread has read it for the last
        // time; a completion still queued, or a check on another thread, may be reading it.
        if (waitCancelled || checkAmong) {
            clock = std::move(state->clock);
        }
        if (loopDead) {
            state->keptForGood = state;
        }
    }
    // This thread's own batches, innermost first, as they would have gone on had the timer lived;
    // each deliverer then finds its batch empty.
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
    // Held for the call: a callback may destroy the timer, whose destructor then calls the rest of
    // the batch.
    const std::shared_ptr<PollState> state = impl->state;
    Delivery cancelled(ITimer::Cancelled);
    {
        const ForkGate::Pass pass;
        std::lock_guard<std::mutex> lock(state->mutex);
        state->registry.TakeAll(cancelled.batch);
        if (cancelled.batch.Empty()) {
            return;
        }
        state->deliveries.Add(cancelled);
    }
    state->CallBack(cancelled);
}

}  // namespace Kestrin::Time::Boost
