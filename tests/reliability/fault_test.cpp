// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// Fault injection into the event loop's construction: the process-wide provider cannot start
// its loop thread, or the event loop cannot open the descriptors of its reactor (the first
// waitable timer made on a loop opens them). Each fault is injected two ways: by a real
// resource limit (no address space left for a thread stack; no free descriptor), where the
// runtime allows it, and by this executable's own pthread_create and epoll_create1, which the
// library's calls reach before the C library's and which fail on request.
//
// Each scenario runs in a child process. The parent never touches the library, so every child
// starts with the process-wide provider unbuilt and the handle counter at zero.

#include <Kestrin/Time/Boost/Factory.hpp>

#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "support/ChildProcess.hpp"
#include "support/Runtime.hpp"

namespace {

// How many of the next calls fail.
std::atomic<int> threadStartsToFail{0};
std::atomic<int> epollCreatesToFail{0};

bool TakeFailure(std::atomic<int>& pending) {
    int left = pending.load();
    while (left > 0 && !pending.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

}  // namespace

// The seam: these definitions come first in symbol lookup, ahead of the C library and of any
// sanitizer runtime, whose versions they call when no failure is pending.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) noexcept {
    if (TakeFailure(threadStartsToFail)) {
        return EAGAIN;
    }
    using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
    return real(thread, attributes, start, argument);
}

extern "C" int epoll_create1(int flags) noexcept {
    if (TakeFailure(epollCreatesToFail)) {
        errno = EMFILE;
        return -1;
    }
    using Real = int (*)(int);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "epoll_create1"));
    return real(flags);
}

namespace {

#if defined(KESTRIN_TEST_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#if defined(KESTRIN_TEST_ASAN)
constexpr bool kAddressSanitized = true;
#else
constexpr bool kAddressSanitized = false;
#endif

using Kestrin::Time::ITimer;
using Kestrin::Time::TimerId;
using Kestrin::Time::Boost::Factory;
using namespace std::chrono_literals;

constexpr int kFailedAttempts = 3;

std::size_t CountEntries(const char* directory) {
    DIR* const listing = opendir(directory);
    if (listing == nullptr) {
        return 0;
    }
    std::size_t count = 0;
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(listing);
    return count;
}

std::size_t Threads() {
    return CountEntries("/proc/self/task");
}
// Includes the one that lists them.
std::size_t Descriptors() {
    return CountEntries("/proc/self/fd");
}
// Bytes in use on the C library's heap (not counted under the sanitizers' allocators).
std::size_t HeapInUse() {
    return mallinfo2().uordblks;
}

std::uint64_t VirtualMemoryBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) {
            return std::stoull(line.substr(7)) * 1024;
        }
    }
    return 0;
}

std::size_t DefaultStackSize() {
    pthread_attr_t attributes;
    std::size_t size = 0;
    if (pthread_getattr_default_np(&attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    return size;
}

std::uint64_t Value(const TimerId* id) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(id));
}

// Runs `scenario` in a child process. Returns what went wrong there, or an empty string. The
// child leaves through exit(), so the library's statics are destroyed and leak checkers run.
std::string InChild(const std::function<std::string()>& scenario) {
    int channel[2];
    if (pipe(channel) != 0) {
        return "pipe failed";
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        return "fork failed";
    }
    if (child == 0) {
        close(channel[0]);
        std::string complaint;
        try {
            complaint = scenario();
        } catch (const std::exception& error) {
            complaint = std::string("unexpected exception: ") + error.what();
        }
        if (!complaint.empty() && write(channel[1], complaint.data(), complaint.size()) < 0) {
            complaint = "lost";
        }
        close(channel[1]);
        std::exit(complaint.empty() ? 0 : 1);
    }
    close(channel[1]);
    std::string complaint;
    char buffer[512];
    ssize_t got;
    while ((got = read(channel[0], buffer, sizeof buffer)) > 0) {
        complaint.append(buffer, static_cast<std::size_t>(got));
    }
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::ostringstream text;
        text << (complaint.empty() ? "" : complaint + "; ") << "child ended with "
             << (WIFEXITED(status) ? "exit code " : "signal ")
             << (WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        complaint = text.str();
    }
    return complaint;
}

// Waits for one callback and describes it. The callback shares the promise, so a late call
// after a failed scenario has returned touches nothing freed.
struct Outcome {
    using Result = std::pair<ITimer::FinishReason, std::thread::id>;
    const std::shared_ptr<std::promise<Result>> promise = std::make_shared<std::promise<Result>>();
    std::function<void(ITimer::FinishReason)> Callback() const {
        return [promise = promise](ITimer::FinishReason reason) {
            promise->set_value({reason, std::this_thread::get_id()});
        };
    }
    // Empty when the callback came with Expired on another thread within 10 s.
    std::string ExpiredOnLoop() {
        auto future = promise->get_future();
        if (future.wait_for(10s) != std::future_status::ready) {
            return "no callback within 10 s";
        }
        const auto result = future.get();
        if (result.first != ITimer::Expired) {
            return "callback with Cancelled";
        }
        if (result.second == std::this_thread::get_id()) {
            return "callback on the starting thread";
        }
        return "";
    }
};

