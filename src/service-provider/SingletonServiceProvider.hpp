// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <Kestrin/Time/Boost/IServiceProvider.hpp>

#include <memory>

namespace Kestrin::Time::Boost {

struct IoThread;

// The process-wide event loop: one io_context, kept busy by a work guard and run by one
// dedicated thread. Built on the first Instance() call; a failed build leaves nothing behind
// and the next call tries again. Destroyed when its last owner lets go.
//
// Every provider comes through fork() on both sides: the child's copy gets reactor descriptors
// of its own and a loop thread (a new one, or the forking thread when a callback forked),
// unless its loop thread did not park in time for the fork or its loop could not be renewed;
// then the loop is dead in the child (see LoopList).
class SingletonServiceProvider final : public IServiceProvider {
public:
    // A new shared reference to the one provider. Thread-safe. Throws std::system_error when the
    // loop thread cannot be started, boost::system::system_error when the loop cannot be built.
    // Sound at every point of exit: once the static's reference is gone, it returns the
    // provider still alive, or builds one that only its callers hold.
    static std::shared_ptr<SingletonServiceProvider> Instance();

    SingletonServiceProvider();
    SingletonServiceProvider(const SingletonServiceProvider&) = delete;
    SingletonServiceProvider& operator=(const SingletonServiceProvider&) = delete;
    // Stops the loop and joins its thread; handlers still queued are destroyed uncalled. When
    // the last owner lets go on the loop thread itself, the thread cannot be joined: the loop
    // is stopped and the thread frees it once run() has returned.
    ~SingletonServiceProvider() override;

    // The same context for the provider's whole life. Lock-free, never fails.
    boost::asio::io_context& GetIoContext() override;

private:
    std::unique_ptr<IoThread> ioThread;
};

}  // namespace Kestrin::Time::Boost
