// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// A child of fork() that uses the process-wide loop and leaves through exit(), which runs the
// leak check, with pending entries of both timer kinds copied from the parent. Exits with the
// child's status: 0 when the installed LeakSanitizer suppressions cover what the loop thread
// that did not survive the fork left behind.
#include <Kestrin/Time/Boost/Factory.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace {

using Kestrin::Time::ITimer;
using namespace std::chrono_literals;

// Runs one duration timer to its end, so that the loop thread has run handlers.
bool OneTimer(Kestrin::Time::Boost::Factory& factory) {
    auto timer = factory.CreateDurationTimer();
    std::promise<void> done;
    auto finished = done.get_future();
    timer->Start(1ms, [&done](ITimer::FinishReason) { done.set_value(); });
    return finished.wait_for(30s) == std::future_status::ready;
}

}  // namespace

int main() {
    Kestrin::Time::Boost::Factory factory;
    auto clock = factory.CreateSteadyClock();
    auto deadlines = factory.CreateDeadlineTimer(clock);
    auto durations = factory.CreateDurationTimer();
    if (!OneTimer(factory)) {
        return 2;
    }
    durations->Start(1h, [](ITimer::FinishReason) {});
    deadlines->Start(clock->Now() + 1h, [](ITimer::FinishReason) {});

    const pid_t child = fork();
    if (child == 0) {
        const bool fired = OneTimer(factory);
        durations->CancelAll();
        deadlines->CancelAll();
        std::exit(fired ? 0 : 2);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        std::perror("fork");
        return 2;
    }
    if (!WIFEXITED(status)) {
        std::fprintf(stderr, "the forked child was killed by signal %d\n", WTERMSIG(status));
        return 1;
    }
    if (WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the forked child exited with %d\n", WEXITSTATUS(status));
        return 1;
    }
    return 0;
}
