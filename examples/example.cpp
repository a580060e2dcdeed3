// A tour of the library: duration timers, deadline timers on the steady clock and on a clock
// of our own, and what each callback sees.
#include <Kestrin/Time/Boost/Factory.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>

using namespace std::chrono_literals;
using Kestrin::Time::IClock;
using Kestrin::Time::ITimer;
using Lateness = std::function<std::chrono::microseconds()>;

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

Lateness SinceSteady(std::chrono::steady_clock::time_point due) {
    return [due] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - due);
    };
}

Lateness Since(const std::shared_ptr<IClock>& clock, IClock::time_point due) {
    return [clock, due] { return clock->Now() - due; };
}

// A callback that prints its reason, its thread and how late it came, then signals `done`.
// Callbacks must not throw or block: they run on the one event-loop thread.
std::function<void(ITimer::FinishReason)> Report(const char* name, Lateness lateness,
                                                 std::promise<void>& done) {
    return [name, lateness, &done](ITimer::FinishReason reason) {
        std::cout << name << ": " << (reason == ITimer::Expired ? "Expired" : "Cancelled")
                  << " on the "
                  << (std::this_thread::get_id() == mainThread ? "main" : "event-loop")
                  << " thread, " << lateness().count() << " us after its time" << std::endl;
        done.set_value();
    };
}

}  // namespace

int main() {
    Kestrin::Time::Boost::Factory factory;  // the process-wide event loop
    auto durationTimer = factory.CreateDurationTimer();
    std::promise<void> expired, cancelled, steady, manual;

    // 1. A 50 ms duration timer: Expired on the event-loop thread.
    const auto due = std::chrono::steady_clock::now() + 50ms;
    durationTimer->Start(50ms, Report("duration 50 ms", SinceSteady(due), expired));
    expired.get_future().wait();

    // 2. A one-hour duration timer, cancelled at once: Cancelled follows on the loop thread,
    //    long before its time (a negative lateness).
    const auto id = durationTimer->Start(
        1h, Report("duration 1 h", SinceSteady(std::chrono::steady_clock::now() + 1h), cancelled));
    durationTimer->Cancel(id);
    cancelled.get_future().wait();

    // 3. A deadline on the steady clock, 30 ms ahead; the timer checks its clock every 10 ms.
    auto steadyClock = factory.CreateSteadyClock();
    auto steadyTimer = factory.CreateDeadlineTimer(steadyClock);
    const auto steadyDue = steadyClock->Now() + 30ms;
    steadyTimer->Start(steadyDue, Report("steady deadline", Since(steadyClock, steadyDue), steady));
    steady.get_future().wait();

    // 4. A deadline on our own clock: nothing fires until we move the clock past it.
    auto handClock = std::make_shared<HandClock>();
    auto handTimer = factory.CreateDeadlineTimer(handClock);
    const auto handDue = handClock->Now() + 5s;
    handTimer->Start(handDue, Report("hand-clock deadline", Since(handClock, handDue), manual));
    std::this_thread::sleep_for(50ms);  // a few checks pass while the clock stands still
    handClock->Advance(6s);             // fires at the next check, 1 s "late" by this clock
    manual.get_future().wait();

    // 5. A deadline already reached: Expired at once, on the calling thread; nothing registered.
    std::promise<void> immediate;
    const auto reached = handClock->Now();
    handTimer->Start(reached, Report("reached deadline", Since(handClock, reached), immediate));
}
