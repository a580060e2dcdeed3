// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// Objects that own timers and are destroyed while an entry is still pending, done safely.
//
// The pattern that fails: a class holds a duration timer and its callbacks capture `this`.
//
//     class Poller {
//         std::shared_ptr<IDurationTimer> timer;
//         int polls = 0;
//         void Arm() { timer->Start(1s, [this](ITimer::FinishReason) { ++polls; }); }
//     };
//
// Destroying a Poller destroys its timer, which cancels the entry and returns at once; the
// entry's Cancelled runs afterwards on the event-loop thread and increments `polls` in freed
// memory. Below are the three ways that work; CI runs this program under AddressSanitizer.
#include <Kestrin/Time/Boost/Factory.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>

using namespace std::chrono_literals;
using Kestrin::Time::IClock;
using Kestrin::Time::IDeadlineTimer;
using Kestrin::Time::IDurationTimer;
using Kestrin::Time::ITimer;

namespace {

const char* Name(ITimer::FinishReason reason) {
    return reason == ITimer::Expired ? "Expired" : "Cancelled";
}

// 1. The owner lives in a shared_ptr; callbacks hold a weak_ptr to it. A callback that finds
//    the owner gone does nothing; one that finds it alive holds it until the callback returns.
//    Use this when the owner is shared-owned anyway and the callback needs the whole owner (its
//    members, its timers) but has nothing to do once the owner is gone.
class Poller : public std::enable_shared_from_this<Poller> {
public:
    // `lateCall` is told about a callback that came after the Poller was gone (only so that
    // main can wait for it).
    static std::shared_ptr<Poller> Create(Kestrin::Time::Boost::Factory& factory,
                                          std::function<void(ITimer::FinishReason)> lateCall) {
        return std::shared_ptr<Poller>(new Poller(factory, std::move(lateCall)));
    }

    // Polls every `period`, from the callback of the previous poll.
    void Arm(std::chrono::microseconds period) {
        std::weak_ptr<Poller> self = weak_from_this();
        timer->Start(period, [self, period, lateCall = lateCall](ITimer::FinishReason reason) {
            const auto poller = self.lock();
            if (!poller) {
                lateCall(reason);  // the Poller is gone: touch nothing of it
                return;
            }
            if (reason == ITimer::Expired) {
                ++poller->polls;
                poller->Arm(period);
            }
        });
    }

private:
    Poller(Kestrin::Time::Boost::Factory& factory,
           std::function<void(ITimer::FinishReason)> lateCall)
        : lateCall(std::move(lateCall)), timer(factory.CreateDurationTimer()) {}

    std::atomic<int> polls{0};
    std::function<void(ITimer::FinishReason)> lateCall;
    std::shared_ptr<IDurationTimer> timer;
};

// 2. What callbacks touch lives in a shared_ptr of its own, which each callback holds; the
//    owner itself can be a plain member or a local. The state lives until the last callback has
//    run. Use this when the owner is not shared-owned, or when a callback must still act on
//    Cancelled after the owner is gone (count it, release a resource, answer a waiting caller).
class Retrier {
public:
    explicit Retrier(Kestrin::Time::Boost::Factory& factory)
        : state(std::make_shared<State>()), timer(factory.CreateDurationTimer()) {}

    // Tries again after `delay`; the returned future tells how the wait ended.
    std::future<ITimer::FinishReason> RetryAfter(std::chrono::microseconds delay) {
        auto answer = std::make_shared<std::promise<ITimer::FinishReason>>();
        auto result = answer->get_future();
        timer->Start(delay, [state = state, answer](ITimer::FinishReason reason) {
            ++state->finished;
            answer->set_value(reason);
        });
        return result;
    }

private:
    struct State {
        std::atomic<int> finished{0};
    };
    std::shared_ptr<State> state;
    std::shared_ptr<IDurationTimer> timer;
};

// 3. A deadline timer's destructor calls Cancelled for every pending entry before it returns,
//    on the destroying thread, and no callback of it runs afterwards. So its callbacks may
//    capture `this` when the owner holds the only reference to the timer and declares it last:
//    members are destroyed in reverse order, so the timer goes first, while what its callbacks
//    touch still exists. (Callbacks run by that destructor must not call into the timer.)
class Watchdog {
public:
    explicit Watchdog(Kestrin::Time::Boost::Factory& factory)
        : clock(factory.CreateSteadyClock()), timer(factory.CreateDeadlineTimer(clock)) {}

    void Expect(std::chrono::microseconds within) {
        timer->Start(clock->Now() + within, [this](ITimer::FinishReason reason) {
            const int count = ++(reason == ITimer::Expired ? missed : cancelled);
            std::cout << "   the Watchdog counts its " << count << ". " << Name(reason)
                      << std::endl;
        });
    }

private:
    std::atomic<int> missed{0};
    std::atomic<int> cancelled{0};
    std::shared_ptr<IClock> clock;
    std::shared_ptr<IDeadlineTimer> timer;  // last: destroyed first
};

}  // namespace

int main() {
    Kestrin::Time::Boost::Factory factory;

    {
        std::promise<ITimer::FinishReason> late;
        auto poller = Poller::Create(factory, [&late](ITimer::FinishReason reason) {
            late.set_value(reason);  // `late` outlives the wait for it below
        });
        poller->Arm(1h);
        poller.reset();  // the entry is pending; its Cancelled comes after the Poller is gone
        std::cout << "1. weak_ptr to the owner: the Poller's late callback saw "
                  << Name(late.get_future().get()) << " and left the Poller alone" << std::endl;
    }
    {
        std::future<ITimer::FinishReason> outcome;
        {
            Retrier retrier(factory);
            outcome = retrier.RetryAfter(1h);
        }  // destroyed with the entry pending
        std::cout << "2. state in a shared_ptr: the retry ended with " << Name(outcome.get())
                  << ", after the Retrier was gone" << std::endl;
    }
    {
        auto watchdog = std::make_unique<Watchdog>(factory);
        watchdog->Expect(1h);
        watchdog->Expect(2h);
        std::cout << "3. deadline timer declared last: destroying the Watchdog" << std::endl;
        watchdog.reset();  // both Cancelled run in here, while the counters still exist
        std::cout << "   destroyed; no callback of its timer comes after this" << std::endl;
    }
}
