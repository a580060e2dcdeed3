// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// SingletonServiceProvider: the process-wide instance, and providers built directly so that a
// test can watch one loop thread from its start to its end.

#include <Kestrin/Time/Boost/DurationTimer.hpp>

#include "platform/Platform.hpp"
#include "service-provider/ForkGate.hpp"
#include "service-provider/LoopList.hpp"
#include "service-provider/SingletonServiceProvider.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include "support/Runtime.hpp"

#if KESTRIN_TEST_HAS_FORK
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "support/ChildProcess.hpp"
#include "support/Threads.hpp"

namespace {

using Kestrin::Time::ITimer;
using Kestrin::Time::Boost::DurationTimer;
using Kestrin::Time::Boost::ForkGate;
using Kestrin::Time::Boost::IsDeadAfterFork;
using Kestrin::Time::Boost::SingletonServiceProvider;
using namespace std::chrono_literals;

constexpr auto kBound = 10s;
constexpr auto kQuietWindow = 50ms;

using KestrinTest::ThreadCount;

template <typename Predicate>
bool Eventually(Predicate done) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!done() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

// The thread count before a test starts threads of its own. Some runtimes (ThreadSanitizer)
// add a helper thread of their own at the first thread creation: one is made and joined first.
std::size_t BaselineThreadCount() {
    std::thread([] {}).join();
    return ThreadCount();
}

// A joined thread can linger in /proc for a moment after join() returns.
bool ThreadCountReturnsTo(std::size_t count) {
    return Eventually([count] { return ThreadCount() == count; });
}

// The id of the thread that runs handlers posted to `context`.
std::thread::id RunnerOf(boost::asio::io_context& context) {
    std::promise<std::thread::id> runner;
    boost::asio::post(context, [&runner] { runner.set_value(std::this_thread::get_id()); });
    auto future = runner.get_future();
    if (future.wait_for(kBound) != std::future_status::ready) {
        return {};
    }
    return future.get();
}

// The name of the thread that runs handlers posted to `context`, as top and gdb show it.
std::string LoopThreadName(boost::asio::io_context& context) {
    std::promise<std::string> name;
    boost::asio::post(context, [&name] { name.set_value(KestrinTest::ThisThreadName()); });
    auto future = name.get_future();
    return future.wait_for(kBound) == std::future_status::ready ? future.get() : "(no answer)";
}

// ---------------------------------------------------------------------------------------------
// The process-wide instance

// Two threads make the very first calls at once; runs in a process of its own.
int ReportConcurrentFirstCalls() {
    std::mutex mutex;
    std::condition_variable changed;
    bool go = false;
    bool finish = false;
    int arrived = 0;
    std::shared_ptr<SingletonServiceProvider> got[2];
    boost::asio::io_context* contexts[2] = {};

    const auto caller = [&](int index) {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrived;
        changed.notify_all();
        changed.wait(lock, [&] { return go; });
        lock.unlock();
        auto provider = SingletonServiceProvider::Instance();
        boost::asio::io_context* const context = &provider->GetIoContext();
        lock.lock();
        got[index] = std::move(provider);
        contexts[index] = context;
        ++arrived;
        changed.notify_all();
        // Stays alive until counted, so that only the loop thread is new.
        changed.wait(lock, [&] { return finish; });
    };
    std::thread first(caller, 0);
    std::thread second(caller, 1);

    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return arrived == 2; });
    const std::size_t before = ThreadCount();
    go = true;
    changed.notify_all();
    changed.wait(lock, [&] { return arrived == 4; });
    const std::size_t after = ThreadCount();
    const bool sameProvider = got[0] != nullptr && got[0] == got[1];
    const bool sameContext = contexts[0] == contexts[1];
    lock.unlock();

    const std::thread::id runner = RunnerOf(got[0]->GetIoContext());
    const bool loopIsNew = runner != std::thread::id() && runner != std::this_thread::get_id() &&
                           runner != first.get_id() && runner != second.get_id();

    lock.lock();
    finish = true;
    changed.notify_all();
    lock.unlock();
    first.join();
    second.join();
    got[0].reset();
    got[1].reset();

    std::fprintf(stderr, "same provider %d, same context %d, new threads %d, loop on new %d\n",
                 sameProvider, sameContext, static_cast<int>(after - before), loopIsNew);
    return 0;
}

TEST(SingletonServiceProviderInstance, ConcurrentFirstCallsBuildOneProviderWithOneThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(ReportConcurrentFirstCalls()), testing::ExitedWithCode(0),
                "same provider 1, same context 1, new threads 1, loop on new 1\n");
}

