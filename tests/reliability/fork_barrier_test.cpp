// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// fork() when the kernel refuses the expedited memory barrier that the fork gate runs before it
// reads the loop threads' own counters: a seccomp filter makes membarrier's
// MEMBARRIER_CMD_PRIVATE_EXPEDITED fail with ENOMEM, as the kernel's own code does when it
// cannot allocate a CPU mask. Whether the filter comes before the library's first use or once
// the loop thread counts on a counter of its own, every fork returns in both processes, and
// timers fire in both, while the loop thread passes the gate all the time.
//
// Each case runs in a process of its own: the filter cannot be taken off again.

#include <Kestrin/Time/Boost/Factory.hpp>

#include "support/ChildProcess.hpp"
#include "support/RefusedBarrier.hpp"
#include "support/Runtime.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Kestrin::Time::IDurationTimer;
using Kestrin::Time::ITimer;
using Kestrin::Time::Boost::Factory;
using KestrinTest::AwaitFlag;
using KestrinTest::kAuditArch;
using KestrinTest::RefuseExpeditedBarriers;
using namespace std::chrono_literals;

constexpr auto kBound = 5s;
constexpr int kForks = 3;

enum class Refused { BeforeFirstUse, OnceTheLoopCountsOnItsOwn };
enum class ForkFrom { AnApplicationThread, ACallback };

struct Case {
    Refused refused;
    ForkFrom from;
};

void PrintTo(const Case& each, std::ostream* out) {
    *out << (each.refused == Refused::BeforeFirstUse ? "RefusedBeforeFirstUse"
                                                     : "RefusedOnceTheLoopRuns")
         << (each.from == ForkFrom::AnApplicationThread ? "ForkFromAThread" : "ForkFromACallback");
}

// Waits up to 10 s for `pid` to end; whether it exited with 0 (it is killed otherwise).
bool ExitsCleanly(pid_t pid) {
    for (int tries = 0; tries < 10'000; ++tries) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

// Restarts itself until stopped, so that the loop thread passes the gate all the time.
struct Churn {
    std::shared_ptr<IDurationTimer> timer;
    std::atomic<bool> stop{false};
    std::atomic<bool> stopped{false};

    void Next() {
        if (stop) {
            stopped = true;
            return;
        }
        timer->Start(std::chrono::microseconds(1), [this](ITimer::FinishReason) { Next(); });
    }
};

// In a forked child: a new timer fires there.
[[noreturn]] void ChildChecksItsLoop(Factory& factory) {
    std::atomic<bool> fired{false};
    auto timer = factory.CreateDurationTimer();
    timer->Start(5ms, [&fired](ITimer::FinishReason reason) { fired = reason == ITimer::Expired; });
    _exit(AwaitFlag(fired, kBound) ? 0 : 9);
}

std::string ForkWhileTheBarrierIsRefused(const Case& tested) {
    if (kAuditArch == 0) {
        return "";
    }
    if (tested.refused == Refused::BeforeFirstUse && !RefuseExpeditedBarriers()) {
        return "could not install the seccomp filter";
    }
    Factory factory;
    Churn churn;
    churn.timer = factory.CreateDurationTimer();
    std::atomic<bool> warm{false};
    churn.timer->Start(1ms, [&warm](ITimer::FinishReason) { warm = true; });
    if (!AwaitFlag(warm, kBound)) {
        return "the warm-up timer did not fire";
    }
    if (tested.refused == Refused::OnceTheLoopCountsOnItsOwn && !RefuseExpeditedBarriers()) {
        return "could not install the seccomp filter";
    }
    churn.Next();

    std::vector<pid_t> children;
    if (tested.from == ForkFrom::AnApplicationThread) {
        for (int fork = 0; fork < kForks; ++fork) {
            const pid_t child = ::fork();
            if (child == 0) {
                ChildChecksItsLoop(factory);
            }
            children.push_back(child);
        }
    } else {
        // In the child the forking loop thread goes on running the loop once the callback
        // returns, so the child's check must wait on a thread of its own.
        std::mutex mutex;
        std::atomic<int> forked{0};
        auto forker = factory.CreateDurationTimer();
        std::function<void(ITimer::FinishReason)> forkAgain;
        forkAgain = [&](ITimer::FinishReason) {
            const pid_t child = ::fork();
            if (child == 0) {
                std::thread([&factory] { ChildChecksItsLoop(factory); }).detach();
                return;
            }
            {
                const std::lock_guard<std::mutex> lock(mutex);
                children.push_back(child);
            }
            if (++forked < kForks) {
                forker->Start(1ms, forkAgain);
            }
        };
        forker->Start(1ms, forkAgain);
        const auto giveUp = std::chrono::steady_clock::now() + kBound;
        while (forked < kForks && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(1ms);
        }
        if (forked < kForks) {
            return "the callbacks did not fork " + std::to_string(kForks) + " times";
        }
    }
    std::string complaint;
    for (const pid_t child : children) {
        if (child < 0) {
            complaint += "fork failed; ";
        } else if (!ExitsCleanly(child)) {
            complaint += "a child's timer did not fire, or the child did not end; ";
        }
    }
    churn.stop = true;
    if (!AwaitFlag(churn.stopped, kBound)) {
        complaint += "the parent's loop stopped; ";
    }
    return complaint;
}

class ForkBarrier : public testing::TestWithParam<Case> {};

TEST_P(ForkBarrier, ForksReturnAndTimersFireWhenTheKernelRefusesTheBarrier) {
    KESTRIN_SKIP_UNCHECKABLE_FORK();
    if (kAuditArch == 0) {
        GTEST_SKIP() << "no seccomp architecture value for this target";
    }
    const Case tested = GetParam();
    std::string counts;
    EXPECT_EQ(
        KestrinTest::RunIsolated(
            30s, [&tested](std::string&) { return ForkWhileTheBarrierIsRefused(tested); }, counts),
        "");
}

INSTANTIATE_TEST_SUITE_P(
    , ForkBarrier,
    testing::Values(Case{Refused::BeforeFirstUse, ForkFrom::AnApplicationThread},
                    Case{Refused::BeforeFirstUse, ForkFrom::ACallback},
                    Case{Refused::OnceTheLoopCountsOnItsOwn, ForkFrom::AnApplicationThread},
                    Case{Refused::OnceTheLoopCountsOnItsOwn, ForkFrom::ACallback}),
    testing::PrintToStringParamName());

}  // namespace
