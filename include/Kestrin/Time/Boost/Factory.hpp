// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <Kestrin/NotNull.hpp>
#include <Kestrin/Time/Boost/Export.hpp>
#include <Kestrin/Time/Boost/IServiceProvider.hpp>
#include <Kestrin/Time/Factory.hpp>

#include <memory>

namespace Kestrin::Time::Boost {

/// Creates duration and deadline timers on one event loop.
///
/// The loop is that of the provider it is given, or the process-wide one, whose loop thread
/// starts on first use. That thread is named kestrin-timers (on Linux, as top -H, gdb and perf
/// show it).
///
/// Timers hold no reference to the factory and keep working after it is gone. Creating timers
/// from one factory on several threads at once is safe; assigning or destroying a factory while
/// another thread uses it is not.
class KESTRIN_TIME_BOOST_EXPORT Factory : public Kestrin::Time::Factory {
public:
    /// An empty `provider` selects the process-wide event loop. Throws std::system_error when its
    /// loop thread cannot be started; a later call tries again. Works at every point of process
    /// exit, also once the library's own static objects are gone: it then shares the loop still
    /// held by other factories and timers, or starts one that lives as long as they do.
    explicit Factory(const std::shared_ptr<IServiceProvider>& provider = {});
    /// Shares `other`'s event loop.
    Factory(const Factory& other);
    /// Shares `other`'s event loop from now on; timers made before keep theirs.
    Factory& operator=(const Factory& other);
    ~Factory() override;

    /// Throws std::logic_error when `clock` is empty.
    std::shared_ptr<IDeadlineTimer> CreateDeadlineTimer(
        const std::shared_ptr<IClock>& clock) override;
    /// A new DurationTimer on this factory's event loop.
    std::shared_ptr<IDurationTimer> CreateDurationTimer() override;

private:
    NotNull<std::shared_ptr<IServiceProvider>> serviceProvider;
};

}  // namespace Kestrin::Time::Boost
