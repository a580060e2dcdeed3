// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// Runs in a process of its own: nothing before the last step may touch the process-wide event
// loop, whose thread the test looks for by name.
#include <Kestrin/Time/Boost/Factory.hpp>

#include "support/CallbackLog.hpp"
#include "support/OwnLoopProvider.hpp"
#include "support/Threads.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Counted by name, not all threads: Boost.Asio starts a thread of its own on Windows for any
// io_context that holds a timer, the application's own included.
int LoopThreads() {
    return KestrinTest::ThreadsNamed("kestrin-timers");
}

TEST(FactoryOwnProvider, DoesNotStartTheProcessWideLoop) {
    if (LoopThreads() < 0) {
        GTEST_SKIP() << "this platform's threads cannot be listed by name";
    }
    ASSERT_EQ(LoopThreads(), 0);
    auto provider = std::make_shared<KestrinTest::OwnLoopProvider>();
    Kestrin::Time::Boost::Factory factory(provider);
    auto timer = factory.CreateDurationTimer();
    KestrinTest::CallbackLog log;
    timer->Start(1us, log.Callback());
    EXPECT_EQ(LoopThreads(), 0);

    provider->RunFor(5s);
    ASSERT_TRUE(log.WaitFor(1, 0s));
    EXPECT_EQ(log.Calls().at(0).thread, std::this_thread::get_id());
    EXPECT_EQ(LoopThreads(), 0);

    // The count sees the loop thread once there is one, so the zeros above are not for want of
    // a name.
    Kestrin::Time::Boost::Factory processWide;
    const auto onProcessWideLoop = processWide.CreateDurationTimer();
    KestrinTest::CallbackLog started;
    onProcessWideLoop->Start(1us, started.Callback());
    ASSERT_TRUE(started.WaitFor(1, 5s));
    EXPECT_EQ(LoopThreads(), 1);
}

}  // namespace