// A working factory makes timers of both kinds that fire.
std::string TimersFire(Factory& factory) {
    Outcome duration;
    auto durationTimer = factory.CreateDurationTimer();
    if (durationTimer->Start(1ms, duration.Callback()) == nullptr) {
        return "duration Start returned null";
    }
    if (auto failed = duration.ExpiredOnLoop(); !failed.empty()) {
        return "duration timer: " + failed;
    }
    Outcome deadline;
    auto clock = factory.CreateSteadyClock();
    auto deadlineTimer = factory.CreateDeadlineTimer(clock);
    if (deadlineTimer->Start(clock->Now() + 1ms, deadline.Callback()) == nullptr) {
        return "deadline Start returned null";
    }
    if (auto failed = deadline.ExpiredOnLoop(); !failed.empty()) {
        return "deadline timer: " + failed;
    }
    return "";
}

// Compares the heap after each failed attempt with the heap after the first one, which may
// set up state of the runtime once.
class HeapBalance {
public:
    std::string After(int attempt) {
        const std::size_t heap = HeapInUse();
        if (attempt == 0) {
            first = heap;
            return "";
        }
        if (heap == first) {
            return "";
        }
        return "failed attempt " + std::to_string(attempt + 1) + " left " +
               std::to_string(static_cast<long long>(heap - first)) + " bytes allocated";
    }

private:
    std::size_t first = 0;
};

// Makes the next attempt fail, and undoes that.
struct Injector {
    std::function<std::string()> arm;  // returns why it cannot, or an empty string
    std::function<void()> disarm;
};

// ---------------------------------------------------------------------------------------------
// The loop thread cannot be started

std::string LoopThreadCannotStart(const Injector& fault) {
    // ThreadSanitizer starts a helper thread with the first thread a process creates: one
    // thread started and joined first keeps that out of the counts below. Not without it, as
    // the C library would keep that thread's stack for the next one.
    if (kSanitized) {
        std::thread([] {}).join();
    }
    const std::size_t threads = Threads();
    const std::size_t descriptors = Descriptors();
    HeapBalance heap;
    for (int attempt = 0; attempt < kFailedAttempts; ++attempt) {
        if (auto cannot = fault.arm(); !cannot.empty()) {
            return cannot;
        }
        try {
            Factory factory;
            fault.disarm();
            return "a factory was built although its loop thread could not start";
        } catch (const std::system_error& error) {
            fault.disarm();
            if (error.code() != std::errc::resource_unavailable_try_again) {
                return std::string("std::system_error with an unexpected code: ") + error.what();
            }
        } catch (...) {
            fault.disarm();
            throw;
        }
        if (Threads() != threads) {
            return "a thread was left behind by failed attempt " + std::to_string(attempt + 1);
        }
        if (Descriptors() != descriptors) {
            return "a descriptor was left behind by failed attempt " + std::to_string(attempt + 1);
        }
        if (auto left = heap.After(attempt); !left.empty()) {
            return left;
        }
    }

    Factory factory;
    if (Threads() != threads + 1) {
        return "the build after the failures started " + std::to_string(Threads() - threads) +
               " threads, not one";
    }
    Factory second;
    if (Threads() != threads + 1) {
        return "a second factory started another loop thread";
    }
    return TimersFire(factory);
}

Injector NoAddressSpaceForAStack() {
    auto original = std::make_shared<rlimit>();
    return Injector{
        [original] {
            const std::size_t stack = DefaultStackSize();
            if (stack < (1u << 20)) {
                return "default thread stack too small to starve: " + std::to_string(stack);
            }
            getrlimit(RLIMIT_AS, original.get());
            // Room for the heap to grow a little, not for a thread stack.
            rlimit tight = *original;
            tight.rlim_cur = VirtualMemoryBytes() + stack / 2;
            return std::string(setrlimit(RLIMIT_AS, &tight) == 0 ? "" : "setrlimit failed");
        },
        [original] { setrlimit(RLIMIT_AS, original.get()); }};
}

Injector ThreadStartRefused() {
    return Injector{[] {
                        threadStartsToFail = 1;
                        return std::string();
                    },
                    [] { threadStartsToFail = 0; }};
}

// ---------------------------------------------------------------------------------------------
// The event loop cannot open its descriptors

