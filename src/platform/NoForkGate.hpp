// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

// The fork gate where there is no fork() (Windows): nothing to guard, so a Pass is an empty
// object and costs nothing, participants are never asked, and only the room remains, in which
// threads that wait for each other inside the library still wait. Included by
// service-provider/ForkGate.hpp in place of the gate itself; the interface is the same.

#include "platform/Platform.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>

namespace Kestrin::Time::Boost {

class ForkGate {
public:
    static constexpr std::chrono::milliseconds kReadyBound{500};

    // Provided, not defaulted, so that a Pass held for its scope is no unused variable.
    class Pass {
    public:
        Pass() noexcept {}  // NOLINT(modernize-use-equals-default): see above
        ~Pass() {}          // NOLINT(modernize-use-equals-default): see above
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
    };

    class OwnCounter {
    public:
        OwnCounter() noexcept {}  // NOLINT(modernize-use-equals-default): as Pass
        ~OwnCounter() {}          // NOLINT(modernize-use-equals-default): as Pass
        OwnCounter(const OwnCounter&) = delete;
        OwnCounter& operator=(const OwnCounter&) = delete;
    };

    class Participant {
    public:
        Participant(const Participant&) = delete;
        Participant& operator=(const Participant&) = delete;

        virtual bool ReadyForFork() { return true; }
        virtual void AfterForkInChild() noexcept {}

    protected:
        Participant() = default;
        ~Participant() = default;
        void Join() noexcept {}
        void Leave() noexcept {}
    };

    static void Install() {}

    static std::unique_lock<std::mutex> LockRoom();
    static void Wait(std::unique_lock<std::mutex>& room);
    template <typename Predicate>
    static void WaitUntil(Predicate done) {
        auto room = LockRoom();
        while (!done()) {
            Wait(room);
        }
    }
    static void NotifyAll() noexcept;
    static void WakeAll() noexcept;
    static bool Forking() noexcept { return false; }
    static bool WaitsToFork(Platform::ThreadId) noexcept { return false; }
};

}  // namespace Kestrin::Time::Boost
