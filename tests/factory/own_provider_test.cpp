// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// Runs in a process of its own: nothing before the last step may touch the process-wide event
// loop.
#include <Kestrin/Time/Boost/Factory.hpp>

#include "support/CallbackLog.hpp"
#include "support/OwnLoopProvider.hpp"
#include "support/Threads.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The threads that the library could have started. On Windows, Boost.Asio starts a thread of its
// own for any io_context that holds a timer, the application's own included, so there the
// library's loop thread is looked for by its name; elsewhere every thread of the process counts.
int LibraryThreads() {
#if defined(_WIN32)
    return KestrinTest::ThreadsNamed("kestrin-timers");
#else
    return static_cast<int>(KestrinTest::ThreadCount());
#endif
}

TEST(FactoryOwnProvider, DoesNotStartTheProcessWideLoop) {
    const int before = LibraryThreads();
#if defined(_WIN32)
    if (before < 0) {
        GTEST_SKIP() << "this Windows has no thread descriptions";
    }
#else
    if (before == 0) {
        GTEST_SKIP() << "this platform's threads cannot be counted (no /proc)";
    }
#endif
    auto provider = std::make_shared<KestrinTest::OwnLoopProvider>();
    Kestrin::Time::Boost::Factory factory(provider);
    auto timer = factory.CreateDurationTimer();
    KestrinTest::CallbackLog log;
    timer->Start(1us, log.Callback());
    EXPECT_EQ(LibraryThreads(), before);

    provider->RunFor(5s);
    ASSERT_TRUE(log.WaitFor(1, 0s));
    EXPECT_EQ(log.Calls().at(0).thread, std::this_thread::get_id());
    EXPECT_EQ(LibraryThreads(), before);

    // The count sees the loop thread once there is one, so the equalities above are not for
    // want of seeing it (more than it: ThreadSanitizer starts a thread of its own with the
    // process's second).
    Kestrin::Time::Boost::Factory processWide;
    const auto onProcessWideLoop = processWide.CreateDurationTimer();
    KestrinTest::CallbackLog started;
    onProcessWideLoop->Start(1us, started.Callback());
    ASSERT_TRUE(started.WaitFor(1, 5s));
    EXPECT_GT(LibraryThreads(), before);
}

}  // namespace
