// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include "platform/Platform.hpp"

#if !KESTRIN_PLATFORM_HAS_FORK
#include "platform/NoForkGate.hpp"
#else

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace Kestrin::Time::Boost {

struct ForkHandlers;

// fork() copies only the thread that calls it. A lock that another thread held at that moment
// stays held in the child for good, and whatever that thread was changing stays half changed.
// So every library operation that takes a lock, its own or Boost.Asio's, does so inside a Pass,
// on every thread, and the library's fork handlers close the gate before the fork: the prepare
// handler waits until no other thread is inside a Pass and keeps new ones out until the fork
// has returned, in both processes. In the child nothing that a Pass guards is then locked or
// half changed, whatever the parent's other threads were doing.
//
// What else must be in place before a fork, and mended after it in the child, is left to
// Participants: the process-wide event loops (their threads parked before; their services
// renewed and their threads restarted in the child) and the deadline timers (state of threads
// that did not survive). The prepare handler waits for the participants at most kReadyBound,
// with the gate open; then it closes the gate whether or not they are ready, and each
// participant makes do in the child with what it had when the gate closed.
//
// Threads that wait for each other inside the library wait in the gate's room, whose mutex the
// forking thread holds across fork(): no other thread can hold it at that moment, so it is
// never left locked in a child.
//
// Any number of threads may fork at once: their forks go through the gate one at a time.
// fork() from a signal handler is not supported (the handlers lock mutexes).
//
// The C library runs the fork handlers that an application registered before the library's
// first use inside the gate: their prepare halves after the library's, their parent and child
// halves before. A library call there, fork() included, would wait for the gate that its own
// thread holds, and in the child it would come before the library has mended anything; the
// gate refuses it instead: it prints why on stderr and aborts the process. Handlers registered
// after the first use run outside the gate and may use the library.
//
// Nothing here allocates once Install() has returned.
class ForkGate {
public:
    // How long the prepare handler waits for the participants: in practice, for each
    // process-wide loop thread to finish the handler it runs and then the completions queued
    // ahead of the request to park. Half a second holds some 500,000 queued completions of
    // about a microsecond each, and is some twenty times the longest that a loaded machine
    // keeps a runnable thread waiting for a core; so a loop that runs short callbacks is not
    // given up on, while a callback that blocks (on a lock that the forking thread holds, say)
    // delays fork() by half a second at most. A loop given up on is dead in the child (see
    // LoopList).
    static constexpr std::chrono::milliseconds kReadyBound{500};

    // Where a Pass counted its thread in: a counter, and whether it is the thread's own.
    struct Count {
        std::atomic<std::uint32_t>* counter = nullptr;  // null for a nested Pass
        bool own = false;
    };

    // Held by a library operation while it locks a mutex of the library's or of Boost.Asio's
    // (including creating, arming, cancelling and destroying waits). Never around a callback or
    // a call into the application (a provider, a clock), nor around the destruction of what
    // the application handed over (a callback and what it captured). Passes nest; only the
    // outermost counts, on every thread: two atomic read-modify-writes on the counter shared by
    // all threads, or two plain stores on a thread's own (see OwnCounter).
    class Pass {
    public:
        Pass() noexcept : count(Enter()) {}
        ~Pass() { Leave(count); }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

    private:
        const Count count;
    };

    // Gives the calling thread, for the object's life, a counter of its own that its Passes
    // write with plain stores, where other threads' Passes take two locked read-modify-writes on
    // the shared counter. The prepare handler, once it has closed the gate, has the kernel run a
    // memory barrier on every thread of the process (membarrier(2), expedited) before it reads
    // these counters: so either it sees the thread's count, or the thread sees the gate closed.
    // For the threads of the process-wide loops, which run most Passes of a busy process: with
    // it, idle timeouts restarted on the loop among 10,000 connections (IdleTimeout/on_loop/10000
    // of bench/) measured 1.30x and 1.29x raw Boost.Asio in two sessions, without it 1.37x and
    // 1.36x (5% and 6%; medians of 7 and 9 alternating runs of each build, whose ranges overlap
    // widely); Start+Cancel on the loop (OnLoop/interleaved/1000, /1000000) gained under 5%.
    // Where the kernel offers no expedited membarrier, or refuses one (Install() runs one to
    // find out), it does nothing, and the thread counts on the shared counter; a barrier refused
    // later moves every such thread there at its next way through the gate or the room. Lives
    // on the stack of its thread, outside every Pass of it.
    class OwnCounter {
    public:
        OwnCounter() noexcept;
        ~OwnCounter();
        OwnCounter(const OwnCounter&) = delete;
        OwnCounter& operator=(const OwnCounter&) = delete;

    private:
        friend class ForkGate;
        friend struct ForkHandlers;
        std::atomic<std::uint32_t> inside{0};
        // Linked in the gate's list while it counts, guarded by the room's mutex.
        OwnCounter* previous = nullptr;
        OwnCounter* next = nullptr;
        bool listed = false;
        bool waitingInRoom = false;
    };

    // Something that the fork handlers must prepare before a fork or mend after it. Joined and
    // left with the room locked; its hooks run with the room locked too.
    class Participant {
    public:
        Participant(const Participant&) = delete;
        Participant& operator=(const Participant&) = delete;

        // In the prepare handler, again whenever the room changes, until every participant says
        // yes or kReadyBound has passed: whether all that this participant needs before the
        // fork is in place (it may ask for it here, without blocking). The last call comes with
        // the room locked until the fork has returned, so what it saw then holds at the fork.
        virtual bool ReadyForFork() { return true; }
        // In the child, on its only thread, before anything else of the library runs there.
        virtual void AfterForkInChild() noexcept {}

    protected:
        Participant() = default;
        ~Participant() = default;
        // Require the room locked.
        void Join() noexcept;
        void Leave() noexcept;

    private:
        friend struct ForkHandlers;
        Participant* previous = nullptr;
        Participant* next = nullptr;
    };

    // Registers the fork handlers, once per process; called first by whatever can later be
    // inside a Pass (the timers' constructors and Instance()), so that no Pass is taken before
    // the handlers that guard it exist. Throws std::bad_alloc when memory runs out.
    static void Install();

    // The room. Waiting here releases its mutex, as a condition variable does. Require Install(),
    // and refuse the thread whose fork() holds the gate (see above).
    static std::unique_lock<std::mutex> LockRoom();
    static void Wait(std::unique_lock<std::mutex>& room);
    template <typename Predicate>
    static void WaitUntil(Predicate done) {
        auto room = LockRoom();
        while (!done()) {
            Wait(room);
        }
    }
    // Wakes every thread waiting in the room: NotifyAll with the room locked, after a change made
    // under its lock; WakeAll without it (it takes the lock for a moment), after a change to
    // state that a waiter reads under the room's lock but that is guarded otherwise.
    static void NotifyAll() noexcept;
    static void WakeAll() noexcept;
    // Requires the room locked. Whether a fork is being prepared or is under way.
    static bool Forking() noexcept;
    // Requires the room locked. Whether `thread` waits in the prepare handler for another
    // thread's fork to end. Such a thread is inside fork(), called from application code, and
    // holds nothing of the library's.
    static bool WaitsToFork(Platform::ThreadId thread) noexcept;

private:
    static Count Enter() noexcept;
    static void Leave(Count count) noexcept;
};

}  // namespace Kestrin::Time::Boost

#endif  // KESTRIN_PLATFORM_HAS_FORK
