// Exits 0 once a duration timer and a deadline timer made by the installed library fire.
#include <Kestrin/Time/Boost/Factory.hpp>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <iostream>

int main() {
    using Kestrin::Time::ITimer;
    Kestrin::Time::Boost::Factory factory;
    auto duration = factory.CreateDurationTimer();
    auto deadline = factory.CreateSteadyDeadlineTimer();
    auto clock = factory.CreateSteadyClock();

    std::promise<ITimer::FinishReason> first, second;
    duration->Start(std::chrono::milliseconds(1),
                    [&](ITimer::FinishReason reason) { first.set_value(reason); });
    deadline->Start(clock->Now() + std::chrono::milliseconds(1),
                    [&](ITimer::FinishReason reason) { second.set_value(reason); });
    const bool ok =
        first.get_future().get() == ITimer::Expired && second.get_future().get() == ITimer::Expired;
    std::cout << (ok ? "consumer: both timers expired" : "consumer: wrong reason") << std::endl;
    return ok ? 0 : 1;
}
