// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#include "service-provider/LoopList.hpp"

#include <atomic>

namespace Kestrin::Time::Boost {
namespace {

// Loops that died in a fork of this process's ancestry and are still listed.
std::atomic<unsigned> deadLoops{0};

// The list once Get() has made it: WasQuietAtFork() must not make it, with the room locked.
std::atomic<LoopList*> made{nullptr};
}  // namespace

LoopList& LoopList::Get() {
    static LoopList* const list = [] {
        ForkGate::Install();
        auto* const created = new LoopList;
        const auto room = ForkGate::LockRoom();
        created->Join();
        made.store(created, std::memory_order_relaxed);
        return created;
    }();
    return *list;
}

void LoopList::Add(IoThread& loop) noexcept {
    const auto room = ForkGate::LockRoom();
    live.push_front(loop);
    loop.Listed();
}

bool LoopList::Remove(IoThread& loop) noexcept {
    const auto room = ForkGate::LockRoom();
    live.erase(live.iterator_to(loop));
    const bool dead = loop.Unlisted();
    if (dead) {
        deadLoops.fetch_sub(1, std::memory_order_relaxed);
        graveyard.push_front(loop);
    }
    return dead;
}

bool LoopList::ReadyForFork() {
    bool ready = true;
    for (IoThread& loop : live) {
        // Every one is asked, so that each thread is asked to park at once.
        ready = loop.QuietForFork() && ready;
    }
    return ready;
}

void LoopList::AfterForkInChild() noexcept {
    for (IoThread& loop : live) {
        if (loop.DiesInChild()) {
            deadLoops.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

bool IsDeadAfterFork(const boost::asio::io_context& context) noexcept {
    if (deadLoops.load(std::memory_order_relaxed) == 0) {
        return false;
    }
    LoopList& list = LoopList::Get();
    const auto room = ForkGate::LockRoom();
    for (const IoThread& loop : list.live) {
        if (&loop.ioContext == &context) {
            return loop.Dead();
        }
    }
    return false;
}

bool WasQuietAtFork(const boost::asio::io_context& context) noexcept {
    const LoopList* const list = made.load(std::memory_order_relaxed);
    if (list == nullptr) {
        return false;
    }
    for (const IoThread& loop : list->live) {
        if (&loop.ioContext == &context) {
            return loop.WasQuietAtFork();
        }
    }
    return false;
}

}  // namespace Kestrin::Time::Boost
