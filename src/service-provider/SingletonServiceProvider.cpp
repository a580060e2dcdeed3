// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#include "service-provider/SingletonServiceProvider.hpp"

#include "service-provider/IoThread.hpp"

#include <boost/asio/post.hpp>

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

namespace Kestrin::Time::Boost {
namespace {

// Every live loop of the process, so that each one comes through fork() working on both sides.
//
// Before the fork, every loop thread other than the forking one is parked inside a handler of
// ours, where it holds no lock of Boost.Asio's or of a timer's, and the forking thread keeps the
// list locked until fork() has returned. In the parent the parked threads go on; in the child
// they do not exist, so each loop gets its own reactor descriptors (notify_fork) and a new loop
// thread. A fork from a callback on a loop thread needs no parking for that loop: it is already
// inside a handler, and in the child it goes on running the loop when the callback returns.
//
// Never destroyed: providers may be destroyed, and fork() called, while static objects are.
class LoopList {
public:
    // Registers the fork handlers on first use. Throws std::system_error when they cannot be.
    static LoopList& Get() {
        static LoopList* const list = Create();
        return *list;
    }

    void Add(IoThread& loop) noexcept {
        const std::lock_guard<std::mutex> lock(mutex);
        loop.fork.next = first;
        if (first != nullptr) {
            first->fork.previous = &loop;
        }
        first = &loop;
        loop.fork.listed = true;
        changed.notify_all();  // a fork being prepared parks this loop too
    }

    // Called before the loop is stopped, so that a fork never waits for a loop that has ended.
    void Remove(IoThread& loop) noexcept {
        const std::lock_guard<std::mutex> lock(mutex);
        IoThread* const previous = loop.fork.previous;
        IoThread* const next = loop.fork.next;
        (previous != nullptr ? previous->fork.next : first) = next;
        if (next != nullptr) {
            next->fork.previous = previous;
        }
        loop.fork = IoThread::ForkState();
        // Lets the loop's thread out of a park, so that whoever stops the loop can join it.
        changed.notify_all();
    }

private:
    LoopList() = default;

    static LoopList* Create() {
        auto* const list = new LoopList;
        if (const int error = pthread_atfork(Prepare, Parent, Child); error != 0) {
            delete list;
            throw std::system_error(error, std::generic_category(), "pthread_atfork");
        }
        return list;
    }

    static bool IsOn(const IoThread& loop, std::thread::id thread) {
        return loop.loopThread.get_id() == thread;
    }

    // Runs on a loop thread, posted there by Prepare.
    void Park(IoThread& loop) {
        std::unique_lock<std::mutex> lock(mutex);
        loop.fork.parked = true;
        changed.notify_all();
        changed.wait(lock, [&] { return !forking || !loop.fork.listed; });
        loop.fork.parked = false;
        loop.fork.parkPosted = false;
    }

    static void Prepare() {
        LoopList& list = Get();
        std::unique_lock<std::mutex> lock(list.mutex);
        list.forking = true;
        const std::thread::id self = std::this_thread::get_id();
        // Loops may come and go while this waits (the lock is released inside the wait), also
        // from callbacks of the loops being parked.
        for (;;) {
            bool waiting = false;
            for (IoThread* loop = list.first; loop != nullptr; loop = loop->fork.next) {
                if (!loop->loopThread.joinable() || IsOn(*loop, self) || loop->fork.parkFailed) {
                    continue;
                }
                if (!loop->fork.parkPosted) {
                    try {
                        boost::asio::post(loop->ioContext, [&list, loop] { list.Park(*loop); });
                        loop->fork.parkPosted = true;
                    } catch (...) {
                        // Out of memory: the loop thread may be anywhere at the fork, so the
                        // child gives this loop no new thread.
                        loop->fork.parkFailed = true;
                        continue;
                    }
                }
                waiting = waiting || !loop->fork.parked;
            }
            if (!waiting) {
                break;
            }
            list.changed.wait(lock);
        }
        list.NotifyAll(boost::asio::execution_context::fork_prepare);
        list.forkLock = std::move(lock);
    }

