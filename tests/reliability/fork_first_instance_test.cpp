// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// fork() while another thread builds the process's first factory, and with it the process-wide
// provider. One scenario, run once for every N: the building thread pauses at its Nth allocation
// while the main thread forks. Wherever the pause falls, fork() returns in both processes, the
// child builds a factory whose timers fire, and a fork in the child returns too: nothing that
// the building thread held or counted at the fork is left held or counted in the child.
//
// Each N runs in a process of its own, forked from this single-threaded test process, so that
// every run starts with the library untouched and a hang stays bounded.
//
// This binary replaces the global allocation functions, the library's allocations included.

#include <Kestrin/Time/Boost/Factory.hpp>

#include "support/ChildProcess.hpp"
#include "support/ReplacedHeap.hpp"
#include "support/Runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The building thread's allocations are counted while it builds; the one at `pauseAt` waits
// until the main thread is about to fork, then a little longer, so that the fork comes while
// that allocation's caller is where it was.
thread_local bool building = false;
std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> pauseAt{0};
std::atomic<bool> paused{false};
std::atomic<bool> forking{false};
std::atomic<bool> finished{false};

}  // namespace

void* KestrinTest::HeapAllocate(std::size_t size, std::size_t alignment) {
    if (building && ++allocations == pauseAt.load()) {
        paused = true;
        (void)KestrinTest::AwaitFlag(forking, 5s);
        std::this_thread::sleep_for(20ms);
    }
    void* const block = MallocAligned(size, alignment);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void KestrinTest::HeapFree(void* block, std::size_t alignment) noexcept {
    KestrinTest::FreeAligned(block, alignment);
}

namespace {

using Kestrin::Time::IDurationTimer;
using Kestrin::Time::ITimer;
using Kestrin::Time::Boost::Factory;
using KestrinTest::AwaitFlag;
using KestrinTest::ChildProcess;

bool TimerFires(Factory& factory) {
    const auto fired = std::make_shared<std::atomic<bool>>(false);
    auto timer = factory.CreateDurationTimer();
    timer->Start(1ms, [fired](ITimer::FinishReason reason) { *fired = reason == ITimer::Expired; });
    return AwaitFlag(*fired, 5s);
}

// Empty when a fork from this process returns in both and the child ends within the bound.
std::string ForkReturns() {
    ChildProcess child;
    if (child.Fork()) {
        child.Report("");
    }
    return child.Finish();
}

// One run: returns the complaint, or an empty string; `made` gets the allocations of the build.
std::string Run(std::uint64_t point, std::uint64_t& made) {
    pauseAt = point;
    std::optional<Factory> built;
    std::thread builder([&built] {
        building = true;
        built.emplace();
        building = false;
        finished = true;
    });
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (!paused && !finished && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(1ms);
    }
    if (!paused) {
        builder.join();
        made = allocations;
        return finished ? "" : "the build did not finish";  // fewer allocations: the sweep ends
    }
    ChildProcess child;
    forking = true;
    if (child.Fork()) {
        std::string complaint;
        Factory factory;
        if (!TimerFires(factory)) {
            complaint = "the child's timer did not fire; ";
        }
        if (const std::string forked = ForkReturns(); !forked.empty()) {
            complaint += "a fork in the child: " + forked;
        }
        child.Report(complaint);
    }
    builder.join();
    made = allocations;
    std::string complaint = child.Finish();
    if (!TimerFires(*built)) {
        complaint += "; the parent's timer did not fire";
    }
    return complaint;
}

// Runs the scenario at `point` in a process of its own, which reports the allocations of the
// build, then its complaint. Returns the complaint, or what went wrong.
std::string RunIsolated(std::uint64_t point, std::uint64_t& made) {
    std::string counts;
    std::string complaint = KestrinTest::RunIsolated(
        std::chrono::seconds(30),
        [&](std::string& ranCounts) {
            std::uint64_t count = 0;
            std::string complained = Run(point, count);
            ranCounts = std::to_string(count);
            return complained;
        },
        counts);
    made = std::strtoull(counts.c_str(), nullptr, 10);
    return complaint;
}

TEST(ForkDuringTheFirstInstance, ForkAtEachAllocationOfTheBuild) {
    KESTRIN_SKIP_UNCHECKABLE_FORK();
    constexpr std::uint64_t kGiveUp = 1'000;
    std::uint64_t visited = 0;
    for (std::uint64_t point = 1; point < kGiveUp; ++point) {
        std::uint64_t made = 0;
        const std::string complaint = RunIsolated(point, made);
        if (!complaint.empty()) {
            ADD_FAILURE() << "fork at allocation " << point << " of the build: " << complaint;
            return;
        }
        if (made < point) {
            break;
        }
        visited = point;
    }
    std::printf("[fork during the first Instance()] forked at %llu allocation points\n",
                static_cast<unsigned long long>(visited));
    EXPECT_GT(visited, 0u) << "the build made no allocation";
}

}  // namespace