TEST(SingletonServiceProviderInstance, SameProviderAndContextFromEveryThread) {
    const auto here = SingletonServiceProvider::Instance();
    std::shared_ptr<SingletonServiceProvider> there;
    boost::asio::io_context* thereContext = nullptr;
    std::thread([&] {
        there = SingletonServiceProvider::Instance();
        thereContext = &there->GetIoContext();
    }).join();
    EXPECT_EQ(here, there);
    EXPECT_EQ(&here->GetIoContext(), thereContext);
    EXPECT_EQ(&here->GetIoContext(), &here->GetIoContext());
}

// ---------------------------------------------------------------------------------------------
// Providers built by the test

TEST(SingletonServiceProvider, LoopThreadStaysInRunWithNothingPending) {
    const std::size_t before = BaselineThreadCount();
    auto provider = std::make_shared<SingletonServiceProvider>();
    boost::asio::io_context& context = provider->GetIoContext();
    EXPECT_EQ(ThreadCount(), before + 1);

    const std::thread::id runner = RunnerOf(context);
    ASSERT_NE(runner, std::thread::id());
    EXPECT_NE(runner, std::this_thread::get_id());

    // Idle, with no wait pending: the loop must not have run dry.
    std::this_thread::sleep_for(kQuietWindow);
    EXPECT_FALSE(context.stopped());
    EXPECT_EQ(RunnerOf(context), runner);
    EXPECT_EQ(&provider->GetIoContext(), &context);

    provider.reset();
    EXPECT_TRUE(ThreadCountReturnsTo(before));
}

// Wherever the platform lets a thread be named (not with the POSIX fallbacks forced).
TEST(SingletonServiceProvider, LoopThreadIsNamed) {
    if (!Kestrin::Time::Boost::Platform::NamesThreads()) {
        GTEST_SKIP() << "this build names no threads";
    }
    auto provider = std::make_shared<SingletonServiceProvider>();
    EXPECT_EQ(LoopThreadName(provider->GetIoContext()), "kestrin-timers");
}

TEST(SingletonServiceProvider, DestructionDropsAFarOffWaitUncalled) {
    const std::size_t before = BaselineThreadCount();
    auto provider = std::make_shared<SingletonServiceProvider>();
    std::atomic<bool> invoked{false};
    auto sentinel = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = sentinel;
    {
        // The wait's handler owns its steady timer, so the timer goes with the handler.
        auto wait = std::make_shared<boost::asio::steady_timer>(provider->GetIoContext(), 1h);
        wait->async_wait([wait, sentinel = std::move(sentinel),
                          &invoked](const boost::system::error_code&) { invoked = true; });
    }
    ASSERT_NE(RunnerOf(provider->GetIoContext()), std::thread::id());

    provider.reset();
    EXPECT_FALSE(invoked);
    EXPECT_TRUE(watch.expired()) << "the pending handler outlived the provider";
    EXPECT_TRUE(ThreadCountReturnsTo(before));
}

