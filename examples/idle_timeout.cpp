// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// Idle timeouts restarted on activity, and how to know that no callback will come again.
//
// A connection restarts its idle timeout on every read: Cancel(old), then Start(new). A Cancel
// does not promise Cancelled: when the old entry's wait has already expired, its Expired is on
// its way to the event-loop thread and still comes, after the restart. A program that closes
// the connection on every Expired then closes a live one. So every Start here carries the
// connection's generation, which each restart increments, and a callback acts only while its
// generation is still the current one. (Comparing the handle that the callback's own Start
// returned with the connection's current handle works as well.)
//
// Several threads report activity on shared connections; another thread destroys connections
// while their timeouts are pending, and replaces those that were closed; connections left idle
// time out and are closed. The close path checks on its own that the connection really was idle
// for the whole timeout, and the program fails if a stale Expired ever got there. At the end it
// drains: it destroys every connection, then waits until every entry it started has called
// back, which the Cancelled of the destroyed timers' entries do on the loop thread.
#include <Kestrin/Time/Boost/Factory.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Kestrin::Time::IDurationTimer;
using Kestrin::Time::ITimer;
using Kestrin::Time::TimerId;

namespace {

constexpr std::chrono::microseconds idleTimeout = 2ms;
constexpr int connectionCount = 16;
constexpr int activityThreads = 4;
constexpr auto runFor = 1s;

// Counts the entries started and not yet called back: zero, once no more are started, means
// that no callback of any of the program's timers will come again.
class Pending {
public:
    // Before Start, so that the count cannot reach zero while a Start is under way.
    void Started() {
        const std::lock_guard<std::mutex> lock(mutex);
        ++count;
    }
    // At the end of each callback, and for a Start that threw (it registered nothing).
    void Finished() {
        const std::lock_guard<std::mutex> lock(mutex);
        if (--count == 0) {
            none.notify_all();
        }
    }
    bool WaitForNone(std::chrono::seconds bound) {
        std::unique_lock<std::mutex> lock(mutex);
        return none.wait_for(lock, bound, [this] { return count == 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable none;
    long count = 0;
};

struct Counts {
    std::atomic<long> restarts{0};
    std::atomic<long> staleExpiries{0};  // Expired of an entry that a restart had replaced
    std::atomic<long> cancelled{0};
    std::atomic<long> closed{0};
    std::atomic<long> closedWhileActive{0};  // must stay 0
    std::atomic<long> destroyedWhilePending{0};
};

class Connection {
public:
    Connection(Kestrin::Time::Boost::Factory& factory, Pending& pending, Counts& counts)
        : state(std::make_shared<State>(pending, counts)), timer(factory.CreateDurationTimer()) {
        OnActivity();
    }

    // The timer goes with the connection: its pending entry is cancelled, and the Cancelled
    // that follows on the loop thread touches only the State, which the callback holds.
    ~Connection() {
        const std::lock_guard<std::mutex> lock(state->mutex);
        if (!state->closed) {
            ++state->counts.destroyedWhilePending;
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // From any thread: restarts the idle timeout. The lock makes the generation and the handle
    // change together, so that concurrent restarts leave one current entry and cancel every
    // entry they replace. Holding it across Cancel and Start is safe: a duration timer's Cancel
    // never calls back itself, and its Start calls back at once only for a duration that is not
    // positive.
    void OnActivity() {
        const std::lock_guard<std::mutex> lock(state->mutex);
        if (state->closed) {
            return;
        }
        const std::uint64_t generation = ++state->generation;
        state->lastActivity = std::chrono::steady_clock::now();
        timer->Cancel(state->timeout);  // its Cancelled, or an Expired already due, follows
        ++state->counts.restarts;
        state->pending.Started();
        try {
            state->timeout =
                timer->Start(idleTimeout, [state = state, generation](ITimer::FinishReason reason) {
                    OnTimeout(*state, generation, reason);
                    state->pending.Finished();
                });
        } catch (...) {
            state->pending.Finished();
            throw;
        }
    }

    bool Closed() const {
        const std::lock_guard<std::mutex> lock(state->mutex);
        return state->closed;
    }

private:
    struct State {
        State(Pending& pending, Counts& counts) : pending(pending), counts(counts) {}
        mutable std::mutex mutex;
        std::uint64_t generation = 0;  // guarded by mutex, like everything below
        TimerId* timeout = nullptr;    // the current entry
        std::chrono::steady_clock::time_point lastActivity;
        bool closed = false;
        Pending& pending;
        Counts& counts;
    };

    // On the loop thread.
    static void OnTimeout(State& state, std::uint64_t generation, ITimer::FinishReason reason) {
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (reason == ITimer::Cancelled) {
            ++state.counts.cancelled;
            return;
        }
        if (generation != state.generation) {
            ++state.counts.staleExpiries;  // a restart came after this entry expired: ignore it
            return;
        }
        Close(state);
    }

    // The close path. An entry expires no earlier than the timeout after its Start, which came
    // after the activity that it follows: a connection closed sooner was not idle.
    static void Close(State& state) {
        state.closed = true;
        ++state.counts.closed;
        if (std::chrono::steady_clock::now() - state.lastActivity < idleTimeout) {
            ++state.counts.closedWhileActive;
        }
    }

    std::shared_ptr<State> state;
    std::shared_ptr<IDurationTimer> timer;
};

// The connections, shared by the threads that report activity and the one that replaces them.
class Connections {
public:
    Connections(Kestrin::Time::Boost::Factory& factory, Pending& pending, Counts& counts)
        : factory(factory), pending(pending), counts(counts) {
        for (int i = 0; i < connectionCount; ++i) {
            slots.push_back(std::make_shared<Connection>(factory, pending, counts));
        }
    }

    std::shared_ptr<Connection> At(std::size_t slot) {
        const std::lock_guard<std::mutex> lock(mutex);
        return slots[slot];
    }

    // Replaces a connection by a new one; the old one dies when its last user lets go, most
    // often here, while its timeout is pending unless it was closed.
    void Replace(std::size_t slot) {
        auto fresh = std::make_shared<Connection>(factory, pending, counts);
        const std::lock_guard<std::mutex> lock(mutex);
        slots[slot].swap(fresh);
    }

    void Clear() {
        std::vector<std::shared_ptr<Connection>> gone;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            gone.swap(slots);
        }
    }

private:
    Kestrin::Time::Boost::Factory& factory;
    Pending& pending;
    Counts& counts;
    std::mutex mutex;
    std::vector<std::shared_ptr<Connection>> slots;
};

}  // namespace

int main() {
    Kestrin::Time::Boost::Factory factory;
    Pending pending;
    Counts counts;
    Connections connections(factory, pending, counts);
    const auto end = std::chrono::steady_clock::now() + runFor;

    std::vector<std::thread> threads;
    for (int t = 0; t < activityThreads; ++t) {
        threads.emplace_back([&connections, end, t] {
            std::minstd_rand random(static_cast<std::minstd_rand::result_type>(t + 1));
            std::uniform_int_distribution<std::size_t> slot(0, connectionCount - 1);
            std::uniform_int_distribution<int> pause(0, 1000);
            while (std::chrono::steady_clock::now() < end) {
                connections.At(slot(random))->OnActivity();
                std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
            }
        });
    }
    threads.emplace_back([&connections, end] {
        std::minstd_rand random(99);
        std::uniform_int_distribution<std::size_t> slot(0, connectionCount - 1);
        while (std::chrono::steady_clock::now() < end) {
            const std::size_t chosen = slot(random);
            if (connections.At(chosen)->Closed() || random() % 4 == 0) {
                connections.Replace(chosen);
            }
            std::this_thread::sleep_for(500us);
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }

    // Draining: destroy the timers, then wait for the Cancelled of their pending entries, which
    // come on the loop thread. (A deadline timer needs no wait: its destructor calls them.)
    connections.Clear();
    const bool drained = pending.WaitForNone(std::chrono::seconds(30));

    std::cout << "restarts " << counts.restarts << ", stale expiries ignored "
              << counts.staleExpiries << ", cancelled " << counts.cancelled << ", closed when idle "
              << counts.closed << ", destroyed with a timeout pending "
              << counts.destroyedWhilePending << std::endl;
    if (counts.closedWhileActive != 0) {
        std::cout << "FAILED: " << counts.closedWhileActive
                  << " connections closed by a stale Expired" << std::endl;
    }
    if (!drained) {
        std::cout << "FAILED: callbacks still outstanding after 30 s" << std::endl;
    }
    return counts.closedWhileActive == 0 && drained ? 0 : 1;
}
