// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// fork() while other threads are inside the library: worker threads start and cancel both timer
// kinds, build and destroy timers and factories, and call back into the library from callbacks,
// on the process-wide loop and on an application's own loop, while the main thread forks over
// and over. Every fork must return in both processes. Most children only _exit, as a child that
// means to exec does; every 25th child first checks that its timers work, old and new. Then two
// threads fork at once, over and over, beside the same workers. Last, the single forker again
// while a seccomp filter makes the kernel refuse the gate's membarrier.

#include <Kestrin/Time/Boost/Factory.hpp>

#include "support/ChildProcess.hpp"
#include "support/OwnLoopProvider.hpp"
#include "support/RefusedBarrier.hpp"
#include "support/Runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Kestrin::Time::IClock;
using Kestrin::Time::IDeadlineTimer;
using Kestrin::Time::IDurationTimer;
using Kestrin::Time::ITimer;
using Kestrin::Time::TimerId;
using Kestrin::Time::Boost::Factory;
using KestrinTest::AwaitFlag;
using namespace std::chrono_literals;

constexpr int kForks = 500;
constexpr int kCheckEvery = 25;
constexpr auto kChildBound = 10s;
constexpr auto kConcurrentForking = 3s;

// Exit codes of a checking child.
enum ChildStatus { kChildOk = 0, kNoDurationCallback = 10, kNoDeadlineCallback, kNoFreshCallback };

// Callbacks not yet called back. The workers keep it small, so that the loops never fall far
// behind them (as they would under a sanitizer) and a child's loop has little to catch up on.
class InFlight {
public:
    template <typename Call>
    std::function<void(ITimer::FinishReason)> Track(Call call) {
        count.fetch_add(1);
        return [this, call](ITimer::FinishReason reason) {
            call(reason);
            count.fetch_sub(1);
        };
    }
    // Until fewer than `limit` are outstanding, or `stop` is set.
    void AwaitBelow(int limit, const std::atomic<bool>& stop) const {
        while (count.load() >= limit && !stop.load()) {
            std::this_thread::sleep_for(50us);
        }
    }
    int Count() const { return count.load(); }

private:
    std::atomic<int> count{0};
};

#if defined(KESTRIN_TEST_ASAN)
// AddressSanitizer's allocator (in the runtimes of GCC 12 and Clang 14) takes no lock around
// fork(): a child forked while another thread was inside it can hang in its first allocation,
// whatever the library does. Before a child that goes on to use timers, the workers therefore
// wait at a point of their own, outside the library and the allocator. Every other fork comes
// while they run.
constexpr bool kPauseBeforeCheckingChild = true;
#else
constexpr bool kPauseBeforeCheckingChild = false;
#endif

// The library kept busy from several threads. Timers made before a fork are reached through
// `shared*`, which the workers never replace, so that a child can use them.
class Workload {
public:
    Workload() { ownLoop->StartThread(); }
    ~Workload() {
        Stop();
        inFlight.AwaitBelow(1, neverStop);  // the callbacks refer to this object
    }

    void Start() {
        threads.emplace_back([this] { StartAndCancelDurations(sharedDuration, 1); });
        threads.emplace_back([this] { StartAndCancelDurations(ownLoopDuration, 2); });
        threads.emplace_back([this] { StartAndCancelDeadlines(); });
        threads.emplace_back([this] { BuildAndDestroy(); });
    }

    // Holds the workers and the application's loop thread at points of their own until Resume.
    bool Pause() {
        pausing.store(true);
        boost::asio::post(ownLoop->GetIoContext(), [this] { AwaitResume(); });
        const auto giveUp = std::chrono::steady_clock::now() + 10s;
        while (paused.load() < static_cast<int>(threads.size()) + 1) {
            if (std::chrono::steady_clock::now() > giveUp) {
                return false;
            }
            std::this_thread::sleep_for(50us);
        }
        return true;
    }
    void Resume() { pausing.store(false); }

    void Stop() {
        Resume();
        stop.store(true);
        for (std::thread& thread : threads) {
            thread.join();
        }
        threads.clear();
    }

