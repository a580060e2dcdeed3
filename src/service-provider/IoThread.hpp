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
    // Requires: the loop thread has been joined or detached.
    ~IoThread() = default;

    boost::asio::io_context ioContext;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> workGuard;
    // Set on the loop thread when the last owner let go there: the thread then deletes this
    // object itself after run() returns. Touched only by the loop thread once it runs.
    bool ownedByLoopThread = false;
    std::thread loopThread;
};

}  // namespace Kestrin::Time::Boost
