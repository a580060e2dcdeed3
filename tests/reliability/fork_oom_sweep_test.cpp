// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// Out-of-memory sweep of fork(). One scenario, run once for every N: while another thread starts
// and cancels timers, a process forks, first from an application thread and then from a
// callback on the loop thread, and the Nth allocation made inside that fork() fails (counted on
// every thread but the one starting timers, whose Starts are ordinary calls), in the parent and
// in the child alike: the two count on from the fork on, each in its own memory. The sweep ends
// at the first N that the fork reaches in neither process. The parent's handlers allocate
// nothing; the child's renew the loop through Boost.Asio, which allocates.
//
// At every N: fork() returns in both processes; the parent's 200 ms wait fires within 5 s
// while the child arms a 1 h wait; the child's timers work, unless the failed allocation was the
// child's, in which case its loop is dead there and no timer fires; and the child destroys its
// timers and factory within a bound.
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

// The allocations that one fork() made, on each side.
struct Made {
    std::uint64_t parent = 0;
    std::uint64_t child = 0;
};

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
    std::string Run(Forker forker, std::uint64_t point, Made& made) {
        if (!Fires(*factory.CreateDurationTimer(), 5s)) {
            return "the loop did not work before the fork";
        }
        std::atomic<bool> shortFired{false};
        parentsShort->Start(200ms, [&shortFired](ITimer::FinishReason reason) {
            shortFired = reason == ITimer::Expired;
        });
        if (forker == Forker::ApplicationThread) {
            made.parent = ForkArmed(point, forker);
        } else {
            std::promise<std::uint64_t> forked;
            auto forking = factory.CreateDurationTimer();
            forking->Start(
                1ms, [&](ITimer::FinishReason) { forked.set_value(ForkArmed(point, forker)); });
            auto madeInCallback = forked.get_future();
            if (madeInCallback.wait_for(10s) != std::future_status::ready) {
                return "the callback did not fork";
            }
            made.parent = madeInCallback.get();
        }
        if (!child.AwaitNumber(made.child) || !child.AwaitSignal()) {
            return "the child did not arm its 1 h wait: " + child.Finish();
        }
        std::string complaint;
        if (!AwaitFlag(shortFired, 5s)) {
            complaint = "the parent's 200 ms wait did not fire within 5 s; ";
        }
        child.Tell();
        complaint += child.Finish();
        if (complaint.empty() && !Fires(*parentsShort, 5s)) {
            complaint = "the parent's loop did not work after the fork";
        }
        return complaint;
    }

private:
    // The callback shares its flag: on a dead loop it is never called, nor destroyed.
    static bool Fires(IDurationTimer& timer, std::chrono::milliseconds within) {
        const auto fired = std::make_shared<std::atomic<bool>>(false);
        timer.Start(1ms,
                    [fired](ITimer::FinishReason reason) { *fired = reason == ITimer::Expired; });
        return AwaitFlag(*fired, within);
    }

    std::uint64_t ForkArmed(std::uint64_t point, Forker forker) {
        Arm(point);
        const bool inChild = child.Fork();
        const std::uint64_t made = Disarm();
        if (inChild) {
            if (forker == Forker::ApplicationThread) {
                InChild(made, point);
            }
            // A thread of its own: the forking loop thread goes on running the loop in the
            // child once this callback returns.
            std::thread([this, made, point] { InChild(made, point); }).detach();
        }
        return made;
    }

    // `made` counts the allocations of the fork as this process saw them; the one at `point`
    // failed here if it is among them, and the loop is then dead here.
    [[noreturn]] void InChild(std::uint64_t made, std::uint64_t point) {
        const bool loopDead = made >= point;
        parentsShort->CancelAll();  // its copy of the parent's wait would come first
        auto longTimer = factory.CreateDurationTimer();
        longTimer->Start(1h, [](ITimer::FinishReason) {});
        child.SendNumber(made);
        child.Signal();
        if (!child.AwaitParent()) {
            child.Report("the parent did not answer");
        }
        std::string complaint;
        if (loopDead) {
            // A short window where silence is the point.
            if (Fires(*factory.CreateDurationTimer(), 200ms)) {
                complaint = "a timer fired on the loop whose renewal failed; ";
            }
        } else if (!Fires(*factory.CreateDurationTimer(), 5s)) {
            complaint = "the child's loop did not work; ";
        }
        const auto began = std::chrono::steady_clock::now();
        longTimer.reset();
        parentsShort.reset();
        busy.reset();
        { const Factory gone = std::move(factory); }
        if (std::chrono::steady_clock::now() - began > 5s) {
            complaint += "destroying the child's timers and factory took over 5 s";
        }
        child.Report(complaint);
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

// Runs the scenario at `point` in a process of its own, which reports the allocations its fork
// made on each side, then its complaint. Returns the complaint, or what went wrong.
std::string RunIsolated(Forker forker, std::uint64_t point, Made& made) {
    std::string counts;
    std::string complaint = KestrinTest::RunIsolated(
        std::chrono::seconds(60),
        [&](std::string& ranCounts) {
            Made counted;
            std::string complained;
            {
                Scenario scenario;
                complained = scenario.Run(forker, point, counted);
            }
            ranCounts = std::to_string(counted.parent) + " " + std::to_string(counted.child);
            return complained;
        },
        counts);
    char* rest = nullptr;
    made.parent = std::strtoull(counts.c_str(), &rest, 10);
    made.child = std::strtoull(rest, nullptr, 10);
    return complaint;
}

// Returns the allocations that the fork made on each side, every one of which was failed once.
Made Sweep(Forker forker) {
    constexpr std::uint64_t kGiveUp = 1'000;
    for (std::uint64_t point = 1; point < kGiveUp; ++point) {
        Made made;
        const std::string complaint = RunIsolated(forker, point, made);
        if (!complaint.empty()) {
            ADD_FAILURE() << "allocation " << point << " of the fork failed: " << complaint;
            return made;
        }
        if (made.parent < point && made.child < point) {
            return made;
        }
    }
    ADD_FAILURE() << "the fork never ran out of allocations to fail";
    return {};
}

void ReportSweep(const char* forker, const Made& made) {
    std::printf(
        "[fork oom sweep] %s: allocations inside fork(): %llu in the parent, %llu in the "
        "child, each failed once\n",
        forker, static_cast<unsigned long long>(made.parent),
        static_cast<unsigned long long>(made.child));
}

TEST(ForkOutOfMemorySweep, ForkFromAnApplicationThread) {
    KESTRIN_SKIP_UNCHECKABLE_FORK();
    const Made made = Sweep(Forker::ApplicationThread);
    ReportSweep("application thread", made);
    EXPECT_EQ(made.parent, 0u) << "the prepare or parent handler allocates";
}

TEST(ForkOutOfMemorySweep, ForkFromACallback) {
    KESTRIN_SKIP_UNCHECKABLE_FORK();
    const Made made = Sweep(Forker::LoopCallback);
    ReportSweep("loop callback", made);
    EXPECT_EQ(made.parent, 0u) << "the prepare or parent handler allocates";
}

}  // namespace
