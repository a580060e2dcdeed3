// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#include "service-provider/IoThread.hpp"

#include "service-provider/ForkGate.hpp"

#include <boost/asio/post.hpp>

#include <new>
#include <system_error>

namespace Kestrin::Time::Boost {
namespace {

void RunLoop(void* loop) {
    static_cast<IoThread*>(loop)->Run();
}

// Asks a loop thread to park, in the room that the loop keeps for it.
class ParkRequest {
public:
    using allocator_type = WaitAllocator<void, IoThread::kParkRequestBytes>;

    explicit ParkRequest(IoThread& loop) noexcept : loop(&loop) {}

    allocator_type get_allocator() const noexcept { return allocator_type(&loop->parkMemory); }

    void operator()() const { loop->Park(); }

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

}  // namespace

void LoopThread::Start(IoThread& loop) {
    if (const int error = thread.Start(RunLoop, &loop); error != 0) {
        throw std::system_error(error, std::generic_category(), "starting the loop thread");
    }
}

bool LoopThread::TryStart(IoThread& loop) noexcept {
    return thread.Start(RunLoop, &loop) == 0;
}

IoThread::IoThread() : workGuard(boost::asio::make_work_guard(ioContext)) {
    loopThread.Start(*this);
}

// An exception that a handler lets escape ends the process here, as it would escape the function
// of a std::thread: callbacks must not throw.
// NOLINTNEXTLINE(bugprone-exception-escape)
void IoThread::Run() noexcept {
    Platform::NameCurrentThread(kLoopThreadName);
    {
        // This thread runs most of the process's Passes: it counts on a counter of its own.
        const ForkGate::OwnCounter counter;
        ioContext.run();
    }
    ranOut = true;
    // A dead loop's thread (in a forked child, the one that forked from a callback) stays until
    // the loop is taken off the list, and then leaves the loop to the list's graveyard.
    bool dead = false;
    {
        auto room = ForkGate::LockRoom();
        while (fork.dead && fork.listed) {
            ForkGate::Wait(room);
        }
        dead = fork.dead;
    }
    // The last owner let go on this thread and could not join it: nothing else refers to this
    // object any more, so the thread frees it and touches nothing afterwards. Outside the fork
    // gate, as in the provider's destructor (see there).
    if (ownedByLoopThread && !dead) {
        delete this;
    }
}

void IoThread::Listed() noexcept {
    fork.listed = true;
    ForkGate::NotifyAll();  // a fork being prepared parks this loop too
}

bool IoThread::Unlisted() noexcept {
    const bool dead = fork.dead;
    fork = ForkState();
    fork.dead = dead;
    ForkGate::NotifyAll();
    return dead;
}

void IoThread::Park() noexcept {
    auto room = ForkGate::LockRoom();
    fork.parked = true;
    ForkGate::NotifyAll();
    while (ForkGate::Forking() && fork.listed) {
        ForkGate::Wait(room);
    }
    fork.parked = false;
    fork.parkPosted = false;
}

bool IoThread::QuietForFork() {
    // No thread runs it, or the one that does holds nothing of it: the forking thread (inside a
    // callback), or one that waits to fork (inside a callback too, whose deadline check the
    // timer re-arms in the child).
    const bool idle = !loopThread.Joinable() || loopThread.IsCurrent() || fork.dead ||
                      ForkGate::WaitsToFork(loopThread.Handle());
    if (!idle && !fork.parkPosted) {
        try {
            boost::asio::post(ioContext, ParkRequest(*this));
            fork.parkPosted = true;
        } catch (const std::bad_alloc&) {
            // Only when the request does not fit its room (another Boost version) and the heap
            // is out of memory too: asked again when the room next changes.
        }
    }
    fork.quietAtFork = idle || fork.parked;
    return fork.quietAtFork;
}

bool IoThread::DiesInChild() noexcept {
    fork.parkPosted = false;
    fork.parked = false;
    const bool onThisThread = loopThread.IsCurrent();
    if (!onThisThread) {
        loopThread.Forget();  // not copied here
    }
    if (fork.dead) {
        return false;  // died in an earlier fork
    }
    if (!fork.quietAtFork) {
        fork.dead = true;
        return true;
    }
    if (!Renew(ioContext)) {
        fork.dead = true;
        if (onThisThread) {
            // The forking callback returns into run(), which then returns at once. The loop is
            // sound to stop: its one thread is this one, inside a handler.
            ioContext.stop();
        }
        return true;
    }
    if (!onThisThread) {
        // Without a thread the loop keeps its timers, which then never fire here.
        (void)loopThread.TryStart(*this);
    }
    return false;
}

}  // namespace Kestrin::Time::Boost
