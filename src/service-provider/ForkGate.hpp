// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <pthread.h>

#include <mutex>

namespace Kestrin::Time::Boost {

struct ForkHandlers;

// fork() copies only the thread that calls it. A lock that another thread held at that moment
// stays held in the child for good, and whatever that thread was changing stays half changed.
// So every library operation that takes a lock, its own or Boost.Asio's, does so inside a Pass,
// and the library's fork handlers close the gate before the fork: once the loop threads are
// parked, the prepare handler waits until no other thread is inside a Pass and keeps new ones
// out until the fork has returned, in both processes. In the child nothing of the library is
// then locked or half changed, whatever the parent's other threads were doing.
//
// What else must be in place before a fork, and mended after it in the child, is left to
// Participants: the process-wide event loops (their threads parked before, their reactors and
// threads renewed in the child) and the deadline timers (state of threads that did not survive).
//
// Threads that wait for each other inside the library wait in the gate's room, whose mutex the
// forking thread holds across fork(): no other thread can hold it at that moment, so it is
// never left locked in a child.
//
// Nothing here allocates once Install() has returned.
class ForkGate {
public:
    // Held by a library operation while it locks a mutex of the library's or of Boost.Asio's
    // (including creating, arming, cancelling and destroying waits). Never around a callback or
    // a call into the application (a provider, a clock). Passes nest; only the outermost counts.
    // Costs two atomic read-modify-writes on a counter that no other thread writes, as a rule,
    // and nothing on a process-wide loop's thread (see LoopThreadScope).
    class Pass {
    public:
        Pass() noexcept : counted(Enter()) {}
        ~Pass() {
            if (counted) {
                Leave();
            }
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

    private:
        const bool counted;
    };

    // Marks the calling thread, for its lifetime, as the thread of a process-wide loop that the
    // fork handlers park between handlers: such a thread is never inside an operation at the
    // fork, so its Passes cost nothing. Ended early (End) when that loop leaves the loop list
    // on its own thread, which from then on no fork parks.
    class LoopThreadScope {
    public:
        LoopThreadScope() noexcept;
        ~LoopThreadScope() { End(); }
        LoopThreadScope(const LoopThreadScope&) = delete;
        LoopThreadScope& operator=(const LoopThreadScope&) = delete;
        static void End() noexcept;
    };

    // Something that the fork handlers must prepare before a fork or mend after it. Joined and
    // left with the room locked; its hooks run with the room locked too.
    class Participant {
    public:
        Participant(const Participant&) = delete;
        Participant& operator=(const Participant&) = delete;

        // In the prepare handler, before the gate closes and again whenever the room changes,
        // until every participant says yes: whether all that this participant needs before the
        // fork is in place (it may ask for it here, without blocking).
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

    // Registers the fork handlers, once per process; called by whatever can later be inside a
    // Pass (the timers' and the provider's constructors). Throws std::bad_alloc when memory
    // runs out.
    static void Install();

    // The room. Waiting here releases its mutex, as a condition variable does.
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
    static bool WaitsToFork(pthread_t thread) noexcept;

private:
    // Returns whether the Pass counts: false on a loop thread, and for an inner Pass.
    static bool Enter() noexcept;
    static void Leave() noexcept;
};

}  // namespace Kestrin::Time::Boost
