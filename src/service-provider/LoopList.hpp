// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include "service-provider/ForkGate.hpp"

namespace boost::asio {
class io_context;
}

namespace Kestrin::Time::Boost {

struct IoThread;

// Every live process-wide loop, so that each comes through fork() working on both sides.
//
// Before the fork, every loop thread other than the forking one is parked inside a request of
// ours, where it holds no lock; the gate then keeps every other thread out of the library. In
// the parent the parked threads go on. In the child they do not exist: each loop gets new
// reactor descriptors and a new loop thread. A fork from a callback on a loop thread needs no
// parking for that loop: in the child that thread goes on running the loop once the callback
// returns.
//
// Nothing here allocates at fork time: the park request has room of its own in each loop, the
// reactor is renewed without Boost.Asio's list of services, and a new thread needs no heap.
// A loop whose reactor cannot be renewed in the child (no descriptor or kernel memory left) is
// dead there: it is never run and no wait is armed on it, because its descriptors may still be
// the parent's and so reach the parent's waits.
//
// Never destroyed: providers may be destroyed, and fork() called, while static objects are.
class LoopList final : public ForkGate::Participant {
public:
    // Throws std::bad_alloc or std::system_error when the fork handlers cannot be set up.
    static LoopList& Get();

    void Add(IoThread& loop) noexcept;
    // Before the loop is stopped and its thread joined: lets that thread out of a park.
    void Remove(IoThread& loop) noexcept;
    // Runs on the loop thread, asked for by a fork being prepared.
    void Park(IoThread& loop) noexcept;
    // Runs on the loop thread once run() has returned: a dead loop's thread (in a forked child,
    // possibly the one that forked) stays until the loop is taken off the list.
    void AwaitRemovalIfDead(IoThread& loop) noexcept;

    bool ReadyForFork() override;
    void AfterForkInChild() noexcept override;

private:
    friend bool IsDeadAfterFork(const boost::asio::io_context& context) noexcept;
    LoopList() = default;

    IoThread* first = nullptr;  // guarded by the fork gate's room, as is every loop's fork state
};

// Whether a wait may be armed on `context`. False only in a forked child, for a process-wide
// loop whose reactor could not be renewed there. Costs one load of a flag in every other case.
bool IsDeadAfterFork(const boost::asio::io_context& context) noexcept;

}  // namespace Kestrin::Time::Boost
