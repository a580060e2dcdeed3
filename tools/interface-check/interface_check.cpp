// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// Checks that the Kestrin::Time interface headers this program is compiled with lay their
// classes out as the ones the installed library was built with. A mismatch links without a word
// and sends a virtual call to another function, so the check drives the library once through
// every virtual function it calls or is called through, always by a reference to the interface,
// and compares the effect with what the library does. Signatures and FinishReason's values are
// checked at compile time. Before each step the program prints the interface it drives, so that
// even a crash names it; the CMake runner (KestrinTimeBoostInterfaceCheck.cmake) reports that
// line. Exits 0 when every step passes, 1 at the first mismatch.
#include <Kestrin/Time/Boost/DeadlineTimer.hpp>
#include <Kestrin/Time/Boost/DurationTimer.hpp>
#include <Kestrin/Time/Boost/Factory.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

namespace {

using namespace std::chrono_literals;
using Kestrin::Time::ClockFactory;
using Kestrin::Time::IChronometer;
using Kestrin::Time::IClock;
using Kestrin::Time::IDeadlineTimer;
using Kestrin::Time::IDurationTimer;
using Kestrin::Time::ISystemClock;
using Kestrin::Time::ITimer;
using Kestrin::Time::TimerFactory;
using Kestrin::Time::TimerId;
using Callback = std::function<void(ITimer::FinishReason)>;
using Microseconds = std::chrono::duration<std::int64_t, std::micro>;
using Deadline = std::chrono::time_point<IClock, Microseconds>;

// What the library was built with, as far as the compiler can tell.
static_assert(ITimer::Expired == 0 && ITimer::Cancelled == 1,
              "Kestrin::Time::ITimer::FinishReason: the library passes Expired = 0, Cancelled = 1");
static_assert(std::is_same_v<decltype(&ITimer::Cancel), void (ITimer::*)(TimerId*)> &&
                  std::is_same_v<decltype(&ITimer::CancelAll), void (ITimer::*)()>,
              "Kestrin::Time::ITimer: Cancel(TimerId*) and CancelAll() differ from the library's");
static_assert(std::is_same_v<decltype(&IDurationTimer::Start),
                             TimerId* (IDurationTimer::*)(const Microseconds&, Callback)>,
              "Kestrin::Time::IDurationTimer: Start differs from the library's");
static_assert(std::is_same_v<decltype(&IDeadlineTimer::Start),
                             TimerId* (IDeadlineTimer::*)(const Deadline&, Callback)>,
              "Kestrin::Time::IDeadlineTimer: Start differs from the library's");
static_assert(std::is_same_v<IClock::time_point, Deadline>,
              "Kestrin::Time::IClock: time_point differs from the library's");
static_assert(std::is_same_v<decltype(&ClockFactory::CreateSteadyClock),
                             std::shared_ptr<IClock> (ClockFactory::*)()> &&
                  std::is_same_v<decltype(&ClockFactory::CreateSystemClock),
                                 std::shared_ptr<ISystemClock> (ClockFactory::*)()> &&
                  std::is_same_v<decltype(&ClockFactory::CreateChronometer),
                                 std::shared_ptr<IChronometer> (ClockFactory::*)()>,
              "Kestrin::Time::ClockFactory: its Create functions differ from the library's");
static_assert(std::is_same_v<decltype(&TimerFactory::CreateDurationTimer),
                             std::shared_ptr<IDurationTimer> (TimerFactory::*)()> &&
                  std::is_same_v<decltype(&TimerFactory::CreateDeadlineTimer),
                                 std::shared_ptr<IDeadlineTimer> (TimerFactory::*)(
                                     const std::shared_ptr<IClock>&)> &&
                  std::is_same_v<decltype(&TimerFactory::CreateSteadyDeadlineTimer),
                                 std::shared_ptr<IDeadlineTimer> (TimerFactory::*)()> &&
                  std::is_same_v<decltype(&TimerFactory::CreateSystemDeadlineTimer),
                                 std::shared_ptr<IDeadlineTimer> (TimerFactory::*)()>,
              "Kestrin::Time::TimerFactory: its Create functions differ from the library's");
static_assert(std::is_base_of_v<ClockFactory, Kestrin::Time::Factory> &&
                  std::is_base_of_v<TimerFactory, Kestrin::Time::Factory>,
              "Kestrin::Time::Factory: its bases differ from the library's");

const char* current = "the interfaces";

// Prints the interface that the next calls go through; flushed, so that a crash still shows it.
void Step(const char* interface) {
    current = interface;
    std::cout << "kestrin-interface-check: checking " << interface << std::endl;
}

[[noreturn]] void Mismatch(const std::string& what) {
    std::cout << "kestrin-interface-check: " << current << " does not match the library's: " << what
              << std::endl;
    // The objects around may hold calls into wrong slots: leave without destroying them.
    std::_Exit(1);
}

void Expect(bool holds, const std::string& what) {
    if (!holds) {
        Mismatch(what);
    }
}

// A reference whose object's type the optimiser cannot see, so that every call through it goes
// through the interface's virtual table.
template <typename Interface>
Interface& Through(Interface& object) {
    Interface* volatile hidden = &object;
    return *hidden;
}

// A clock that reads what the check sets and counts its reads.
class ProbeClock final : public IClock {
public:
    explicit ProbeClock(Microseconds reading) : micros(reading.count()) {}
    time_point Now() override {
        reads.fetch_add(1);
        return time_point(duration(micros.load()));
    }
    void Set(Microseconds reading) { micros.store(reading.count()); }
    int Reads() const { return reads.load(); }

private:
    std::atomic<rep> micros;
    std::atomic<int> reads{0};
};

// The calls one callback received. Shared with the callback, which may outlive a failed step.
class Outcome {
public:
    static std::shared_ptr<Outcome> Make() { return std::make_shared<Outcome>(); }