    // Runs in a child: the timers made before the fork, and a new factory's, call back.
    [[noreturn]] void CheckInChild() {
        std::atomic<bool> duration{false};
        std::atomic<bool> deadline{false};
        std::atomic<bool> fresh{false};
        sharedDuration->Start(1ms, [&duration](ITimer::FinishReason reason) {
            duration.store(reason == ITimer::Expired);
        });
        sharedDeadline->Start(clock->Now() + 1ms, [&deadline](ITimer::FinishReason reason) {
            deadline.store(reason == ITimer::Expired);
        });
        Factory childFactory;
        auto freshTimer = childFactory.CreateDurationTimer();
        freshTimer->Start(
            1ms, [&fresh](ITimer::FinishReason reason) { fresh.store(reason == ITimer::Expired); });
        const int status = !AwaitFlag(duration, 5s)   ? kNoDurationCallback
                           : !AwaitFlag(deadline, 5s) ? kNoDeadlineCallback
                           : !AwaitFlag(fresh, 5s)    ? kNoFreshCallback
                                                      : kChildOk;
        _exit(status);
    }

private:
    // At the top of every worker's round: keeps the callbacks in flight few, and holds the
    // worker while the test pauses it.
    void Pace() {
        inFlight.AwaitBelow(64, stop);
        if (pausing.load()) {
            AwaitResume();
        }
    }
    void AwaitResume() {
        paused.fetch_add(1);
        while (pausing.load() && !stop.load()) {
            std::this_thread::sleep_for(50us);
        }
        paused.fetch_sub(1);
    }

    // Short entries, many of them cancelled, some restarted from their own callbacks.
    void StartAndCancelDurations(const std::shared_ptr<IDurationTimer>& timer, unsigned seed) {
        std::minstd_rand random(seed);
        std::vector<TimerId*> started;
        while (!stop.load(std::memory_order_relaxed)) {
            Pace();
            const auto duration = std::chrono::microseconds(1 + random() % 50);
            std::weak_ptr<IDurationTimer> weak = timer;
            started.push_back(timer->Start(duration, inFlight.Track([this, weak](auto reason) {
                if (auto owner = weak.lock(); owner && reason == ITimer::Expired) {
                    owner->Cancel(owner->Start(1h, inFlight.Track([](auto) {})));
                }
            })));
            if (started.size() == 8) {
                for (TimerId* id : started) {
                    timer->Cancel(id);
                }
                started.clear();
                if (random() % 16 == 0) {
                    timer->CancelAll();
                }
            }
        }
    }

    void StartAndCancelDeadlines() {
        std::minstd_rand random(3);
        while (!stop.load(std::memory_order_relaxed)) {
            Pace();
            const auto due = clock->Now() + std::chrono::microseconds(random() % 20'000);
            TimerId* const id = sharedDeadline->Start(
                due, inFlight.Track([this](auto) { sharedDeadline->Cancel(nullptr); }));
            if (random() % 2 == 0) {
                sharedDeadline->Cancel(id);
            }
            if (random() % 64 == 0) {
                sharedDeadline->CancelAll();
            }
        }
    }

    // Timers and factories come and go, each with an entry pending when it goes.
    void BuildAndDestroy() {
        while (!stop.load(std::memory_order_relaxed)) {
            Pace();
            Factory factory;
            Factory ownLoopFactory(ownLoop);
            auto duration = factory.CreateDurationTimer();
            duration->Start(1h, inFlight.Track([](auto) {}));
            auto deadline = ownLoopFactory.CreateDeadlineTimer(clock);
            deadline->Start(clock->Now() + 1h, inFlight.Track([](auto) {}));
            auto ownDuration = ownLoopFactory.CreateDurationTimer();
            ownDuration->Start(10us, inFlight.Track([](auto) {}));
        }
    }

    Factory factory;
    const std::shared_ptr<KestrinTest::OwnLoopProvider> ownLoop =
        std::make_shared<KestrinTest::OwnLoopProvider>();
    const std::shared_ptr<IClock> clock = factory.CreateSteadyClock();
    const std::shared_ptr<IDurationTimer> sharedDuration = factory.CreateDurationTimer();
    const std::shared_ptr<IDurationTimer> ownLoopDuration = Factory(ownLoop).CreateDurationTimer();
    const std::shared_ptr<IDeadlineTimer> sharedDeadline = factory.CreateDeadlineTimer(clock);
    std::atomic<bool> stop{false};
    std::atomic<bool> pausing{false};
    std::atomic<int> paused{0};
    const std::atomic<bool> neverStop{false};
    InFlight inFlight;
    std::vector<std::thread> threads;
};

// The child's exit status, or a complaint when it did not end within the bound.
std::string AwaitChild(pid_t child) {
    const auto giveUp = std::chrono::steady_clock::now() + kChildBound;
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == kChildOk) {
                return "";
            }
            return WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                     : "killed by signal " + std::to_string(WTERMSIG(status));
        }
        if (std::chrono::steady_clock::now() > giveUp) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return "did not end within 10 s (hung inside fork() or after it)";
        }
        std::this_thread::sleep_for(100us);
    }
}