std::string EventLoopCannotOpenDescriptors(const Injector& fault) {
    Factory factory;
    auto durationTimer = factory.CreateDurationTimer();
    auto clock = factory.CreateSteadyClock();
    // Shared with the callback of the Start that fails, which must never run.
    const auto called = std::make_shared<std::atomic<bool>>(false);
    const std::function<void(ITimer::FinishReason)> neverCalled = [called](ITimer::FinishReason) {
        *called = true;
    };
    const std::size_t descriptors = Descriptors();

    HeapBalance heap;
    for (int attempt = 0; attempt < kFailedAttempts; ++attempt) {
        if (auto cannot = fault.arm(); !cannot.empty()) {
            return cannot;
        }
        std::string complaint;
        try {
            durationTimer->Start(1ms, neverCalled);
            complaint = "duration Start succeeded without descriptors";
        } catch (const boost::system::system_error&) {
        }
        fault.disarm();
        if (complaint.empty()) {
            fault.arm();
            try {
                factory.CreateDeadlineTimer(clock);
                complaint = "a deadline timer was built without descriptors";
            } catch (const boost::system::system_error&) {
            }
            fault.disarm();
        }
        if (!complaint.empty()) {
            return complaint;
        }
        if (Descriptors() != descriptors) {
            return "failed attempt " + std::to_string(attempt + 1) + " left " +
                   std::to_string(Descriptors() - descriptors) + " descriptors open";
        }
        if (auto left = heap.After(attempt); !left.empty()) {
            return left;
        }
    }

    // Each failed Start spent a handle and registered nothing.
    Outcome retried;
    TimerId* const handle = durationTimer->Start(1ms, retried.Callback());
    if (Value(handle) != kFailedAttempts + 1) {
        return "the retried Start got handle " + std::to_string(Value(handle)) + ", not " +
               std::to_string(kFailedAttempts + 1);
    }
    if (auto failed = retried.ExpiredOnLoop(); !failed.empty()) {
        return "retried duration timer: " + failed;
    }
    durationTimer->CancelAll();
    durationTimer.reset();
    std::this_thread::sleep_for(50ms);
    if (*called) {
        return "the callback of a failed Start was called";
    }
    return TimersFire(factory);
}

Injector NoFreeDescriptor() {
    auto original = std::make_shared<rlimit>();
    return Injector{
        [original] {
            getrlimit(RLIMIT_NOFILE, original.get());
            const int lowestFree = dup(0);
            close(lowestFree);
            rlimit tight = *original;
            tight.rlim_cur = static_cast<rlim_t>(lowestFree);  // nothing new fits
            return std::string(setrlimit(RLIMIT_NOFILE, &tight) == 0 ? "" : "setrlimit failed");
        },
        [original] { setrlimit(RLIMIT_NOFILE, original.get()); }};
}

Injector EpollRefused() {
    return Injector{[] {
                        epollCreatesToFail = 1;
                        return std::string();
                    },
                    [] { epollCreatesToFail = 0; }};
}

// ---------------------------------------------------------------------------------------------
// A forked child cannot renew its loop's reactor

// The child of a fork made with the next epoll_create1 refused: its copy of the loop cannot be
// renewed and shares the parent's reactor descriptors.
bool ForkWithoutRenewal(KestrinTest::ChildProcess& child) {
    epollCreatesToFail = 1;
    const bool inChild = child.Fork();
    epollCreatesToFail = 0;
    return inChild;
}

// Both sides of such a fork. The parent has a 200 ms wait pending at the fork. The child cancels
// its copy of it and arms 1 h waits, which on the shared timer descriptor would put off the
// parent's wait: the child must arm nothing. It then checks that nothing fires there and that
// its timers and factory are destroyed at once.
class DeadLoopScenario {
public:
    DeadLoopScenario()
        : parentsShort(factory.CreateDurationTimer()), old(factory.CreateDurationTimer()) {}

    std::string Prepare() {
        if (auto failed = TimersFire(factory); !failed.empty()) {
            return "before the fork: " + failed;
        }
        parentsShort->Start(200ms, shortFired.Callback());
        return "";
    }

    [[noreturn]] void Child(KestrinTest::ChildProcess& child) {
        parentsShort->CancelAll();
        const auto fired = std::make_shared<std::atomic<bool>>(false);
        const auto mark = [fired](ITimer::FinishReason) { *fired = true; };
        auto fresh = factory.CreateDurationTimer();
        if (old->Start(1h, mark) == nullptr || fresh->Start(1h, mark) == nullptr) {
            child.Report("Start on a dead loop returned null");
        }
        child.Signal();
        if (!child.AwaitParent()) {
            child.Report("the parent did not answer");
        }
        auto clock = factory.CreateSteadyClock();
        auto deadline = factory.CreateDeadlineTimer(clock);
        deadline->Start(clock->Now() + 1ms, mark);
        fresh->Start(1ms, mark);
        std::this_thread::sleep_for(100ms);
        if (*fired) {
            child.Report("a timer fired on a loop that could not be renewed");
        }
        const auto began = std::chrono::steady_clock::now();
        deadline.reset();
        fresh.reset();
        old.reset();
        parentsShort.reset();
        { const Factory gone = std::move(factory); }
        child.Report(std::chrono::steady_clock::now() - began > 5s
                         ? "destroying the timers and factory of a dead loop took over 5 s"
                         : "");
    }