    static void Parent() {
        LoopList& list = Get();
        list.NotifyAll(boost::asio::execution_context::fork_parent);
        for (IoThread* loop = list.first; loop != nullptr; loop = loop->fork.next) {
            loop->fork.parkFailed = false;
        }
        list.forking = false;
        list.changed.notify_all();
        list.forkLock.unlock();
    }

    static void Child() {
        LoopList& list = Get();
        // The threads that waited on it in the parent do not exist here; a condition variable
        // with waiters that never return may block whoever signals it.
        new (&list.changed) std::condition_variable;
        const std::thread::id self = std::this_thread::get_id();
        for (IoThread* loop = list.first; loop != nullptr; loop = loop->fork.next) {
            bool usable = loop->loopThread.joinable() && !loop->fork.parkFailed;
            try {
                // New epoll, timer and wake-up descriptors, so that nothing either process does
                // re-arms the other's waits.
                loop->ioContext.notify_fork(boost::asio::execution_context::fork_child);
            } catch (...) {
                usable = false;
            }
            if (!IsOn(*loop, self)) {
                std::thread fresh;
                if (usable) {
                    try {
                        fresh = std::thread([loop] { loop->Run(); });
                    } catch (...) {
                        // The loop stays without a thread; the destructor then has none to join.
                    }
                }
                // The old handle names a thread that did not survive the fork, and its descriptor
                // lies in stack memory that the C library reclaims here and may already have
                // given to `fresh`: no pthread call may use it, not even join or detach. The
                // handle is abandoned by building the new one over it.
                new (&loop->loopThread) std::thread(std::move(fresh));
            }
            loop->fork.parkPosted = false;
            loop->fork.parked = false;
            loop->fork.parkFailed = false;
        }
        list.forking = false;
        list.forkLock.unlock();
    }

    // Boost.Asio's reactors do nothing for fork_prepare and fork_parent; a failure there (only
    // out of memory) leaves nothing to undo.
    void NotifyAll(boost::asio::execution_context::fork_event event) {
        for (IoThread* loop = first; loop != nullptr; loop = loop->fork.next) {
            try {
                loop->ioContext.notify_fork(event);
            } catch (...) {
            }
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    IoThread* first = nullptr;  // guarded by `mutex`, as is every loop's fork state
    bool forking = false;
    std::unique_lock<std::mutex> forkLock;  // held by the forking thread across fork()
};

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

IoThread::IoThread()
    : workGuard(boost::asio::make_work_guard(ioContext)), loopThread([this] { Run(); }) {}

void IoThread::Run() {
    ioContext.run();
    // The last owner let go on this thread and could not join it: nothing else refers to this
    // object any more, so the thread frees it and touches nothing afterwards.
    if (ownedByLoopThread) {
        delete this;
    }
}

std::shared_ptr<SingletonServiceProvider> SingletonServiceProvider::Instance() {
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
    LoopList::Get().Remove(*ioThread);
    ioThread->ioContext.stop();
    if (!ioThread->loopThread.joinable()) {
        return;  // no loop thread could be started for this loop after fork()
    }
    if (ioThread->loopThread.get_id() == std::this_thread::get_id()) {
        // Running inside a handler on the loop thread: joining would deadlock. run() returns as
        // soon as this handler does, and the thread then frees the loop.
        ioThread->ownedByLoopThread = true;
        ioThread->loopThread.detach();
        ioThread.release();  // NOLINT(bugprone-unused-return-value): the loop thread deletes it
        return;
    }
    ioThread->loopThread.join();
}

boost::asio::io_context& SingletonServiceProvider::GetIoContext() {
    return ioThread->ioContext;
}

}  // namespace Kestrin::Time::Boost
