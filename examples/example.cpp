// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// A tour of the library: duration timers, deadline timers on the steady clock and on a clock
// of our own, and what each callback sees.
#include <Kestrin/Time/Boost/Factory.hpp>
#include <Kestrin/Time/Boost/Version.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using Kestrin::Time::IClock;
using Kestrin::Time::ITimer;

namespace {

const std::thread::id mainThread = std::this_thread::get_id();

// A clock that moves only when we say so. Timers read it from several threads.
class HandClock final : public IClock {
public:
    time_point Now() override { return time_point(duration(micros.load())); }
    void Advance(duration by) { micros += by.count(); }

private:
    std::atomic<rep> micros{0};
};

std::string Microseconds(std::chrono::microseconds value) {
    return std::to_string(value.count()) + " us";
}

// Whole seconds as "6 s", anything else in microseconds.
std::string Reading(IClock::duration sinceEpoch) {
    return sinceEpoch % std::chrono::seconds(1) == IClock::duration::zero()
               ? std::to_string(
                     std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count()) +
                     " s"
               : Microseconds(sinceEpoch);
}

// What a callback adds to its line once it knows its reason, e.g. how late it came.
using Detail = std::function<std::string(ITimer::FinishReason)>;

Detail Nothing() {
    return [](ITimer::FinishReason) { return std::string(); };
}

// Lateness on the real steady clock: only an Expired entry has a time it could be late for.
Detail LateBy(std::chrono::steady_clock::time_point due) {
    return [due](ITimer::FinishReason reason) {
        if (reason != ITimer::Expired) {
            return std::string();
        }
        return ", " +
               Microseconds(std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now() - due)) +
               " after its time";
    };
}

// A deadline timer fires at the first of its 10 ms checks after the deadline, so how late that
// is depends on where the deadline fell between two checks: only that it is not early is worth
// printing.
Detail NotBefore(std::chrono::steady_clock::time_point due) {
    return [due](ITimer::FinishReason reason) {
        if (reason != ITimer::Expired) {
            return std::string();
        }
        return std::chrono::steady_clock::now() >= due
                   ? std::string(", at the first check after its time (up to about 10 ms late)")
                   : std::string(", before its time");
    };
}

// A hand-moved clock has no lateness of its own, only the reading it showed.
Detail ClockShowed(std::shared_ptr<IClock> clock) {
    return [clock](ITimer::FinishReason) {
        return ", when the hand clock showed " + Reading(clock->Now().time_since_epoch());
    };
}

// A callback that prints what was started, what came back and on which thread, then signals
// `done`. Callbacks must not throw or block: they run on the one event-loop thread.
std::function<void(ITimer::FinishReason)> Report(std::string started, Detail detail,
                                                 std::promise<void>& done) {
    return [started, detail, &done](ITimer::FinishReason reason) {
        std::cout << started << " -> " << (reason == ITimer::Expired ? "Expired" : "Cancelled")
                  << " on the "
                  << (std::this_thread::get_id() == mainThread ? "main" : "event-loop") << " thread"
                  << detail(reason) << std::endl;
        done.set_value();
    };
}

}  // namespace

int main() {
    std::cout << "Kestrin Time Boost " << KESTRIN_TIME_BOOST_VERSION_STRING << std::endl;
    Kestrin::Time::Boost::Factory factory;  // the process-wide event loop
    auto durationTimer = factory.CreateDurationTimer();
    std::promise<void> expired, cancelled, steady, manual;

    // 1. A 50 ms duration timer: Expired on the event-loop thread, a little after its time.
    const auto due = std::chrono::steady_clock::now() + 50ms;
    durationTimer->Start(50ms, Report("duration timer, 50 ms", LateBy(due), expired));
    expired.get_future().wait();

    // 2. A one-hour duration timer, cancelled at once: Cancelled follows on the loop thread.
    const auto id = durationTimer->Start(
        1h, Report("duration timer, 1 h, cancelled at once", Nothing(), cancelled));
    durationTimer->Cancel(id);
    cancelled.get_future().wait();

    // 3. A deadline on the steady clock, 30 ms ahead. The timer checks its clock every 10 ms,
    //    so it fires at the first check after the deadline: up to about 10 ms late.
    auto steadyClock = factory.CreateSteadyClock();
    auto steadyTimer = factory.CreateDeadlineTimer(steadyClock);
    // Read before the clock, so that `notBefore` is no later than the deadline.
    const auto notBefore = std::chrono::steady_clock::now() + 30ms;
    const auto steadyDue = steadyClock->Now() + 30ms;
    steadyTimer->Start(steadyDue, Report("steady-clock deadline, 30 ms ahead (checked every 10 ms)",
                                         NotBefore(notBefore), steady));
    steady.get_future().wait();

    // 4. A deadline on our own clock: nothing fires until we move the clock past it.
    auto handClock = std::make_shared<HandClock>();
    auto handTimer = factory.CreateDeadlineTimer(handClock);
    handTimer->Start(handClock->Now() + 5s,
                     Report("hand-clock deadline at 5 s (the clock stands at 0 s until we move it "
                            "to 6 s by hand)",
                            ClockShowed(handClock), manual));
    std::this_thread::sleep_for(50ms);  // a few checks pass while the clock stands still
    handClock->Advance(6s);             // fires at the next check
    manual.get_future().wait();

    // 5. A deadline already reached: Expired at once, on the calling thread; nothing registered.
    std::promise<void> immediate;
    const auto handle = handTimer->Start(
        handClock->Now(),
        Report("hand-clock deadline at 6 s, already reached", ClockShowed(handClock), immediate));
    std::cout << "  (called inside Start, which then returned "
              << (handle == nullptr ? "no handle: nothing was registered)" : "a handle)")
              << std::endl;
}
