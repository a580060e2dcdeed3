// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#include "platform/NoForkGate.hpp"

#include <condition_variable>
#include <mutex>
#include <new>

namespace Kestrin::Time::Boost {
namespace {

struct Room {
    std::mutex mutex;
    std::condition_variable changed;
};

// Never destroyed: the library's operations may come while static objects are destroyed.
Room& TheRoom() {
    static Room* const room = new Room;
    return *room;
}

}  // namespace

std::unique_lock<std::mutex> ForkGate::LockRoom() {
    return std::unique_lock<std::mutex>(TheRoom().mutex);
}

void ForkGate::Wait(std::unique_lock<std::mutex>& room) {
    TheRoom().changed.wait(room);
}

void ForkGate::NotifyAll() noexcept {
    TheRoom().changed.notify_all();
}

void ForkGate::WakeAll() noexcept {
    Room& room = TheRoom();
    { const std::lock_guard<std::mutex> lock(room.mutex); }
    room.changed.notify_all();
}

}  // namespace Kestrin::Time::Boost
