// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// The platform seam: its threads, their names, and the thread-exit hook, whose record must
// reach the hook intact whatever the platform has already torn down of the ending thread (with
// emulated TLS, as on MinGW, its thread_local objects may be gone first).

#include "platform/Platform.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/Threads.hpp"

namespace {

namespace Platform = Kestrin::Time::Boost::Platform;

struct Record : Platform::ThreadExitRecord {
    std::atomic<int> calls{0};
    std::atomic<long> seen{0};
    long value = 0;
};

void Count(Platform::ThreadExitRecord& record) noexcept {
    auto& mine = static_cast<Record&>(record);
    mine.seen = mine.value;
    ++mine.calls;
}

// Touched before the hook is armed: where TLS is emulated, its own thread-exit code then comes
// first, and frees the thread's thread_local objects before the hook runs.
thread_local long touched = 0;

TEST(PlatformThreadExit, TheHookRunsOnceWithItsRecordWhenTheThreadEnds) {
    static Platform::ThreadExitSlot slot;
    Record records[2];
    for (Record& record : records) {
        record.atExit = Count;
    }
    records[0].value = 17;
    records[1].value = 42;
    bool armed = false;
    std::thread([&] {
        touched = 1;
        armed = slot.Arm(records[0]);
    }).join();
    ASSERT_TRUE(armed);
    // Armed again on a thread that ends the same way: each thread's own record.
    std::thread([&] {
        touched = 2;
        armed = slot.Arm(records[1]);
    }).join();
    ASSERT_TRUE(armed);
    EXPECT_EQ(records[0].calls, 1);
    EXPECT_EQ(records[0].seen, 17);
    EXPECT_EQ(records[1].calls, 1);
    EXPECT_EQ(records[1].seen, 42);
}

struct Started {
    Platform::Thread thread;
    std::atomic<bool> ran{false};
    Platform::ThreadId self{};
    std::string name;
};

void RunIt(void* argument) {
    auto& run = *static_cast<Started*>(argument);
    run.self = Platform::CurrentThreadId();
    Platform::NameCurrentThread("kestrin-test");
    run.name = KestrinTest::ThisThreadName();
    run.ran = true;
}

TEST(PlatformThread, RunsItsFunctionOnAThreadOfItsOwnThatItKnowsAndNames) {
    Started run;
    ASSERT_EQ(run.thread.Start(RunIt, &run), 0);
    ASSERT_TRUE(run.thread.Joinable());
    EXPECT_FALSE(run.thread.IsCurrent());
    EXPECT_FALSE(Platform::SameThread(run.thread.Id(), Platform::CurrentThreadId()));
    const Platform::ThreadId started = run.thread.Id();
    run.thread.Join();
    EXPECT_FALSE(run.thread.Joinable());
    EXPECT_TRUE(run.ran);
    EXPECT_TRUE(Platform::SameThread(run.self, started));
    if (Platform::NamesThreads()) {
        EXPECT_EQ(run.name, "kestrin-test");
    }
}

}  // namespace
