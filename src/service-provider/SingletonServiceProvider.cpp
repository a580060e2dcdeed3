// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#include "service-provider/SingletonServiceProvider.hpp"

#include "service-provider/ForkGate.hpp"
#include "service-provider/IoThread.hpp"
#include "service-provider/LoopList.hpp"

#include <mutex>
#include <utility>

namespace Kestrin::Time::Boost {
namespace {

// The process-wide provider, and what Instance() falls back on once the static's reference has
// been released at exit. Never destroyed, so that Instance() stays sound at every point of exit.
struct InstanceSlot {
    std::mutex mutex;
    std::shared_ptr<SingletonServiceProvider> held;   // the static's reference, until exit
    std::weak_ptr<SingletonServiceProvider> current;  // the provider alive now, if any
    bool released = false;                            // exit has dropped `held`
};

InstanceSlot& Slot() {
    static InstanceSlot* const slot = new InstanceSlot;
    return *slot;
}

// A function-local static built with the first provider: its destruction, in the ordinary exit
// order of statics, is the release of the static's reference.
struct StaticReference {
    StaticReference() = default;
    StaticReference(const StaticReference&) = delete;
    StaticReference& operator=(const StaticReference&) = delete;
    ~StaticReference() {
        std::shared_ptr<SingletonServiceProvider> last;
        {
            const ForkGate::Pass pass;
            InstanceSlot& slot = Slot();
            const std::lock_guard<std::mutex> lock(slot.mutex);
            slot.released = true;
            last = std::move(slot.held);
        }
        // Released outside the lock: the provider's destruction waits for the loop thread,
        // whose callbacks may be calling Instance().
    }
};

std::unique_ptr<IoThread> StartLoop() {
    LoopList& loops = LoopList::Get();  // before any thread exists that a fork must handle
    auto loop = std::make_unique<IoThread>();
    loops.Add(*loop);
    return loop;
}

}  // namespace

std::shared_ptr<SingletonServiceProvider> SingletonServiceProvider::Instance() {
    // Before the Pass and the slot's lock: a fork in between must find its handlers in place.
    ForkGate::Install();
    const ForkGate::Pass pass;
    InstanceSlot& slot = Slot();
    const std::lock_guard<std::mutex> lock(slot.mutex);
    if (auto alive = slot.current.lock()) {
        return alive;
    }
    // Separate allocations for the provider and its count. A failed build throws here and
    // changes nothing, so the next call tries again.
    std::shared_ptr<SingletonServiceProvider> built(new SingletonServiceProvider);
    slot.current = built;
    if (!slot.released) {
        static const StaticReference reference;
        slot.held = built;
    }
    // Once exit has released the static's reference, a new provider belongs to its callers
    // alone: it is stopped and joined when they let go.
    return built;
}

SingletonServiceProvider::SingletonServiceProvider() : ioThread(StartLoop()) {}

SingletonServiceProvider::~SingletonServiceProvider() {
    LoopThread& thread = ioThread->loopThread;
    bool dead = false;
    {
        const ForkGate::Pass pass;
        dead = LoopList::Get().Remove(*ioThread);
        if (!dead) {
            ioThread->ioContext.stop();
        }
    }
    if (thread.IsCurrent()) {
        // Running inside a handler on the loop thread: joining would deadlock. run() returns as
        // soon as this handler does, and the thread then frees the loop.
        ioThread->ownedByLoopThread = true;
        thread.Detach();
        ioThread.release();  // NOLINT(bugprone-unused-return-value): the loop thread deletes it
        return;
    }
    bool cutShort = false;
    if (thread.Joinable()) {  // not after a fork in which no loop thread could be started
        thread.Join();
        cutShort = !ioThread->ranOut;
    }
    if (cutShort && !dead) {
        // The loop thread was ended without returning from run(): at process exit on Windows,
        // which ends every other thread before a DLL's statics are destroyed. It may have been
        // inside a handler: the io_context's count of unfinished work then never drops to zero,
        // and destroying it would wait for that for ever. The process is ending: it is left.
        ioThread.release();  // NOLINT(bugprone-unused-return-value): left for the process's end
        return;
    }
    if (dead) {
        // Never destroyed: the loop list's graveyard keeps it (see LoopList).
        ioThread.release();  // NOLINT(bugprone-unused-return-value): kept by the loop list
        return;
    }
    // Outside the fork gate: destroying the io_context destroys the handlers still queued, and
    // with them the application's callbacks and what they captured, whose destructors may wait
    // for a thread that is forking. Nothing else can reach this io_context by now: its thread
    // has ended, the loop is off the loop list, and every timer on it, which holds this
    // provider, is gone. So the locks that Boost.Asio takes while destroying it (the
    // scheduler's and the reactor's own, each for a moment, never while it destroys a handler)
    // are this thread's alone: a child forked meanwhile may find them held, but nothing there
    // can reach them. The duration entries that the handlers free pass the gate on their own.
    ioThread.reset();
}

boost::asio::io_context& SingletonServiceProvider::GetIoContext() {
    return ioThread->ioContext;
}

}  // namespace Kestrin::Time::Boost
