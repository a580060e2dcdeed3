// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <Kestrin/Time/Boost/IServiceProvider.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <thread>

namespace KestrinTest {

// A provider whose io_context the test owns. Nothing fires until the test runs the context,
// either by hand (RunFor, Poll) or on a thread of the provider's own (StartThread).
class OwnLoopProvider final : public Kestrin::Time::Boost::IServiceProvider {
public:
    OwnLoopProvider() = default;
    ~OwnLoopProvider() override { StopThread(); }

    boost::asio::io_context& GetIoContext() override { return context; }

    // Runs ready handlers on the calling thread without blocking.
    std::size_t Poll() {
        context.restart();
        return context.poll();
    }
    // Runs handlers on the calling thread for up to `duration`.
    template <typename Duration>
    std::size_t RunFor(Duration duration) {
        context.restart();
        return context.run_for(duration);
    }

    // Runs handlers on the calling thread, one at a time, until `done()` holds; false when
    // `limit` passes first, or when the context runs out of work before.
    template <typename Predicate, typename Duration>
    bool RunUntil(Predicate done, Duration limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        context.restart();
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until ||
                (context.run_one_until(until) == 0 && context.stopped())) {
                return done();
            }
        }
        return true;
    }

    // Runs the context on a dedicated thread until StopThread().
    void StartThread() {
        workGuard.emplace(context.get_executor());
        loopThread = std::thread([this] { context.run(); });
    }
    void StopThread() {
        if (loopThread.joinable()) {
            workGuard.reset();
            context.stop();
            loopThread.join();
        }
    }
    std::thread::id LoopThreadId() const { return loopThread.get_id(); }

private:
    boost::asio::io_context context;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
        workGuard;
    std::thread loopThread;
};

}  // namespace KestrinTest
