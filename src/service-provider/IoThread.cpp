// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#include "service-provider/IoThread.hpp"

#include "service-provider/LoopList.hpp"

#include <system_error>

namespace Kestrin::Time::Boost {
namespace {

void RunLoop(void* loop) {
    static_cast<IoThread*>(loop)->Run();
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
    const bool dead = LoopList::Get().AwaitRemovalIfDead(*this);
    // The last owner let go on this thread and could not join it: nothing else refers to this
    // object any more, so the thread frees it and touches nothing afterwards. Outside the fork
    // gate, as in the provider's destructor (see there).
    if (ownedByLoopThread && !dead) {
        delete this;
    }
}

}  // namespace Kestrin::Time::Boost