    static Callback Recorder(const std::shared_ptr<Outcome>& outcome) {
        return [outcome](ITimer::FinishReason reason) {
            std::lock_guard<std::mutex> lock(outcome->mutex);
            ++outcome->calls;
            outcome->reason = reason;
            outcome->thread = std::this_thread::get_id();
            outcome->changed.notify_all();
        };
    }

    int Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

    // Waits for the first call, for as long as a loaded machine may need.
    bool Wait() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [this] { return calls > 0; });
    }

    // The one call, by this reason, on this thread (or on another one when `here` is false).
    bool Was(ITimer::FinishReason expected, bool here) {
        std::lock_guard<std::mutex> lock(mutex);
        return calls == 1 && reason == expected && (thread == std::this_thread::get_id()) == here;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    ITimer::FinishReason reason = ITimer::Expired;
    std::thread::id thread;
};

// An event loop of the check's own, so that the timers made with their constructors do not
// depend on the factory's virtual functions. main owns it and the providers only refer to it, so
// that the last reference to a provider may go on the loop thread.
class ProbeLoop {
public:
    ProbeLoop() : work(context.get_executor()), thread([this] { context.run(); }) {}
    ProbeLoop(const ProbeLoop&) = delete;
    ProbeLoop& operator=(const ProbeLoop&) = delete;
    ~ProbeLoop() {
        work.reset();
        thread.join();
    }
    boost::asio::io_context& Context() { return context; }

private:
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::thread thread;
};

class ProbeProvider final : public Kestrin::Time::Boost::IServiceProvider {
public:
    explicit ProbeProvider(ProbeLoop& loop) : loop(loop) {}
    boost::asio::io_context& GetIoContext() override { return loop.Context(); }

private:
    ProbeLoop& loop;
};

// A duration timer driven through IDurationTimer, then through its virtual base ITimer.
void CheckDurationTimer(const std::shared_ptr<ProbeProvider>& loop) {
    Step("Kestrin::Time::IDurationTimer");
    auto timer = std::make_shared<Kestrin::Time::Boost::DurationTimer>(loop);
    IDurationTimer& durations = Through<IDurationTimer>(*timer);
    auto at = Outcome::Make();
    Expect(durations.Start(0us, Outcome::Recorder(at)) == nullptr && at->Was(ITimer::Expired, true),
           "Start(0) did not call back Expired at once and return no handle");
    auto later = Outcome::Make();
    Expect(durations.Start(1ms, Outcome::Recorder(later)) != nullptr,
           "Start(1 ms) returned no handle");
    Expect(later->Wait() && later->Was(ITimer::Expired, false),
           "Start(1 ms) did not call back Expired once on the event loop");

    Step("Kestrin::Time::ITimer");
    ITimer& timers = Through<ITimer>(durations);
    auto first = Outcome::Make();
    auto second = Outcome::Make();
    TimerId* handle = durations.Start(1h, Outcome::Recorder(first));
    Expect(handle != nullptr && durations.Start(1h, Outcome::Recorder(second)) != nullptr,
           "Start(1 h) returned no handle");
    timers.Cancel(handle);
    Expect(first->Wait() && first->Was(ITimer::Cancelled, false),
           "Cancel did not call back Cancelled on the event loop");
    // The loop runs ready handlers in order: had Cancel cancelled both entries, the second's
    // Cancelled would come before this Expired.
    auto marker = Outcome::Make();
    durations.Start(1ms, Outcome::Recorder(marker));
    Expect(marker->Wait() && second->Calls() == 0, "Cancel of one handle cancelled another too");
    timers.CancelAll();
    Expect(second->Wait() && second->Was(ITimer::Cancelled, false),
           "CancelAll did not call back Cancelled on the event loop");

    // The destructor through the interface, with an entry pending.
    auto pending = Outcome::Make();
    std::unique_ptr<ITimer> owned(new Kestrin::Time::Boost::DurationTimer(loop));
    Through<IDurationTimer>(dynamic_cast<IDurationTimer&>(*owned))
        .Start(1h, Outcome::Recorder(pending));
    owned.reset();
    Expect(pending->Wait() && pending->Was(ITimer::Cancelled, false),
           "destroying a timer through ITimer did not cancel its entry");
}

