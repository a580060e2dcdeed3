// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// Runs in a process of its own: nothing here may touch the process-wide event loop.
#include <Kestrin/Time/Boost/Factory.hpp>

#include "support/CallbackLog.hpp"
#include "support/OwnLoopProvider.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace std::chrono_literals;

std::size_t ThreadCount() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

TEST(FactoryOwnProvider, DoesNotStartTheProcessWideLoop) {
    const std::size_t threadsBefore = ThreadCount();
    auto provider = std::make_shared<KestrinTest::OwnLoopProvider>();
    Kestrin::Time::Boost::Factory factory(provider);
    auto timer = factory.CreateDurationTimer();
    KestrinTest::CallbackLog log;
    timer->Start(1us, log.Callback());
    EXPECT_EQ(ThreadCount(), threadsBefore);

    provider->RunFor(5s);
    ASSERT_TRUE(log.WaitFor(1, 0s));
    EXPECT_EQ(log.Calls().at(0).thread, std::this_thread::get_id());
    EXPECT_EQ(ThreadCount(), threadsBefore);
}

}  // namespace
