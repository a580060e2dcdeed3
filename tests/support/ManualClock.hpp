// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <Kestrin/Time/IClock.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace KestrinTest {

// A clock that moves only when told to, and counts its reads by thread.
class ManualClock final : public Kestrin::Time::IClock {
public:
    explicit ManualClock(time_point start = time_point(duration(1'000'000))) : now(start) {}

    time_point Now() override {
        std::lock_guard<std::mutex> lock(mutex);
        ++reads[std::this_thread::get_id()];
        return now;
    }

    void Set(time_point to) {
        std::lock_guard<std::mutex> lock(mutex);
        now = to;
    }
    void Advance(duration by) {
        std::lock_guard<std::mutex> lock(mutex);
        now += by;
    }
    // Reads the time without counting a read.
    time_point Peek() const {
        std::lock_guard<std::mutex> lock(mutex);
        return now;
    }
    std::size_t ReadsOn(std::thread::id thread) const {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = reads.find(thread);
        return found == reads.end() ? 0 : found->second;
    }
    std::size_t TotalReads() const {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t total = 0;
        for (const auto& entry : reads) {
            total += entry.second;
        }
        return total;
    }

private:
    mutable std::mutex mutex;
    time_point now;
    std::map<std::thread::id, std::size_t> reads;
};

}  // namespace KestrinTest