TEST(SingletonServiceProvider, DestructionReturnsOnlyAfterTheRunningHandler) {
    auto provider = std::make_shared<SingletonServiceProvider>();
    boost::asio::io_context& context = provider->GetIoContext();
    std::promise<void> running;
    std::atomic<bool> destroying{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> queuedInvoked{false};
    auto sentinel = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = sentinel;

    boost::asio::post(context, [&] {
        running.set_value();
        Eventually([&] { return destroying.load(); });
        // Give a destructor that does not wait the chance to return first.
        std::this_thread::sleep_for(20ms);
        returned = true;
    });
    // Queued behind the running handler: destroyed with the loop, never run.
    boost::asio::post(context,
                      [&queuedInvoked, sentinel = std::move(sentinel)] { queuedInvoked = true; });
    ASSERT_EQ(running.get_future().wait_for(kBound), std::future_status::ready);

    destroying = true;
    provider.reset();
    EXPECT_TRUE(returned);
    if (KESTRIN_TEST_STOP_DROPS_QUEUED) {
        EXPECT_FALSE(queuedInvoked);
    }
    EXPECT_TRUE(watch.expired());
}

// The last owner lets go on the loop thread itself, from a duration timer's callback: the
// loop thread cannot be joined there, so it must end and free the loop on its own.
enum class LastOwner {
    DestroyedByTheCallback,    // the callback destroys the timer
    ReleasedAfterTheCallback,  // the completion holds the last reference and drops it
};

void PrintTo(LastOwner owner, std::ostream* out) {
    *out << (owner == LastOwner::DestroyedByTheCallback ? "DestroyedByTheCallback"
                                                        : "ReleasedAfterTheCallback");
}

class SingletonServiceProviderLastOwner : public testing::TestWithParam<LastOwner> {};

TEST_P(SingletonServiceProviderLastOwner, DroppedOnTheLoopThread) {
    const std::size_t before = BaselineThreadCount();
    auto provider = std::make_shared<SingletonServiceProvider>();
    auto timer = std::make_shared<DurationTimer>(provider);
    provider.reset();  // the timer is now the provider's only owner

    // Pending when the loop stops: its completion is discarded with the loop, uncalled.
    std::atomic<bool> pendingInvoked{false};
    auto sentinel = std::make_shared<int>(0);
    const std::weak_ptr<int> loopFreed = sentinel;
    timer->Start(1h, [&pendingInvoked, sentinel = std::move(sentinel)](ITimer::FinishReason) {
        pendingInvoked = true;
    });

    std::promise<void> go;
    std::promise<std::pair<ITimer::FinishReason, std::thread::id>> finished;
    const bool destroyInside = GetParam() == LastOwner::DestroyedByTheCallback;
    timer->Start(1us, [holder = timer, go = go.get_future().share(), &finished,
                       destroyInside](ITimer::FinishReason reason) mutable {
        go.wait();
        if (destroyInside) {
            holder.reset();
        }
        finished.set_value({reason, std::this_thread::get_id()});
    });
    timer.reset();
    go.set_value();

    auto result = finished.get_future();
    ASSERT_EQ(result.wait_for(kBound), std::future_status::ready) << "the callback did not finish";
    const auto [reason, thread] = result.get();
    EXPECT_EQ(reason, ITimer::Expired);
    EXPECT_NE(thread, std::this_thread::get_id());

    EXPECT_TRUE(Eventually([&] { return loopFreed.expired(); })) << "the loop was not freed";
    EXPECT_TRUE(ThreadCountReturnsTo(before)) << "the loop thread did not end";
    // Where stop() lets queued handlers run, the pending entry's Cancelled, queued by the
    // timer's destruction ahead of the stop, runs too.
    if (KESTRIN_TEST_STOP_DROPS_QUEUED) {
        EXPECT_FALSE(pendingInvoked);
    }
}

INSTANTIATE_TEST_SUITE_P(, SingletonServiceProviderLastOwner,
                         testing::Values(LastOwner::DestroyedByTheCallback,
                                         LastOwner::ReleasedAfterTheCallback),
                         testing::PrintToStringParamName());

// ---------------------------------------------------------------------------------------------
// fork()

#if KESTRIN_TEST_HAS_FORK
// Empty when the child ended with status 0 within the bound; it is killed otherwise.
std::string ChildOutcome(pid_t child) {
    int status = -1;
    bool ended = false;
    Eventually([&] { return ended = ended || waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return "the child did not end";
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child status " + std::to_string(status);
    }
    return "";
}
#endif

// Every live loop gets a thread of its own in the child, named as in the parent, and destroying a
// provider there stops and joins that thread: the handle of the parent's loop thread, which did not
// survive the fork, is never used.
TEST(SingletonServiceProviderFork, EveryLoopRunsInTheChildAndIsJoinedThere) {
#if !KESTRIN_TEST_HAS_FORK
    KESTRIN_SKIP_WITHOUT_FORK();
#else
    KESTRIN_SKIP_UNCHECKABLE_FORK();
    std::shared_ptr<SingletonServiceProvider> providers[] = {
        std::make_shared<SingletonServiceProvider>(), std::make_shared<SingletonServiceProvider>()};
    for (auto& provider : providers) {
        ASSERT_NE(RunnerOf(provider->GetIoContext()), std::thread::id());
    }

    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(30);
        int failures = 0;
        const std::size_t threads = ThreadCount();
        for (auto& provider : providers) {
            const std::thread::id runner = RunnerOf(provider->GetIoContext());
            failures += runner == std::thread::id() || runner == std::this_thread::get_id();
            failures += Kestrin::Time::Boost::Platform::NamesThreads() &&
                        LoopThreadName(provider->GetIoContext()) != "kestrin-timers";
        }
        for (auto& provider : providers) {
            provider.reset();
        }
        failures += !ThreadCountReturnsTo(threads - 2);
        _exit(failures);
    }

    EXPECT_EQ(ChildOutcome(child), "") << "a loop did not run in the child or was not joined there";
    for (auto& provider : providers) {
        EXPECT_NE(RunnerOf(provider->GetIoContext()), std::thread::id());
    }
#endif
}

// A fork from another thread parks every loop thread first. Meanwhile a callback that the fork
// waits for builds a provider and lets go of another one that is already parked: the fork must
// park the new loop too, and let the parked one go so that it can be joined.
TEST(SingletonServiceProviderFork, ProvidersComeAndGoWhileAForkWaitsForACallback) {
#if !KESTRIN_TEST_HAS_FORK
    KESTRIN_SKIP_WITHOUT_FORK();
#else
    KESTRIN_SKIP_UNCHECKABLE_FORK();
    auto busy = std::make_shared<SingletonServiceProvider>();
    auto doomed = std::make_shared<SingletonServiceProvider>();
    ASSERT_NE(RunnerOf(doomed->GetIoContext()), std::thread::id());
    std::shared_ptr<SingletonServiceProvider> born;
    std::promise<void> inCallback;
    std::promise<void> proceed;
    std::promise<void> callbackDone;
    boost::asio::post(busy->GetIoContext(), [&, go = proceed.get_future()]() mutable {
        inCallback.set_value();
        go.wait();
        born = std::make_shared<SingletonServiceProvider>();
        doomed.reset();  // parked by now, if the fork got there first
        callbackDone.set_value();
    });
    ASSERT_EQ(inCallback.get_future().wait_for(kBound), std::future_status::ready);

    std::promise<pid_t> forked;
    auto forkedResult = forked.get_future();
    std::thread forker([&] {
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            alarm(30);
            _exit(RunnerOf(born->GetIoContext()) == std::thread::id() ? 1 : 0);
        }
        forked.set_value(child);
    });
    // Gives the fork time to park `doomed` and wait for `busy`; the test holds either way.
    std::this_thread::sleep_for(kQuietWindow);
    proceed.set_value();

    const bool didFork = forkedResult.wait_for(kBound) == std::future_status::ready;
    EXPECT_TRUE(didFork) << "fork() did not return in the parent";
    if (!didFork) {
        forker.detach();  // deadlocked: leave it, the test has failed
        return;
    }
    forker.join();
    const pid_t child = forkedResult.get();
    ASSERT_GT(child, 0);
    EXPECT_EQ(ChildOutcome(child), "") << "the loop built during the fork did not run in the child";
    EXPECT_EQ(callbackDone.get_future().wait_for(kBound), std::future_status::ready);
    EXPECT_NE(RunnerOf(born->GetIoContext()), std::thread::id());
    EXPECT_NE(RunnerOf(busy->GetIoContext()), std::thread::id());
#endif
}

