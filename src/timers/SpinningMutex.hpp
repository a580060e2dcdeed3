// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <atomic>
#include <mutex>

namespace Kestrin::Time::Boost {

// A std::mutex whose contenders spin for a moment before they sleep on it, for a mutex that is
// only ever held for a few loads and stores. A contender that sleeps costs two system calls (its
// own wait and the holder's wake) and a trip through the scheduler, which on a virtual machine
// is several microseconds: far longer than the section it waited for.
//
// The spin reads a flag that the holder sets, with plain relaxed loads: spinners only share the
// flag's cache line, where a repeated try_lock would take the line from each other and from the
// holder. It tries the lock only when the flag shows it free. On a machine (or an affinity mask)
// with one CPU the holder cannot run while a contender spins, so nobody spins there.
//
// Meets BasicLockable and Lockable: use it with std::lock_guard and std::unique_lock.
class SpinningMutex {
public:
    SpinningMutex() = default;
    SpinningMutex(const SpinningMutex&) = delete;
    SpinningMutex& operator=(const SpinningMutex&) = delete;

    void lock() {
        if (!mutex.try_lock()) {
            LockContended();
        }
        held.store(true, std::memory_order_relaxed);
    }

    bool try_lock() {
        if (!mutex.try_lock()) {
            return false;
        }
        held.store(true, std::memory_order_relaxed);
        return true;
    }

    void unlock() {
        held.store(false, std::memory_order_relaxed);
        mutex.unlock();
    }

private:
    void LockContended();

    std::mutex mutex;
    // A hint for spinners only: the mutex itself decides who holds it.
    std::atomic<bool> held{false};
};

}  // namespace Kestrin::Time::Boost