// A deadline timer on the check's clock: the library calls Now(); IDeadlineTimer and ITimer.
void CheckDeadlineTimer(const std::shared_ptr<ProbeProvider>& loop) {
    Step("Kestrin::NotNull");
    auto clock = std::make_shared<ProbeClock>(10s);
    const long owners = clock.use_count();
    auto timer = std::make_shared<Kestrin::Time::Boost::DeadlineTimer>(
        Kestrin::NotNull<std::shared_ptr<IClock>>(clock), loop);
    Expect(clock.use_count() > owners, "the deadline timer did not take the clock it was given");

    // Start reads the clock, so the first call goes through both interfaces at once.
    Step("Kestrin::Time::IDeadlineTimer::Start and Kestrin::Time::IClock::Now");
    IDeadlineTimer& deadlines = Through<IDeadlineTimer>(*timer);
    auto reached = Outcome::Make();
    TimerId* handle = deadlines.Start(Deadline(5s), Outcome::Recorder(reached));
    if (clock->Reads() == 0) {
        // A handle or a callback shows that Start ran: then it is Now's slot that differs.
        if (handle != nullptr || reached->Calls() != 0) {
            current = "Kestrin::Time::IClock";
            Mismatch(
                "the deadline timer's Start ran but did not call this program's "
                "IClock::Now(): the slot of Now differs");
        }
        Mismatch("Start neither read the clock nor behaved as Start");
    }
    current = "Kestrin::Time::IClock";
    Expect(handle == nullptr && reached->Was(ITimer::Expired, true),
           "Now() was called, but the deadline timer did not see its reading: a deadline of 5 s "
           "on a clock at 10 s did not expire at once");

    Step("Kestrin::Time::IDeadlineTimer");
    auto due = Outcome::Make();
    Expect(deadlines.Start(Deadline(20s), Outcome::Recorder(due)) != nullptr && due->Calls() == 0,
           "Start of a deadline ahead returned no handle or called back");
    clock->Set(30s);
    Expect(due->Wait() && due->Was(ITimer::Expired, false),
           "a deadline reached by the clock did not call back Expired on the event loop");
    ITimer& timers = Through<ITimer>(deadlines);
    auto first = Outcome::Make();
    auto second = Outcome::Make();
    handle = deadlines.Start(Deadline(1h), Outcome::Recorder(first));
    deadlines.Start(Deadline(1h), Outcome::Recorder(second));
    timers.Cancel(handle);
    Expect(first->Was(ITimer::Cancelled, true) && second->Calls() == 0,
           "ITimer::Cancel did not cancel exactly its entry, at once");
    timers.CancelAll();
    Expect(second->Was(ITimer::Cancelled, true), "ITimer::CancelAll did not cancel at once");

    auto pending = Outcome::Make();
    std::unique_ptr<IDeadlineTimer> owned(new Kestrin::Time::Boost::DeadlineTimer(clock, loop));
    Through(*owned).Start(Deadline(1h), Outcome::Recorder(pending));
    owned.reset();
    Expect(pending->Was(ITimer::Cancelled, true),
           "destroying a timer through IDeadlineTimer did not cancel its entry at once");
}

