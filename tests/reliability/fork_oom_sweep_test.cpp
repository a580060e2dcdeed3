// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// Out-of-memory sweep of fork(). One scenario, run once for every N: while another thread starts
// and cancels timers, a process forks, first from an application thread and then from a
// callback on the loop thread, and the Nth allocation made inside that fork() fails (counted on
// every thread but the one starting timers, whose Starts are ordinary calls). The sweep ends at
// the first N that the fork does not reach. The fork handlers allocate nothing at all, so that
// is the first one; the sweep then shows what any allocation that crept in would do.
//
// At every N: fork() returns in both processes; the parent's 200 ms wait fires within 5 s
// while the child arms a 1 h wait; the child's timers either work or, if its loop could not be
// renewed, never fire there; and the child destroys its timers and factory within a bound.
//
// Each N runs in a process of its own, forked from this single-threaded test process, so that
// every run starts with the library untouched and a hang stays bounded.
//
// This binary replaces the global allocation functions, the library's allocations included.

#include <Kestrin/Time/Boost/Factory.hpp>

#include "support/ChildProcess.hpp"
#include "support/FailingHeap.hpp"
#include "support/Runtime.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>

namespace {

// The allocations of the fork: counted on every thread but the one starting timers, which sets
// `exempt`.
using KestrinTest::FailingHeap::exempt;

void Arm(std::uint64_t at) {
    KestrinTest::FailingHeap::CountEverywhere(at);
}

std::uint64_t Disarm() {
    return KestrinTest::FailingHeap::StopEverywhere();
}

}  // namespace

namespace {

using Kestrin::Time::IDurationTimer;
using Kestrin::Time::ITimer;
using Kestrin::Time::TimerId;
using Kestrin::Time::Boost::Factory;
using KestrinTest::AwaitFlag;
using KestrinTest::ChildProcess;
using namespace std::chrono_literals;

enum class Forker { ApplicationThread, LoopCallback };

// One run: the process that forks, with its timers and the thread that keeps starting them.
class Scenario {
public:
    Scenario() {
        starter = std::thread([this] {
            exempt = true;
            std::minstd_rand random(1);
            while (!stop.load(std::memory_order_relaxed)) {
                TimerId* const id =
                    busy->Start(std::chrono::microseconds(1 + random() % 50), [](auto) {});
                if (random() % 2 == 0) {
                    busy->Cancel(id);
                }
            }
        });
    }
    ~Scenario() { StopStarter(); }

    // Returns the parent's complaint, or an empty string; `made` gets the allocations that the
    // fork made.
    std::string Run(Forker forker, std::uint64_t point, std::uint64_t& made) {
        if (!Fires(*factory.CreateDurationTimer())) {
            return "the loop did not work before the fork";
        }
        std::atomic<bool> shortFired{false};
        parentsShort->Start(200ms, [&shortFired](ITimer::FinishReason reason) {
            shortFired = reason == ITimer::Expired;
        });
        if (forker == Forker::ApplicationThread) {
            made = ForkArmed(point, forker);
        } else {
            std::promise<std::uint64_t> forked;
            auto forking = factory.CreateDurationTimer();
            forking->Start(
                1ms, [&](ITimer::FinishReason) { forked.set_value(ForkArmed(point, forker)); });
            auto madeInCallback = forked.get_future();
            if (madeInCallback.wait_for(10s) != std::future_status::ready) {
                return "the callback did not fork";
            }
            made = madeInCallback.get();
        }
        if (!child.AwaitSignal()) {
            return "the child did not arm its 1 h wait: " + child.Finish();
        }
        std::string complaint;
        if (!AwaitFlag(shortFired, 5s)) {
            complaint = "the parent's 200 ms wait did not fire within 5 s; ";
        }
        child.Tell();
        complaint += child.Finish();
        if (complaint.empty() && !Fires(*parentsShort)) {
            complaint = "the parent's loop did not work after the fork";
        }
        return complaint;
    }

private:
    static bool Fires(IDurationTimer& timer) {
        std::atomic<bool> fired{false};
        timer.Start(1ms,
                    [&fired](ITimer::FinishReason reason) { fired = reason == ITimer::Expired; });
        return AwaitFlag(fired, 5s);
    }

    std::uint64_t ForkArmed(std::uint64_t point, Forker forker) {
        Arm(point);
        const bool inChild = child.Fork();
        const std::uint64_t made = Disarm();
        if (inChild) {
            if (forker == Forker::ApplicationThread) {
                InChild();
            }
            // A thread of its own: the forking loop thread goes on running the loop in the
            // child once this callback returns.
            std::thread([this] { InChild(); }).detach();
        }
        return made;
    }

