#include "service-provider/SingletonServiceProvider.hpp"

#include "service-provider/IoThread.hpp"

namespace Kestrin::Time::Boost {

IoThread::IoThread()
    : workGuard(boost::asio::make_work_guard(ioContext)), loopThread([this] {
          ioContext.run();
          // The last owner let go on this thread and could not join it: nothing else refers to
          // this object any more, so the thread frees it and touches nothing afterwards.
          if (ownedByLoopThread) {
              delete this;
          }
      }) {}

std::shared_ptr<SingletonServiceProvider> SingletonServiceProvider::Instance() {
    // Separate allocations for the provider and its count: a failed build throws out of this
    // initialiser, which leaves the static unbuilt for the next call to retry.
    static const std::shared_ptr<SingletonServiceProvider> instance(new SingletonServiceProvider);
    return instance;
}

SingletonServiceProvider::SingletonServiceProvider() : ioThread(std::make_unique<IoThread>()) {}

SingletonServiceProvider::~SingletonServiceProvider() {
    ioThread->ioContext.stop();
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
