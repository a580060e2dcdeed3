// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// The floor: the cheapest code an application could write on raw Boost.Asio with the library's
// own order and guarantees, so that a case can tell the price of that order from the library's
// own cost.
//
// FloorDurationTimer: a mutex (the kind the duration timer uses), an std::unordered_map from
// handle to steady_timer, and per Start: draw a handle, make the steady_timer, lock, insert, set
// the expiry and arm under the lock; the completion erases under the lock and calls back after
// unlocking. Completions share the state, so a callback may destroy its timer at any moment.
//
// FloorDeadlineTimer: a raw 10 ms ticker per timer object that reads the clock, takes an
// std::mutex and re-arms under it; entries in an std::unordered_map by handle and a binary heap
// by deadline; Cancel, CancelAll and destruction call Cancelled before they return, and a check
// calls its due entries in ascending handle order, as the library's do.

#pragma once

#include <Kestrin/Time/IClock.hpp>
#include <Kestrin/Time/ITimer.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "platform/AdaptiveMutex.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace KestrinBench {

using FloorCallback = std::function<void(Kestrin::Time::ITimer::FinishReason)>;

// The mutex that the duration timer takes for its registry, the same type as the library's.
using FloorAdaptiveMutex = Kestrin::Time::Boost::AdaptiveMutex;

// The floor's handles, one process-wide counter like the library's; 0 means none.
inline std::uint64_t FloorNextId() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

class FloorDurationTimer {
public:
    explicit FloorDurationTimer(boost::asio::io_context& context)
        : context(context), state(std::make_shared<State>()) {}
    FloorDurationTimer(const FloorDurationTimer&) = delete;
    FloorDurationTimer& operator=(const FloorDurationTimer&) = delete;
    // Queued completions keep the state and find their entries gone.
    ~FloorDurationTimer() {
        const std::lock_guard<FloorAdaptiveMutex> lock(state->mutex);
        state->timers.clear();
    }

    std::uint64_t Start(std::chrono::microseconds duration, FloorCallback callback) {
        if (!callback) {
            return 0;
        }
        if (duration.count() <= 0) {
            callback(Kestrin::Time::ITimer::Expired);
            return 0;
        }
        const std::uint64_t id = FloorNextId();
        auto timer = std::make_unique<boost::asio::steady_timer>(context);
        const std::lock_guard<FloorAdaptiveMutex> lock(state->mutex);
        boost::asio::steady_timer& armed =
            *state->timers.emplace(id, std::move(timer)).first->second;
        armed.expires_after(duration);
        armed.async_wait([owner = state, id,
                          callback = std::move(callback)](const boost::system::error_code& error) {
            {
                const std::lock_guard<FloorAdaptiveMutex> lock(owner->mutex);
                owner->timers.erase(id);
            }
            callback(error ? Kestrin::Time::ITimer::Cancelled : Kestrin::Time::ITimer::Expired);
        });
        return id;
    }

    void Cancel(std::uint64_t id) {
        const std::lock_guard<FloorAdaptiveMutex> lock(state->mutex);
        const auto found = state->timers.find(id);
        if (found != state->timers.end()) {
            found->second->cancel();
        }
    }

    // In ascending handle order, as the library cancels.
    void CancelAll() {
        const std::lock_guard<FloorAdaptiveMutex> lock(state->mutex);
        std::vector<std::pair<std::uint64_t, boost::asio::steady_timer*>> order;
        order.reserve(state->timers.size());
        for (auto& entry : state->timers) {
            order.emplace_back(entry.first, entry.second.get());
        }
        std::sort(order.begin(), order.end());
        for (auto& entry : order) {
            entry.second->cancel();
        }
    }

private:
    struct State {
        FloorAdaptiveMutex mutex;
        std::unordered_map<std::uint64_t, std::unique_ptr<boost::asio::steady_timer>> timers;
    };

    boost::asio::io_context& context;
    const std::shared_ptr<State> state;
};

class FloorDeadlineTimer {
public:
    using IClock = Kestrin::Time::IClock;

    FloorDeadlineTimer(std::shared_ptr<IClock> clock, boost::asio::io_context& context)
        : state(std::make_shared<State>(std::move(clock), context)) {
        const std::lock_guard<std::mutex> lock(state->mutex);
        State::Arm(std::shared_ptr<State>(state));
    }
    FloorDeadlineTimer(const FloorDeadlineTimer&) = delete;
    FloorDeadlineTimer& operator=(const FloorDeadlineTimer&) = delete;
    // The ticker's aborted completion lets go of the state on the loop thread.
    ~FloorDeadlineTimer() {
        {
            const std::lock_guard<std::mutex> lock(state->mutex);
            state->stopped = true;
            state->ticker.cancel();
        }
        CancelAll();
    }

