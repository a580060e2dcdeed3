// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include "support/Runtime.hpp"

#if KESTRIN_TEST_HAS_FORK
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace KestrinTest {

// Waits up to `bound` for a flag that a callback sets. It polls: in a forked child, no condition
// variable is needed that a thread of the parent may have left in use.
template <typename Rep, typename Period>
bool AwaitFlag(const std::atomic<bool>& flag, std::chrono::duration<Rep, Period> bound) {
    const auto giveUp = std::chrono::steady_clock::now() + bound;
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

#if KESTRIN_TEST_HAS_FORK

// A forked child and the pipes between it and the parent: the child sends signals, numbers and,
// at the end, its report (empty for success); the parent sends signals to the child.
class ChildProcess {
public:
    ChildProcess() {
        if (pipe2(toParent, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0 ||
            pipe2(toChild, O_CLOEXEC) != 0) {
            std::perror("pipe2");
            std::abort();
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // True in the child, false in the parent.
    bool Fork() {
        std::fflush(nullptr);
        pid = fork();
        if (pid < 0) {
            std::perror("fork");
            std::abort();
        }
        if (pid == 0) {
            close(toParent[0]);
            close(report[0]);
            close(toChild[1]);
            alarm(30);  // a hung child ends even if its parent is gone
            return true;
        }
        close(toParent[1]);
        close(report[1]);
        close(toChild[0]);
        return false;
    }

    // Child side.
    void Signal() { Send(toParent[1]); }
    void SendNumber(std::uint64_t number) { (void)!write(toParent[1], &number, sizeof number); }
    bool AwaitParent() { return Await(toChild[0]); }
    [[noreturn]] void Report(const std::string& complaint) {
        if (!complaint.empty()) {
            (void)!write(report[1], complaint.data(), complaint.size());
        }
        _exit(complaint.empty() ? 0 : 1);
    }

    // Parent side.
    void Tell() { Send(toChild[1]); }
    bool AwaitSignal() { return Await(toParent[0]); }
    bool AwaitNumber(std::uint64_t& number) {
        pollfd ready{toParent[0], POLLIN, 0};
        return poll(&ready, 1, 10'000) == 1 &&
               read(toParent[0], &number, sizeof number) == static_cast<ssize_t>(sizeof number);
    }
    // The child's report, or what went wrong with it; empty when it succeeded.
    std::string Finish() {
        std::string complaint;
        char buffer[256];
        for (;;) {
            pollfd ready{report[0], POLLIN, 0};
            if (poll(&ready, 1, 10'000) != 1) {
                complaint += "the child did not finish within 10 s; ";
                break;
            }
            const ssize_t got = read(report[0], buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            complaint.append(buffer, static_cast<std::size_t>(got));
        }
        kill(pid, SIGKILL);  // no-op when it has ended
        int status = 0;
        waitpid(pid, &status, 0);
        pid = 0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            complaint += WIFSIGNALED(status)
                             ? "child killed by signal " + std::to_string(WTERMSIG(status))
                             : "child exit code " + std::to_string(WEXITSTATUS(status));
        }
        return complaint;
    }

private:
    static void Send(int descriptor) { (void)!write(descriptor, "!", 1); }
    static bool Await(int descriptor) {
        pollfd ready{descriptor, POLLIN, 0};
        char byte = 0;
        return poll(&ready, 1, 10'000) == 1 && read(descriptor, &byte, 1) == 1;
    }

    int toParent[2] = {-1, -1};
    int report[2] = {-1, -1};
    int toChild[2] = {-1, -1};
    pid_t pid = 0;
};

// Runs `run` in a process of its own, for a scenario that forks and so leaves behind what the
// library keeps after a fork. `run` returns its counts and its complaint (empty for success);
// the counts come back in `counts`. Returns the complaint, or what went wrong with the run: it
// did not end within `bound`, or ended without a report.
template <typename Run>
std::string RunIsolated(std::chrono::seconds bound, Run&& run, std::string& counts) {
    int channel[2];
    if (pipe(channel) != 0) {
        return "pipe failed";
    }
    std::fflush(nullptr);
    const pid_t process = fork();
    if (process == 0) {
        close(channel[0]);
        std::string ranCounts;
        const std::string complaint = run(ranCounts);
        const std::string report = ranCounts + "\n" + complaint;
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
        if (poll(&ready, 1, static_cast<int>(bound.count()) * 1000) != 1) {
            kill(process, SIGKILL);
            report += "\nthe run did not end within " + std::to_string(bound.count()) + " s";
            break;
        }
        const ssize_t got = read(channel[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        report.append(buffer, static_cast<std::size_t>(got));
    }
    close(channel[0]);
    waitpid(process, nullptr, 0);
    const std::size_t newline = report.find('\n');
    if (newline == std::string::npos) {
        return "the run ended without a report";
    }
    counts = report.substr(0, newline);
    return report.substr(newline + 1);
}

#endif  // KESTRIN_TEST_HAS_FORK

}  // namespace KestrinTest
