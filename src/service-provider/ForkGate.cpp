// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#include "service-provider/ForkGate.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>

namespace Kestrin::Time::Boost {
namespace {

// Threads inside a Pass that count on no counter of their own, on a cache line of its own. Each
// thread counting on one of 64 such lines, handed out in turn, gained under 5% on every case
// with several threads (see HACKING.md, the fork gate's mechanisms): one line serves them all.
struct alignas(64) SharedCounter {
    std::atomic<std::uint32_t> inside{0};
};
SharedCounter shared;

// Set by the prepare handler once the participants are ready (or it stopped waiting for them),
// cleared when the fork has returned.
std::atomic<bool> closed{false};

// Constant-initialised and trivially destructible: no code runs to set it up or tear it down.
struct ThreadGate {
    unsigned depth = 0;
    ForkGate::OwnCounter* own = nullptr;
    // From the moment this thread's fork() has closed the gate until it has reopened it: the
    // only code that then runs on this thread besides the library's handlers is the
    // application's fork handlers that were registered before the library's.
    bool holdsGate = false;
};
// Every Pass reads it twice: in the initial-exec model, as every thread-local of the library
// (src/CMakeLists.txt).
thread_local ThreadGate threadGate;

// Whether the process is registered for expedited memory barriers: set by Install().
bool barriersRegistered = false;
// Whether new threads may count on counters of their own: set by Install() with
// barriersRegistered, cleared for good by the first barrier that the kernel refuses. Guarded by
// the room's mutex once Install() has returned.
bool ownCounting = false;
// The counters of their own, linked; guarded by the room's mutex.
ForkGate::OwnCounter* ownCounters = nullptr;

// A library call on the thread whose fork() holds the gate closed: it would wait for the gate,
// and so for itself. Only an application's fork handler registered before the library's runs
// there; the call is refused at once, loudly, since it can neither wait nor go through (in the
// child, the library's own handler has not yet mended what it needs).
[[noreturn]] void RefuseInsideGate() noexcept {
    std::fputs(
        "Kestrin Time Boost: library call from a fork handler that runs while fork() holds "
        "the library's gate (a handler registered before the library's first use); it "
        "would deadlock, so the process aborts\n",
        stderr);
    std::abort();
}

// A thread waiting in the prepare handler for another thread's fork to end; on its stack.
struct WaitingForker {
    Platform::ThreadId thread;
    WaitingForker* next;
};

struct Room {
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by `mutex`, as is every participant's state.
    bool forking = false;
    ForkGate::Participant* participants = nullptr;
    WaitingForker* waitingForkers = nullptr;
};

// Built by Install() and never destroyed: fork() and the library's operations may come while
// static objects are. Raw storage, not a function-local static: a fork while another thread
// initialises such a static leaves its guard taken in the child for good, whereas the once
// flag of Install() is reset there by the C library, which lets the child build the room again.
alignas(Room) unsigned char roomStorage[sizeof(Room)];

Room& TheRoom() noexcept {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the room lives in raw storage
    return *std::launder(reinterpret_cast<Room*>(roomStorage));
}

// Whether the C library has the handlers. Set by the prepare handler too, so that a child
// forked between their registration and the end of Install() does not register them twice.
std::atomic<bool> handlersRegistered{false};

// How often the prepare handler looks again without being woken: a participant that could not
// ask for what it needs (for want of memory) asks again.
constexpr std::chrono::milliseconds kRecheck{10};

}  // namespace

// The parts of the fork handlers that walk the participants' private list.
struct ForkHandlers {
    // Threads inside a Pass. Requires the room's mutex, and the threads' own counters made
    // visible (Platform::BarrierOnEveryThread).
    static std::uint32_t Inside() noexcept {
        std::uint32_t inside = shared.inside.load(std::memory_order_seq_cst);
        for (const ForkGate::OwnCounter* each = ownCounters; each != nullptr; each = each->next) {
            inside += each->inside.load(std::memory_order_relaxed);
        }
        return inside;
    }