// A loop thread that has not parked when the fork handlers stop waiting: fork() returns within
// the bound, that loop alone is dead in the child (never touched there: its provider is
// destroyed at once), and in the parent the loop goes on once its handler returns.
TEST(SingletonServiceProviderFork, ALoopThatDoesNotParkIsDeadInTheChildOnly) {
#if !KESTRIN_TEST_HAS_FORK
    KESTRIN_SKIP_WITHOUT_FORK();
#else
    KESTRIN_SKIP_UNCHECKABLE_FORK();
    auto stuck = std::make_shared<SingletonServiceProvider>();
    auto parked = std::make_shared<SingletonServiceProvider>();
    ASSERT_NE(RunnerOf(parked->GetIoContext()), std::thread::id());
    std::promise<void> running;
    std::promise<void> release;
    boost::asio::post(stuck->GetIoContext(), [&running, done = release.get_future()] {
        running.set_value();
        done.wait_for(kBound);
    });
    ASSERT_EQ(running.get_future().wait_for(kBound), std::future_status::ready);

    KestrinTest::ChildProcess child;
    const auto began = std::chrono::steady_clock::now();
    if (child.Fork()) {
        std::string complaint;
        if (!IsDeadAfterFork(stuck->GetIoContext())) {
            complaint += "the loop that did not park is alive in the child; ";
        }
        if (IsDeadAfterFork(parked->GetIoContext()) ||
            RunnerOf(parked->GetIoContext()) == std::thread::id()) {
            complaint += "the parked loop does not run in the child; ";
        }
        const auto destroying = std::chrono::steady_clock::now();
        stuck.reset();
        parked.reset();
        if (std::chrono::steady_clock::now() - destroying > 5s) {
            complaint += "destroying the providers took over 5 s; ";
        }
        child.Report(complaint);
    }
    const auto forkTook = std::chrono::steady_clock::now() - began;
    release.set_value();
    EXPECT_LT(forkTook, ForkGate::kReadyBound + 2s) << "fork() waited for the loop thread";
    EXPECT_EQ(child.Finish(), "");
    EXPECT_NE(RunnerOf(stuck->GetIoContext()), std::thread::id()) << "the parent's loop stopped";
    EXPECT_NE(RunnerOf(parked->GetIoContext()), std::thread::id());
#endif
}

