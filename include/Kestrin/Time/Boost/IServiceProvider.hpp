// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <Kestrin/Time/Boost/Export.hpp>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace Kestrin::Time::Boost {

/// Supplies the Boost.Asio event loop on which timers create their waits.
///
/// An application may implement this to run timers on an io_context of its own. The library
/// never calls run() or stop() on that context: the application runs it on threads of its own,
/// and every timer callback then runs on those threads. The context must stay valid for as long
/// as any timer made on the provider lives; the timers keep the provider alive for that. Around
/// fork(), call notify_fork on that context yourself and run it in the child.
class KESTRIN_TIME_BOOST_EXPORT IServiceProvider {
public:
    virtual ~IServiceProvider() {}
    /// Called from any thread, possibly concurrently; must not return a different context over
    /// the provider's life.
    virtual boost::asio::io_context& GetIoContext() = 0;
};

}  // namespace Kestrin::Time::Boost
