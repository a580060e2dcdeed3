// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace Kestrin::Time::Boost {

// An io_context and the one thread that runs it. Members are built in declaration order, so
// the work guard exists before the thread starts and run() never finds the loop without work.
struct IoThread {
    IoThread();
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;
    // Requires: the loop thread has been joined or detached, or there is none (see loopThread).
    ~IoThread() = default;

    // The loop thread's function: runs the loop until stop(), then frees this object if the
    // last owner let go on this thread.
    void Run();

    boost::asio::io_context ioContext;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> workGuard;
    // Set on the loop thread when the last owner let go there: the thread then deletes this
    // object itself after run() returns. Touched only by the loop thread once it runs.
    bool ownedByLoopThread = false;
    // Not joinable only in a process made by fork() in which no new loop thread could be
    // started for this loop; its timers then never fire there.
    std::thread loopThread;

    // Bookkeeping of the process-wide list of live loops, which carries every loop through
    // fork(). Guarded by that list's mutex.
    struct ForkState {
        IoThread* previous = nullptr;
        IoThread* next = nullptr;
        bool listed = false;
        bool parkPosted = false;  // a fork asked the loop thread to park
        bool parked = false;      // the loop thread waits inside that handler
        bool parkFailed = false;  // the handler could not be posted: the loop is not parked
    } fork;
};

}  // namespace Kestrin::Time::Boost