// The provider's destruction destroys the handlers still queued, and with them what they
// captured, outside the fork gate: such a destructor may wait for a lock that a forking thread
// holds, and then both the fork and the destruction must return.
TEST(SingletonServiceProviderFork, QueuedHandlersAreDestroyedOutsideTheGate) {
#if !KESTRIN_TEST_HAS_FORK
    KESTRIN_SKIP_WITHOUT_FORK();
#else
    KESTRIN_SKIP_UNCHECKABLE_FORK();
    // Bounded, so that the old deadlock shows as a failure rather than a hang.
    std::timed_mutex applicationLock;
    std::promise<void> destructorRuns;
    struct TakesTheLockWhenDestroyed {
        TakesTheLockWhenDestroyed(std::timed_mutex& lock, std::promise<void>& runs)
            : lock(lock), runs(runs) {}
        TakesTheLockWhenDestroyed(const TakesTheLockWhenDestroyed&) = delete;
        TakesTheLockWhenDestroyed& operator=(const TakesTheLockWhenDestroyed&) = delete;
        std::timed_mutex& lock;
        std::promise<void>& runs;
        ~TakesTheLockWhenDestroyed() {
            runs.set_value();
            if (lock.try_lock_for(kBound)) {
                lock.unlock();
            }
        }
    };
    auto provider = std::make_shared<SingletonServiceProvider>();
    {
        auto wait = std::make_shared<boost::asio::steady_timer>(provider->GetIoContext(), 1h);
        wait->async_wait(
            [wait, captured = std::make_shared<TakesTheLockWhenDestroyed>(
                       applicationLock, destructorRuns)](const boost::system::error_code&) {});
    }

    applicationLock.lock();
    std::thread destroyer([&provider] { provider.reset(); });
    ASSERT_EQ(destructorRuns.get_future().wait_for(kBound), std::future_status::ready);
    KestrinTest::ChildProcess child;
    const auto began = std::chrono::steady_clock::now();
    if (child.Fork()) {
        child.Report("");
    }
    const auto forkTook = std::chrono::steady_clock::now() - began;
    applicationLock.unlock();
    destroyer.join();
    EXPECT_LT(forkTook, 5s) << "fork() waited for the destruction of a handler";
    EXPECT_EQ(child.Finish(), "");
#endif
}

// A fork waits until no other thread is inside a Pass: an application's thread, or a loop
// thread that has not parked in time, whose Passes count like any other thread's.
enum class Passer { ApplicationThread, LoopThread };

void PrintTo(Passer passer, std::ostream* out) {
    *out << (passer == Passer::LoopThread ? "LoopThread" : "ApplicationThread");
}

class ForkGatePass : public testing::TestWithParam<Passer> {};

TEST_P(ForkGatePass, AForkWaitsForAThreadInsideAPass) {
#if !KESTRIN_TEST_HAS_FORK
    KESTRIN_SKIP_WITHOUT_FORK();
#else
    KESTRIN_SKIP_UNCHECKABLE_FORK();
    ForkGate::Install();
    std::promise<void> inside;
    std::atomic<bool> left{false};
    // Inside until the gate has closed: for a loop thread, past the wait for it to park.
    const auto pass = [&] {
        const ForkGate::Pass held;
        inside.set_value();
        std::this_thread::sleep_for(ForkGate::kReadyBound + 300ms);
        left = true;
    };
    std::thread passer;
    auto provider = std::make_shared<SingletonServiceProvider>();
    if (GetParam() == Passer::LoopThread) {
        boost::asio::post(provider->GetIoContext(), pass);
    } else {
        passer = std::thread(pass);
    }
    ASSERT_EQ(inside.get_future().wait_for(kBound), std::future_status::ready);
    KestrinTest::ChildProcess child;
    if (child.Fork()) {
        child.Report("");
    }
    const bool leftBeforeTheFork = left;
    if (passer.joinable()) {
        passer.join();
    }
    EXPECT_TRUE(leftBeforeTheFork) << "fork() did not wait for the thread inside a Pass";
    EXPECT_EQ(child.Finish(), "");
    EXPECT_NE(RunnerOf(provider->GetIoContext()), std::thread::id());
#endif
}

INSTANTIATE_TEST_SUITE_P(, ForkGatePass,
                         testing::Values(Passer::ApplicationThread, Passer::LoopThread),
                         testing::PrintToStringParamName());

}  // namespace
