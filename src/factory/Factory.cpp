// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#include <Kestrin/Time/Boost/DeadlineTimer.hpp>
#include <Kestrin/Time/Boost/DurationTimer.hpp>
#include <Kestrin/Time/Boost/Factory.hpp>

#include "service-provider/SingletonServiceProvider.hpp"

namespace Kestrin::Time::Boost {
namespace {

std::shared_ptr<IServiceProvider> ProviderOrDefault(
    const std::shared_ptr<IServiceProvider>& provider) {
    if (provider) {
        return provider;
    }
    return SingletonServiceProvider::Instance();
}

}  // namespace

Factory::Factory(const std::shared_ptr<IServiceProvider>& provider)
    : serviceProvider(ProviderOrDefault(provider)) {}

Factory::Factory(const Factory& other) = default;

Factory& Factory::operator=(const Factory& other) {
    Kestrin::Time::Factory::operator=(other);
    // Copying the shared pointer takes the new reference before releasing the old one, and is
    // a no-op on self-assignment.
    serviceProvider = other.serviceProvider;
    return *this;
}

Factory::~Factory() = default;

std::shared_ptr<IDeadlineTimer> Factory::CreateDeadlineTimer(const std::shared_ptr<IClock>& clock) {
    // The clock is checked before anything is allocated.
    const NotNull<std::shared_ptr<IClock>> checkedClock(clock);
    return std::make_shared<DeadlineTimer>(checkedClock, serviceProvider.Get());
}

std::shared_ptr<IDurationTimer> Factory::CreateDurationTimer() {
    return std::make_shared<DurationTimer>(serviceProvider.Get());
}

}  // namespace Kestrin::Time::Boost