    // Requires the room's mutex, on the counter's own thread. Once the kernel has refused a
    // barrier, a thread outside every Pass moves from its own counter to the shared one: without
    // a barrier, the next fork could not read its own.
    static void RetireIfRefused(ThreadGate& self) noexcept {
        ForkGate::OwnCounter* const own = self.own;
        if (own == nullptr || ownCounting || own->inside.load(std::memory_order_relaxed) != 0) {
            return;
        }
        Unlink(*own);
        self.own = nullptr;
        TheRoom().changed.notify_all();  // a fork may be waiting for it
    }

    static void Unlink(ForkGate::OwnCounter& counter) noexcept {
        (counter.previous != nullptr ? counter.previous->next : ownCounters) = counter.next;
        if (counter.next != nullptr) {
            counter.next->previous = counter.previous;
        }
        counter.listed = false;
    }

    // Waits in the room, with its mutex locked. While a thread waits here, the mutex orders
    // whatever it wrote before against whatever the forking thread reads after taking it: its own
    // counter can then be read without a barrier.
    static void WaitInRoom(std::unique_lock<std::mutex>& lock) noexcept {
        ThreadGate& self = threadGate;
        RetireIfRefused(self);
        ForkGate::OwnCounter* const own = self.own;
        if (own != nullptr) {
            own->waitingInRoom = true;
        }
        TheRoom().changed.wait(lock);
        if (own != nullptr) {
            own->waitingInRoom = false;
        }
        RetireIfRefused(self);
    }

    // Requires the room's mutex and the gate closed. Whether every thread that counts on a
    // counter of its own sees the gate closed from now on: there is none, or the barrier ran. A
    // refused barrier moves the process to the shared counter for good.
    static bool OwnCountersSeeClosed() noexcept {
        if (ownCounters == nullptr || (barriersRegistered && Platform::BarrierOnEveryThread())) {
            return true;
        }
        ownCounting = false;
        return false;
    }

    // Requires the room's mutex. Without a barrier, a counter of its own can be read only while
    // its thread waits in the room, or on its own thread; the others move to the shared counter
    // on their next way through the gate or the room, and the fork waits for them until then,
    // trying the
    // barrier again meanwhile (its ENOMEM may pass). So a fork whose barrier the kernel refuses
    // may wait beyond kReadyBound for a loop thread, until its callback returns.
    static bool OwnCountersHeldStill() noexcept {
        for (const ForkGate::OwnCounter* each = ownCounters; each != nullptr; each = each->next) {
            if (!each->waitingInRoom && each != threadGate.own) {
                return false;
            }
        }
        return true;
    }

    static bool ParticipantsReady(Room& room) {
        bool ready = true;
        for (ForkGate::Participant* each = room.participants; each != nullptr; each = each->next) {
            // Every one is asked, so that each asks for what it needs at once.
            ready = each->ReadyForFork() && ready;
        }
        return ready;
    }

