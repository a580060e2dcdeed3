// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include "service-provider/ForkGate.hpp"
#include "service-provider/IoThread.hpp"

#include <boost/intrusive/list.hpp>

namespace Kestrin::Time::Boost {

// Every live process-wide loop, so that each comes through fork() on both sides. The list is
// the fork gate's participant for them; each loop keeps its own fork state and does its own
// part (see IoThread), called from here.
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
    // of its wait for a dead loop. Returns whether the loop is dead, in which case it must never
    // be stopped or destroyed.
    bool Remove(IoThread& loop) noexcept;

    bool ReadyForFork() override;
    void AfterForkInChild() noexcept override;

private:
    friend bool IsDeadAfterFork(const boost::asio::io_context& context) noexcept;
    friend bool WasQuietAtFork(const boost::asio::io_context& context) noexcept;
    LoopList() = default;

    using Loops = boost::intrusive::list<
        IoThread,
        boost::intrusive::member_hook<IoThread, boost::intrusive::list_member_hook<>,
                                      &IoThread::listHook>,
        boost::intrusive::constant_time_size<false>>;
    // Guarded by the fork gate's room.
    Loops live;
    // Dead loops whose providers are gone: kept, never freed.
    Loops graveyard;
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