    [[noreturn]] void InChild() {
        parentsShort->CancelAll();  // its copy of the parent's wait would come first
        auto longTimer = factory.CreateDurationTimer();
        longTimer->Start(1h, [](ITimer::FinishReason) {});
        child.Signal();
        if (!child.AwaitParent()) {
            child.Report("the parent did not answer");
        }
        // Working timers, or those of a loop that could not be renewed, which never fire.
        (void)Fires(*factory.CreateDurationTimer());
        const auto began = std::chrono::steady_clock::now();
        longTimer.reset();
        parentsShort.reset();
        busy.reset();
        { const Factory gone = std::move(factory); }
        child.Report(std::chrono::steady_clock::now() - began > 5s
                         ? "destroying the child's timers and factory took over 5 s"
                         : "");
    }

    void StopStarter() {
        if (starter.joinable()) {
            stop = true;
            starter.join();
        }
    }

    Factory factory;
    std::shared_ptr<IDurationTimer> busy = factory.CreateDurationTimer();
    std::shared_ptr<IDurationTimer> parentsShort = factory.CreateDurationTimer();
    ChildProcess child;
    std::atomic<bool> stop{false};
    std::thread starter;
};

// Runs the scenario at `point` in a process of its own, which reports the number of
// allocations its fork made, then its complaint. Returns the complaint, or what went wrong.
std::string RunIsolated(Forker forker, std::uint64_t point, std::uint64_t& made) {
    int channel[2];
    if (pipe(channel) != 0) {
        return "pipe failed";
    }
    std::fflush(nullptr);
    const pid_t process = fork();
    if (process == 0) {
        close(channel[0]);
        std::uint64_t count = 0;
        std::string complaint;
        {
            Scenario scenario;
            complaint = scenario.Run(forker, point, count);
        }
        const std::string report = std::to_string(count) + "\n" + complaint;
        (void)!write(channel[1], report.data(), report.size());
        _exit(0);
    }
    close(channel[1]);
    if (process < 0) {
        close(channel[0]);
        return "fork failed";
    }
    std::string report;
    char buffer[512];
    for (;;) {
        pollfd ready{channel[0], POLLIN, 0};
        if (poll(&ready, 1, 60'000) != 1) {
            kill(process, SIGKILL);
            report += "\nthe run did not end within 60 s";
            break;
        }
        const ssize_t got = read(channel[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        report.append(buffer, static_cast<std::size_t>(got));
    }
    close(channel[0]);
    int status = 0;
    waitpid(process, &status, 0);
    const std::size_t newline = report.find('\n');
    if (newline == std::string::npos) {
        return "the run ended without a report";
    }
    made = std::strtoull(report.c_str(), nullptr, 10);
    return report.substr(newline + 1);
}

std::uint64_t Sweep(Forker forker) {
    constexpr std::uint64_t kGiveUp = 1'000;
    for (std::uint64_t point = 1; point < kGiveUp; ++point) {
        std::uint64_t made = 0;
        const std::string complaint = RunIsolated(forker, point, made);
        if (!complaint.empty()) {
            ADD_FAILURE() << "allocation " << point << " of the fork failed: " << complaint;
            return point;
        }
        if (made < point) {
            return point - 1;
        }
    }
    ADD_FAILURE() << "the fork never ran out of allocations to fail";
    return kGiveUp;
}

TEST(ForkOutOfMemorySweep, ForkFromAnApplicationThread) {
    KESTRIN_SKIP_UNCHECKABLE_FORK();
    const std::uint64_t visited = Sweep(Forker::ApplicationThread);
    std::printf("[fork oom sweep] application thread: %llu allocations inside fork()\n",
                static_cast<unsigned long long>(visited));
    EXPECT_EQ(visited, 0u) << "the fork handlers allocate";
}

TEST(ForkOutOfMemorySweep, ForkFromACallback) {
    KESTRIN_SKIP_UNCHECKABLE_FORK();
    const std::uint64_t visited = Sweep(Forker::LoopCallback);
    std::printf("[fork oom sweep] loop callback: %llu allocations inside fork()\n",
                static_cast<unsigned long long>(visited));
    EXPECT_EQ(visited, 0u) << "the fork handlers allocate";
}

}  // namespace