// With `refuseBarriers`, the kernel refuses the gate's membarrier once the workers run, so that
// the loop threads leave their own counters while they pass the gate.
void ForkOverAndOver(bool refuseBarriers) {
    Workload workload;
    workload.Start();
    if (refuseBarriers) {
        ASSERT_TRUE(KestrinTest::RefuseExpeditedBarriers()) << "no seccomp filter";
    }
    int failures = 0;
    for (int fork = 0; fork < kForks && failures < 3; ++fork) {
        const bool check = fork % kCheckEvery == 0;
        const bool pause = check && kPauseBeforeCheckingChild;
        if (pause) {
            ASSERT_TRUE(workload.Pause()) << "the workers did not pause";
        }
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0) << "fork failed";
        if (pause && child != 0) {
            workload.Resume();
        }
        if (child == 0) {
            if (check) {
                workload.CheckInChild();
            }
            _exit(kChildOk);
        }
        const std::string complaint = AwaitChild(child);
        if (!complaint.empty()) {
            ++failures;
            ADD_FAILURE() << "fork " << fork << (check ? " (checking child)" : "") << ": "
                          << complaint;
        }
    }
    workload.Stop();
}

TEST(ForkStorm, ForkReturnsInBothProcessesWhileOtherThreadsUseTheLibrary) {
    KESTRIN_SKIP_UNCHECKABLE_FORK();
    ForkOverAndOver(false);
}

TEST(ForkStorm, TwoThreadsForkAtOnceWhileOtherThreadsUseTheLibrary) {
    KESTRIN_SKIP_UNCHECKABLE_FORK();
    Workload workload;
    workload.Start();
    std::atomic<int> forks{0};
    std::atomic<int> failures{0};
    const auto until = std::chrono::steady_clock::now() + kConcurrentForking;
    const auto forkOverAndOver = [&] {
        while (std::chrono::steady_clock::now() < until && failures.load() < 3) {
            const pid_t child = ::fork();
            if (child < 0) {
                ++failures;
                ADD_FAILURE() << "fork failed";
                return;
            }
            if (child == 0) {
                _exit(kChildOk);
            }
            ++forks;
            if (const std::string complaint = AwaitChild(child); !complaint.empty()) {
                ++failures;
                ADD_FAILURE() << "child " << child << ": " << complaint;
            }
        }
    };
    std::fflush(nullptr);
    std::thread first(forkOverAndOver);
    std::thread second(forkOverAndOver);
    first.join();
    second.join();
    workload.Stop();
    std::printf("[fork storm] two threads forked %d times in %lld s\n", forks.load(),
                static_cast<long long>(kConcurrentForking.count()));
    EXPECT_GT(forks.load(), 0);
}

// Last in the file: the filter stays for the rest of the process.
TEST(ForkStorm, ForkReturnsInBothProcessesWhileTheKernelRefusesTheBarrier) {
    KESTRIN_SKIP_UNCHECKABLE_FORK();
    if (KestrinTest::kAuditArch == 0) {
        GTEST_SKIP() << "no seccomp architecture value for this target";
    }
    ForkOverAndOver(true);
}

}  // namespace
