// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <Kestrin/Time/Boost/IServiceProvider.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>
#include <vector>

namespace KestrinTest {

// A provider whose io_context runs on a pool of threads of its own, from construction until
// destruction: completions, and so callbacks, run on any of them, at the same time.
class PoolProvider final : public Kestrin::Time::Boost::IServiceProvider {
public:
    explicit PoolProvider(int threads) {
        for (int i = 0; i < threads; ++i) {
            pool.emplace_back([this] { context.run(); });
        }
    }
    PoolProvider(const PoolProvider&) = delete;
    PoolProvider& operator=(const PoolProvider&) = delete;
    ~PoolProvider() override {
        workGuard.reset();
        context.stop();
        for (auto& thread : pool) {
            thread.join();
        }
    }

    boost::asio::io_context& GetIoContext() override { return context; }

private:
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> workGuard =
        boost::asio::make_work_guard(context);
    std::vector<std::thread> pool;
};

}  // namespace KestrinTest
