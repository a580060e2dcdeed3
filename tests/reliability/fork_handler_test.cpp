// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// The library used from an application's own fork handlers (pthread_atfork). Handlers
// registered before the library's first use run while fork() holds the library's gate: a call
// into the library from one of them, fork() included, is refused at once (a message on stderr,
// then abort) instead of waiting for its own thread. Handlers registered after the first use run
// outside the gate, and a timer started there fires.
//
// fork handlers cannot be unregistered, so each case runs in a process of its own, whose stderr
// the test reads.

#include <Kestrin/Time/Boost/Factory.hpp>

#include "support/ChildProcess.hpp"
#include "support/Runtime.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace {

using Kestrin::Time::IDurationTimer;
using Kestrin::Time::ITimer;
using Kestrin::Time::Boost::Factory;
using KestrinTest::AwaitFlag;
using namespace std::chrono_literals;

constexpr auto kBound = 5s;
constexpr const char* kRefusal = "Kestrin Time Boost: library call from a fork handler";

enum class Handler { Prepare, Parent, Child };
enum class Call { Start, Fork };

// What the handlers of the process under test do; set before they are registered.
Handler handlerUnderTest = Handler::Prepare;
Call callUnderTest = Call::Start;
std::shared_ptr<IDurationTimer>* handlerTimer = nullptr;
std::atomic<bool> handlerTimerFired{false};

void CallTheLibrary() {
    if (callUnderTest == Call::Fork) {
        const pid_t pid = fork();
        if (pid == 0) {
            _exit(0);
        }
        return;
    }
    (*handlerTimer)->Start(1ms, [](ITimer::FinishReason reason) {
        handlerTimerFired = reason == ITimer::Expired;
    });
}

void OnPrepare() {
    if (handlerUnderTest == Handler::Prepare) {
        CallTheLibrary();
    }
}
void OnParent() {
    if (handlerUnderTest == Handler::Parent) {
        CallTheLibrary();
    }
}
void OnChild() {
    if (handlerUnderTest == Handler::Child) {
        CallTheLibrary();
    }
}

// A timer that has fired once, so that the loop thread runs at the fork.
bool WarmUp(const std::shared_ptr<IDurationTimer>& timer) {
    std::atomic<bool> fired{false};
    timer->Start(1ms, [&fired](ITimer::FinishReason) { fired = true; });
    return AwaitFlag(fired, kBound);
}

// Waits up to 10 s for `pid` to end; its wait status, or -1 (then it is killed).
int AwaitExit(pid_t pid) {
    for (int tries = 0; tries < 10'000; ++tries) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return status;
        }
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

struct Ended {
    int status = -1;  // wait status, or -1 when it did not end within the bound
    std::string stderrText;
};

// Runs `run` in a process of its own with its stderr (and that of its children) on a pipe; the
// process exits with what `run` returns.
template <typename Run>
Ended RunInOwnProcess(Run run) {
    int channel[2];
    if (pipe(channel) != 0) {
        return {};
    }
    std::fflush(nullptr);
    const pid_t process = fork();
    if (process == 0) {
        close(channel[0]);
        dup2(channel[1], STDERR_FILENO);
        close(channel[1]);
        alarm(30);  // ends even if its parent is gone
        _exit(run());
    }
    close(channel[1]);
    Ended ended;
    char buffer[512];
    for (;;) {
        pollfd ready{channel[0], POLLIN, 0};
        if (poll(&ready, 1, 20'000) != 1) {
            break;
        }
        const ssize_t got = read(channel[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        ended.stderrText.append(buffer, static_cast<std::size_t>(got));
    }
    close(channel[0]);
    ended.status = AwaitExit(process);
    return ended;
}

bool AbortedBySignal(int status) {
    return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
}

struct Case {
    Handler handler;
    Call call;
};

void PrintTo(const Case& each, std::ostream* out) {
    *out << (each.handler == Handler::Prepare  ? "Prepare"
             : each.handler == Handler::Parent ? "Parent"
                                               : "Child")
         << (each.call == Call::Start ? "Starts" : "Forks");
}

class ForkHandlerBeforeFirstUse : public testing::TestWithParam<Case> {};

// The process whose handler calls the library aborts with the message: the forking process for
// the prepare and parent handlers, its child for the child handler.
TEST_P(ForkHandlerBeforeFirstUse, ACallIntoTheLibraryIsRefusedAtOnce) {
    KESTRIN_SKIP_UNCHECKABLE_FORK();
    const Case tested = GetParam();
    const Ended ended = RunInOwnProcess([tested] {
        handlerUnderTest = tested.handler;
        callUnderTest = tested.call;
        if (pthread_atfork(OnPrepare, OnParent, OnChild) != 0) {
            return 2;
        }
        Factory factory;
        auto timer = factory.CreateDurationTimer();
        handlerTimer = &timer;
        if (!WarmUp(timer)) {
            return 3;
        }
        const pid_t child = fork();
        if (child == 0) {
            _exit(0);
        }
        // Reached only when the refusal is the child's.
        return AbortedBySignal(AwaitExit(child)) ? 0 : 4;
    });
    if (tested.handler == Handler::Child) {
        EXPECT_TRUE(ended.status != -1 && WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0)
            << "the child did not abort; status " << ended.status;
    } else {
        EXPECT_TRUE(AbortedBySignal(ended.status))
            << "the forking process did not abort; status " << ended.status;
    }
    EXPECT_NE(ended.stderrText.find(kRefusal), std::string::npos) << ended.stderrText;
}

INSTANTIATE_TEST_SUITE_P(
    , ForkHandlerBeforeFirstUse,
    testing::Values(Case{Handler::Prepare, Call::Start}, Case{Handler::Parent, Call::Start},
                    Case{Handler::Child, Call::Start}, Case{Handler::Prepare, Call::Fork},
                    Case{Handler::Parent, Call::Fork}, Case{Handler::Child, Call::Fork}),
    testing::PrintToStringParamName());

class ForkHandlerAfterFirstUse : public testing::TestWithParam<Handler> {};

void PrintTo(Handler handler, std::ostream* out) {
    PrintTo(Case{handler, Call::Start}, out);
}

// The timer started in the handler fires in the process that ran the handler; both processes
// end normally.
TEST_P(ForkHandlerAfterFirstUse, ATimerStartedThereFires) {
    KESTRIN_SKIP_UNCHECKABLE_FORK();
    const Handler handler = GetParam();
    const Ended ended = RunInOwnProcess([handler] {
        handlerUnderTest = handler;
        callUnderTest = Call::Start;
        Factory factory;
        auto timer = factory.CreateDurationTimer();
        handlerTimer = &timer;
        if (!WarmUp(timer)) {
            return 3;
        }
        if (pthread_atfork(OnPrepare, OnParent, OnChild) != 0) {
            return 2;
        }
        const pid_t child = fork();
        if (child == 0) {
            _exit(handler != Handler::Child || AwaitFlag(handlerTimerFired, kBound) ? 0 : 5);
        }
        if (handler != Handler::Child && !AwaitFlag(handlerTimerFired, kBound)) {
            return 6;
        }
        const int status = AwaitExit(child);
        return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 7;
    });
    EXPECT_TRUE(ended.status != -1 && WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0)
        << "status " << ended.status << " (exit 5 or 6: the timer did not fire; 7: the child "
        << "failed)\n"
        << ended.stderrText;
}

INSTANTIATE_TEST_SUITE_P(, ForkHandlerAfterFirstUse,
                         testing::Values(Handler::Prepare, Handler::Parent, Handler::Child),
                         testing::PrintToStringParamName());

}  // namespace