    static void Prepare() {
        if (threadGate.holdsGate) {
            RefuseInsideGate();  // fork() from a fork handler inside this thread's own fork()
        }
        handlersRegistered.store(true, std::memory_order_relaxed);
        Room& room = TheRoom();
        std::unique_lock<std::mutex> lock(room.mutex);
        // One fork at a time. Meanwhile this thread counts as parked for the other fork: it is
        // inside fork(), called from application code, and holds nothing of the library's.
        if (room.forking) {
            WaitingForker self{Platform::CurrentThreadId(), room.waitingForkers};
            room.waitingForkers = &self;
            room.changed.notify_all();
            while (room.forking) {
                WaitInRoom(lock);
            }
            for (WaitingForker** link = &room.waitingForkers; *link != nullptr;
                 link = &(*link)->next) {
                if (*link == &self) {
                    *link = self.next;
                    break;
                }
            }
        }
        room.forking = true;
        // fork() called from inside a Pass counts itself.
        const std::uint32_t own = threadGate.depth > 0 ? 1 : 0;
        // The gate closes once the participants are ready, or once the bound has passed: until
        // then it stays open, as a loop thread may need a Pass to finish the handler it runs
        // before it can park.
        const auto giveUp = std::chrono::steady_clock::now() + ForkGate::kReadyBound;
        bool ownCountersSeeClosed = false;
        for (;;) {
            const bool ready = ParticipantsReady(room);
            const auto now = std::chrono::steady_clock::now();
            if (ready || now >= giveUp) {
                closed.store(true, std::memory_order_seq_cst);
                ownCountersSeeClosed = ownCountersSeeClosed || OwnCountersSeeClosed();
                if ((ownCountersSeeClosed || OwnCountersHeldStill()) && Inside() == own) {
                    break;
                }
                // Passes hold locks only for moments; the last one out wakes this thread.
                room.changed.wait_for(lock, kRecheck);
            } else {
                room.changed.wait_until(lock, std::min(now + kRecheck, giveUp));
            }
        }
        // Held across fork(), in both processes, and unlocked there by Reopen(). No lock object
        // keeps it: another forker may take the mutex as soon as it is unlocked.
        (void)lock.release();
        threadGate.holdsGate = true;
    }

    static void Parent() { Reopen(TheRoom()); }

    static void Child() {
        Room& room = TheRoom();
        // The threads that waited on it in the parent do not exist here; a condition variable
        // with waiters that never return may block whoever signals it.
        new (&room.changed) std::condition_variable;
        room.waitingForkers = nullptr;
        // Another thread may have been counted for a moment, on its way back out of a closed
        // gate; here only this one is left.
        shared.inside.store(0, std::memory_order_relaxed);
        // The other threads' own counters lie on stacks that the child does not have.
        ThreadGate& self = threadGate;
        ownCounters = nullptr;
        if (self.own != nullptr) {
            self.own->previous = nullptr;
            self.own->next = nullptr;
            self.own->waitingInRoom = false;
            self.own->inside.store(0, std::memory_order_relaxed);
            ownCounters = self.own;
        }
        if (self.depth > 0) {
            (self.own != nullptr ? self.own->inside : shared.inside)
                .store(1, std::memory_order_relaxed);
        }
        for (ForkGate::Participant* each = room.participants; each != nullptr; each = each->next) {
            each->AfterForkInChild();
        }
        Reopen(room);
    }

