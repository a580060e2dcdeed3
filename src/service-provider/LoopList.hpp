// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include "service-provider/ForkGate.hpp"

namespace boost::asio {
class io_context;
}

namespace Kestrin::Time::Boost {

struct IoThread;

// Every live process-wide loop, so that each comes through fork() on both sides.
//
// Before the fork, every loop thread other than the forking one is asked to park inside a
// request of ours, where it holds no lock, and the gate then keeps every other thread out of
// the library. In the parent the parked threads go on. In the child they do not exist: each
// loop has its services renewed (new reactor descriptors) and gets a new loop thread. A fork
// from a callback on a loop thread needs no parking for that loop: in the child that thread
// goes on running the loop once the callback returns.
//
// A loop whose thread has not parked when the fork handlers stop waiting (ForkGate::
// kReadyBound) is dead in the child: that thread may have been anywhere in Boost.Asio's own
// run loop, holding the loop's locks or halfway through changing its queues, so nothing touches
// the loop there again. It is never run, no wait is armed or cancelled on it, and its io_context
// and waits are never destroyed (they stay reachable, on the list's graveyard). So is a loop
// whose services cannot be renewed in the child (io_context::notify_fork throws: it allocates,
// and the reactor needs descriptors and kernel memory): its descriptors may still be the
// parent's and so reach the parent's waits. The parent is unaffected either way.
//
// Never destroyed: providers may be destroyed, and fork() called, while static objects are.
class LoopList final : public ForkGate::Participant {
public:
    // Throws std::bad_alloc or std::system_error when the fork handlers cannot be set up.
    static LoopList& Get();

    void Add(IoThread& loop) noexcept;
    // Before the loop is stopped and its thread joined: lets that thread out of a park, or out
    // of AwaitRemovalIfDead. Returns whether the loop is dead, in which case it must never be
    // stopped or destroyed.
    bool Remove(IoThread& loop) noexcept;
    // Runs on the loop thread, asked for by a fork being prepared.
    void Park(IoThread& loop) noexcept;
    // Runs on the loop thread once run() has returned: a dead loop's thread (in a forked child,
    // the one that forked from a callback) stays until the loop is taken off the list. Returns
    // whether the loop is dead.
    bool AwaitRemovalIfDead(IoThread& loop) noexcept;

    bool ReadyForFork() override;
    void AfterForkInChild() noexcept override;

private:
    friend bool IsDeadAfterFork(const boost::asio::io_context& context) noexcept;
    friend bool WasQuietAtFork(const boost::asio::io_context& context) noexcept;
    LoopList() = default;

    // Guarded by the fork gate's room, as is every loop's fork state.
    IoThread* first = nullptr;
    // Dead loops whose providers are gone, linked through their `next`: kept, never freed.
    IoThread* graveyard = nullptr;
};

// Whether `context` is a process-wide loop that is dead in this forked child (see LoopList):
// then no wait may be armed, cancelled or destroyed on it. Costs one load of a counter in
// every other case.
bool IsDeadAfterFork(const boost::asio::io_context& context) noexcept;

// In a forked child, from a participant's AfterForkInChild (the room locked, before the loops
// are renewed): whether `context` is a process-wide loop that was quiet at the fork, which this
// child renews and runs unless renewing it fails. No thread of the child holds its locks.
bool WasQuietAtFork(const boost::asio::io_context& context) noexcept;

}  // namespace Kestrin::Time::Boost