    std::uint64_t Start(const IClock::time_point& deadline, FloorCallback callback) {
        if (!callback) {
            return 0;
        }
        if (state->clock->Now() >= deadline) {
            callback(Kestrin::Time::ITimer::Expired);
            return 0;
        }
        const std::uint64_t id = FloorNextId();
        const std::lock_guard<std::mutex> lock(state->mutex);
        Entry& entry =
            state->entries
                .emplace(id, Entry{id, deadline.time_since_epoch().count(), 0, std::move(callback)})
                .first->second;
        state->Push(&entry);
        return id;
    }

    void Cancel(std::uint64_t id) {
        FloorCallback callback;
        {
            const std::lock_guard<std::mutex> lock(state->mutex);
            const auto found = state->entries.find(id);
            if (found == state->entries.end()) {
                return;
            }
            state->Remove(found->second.heapIndex);
            callback = std::move(found->second.callback);
            state->entries.erase(found);
        }
        callback(Kestrin::Time::ITimer::Cancelled);
    }

    void CancelAll() {
        std::unordered_map<std::uint64_t, Entry> taken;
        {
            const std::lock_guard<std::mutex> lock(state->mutex);
            taken.swap(state->entries);
            state->heap.clear();
        }
        CallInOrder(taken, Kestrin::Time::ITimer::Cancelled);
    }

private:
    struct Entry {
        std::uint64_t id;
        std::int64_t deadline;
        std::size_t heapIndex;
        FloorCallback callback;
    };

    static void CallInOrder(std::unordered_map<std::uint64_t, Entry>& taken,
                            Kestrin::Time::ITimer::FinishReason reason) {
        std::vector<std::pair<std::uint64_t, Entry*>> order;
        order.reserve(taken.size());
        for (auto& entry : taken) {
            order.emplace_back(entry.first, &entry.second);
        }
        std::sort(order.begin(), order.end());
        for (auto& entry : order) {
            entry.second->callback(reason);
        }
    }

    struct State {
        State(std::shared_ptr<IClock> clock, boost::asio::io_context& context)
            : clock(std::move(clock)), ticker(context) {}

        // Requires the mutex held. The ticker's handler owns the state while it waits.
        static void Arm(std::shared_ptr<State> self) {
            State& state = *self;
            state.ticker.expires_after(std::chrono::milliseconds(10));
            state.ticker.async_wait(
                [self = std::move(self)](const boost::system::error_code& error) mutable {
                    if (!error) {
                        State& state = *self;
                        state.Check(std::move(self));
                    }
                });
        }

        void Check(std::shared_ptr<State> self) {
            const std::int64_t now = clock->Now().time_since_epoch().count();
            std::unordered_map<std::uint64_t, Entry> due;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                if (stopped) {
                    return;
                }
                if (heap.empty() || heap.front()->deadline > now) {
                    Arm(std::move(self));
                    return;
                }
                while (!heap.empty() && heap.front()->deadline <= now) {
                    const std::uint64_t id = heap.front()->id;
                    Remove(0);
                    due.insert(entries.extract(id));
                }
            }
            CallInOrder(due, Kestrin::Time::ITimer::Expired);
            // The next check comes 10 ms after this one's callbacks have returned.
            const std::lock_guard<std::mutex> lock(mutex);
            if (!stopped) {
                Arm(std::move(self));
            }
        }

        // The heap by deadline, each entry knowing its place. Require the mutex held.
        void Push(Entry* entry) {
            entry->heapIndex = heap.size();
            heap.push_back(entry);
            Up(entry->heapIndex);
        }
        void Remove(std::size_t index) {
            Place(heap.back(), index);
            heap.pop_back();
            if (index < heap.size()) {
                Up(index);
                Down(index);
            }
        }
        void Place(Entry* entry, std::size_t index) {
            heap[index] = entry;
            entry->heapIndex = index;
        }
        void Up(std::size_t index) {
            Entry* const entry = heap[index];
            while (index > 0 && heap[(index - 1) / 2]->deadline > entry->deadline) {
                Place(heap[(index - 1) / 2], index);
                index = (index - 1) / 2;
            }
            Place(entry, index);
        }
        void Down(std::size_t index) {
            Entry* const entry = heap[index];
            for (;;) {
                std::size_t child = 2 * index + 1;
                if (child >= heap.size()) {
                    break;
                }
                if (child + 1 < heap.size() && heap[child + 1]->deadline < heap[child]->deadline) {
                    ++child;
                }
                if (heap[child]->deadline >= entry->deadline) {
                    break;
                }
                Place(heap[child], index);
                index = child;
            }
            Place(entry, index);
        }

        const std::shared_ptr<IClock> clock;
        std::mutex mutex;
        // Guarded by the mutex, as are the ticker's uses.
        boost::asio::steady_timer ticker;
        bool stopped = false;
        std::unordered_map<std::uint64_t, Entry> entries;
        std::vector<Entry*> heap;
    };

    const std::shared_ptr<State> state;
};

}  // namespace KestrinBench
