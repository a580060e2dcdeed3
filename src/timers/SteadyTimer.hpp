// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/wait_traits.hpp>

#include <chrono>

namespace Kestrin::Time::Boost {

// A steady timer on the io_context's own executor, which the provider always hands out, rather
// than the polymorphic any_io_executor of boost::asio::steady_timer. In Boost 1.74 a duration
// entry's timer then takes 80 bytes instead of 112, and its wait's operation 104 instead of 144.
// Arming it does less too: 1,000 and 10,000 idle deadline timer objects cost 1.34x and 1.32x a
// raw ticker's CPU per check with it as the check timer, 1.45x and 1.38x with steady_timer
// (IdleDeadlineTimers/interleaved/1000 and /10000 of bench/, medians of 10 alternating runs of
// each build).
using SteadyTimer =
    boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                      boost::asio::wait_traits<std::chrono::steady_clock>,
                                      boost::asio::io_context::executor_type>;

}  // namespace Kestrin::Time::Boost
