// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include "platform/Platform.hpp"
#include "service-provider/WaitMemory.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/intrusive/list_hook.hpp>

namespace Kestrin::Time::Boost {

struct IoThread;

// The thread that runs a loop, a thread of the platform seam's own: std::thread allocates its
// start-up state on the heap, and a forked child must be able to start one without memory.
class LoopThread {
public:
    LoopThread() = default;
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Throws std::system_error (resource_unavailable_try_again when the system refuses).
    void Start(IoThread& loop);
    // Returns false when the thread could not be started.
    bool TryStart(IoThread& loop) noexcept;
    bool Joinable() const noexcept { return thread.Joinable(); }
    bool IsCurrent() const noexcept { return thread.IsCurrent(); }
    // Requires Joinable().
    Platform::ThreadId Handle() const noexcept { return thread.Id(); }
    void Join() noexcept { thread.Join(); }
    void Detach() noexcept { thread.Detach(); }
    // In a forked child, for a thread that did not survive the fork: its handle must not reach
    // any thread call (its descriptor lies in memory the C library has taken back).
    void Forget() noexcept { thread.Forget(); }

private:
    Platform::Thread thread;
};

// An io_context and the one thread that runs it, named kLoopThreadName (as top, gdb and perf
// show it). Members are built in declaration order, so the work guard exists before the thread
// starts and run() never finds the loop without work.
//
// It keeps its own state for fork() and does its own part there: it parks its thread before
// the fork, and in the child renews its services and starts a thread, or is dead there.
// LoopList, which carries every live loop through fork(), calls it for that; it calls nothing
// of LoopList's.
struct IoThread {
    // At most 15 characters, the limit of a Linux thread name.
    static constexpr char kLoopThreadName[] = "kestrin-timers";

    // Throws std::system_error when the loop thread cannot be started.
    IoThread();
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;
    // Requires: the loop thread has been joined or detached, or there is none (see loopThread).
    ~IoThread() = default;

    // The loop thread's function: names the thread, runs the loop until stop(), then frees this
    // object if the last owner let go on this thread (and the loop is not dead after a fork).
    void Run() noexcept;  // NOLINT(bugprone-exception-escape): see its definition

    // The loop's part in a fork. Each requires the fork gate's room locked.
    //
    // Put on or taken off the loop list. Taken off, the thread is let out of a park and out of
    // Run()'s wait for a dead loop; returns whether the loop is dead, and a dead loop stays so.
    void Listed() noexcept;
    bool Unlisted() noexcept;
    // In the prepare handler: whether no thread holds anything of the loop now (none runs it,
    // or the one that does is the forking thread, waits to fork, or is parked); asks the loop
    // thread to park otherwise, once per fork.
    bool QuietForFork();
    // In the child, alone: renews the loop's services and starts its thread. Returns true when
    // the loop dies here: it was not quiet at the fork, or cannot be renewed.
    bool DiesInChild() noexcept;
    // Whether the loop is dead in this forked child; then nothing may touch it again.
    bool Dead() const noexcept { return fork.dead; }
    // In a forked child, before DiesInChild(): whether the loop was quiet at the fork and lives.
    bool WasQuietAtFork() const noexcept { return fork.quietAtFork && !fork.dead; }

    // The loop list's link, guarded by the room and touched only by the list.
    boost::intrusive::list_member_hook<> listHook;

    // Room for the one request to park that a fork may have outstanding, so that asking for it
    // allocates nothing: 40 bytes in Boost 1.74 and 1.81 (and Platform::kAsioOperationExtraBytes
    // more on Windows). Outlives the io_context, which may destroy a request never run.
    static constexpr std::size_t kParkRequestBytes = 64 + Platform::kAsioOperationExtraBytes;
    WaitMemory<kParkRequestBytes> parkMemory;
    boost::asio::io_context ioContext;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> workGuard;
    // Set on the loop thread when the last owner let go there: the thread then deletes this
    // object itself after run() returns. Touched only by the loop thread once it runs.
    bool ownedByLoopThread = false;
    // Set by the loop thread once run() has returned; read by whoever joined it. A thread joined
    // without it was ended from outside, maybe inside a handler.
    bool ranOut = false;
    // Not joinable only in a process made by fork() in which no loop thread could be started
    // for this loop; its timers then never fire there.
    LoopThread loopThread;

    // On the loop thread, asked for by QuietForFork(): waits in the room until the fork ends.
    // Takes the room's lock itself.
    void Park() noexcept;

private:
    // Guarded by the fork gate's room.
    struct ForkState {
        bool listed = false;
        bool parkPosted = false;  // a fork asked the loop thread to park
        bool parked = false;      // the loop thread waits inside that request
        // At the fork handlers' last look before the fork: no thread held anything of the loop
        // (it was parked, or it was the forking thread, or none ran it).
        bool quietAtFork = false;
        // Only in a forked child: the loop was not quiet at the fork, or it could not be
        // renewed. Nothing touches it there again (see LoopList).
        bool dead = false;
    } fork;
};

}  // namespace Kestrin::Time::Boost
