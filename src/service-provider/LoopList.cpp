// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#include "service-provider/LoopList.hpp"

#include "service-provider/IoThread.hpp"

#include <boost/asio/post.hpp>

#include <atomic>
#include <new>

namespace Kestrin::Time::Boost {
namespace {

// Loops that died in a fork of this process's ancestry and are still listed.
std::atomic<unsigned> deadLoops{0};

// The list once Get() has made it: WasQuietAtFork() must not make it, with the room locked.
std::atomic<LoopList*> made{nullptr};

// Asks a loop thread to park, in the room that the loop keeps for it.
class ParkRequest {
public:
    using allocator_type = WaitAllocator<void, IoThread::kParkRequestBytes>;

    explicit ParkRequest(IoThread& loop) noexcept : loop(&loop) {}

    allocator_type get_allocator() const noexcept { return allocator_type(&loop->parkMemory); }

    void operator()() const { LoopList::Get().Park(*loop); }

private:
    IoThread* loop;
};

// New epoll, timer and wake-up descriptors for a loop in a forked child, so that nothing either
// process does reaches the other's waits, and whatever else a service of the loop renews at a
// fork. Boost.Asio's own call for it first copies the list of services into a vector, which
// allocates: a failure there, or in a service, leaves the loop dead.
bool Renew(boost::asio::io_context& context) noexcept {
    try {
        context.notify_fork(boost::asio::execution_context::fork_child);
        return true;
    } catch (...) {
        return false;
    }
}

void MarkDead(IoThread& loop) noexcept {
    loop.fork.dead = true;
    deadLoops.fetch_add(1, std::memory_order_relaxed);
}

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
    loop.fork.next = first;
    if (first != nullptr) {
        first->fork.previous = &loop;
    }
    first = &loop;
    loop.fork.listed = true;
    ForkGate::NotifyAll();  // a fork being prepared parks this loop too
}

bool LoopList::Remove(IoThread& loop) noexcept {
    const auto room = ForkGate::LockRoom();
    IoThread* const previous = loop.fork.previous;
    IoThread* const next = loop.fork.next;
    (previous != nullptr ? previous->fork.next : first) = next;
    if (next != nullptr) {
        next->fork.previous = previous;
    }
    const bool dead = loop.fork.dead;
    loop.fork = IoThread::ForkState();
    if (dead) {
        deadLoops.fetch_sub(1, std::memory_order_relaxed);
        loop.fork.dead = true;
        loop.fork.next = graveyard;
        graveyard = &loop;
    }
    ForkGate::NotifyAll();
    return dead;
}

void LoopList::Park(IoThread& loop) noexcept {
    auto room = ForkGate::LockRoom();
    loop.fork.parked = true;
    ForkGate::NotifyAll();
    while (ForkGate::Forking() && loop.fork.listed) {
        ForkGate::Wait(room);
    }
    loop.fork.parked = false;
    loop.fork.parkPosted = false;
}

bool LoopList::AwaitRemovalIfDead(IoThread& loop) noexcept {
    auto room = ForkGate::LockRoom();
    while (loop.fork.dead && loop.fork.listed) {
        ForkGate::Wait(room);
    }
    return loop.fork.dead;
}

bool LoopList::ReadyForFork() {
    bool ready = true;
    for (IoThread* loop = first; loop != nullptr; loop = loop->fork.next) {
        const LoopThread& thread = loop->loopThread;
        // No thread runs it, or the one that does holds nothing of it: the forking thread
        // (inside a callback), or one that waits to fork (inside a callback too, whose deadline
        // check the timer re-arms in the child).
        const bool idle = !thread.Joinable() || thread.IsCurrent() || loop->fork.dead ||
                          ForkGate::WaitsToFork(thread.Handle());
        if (!idle && !loop->fork.parkPosted) {
            try {
                boost::asio::post(loop->ioContext, ParkRequest(*loop));
                loop->fork.parkPosted = true;
            } catch (const std::bad_alloc&) {
                // Only when the request does not fit its room (another Boost version) and the
                // heap is out of memory too: asked again when the room next changes.
            }
        }
        loop->fork.quietAtFork = idle || loop->fork.parked;
        ready = ready && loop->fork.quietAtFork;
    }
    return ready;
}

void LoopList::AfterForkInChild() noexcept {
    for (IoThread* loop = first; loop != nullptr; loop = loop->fork.next) {
        loop->fork.parkPosted = false;
        loop->fork.parked = false;
        const bool onThisThread = loop->loopThread.IsCurrent();
        if (!onThisThread) {
            loop->loopThread.Forget();  // not copied here
        }
        if (loop->fork.dead) {
            continue;
        }
        if (!loop->fork.quietAtFork) {
            MarkDead(*loop);
            continue;
        }
        if (!Renew(loop->ioContext)) {
            MarkDead(*loop);
            if (onThisThread) {
                // The forking callback returns into run(), which then returns at once. The loop
                // is sound to stop: its one thread is this one, inside a handler.
                loop->ioContext.stop();
            }
            continue;
        }
        if (!onThisThread) {
            // Without a thread the loop keeps its timers, which then never fire here.
            (void)loop->loopThread.TryStart(*loop);
        }
    }
}

bool IsDeadAfterFork(const boost::asio::io_context& context) noexcept {
    if (deadLoops.load(std::memory_order_relaxed) == 0) {
        return false;
    }
    LoopList& list = LoopList::Get();
    const auto room = ForkGate::LockRoom();
    for (IoThread* loop = list.first; loop != nullptr; loop = loop->fork.next) {
        if (&loop->ioContext == &context) {
            return loop->fork.dead;
        }
    }
    return false;
}

bool WasQuietAtFork(const boost::asio::io_context& context) noexcept {
    const LoopList* const list = made.load(std::memory_order_relaxed);
    if (list == nullptr) {
        return false;
    }
    for (const IoThread* loop = list->first; loop != nullptr; loop = loop->fork.next) {
        if (&loop->ioContext == &context) {
            return loop->fork.quietAtFork && !loop->fork.dead;
        }
    }
    return false;
}

}  // namespace Kestrin::Time::Boost