    // Requires the room's mutex, held since Prepare().
    static void Reopen(Room& room) {
        threadGate.holdsGate = false;
        room.forking = false;
        closed.store(false, std::memory_order_seq_cst);
        room.changed.notify_all();
        room.mutex.unlock();
    }
};

void ForkGate::Install() {
    // fork-safe: in a child forked while another thread ran it, the C library lets it run again
    static std::once_flag installed;
    std::call_once(installed, [] {
        new (roomStorage) Room;
        barriersRegistered = Platform::RegisterForBarriers();
        ownCounting = barriersRegistered;
        if (handlersRegistered.load(std::memory_order_relaxed)) {
            return;
        }
        if (const int error = Platform::InstallForkHandlers(
                ForkHandlers::Prepare, ForkHandlers::Parent, ForkHandlers::Child);
            error != 0) {
            // The C library refuses only for want of memory.
            if (error == ENOMEM) {
                throw std::bad_alloc();
            }
            throw std::system_error(error, std::generic_category(), "installing the fork handlers");
        }
        handlersRegistered.store(true, std::memory_order_relaxed);
    });
}

namespace {

// For a thread that found the gate closed and has taken its count back.
void AwaitOpen(const ThreadGate& self) noexcept {
    if (self.holdsGate) {
        RefuseInsideGate();
    }
    Room& room = TheRoom();
    std::unique_lock<std::mutex> lock(room.mutex);
    room.changed.notify_all();  // the prepare handler may have counted this thread
    while (closed.load(std::memory_order_seq_cst)) {
        ForkHandlers::WaitInRoom(lock);
    }
}

}  // namespace

ForkGate::Count ForkGate::Enter() noexcept {
    ThreadGate& self = threadGate;
    if (self.depth++ != 0) {
        return {};
    }
    // Counted first, then the gate read; the prepare handler closes the gate first, then counts,
    // so at least one of the two sees the other. On a counter of its own, a plain store and a
    // plain load do, in that order for the compiler: the barrier that the prepare handler has
    // run on this thread orders them for the processor.
    // The thread leaves its own counter, in AwaitOpen(), once the kernel has refused a barrier.
    for (OwnCounter* own = self.own; own != nullptr; own = self.own) {
        own->inside.store(1, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (!closed.load(std::memory_order_relaxed)) {
            return {&own->inside, true};
        }
        own->inside.store(0, std::memory_order_relaxed);
        AwaitOpen(self);
    }
    for (;;) {
        shared.inside.fetch_add(1, std::memory_order_seq_cst);
        if (!closed.load(std::memory_order_seq_cst)) {
            return {&shared.inside, false};
        }
        shared.inside.fetch_sub(1, std::memory_order_seq_cst);
        AwaitOpen(self);
    }
}

void ForkGate::Leave(Count count) noexcept {
    --threadGate.depth;
    if (count.counter == nullptr) {
        return;
    }
    bool closing = false;
    if (count.own) {
        count.counter->store(0, std::memory_order_release);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        closing = closed.load(std::memory_order_relaxed);
    } else {
        count.counter->fetch_sub(1, std::memory_order_seq_cst);
        closing = closed.load(std::memory_order_seq_cst);
    }
    if (closing) {
        WakeAll();  // the prepare handler waits for the last one out
    }
}

ForkGate::OwnCounter::OwnCounter() noexcept {
    const auto room = LockRoom();
    if (!ownCounting) {
        return;
    }
    next = ownCounters;
    if (next != nullptr) {
        next->previous = this;
    }
    ownCounters = this;
    listed = true;
    threadGate.own = this;
}

ForkGate::OwnCounter::~OwnCounter() {
    if (!listed) {  // written only on this thread
        return;
    }
    const auto room = LockRoom();
    ForkHandlers::Unlink(*this);
    threadGate.own = nullptr;
}

std::unique_lock<std::mutex> ForkGate::LockRoom() {
    ThreadGate& self = threadGate;
    if (self.holdsGate) {
        RefuseInsideGate();
    }
    std::unique_lock<std::mutex> room(TheRoom().mutex);
    ForkHandlers::RetireIfRefused(self);
    return room;
}

void ForkGate::Wait(std::unique_lock<std::mutex>& room) {
    ForkHandlers::WaitInRoom(room);
}

void ForkGate::NotifyAll() noexcept {
    TheRoom().changed.notify_all();
}

void ForkGate::WakeAll() noexcept {
    ThreadGate& self = threadGate;
    if (self.holdsGate) {
        RefuseInsideGate();
    }
    Room& room = TheRoom();
    {
        const std::lock_guard<std::mutex> lock(room.mutex);
        ForkHandlers::RetireIfRefused(self);
    }
    room.changed.notify_all();
}

bool ForkGate::Forking() noexcept {
    return TheRoom().forking;
}

bool ForkGate::WaitsToFork(Platform::ThreadId thread) noexcept {
    for (const WaitingForker* each = TheRoom().waitingForkers; each != nullptr; each = each->next) {
        if (Platform::SameThread(each->thread, thread)) {
            return true;
        }
    }
    return false;
}

void ForkGate::Participant::Join() noexcept {
    Room& room = TheRoom();
    next = room.participants;
    if (next != nullptr) {
        next->previous = this;
    }
    room.participants = this;
    room.changed.notify_all();  // a fork being prepared asks this one too
}

void ForkGate::Participant::Leave() noexcept {
    Room& room = TheRoom();
    (previous != nullptr ? previous->next : room.participants) = next;
    if (next != nullptr) {
        next->previous = previous;
    }
    previous = nullptr;
    next = nullptr;
    room.changed.notify_all();
}

}  // namespace Kestrin::Time::Boost
