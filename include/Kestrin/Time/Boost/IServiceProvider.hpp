// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <Kestrin/Time/Boost/Export.hpp>
#include <Kestrin/Time/Boost/Version.hpp>

#include <boost/version.hpp>

// Before this header's class: with mingw-w64's GCC, every type information object of a
// translation unit takes the attributes of the first one made there, so if that is an exported
// class's, a DLL would export the type information of every polymorphic class it defines. The
// standard library's exception classes come first this way.
#include <exception>

// A program compiled with another Boost than the library's would link without a word and then
// fail at run time: boost::asio::io_context& crosses the library boundary, and two Boost versions
// disagree on its layout.
static_assert(BOOST_VERSION == KESTRIN_TIME_BOOST_BOOST_VERSION,
              "Kestrin Time Boost was built with Boost " KESTRIN_TIME_BOOST_BOOST_VERSION_STRING
              ", but this program is compiled with Boost " BOOST_LIB_VERSION
              ": boost::asio::io_context crosses the library boundary, so compile with the Boost "
              "the library was built with, or rebuild the library with this one");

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
///
/// run() returns once no work is left. A duration timer's entry is work until it has called
/// back; a deadline timer's 10 ms check is work for as long as that timer lives, entries or none,
/// so run() returns only after every deadline timer on the context is destroyed (or on stop()).
/// A deadline timer sees a change of a clock driven by hand at its next check, up to 10 ms later.
class KESTRIN_TIME_BOOST_EXPORT IServiceProvider {
public:
    virtual ~IServiceProvider() {}
    /// Called from any thread, possibly concurrently; must not return a different context over
    /// the provider's life.
    virtual boost::asio::io_context& GetIoContext() = 0;
};

}  // namespace Kestrin::Time::Boost