    std::string Parent(KestrinTest::ChildProcess& child) {
        if (!child.AwaitSignal()) {
            return "the child did not arm its 1 h waits: " + child.Finish();
        }
        std::string complaint = shortFired.ExpiredOnLoop();
        if (!complaint.empty()) {
            complaint = "the parent's 200 ms wait: " + complaint + "; ";
        }
        child.Tell();
        complaint += child.Finish();
        if (complaint.empty()) {
            complaint = TimersFire(factory);
        }
        return complaint;
    }

    Factory factory;

private:
    std::shared_ptr<Kestrin::Time::IDurationTimer> parentsShort;
    std::shared_ptr<Kestrin::Time::IDurationTimer> old;
    Outcome shortFired;
};

std::string ChildCannotRenewItsLoop() {
    DeadLoopScenario scenario;
    if (auto failed = scenario.Prepare(); !failed.empty()) {
        return failed;
    }
    KestrinTest::ChildProcess child;
    if (ForkWithoutRenewal(child)) {
        scenario.Child(child);
    }
    return scenario.Parent(child);
}

// The same, forked from a callback: in the child, that thread returns into a loop that must
// not run.
std::string ChildOfACallbackCannotRenewItsLoop() {
    DeadLoopScenario scenario;
    if (auto failed = scenario.Prepare(); !failed.empty()) {
        return failed;
    }
    KestrinTest::ChildProcess child;
    std::promise<void> forked;
    auto forking = scenario.factory.CreateDurationTimer();
    forking->Start(1ms, [&](ITimer::FinishReason) {
        if (ForkWithoutRenewal(child)) {
            scenario.Child(child);
        }
        forked.set_value();
    });
    if (forked.get_future().wait_for(10s) != std::future_status::ready) {
        return "the callback did not fork";
    }
    return scenario.Parent(child);
}

// ---------------------------------------------------------------------------------------------

void ExpectSurvived(const std::string& complaint, const char* faults) {
    EXPECT_EQ(complaint, "");
    if (complaint.empty()) {
        std::printf(
            "[faults] %s, each raised to the caller, nothing left behind, then a "
            "working event loop\n",
            faults);
    }
}

TEST(FaultInjection, LoopThreadCannotStart) {
    ExpectSurvived(InChild([] { return LoopThreadCannotStart(ThreadStartRefused()); }),
                   "3 loop threads refused by pthread_create");
}

TEST(FaultInjection, LoopThreadCannotStartWithoutAddressSpace) {
    if (kSanitized) {
        GTEST_SKIP() << "sanitizer runtimes reserve huge shadow mappings: an address-space limit "
                        "cannot starve only the thread stack";
    }
    if (KESTRIN_TEST_ON_VALGRIND()) {
        GTEST_SKIP() << "valgrind manages the address space itself";
    }
    ExpectSurvived(InChild([] { return LoopThreadCannotStart(NoAddressSpaceForAStack()); }),
                   "3 loop threads without address space for a stack");
}

TEST(FaultInjection, EventLoopCannotOpenDescriptors) {
    ExpectSurvived(InChild([] { return EventLoopCannotOpenDescriptors(EpollRefused()); }),
                   "3 duration starts and 3 deadline timers refused by epoll_create1");
}

TEST(FaultInjection, ForkedChildCannotRenewItsLoop) {
    KESTRIN_SKIP_UNCHECKABLE_FORK();
    EXPECT_EQ(InChild(ChildCannotRenewItsLoop), "");
}

TEST(FaultInjection, ChildForkedFromACallbackCannotRenewItsLoop) {
    KESTRIN_SKIP_UNCHECKABLE_FORK();
    EXPECT_EQ(InChild(ChildOfACallbackCannotRenewItsLoop), "");
}

TEST(FaultInjection, EventLoopCannotOpenDescriptorsAtTheLimit) {
    if (kAddressSanitized) {
        GTEST_SKIP() << "UndefinedBehaviorSanitizer, built in with AddressSanitizer, checks "
                        "dynamic types through a pipe, which the descriptor limit forbids";
    }
    ExpectSurvived(InChild([] { return EventLoopCannotOpenDescriptors(NoFreeDescriptor()); }),
                   "3 duration starts and 3 deadline timers without a free descriptor");
}

}  // namespace
