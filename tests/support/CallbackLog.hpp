// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <Kestrin/Time/ITimer.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace KestrinTest {

// Records timer callbacks (reason and thread) and lets a test wait for them.
class CallbackLog {
public:
    struct Call {
        Kestrin::Time::ITimer::FinishReason reason;
        std::thread::id thread;
    };

    std::function<void(Kestrin::Time::ITimer::FinishReason)> Callback() {
        return [this](Kestrin::Time::ITimer::FinishReason reason) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back({reason, std::this_thread::get_id()});
            changed.notify_all();
        };
    }

    // Waits until at least `count` calls have arrived; false if they did not within `limit`.
    bool WaitFor(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return calls.size() >= count; });
    }

    std::vector<Call> Calls() const {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;
};

}  // namespace KestrinTest