// A deadline timer of unknown clock: one entry that has come whatever the clock reads, one that
// never comes, cancelled.
void CheckAnyDeadlineTimer(const std::shared_ptr<IDeadlineTimer>& timer, const char* made) {
    Expect(timer != nullptr, std::string(made) + " returned no timer");
    IDeadlineTimer& deadlines = Through(*timer);
    auto past = Outcome::Make();
    Expect(deadlines.Start(Deadline::min(), Outcome::Recorder(past)) == nullptr &&
               past->Was(ITimer::Expired, true),
           std::string("the timer of ") + made + " did not expire a deadline long past at once");
    auto never = Outcome::Make();
    Expect(deadlines.Start(Deadline::max(), Outcome::Recorder(never)) != nullptr,
           std::string("the timer of ") + made + " returned no handle");
    Through<ITimer>(deadlines).CancelAll();
    Expect(never->Was(ITimer::Cancelled, true),
           std::string("the timer of ") + made + " did not cancel at once");
}

// The library's factory through the interface library's bases; its clock operations and its
// steady and system deadline timers are the interface library's own code.
void CheckFactory() {
    Step("Kestrin::Time::TimerFactory");
    Kestrin::Time::Boost::Factory original;
    Kestrin::Time::Boost::Factory factory(original);
    factory = original;
    TimerFactory& timers = Through<TimerFactory>(factory);
    auto durations = timers.CreateDurationTimer();
    Expect(durations != nullptr, "CreateDurationTimer returned no timer");
    auto expired = Outcome::Make();
    Through(*durations).Start(1ms, Outcome::Recorder(expired));
    Expect(expired->Wait() && expired->Was(ITimer::Expired, false),
           "the timer of CreateDurationTimer did not call back Expired on the event loop");
    auto clock = std::make_shared<ProbeClock>(10s);
    auto deadlines = timers.CreateDeadlineTimer(clock);
    CheckAnyDeadlineTimer(deadlines, "CreateDeadlineTimer");
    Expect(clock->Reads() > 0, "the timer of CreateDeadlineTimer did not read its clock");
    try {
        timers.CreateDeadlineTimer({});
        Mismatch("CreateDeadlineTimer with an empty clock did not throw");
    } catch (const std::logic_error& error) {
        Expect(
            std::string(error.what()) == "NotNull can not initialized by null",
            std::string("CreateDeadlineTimer with an empty clock threw \"") + error.what() + "\"");
    }
    CheckAnyDeadlineTimer(timers.CreateSteadyDeadlineTimer(), "CreateSteadyDeadlineTimer");
    CheckAnyDeadlineTimer(timers.CreateSystemDeadlineTimer(), "CreateSystemDeadlineTimer");
    std::unique_ptr<TimerFactory> owned(new Kestrin::Time::Boost::Factory(factory));
    Expect(Through(*owned).CreateDurationTimer() != nullptr,
           "a factory held as TimerFactory made no timer");
    owned.reset();

    Step("Kestrin::Time::ClockFactory");
    ClockFactory& clocks = Through<ClockFactory>(factory);
    auto steady = clocks.CreateSteadyClock();
    auto system = clocks.CreateSystemClock();
    auto chronometer = clocks.CreateChronometer();
    Expect(steady != nullptr && system != nullptr && chronometer != nullptr,
           "a Create function returned nothing");
    // Each Create function returns what its slot promises, not the object of a neighbour.
    Expect(dynamic_cast<ISystemClock*>(steady.get()) == nullptr,
           "CreateSteadyClock returned a system clock");
    Expect(dynamic_cast<IChronometer*>(static_cast<IClock*>(system.get())) == nullptr,
           "CreateSystemClock returned something other than a system clock");
    Expect(dynamic_cast<IClock*>(chronometer.get()) == nullptr,
           "CreateChronometer returned a clock");
    std::unique_ptr<ClockFactory> owned_clocks(new Kestrin::Time::Boost::Factory(factory));
    Expect(Through(*owned_clocks).CreateSteadyClock() != nullptr,
           "a factory held as ClockFactory made no clock");
    owned_clocks.reset();
}

}  // namespace

int main() {
    try {
        ProbeLoop loop;
        auto provider = std::make_shared<ProbeProvider>(loop);
        CheckDurationTimer(provider);
        CheckDeadlineTimer(provider);
        CheckFactory();
    } catch (const std::exception& error) {
        // A call that lands on another function may well throw.
        Mismatch(std::string("it threw \"") + error.what() + "\"");
    }
    std::cout << "kestrin-interface-check: the interface headers match the library's" << std::endl;
}
