#include <Kestrin/NotNull.hpp>
#include <Kestrin/Time/Boost/DurationTimer.hpp>

#include "timers/NextTimerId.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

namespace Kestrin::Time::Boost {
namespace {

// Converts to the steady timer's nanoseconds, saturating instead of overflowing: a duration too
// long to count in nanoseconds becomes the longest one, which never expires. Only positive
// durations reach here.
std::chrono::steady_clock::duration SaturatingNanoseconds(std::chrono::microseconds duration) {
    using Nanoseconds = std::chrono::steady_clock::duration;
    constexpr auto limit =
        std::chrono::duration_cast<std::chrono::microseconds>(Nanoseconds::max());
    if (duration > limit) {
        return Nanoseconds::max();
    }
    return std::chrono::duration_cast<Nanoseconds>(duration);
}

// The registry, shared with every completion still queued so that a completion running after
// the timer's destruction finds an empty registry instead of freed memory.
struct DurationRegistry {
    // One steady timer per started entry, keyed by handle value. Guarded by `mutex`, as is
    // every use of a registered steady timer.
    std::map<std::uint64_t, boost::asio::steady_timer> entries;
    std::mutex mutex;
};

}  // namespace

struct DurationTimer::Impl {
    explicit Impl(const std::shared_ptr<IServiceProvider>& provider)
        : registry(std::make_shared<DurationRegistry>()), serviceProvider(provider) {}

    // Outlives the provider reference (members go in reverse order), and completions may hold
    // it longer still, so the destructor empties it first: no steady timer may outlive the
    // event loop that this reference can be the last to keep alive.
    std::shared_ptr<DurationRegistry> registry;
    NotNull<std::shared_ptr<IServiceProvider>> serviceProvider;
};

DurationTimer::DurationTimer(const std::shared_ptr<IServiceProvider>& provider)
    : impl(std::make_unique<Impl>(provider)) {}

// NOLINTNEXTLINE(bugprone-exception-escape): only a failing mutex throws here, and that is fatal
DurationTimer::~DurationTimer() {
    decltype(DurationRegistry::entries) released;
    {
        std::lock_guard<std::mutex> lock(impl->registry->mutex);
        for (auto& entry : impl->registry->entries) {
            entry.second.cancel();
        }
        released.swap(impl->registry->entries);
    }
    // Destroying the steady timers here, before the provider reference goes, keeps them from
    // outliving their io_context. Queued completions still hold the (now empty) registry.
    released.clear();
}

TimerId* DurationTimer::Start(const std::chrono::microseconds& duration,
                              std::function<void(ITimer::FinishReason)> callback) {
    if (!callback) {
        return nullptr;
    }
    if (duration.count() <= 0) {
        callback(ITimer::Expired);
        return nullptr;
    }

    TimerId* const id = NextTimerId();
    const std::uint64_t key = TimerIdValue(id);
    // Build the entry's node and steady timer outside the lock; under it, only splice the node
    // in and arm the timer.
    decltype(DurationRegistry::entries) staging;
    staging.emplace(std::piecewise_construct, std::forward_as_tuple(key),
                    std::forward_as_tuple(impl->serviceProvider->GetIoContext()));
    auto node = staging.extract(staging.begin());

    std::lock_guard<std::mutex> lock(impl->registry->mutex);
    const auto inserted = impl->registry->entries.insert(std::move(node)).position;
    auto& steadyTimer = inserted->second;
    steadyTimer.expires_after(SaturatingNanoseconds(duration));
    try {
        steadyTimer.async_wait([registry = impl->registry, key, callback = std::move(callback)](
                                   const boost::system::error_code& error) {
            {
                std::lock_guard<std::mutex> lock(registry->mutex);
                registry->entries.erase(key);
            }
            callback(error ? ITimer::Cancelled : ITimer::Expired);
        });
    } catch (...) {
        // No wait was started (out of memory): leave no entry behind that nothing would end.
        impl->registry->entries.erase(inserted);
        throw;
    }
    return id;
}

void DurationTimer::Cancel(TimerId* id) {
    std::lock_guard<std::mutex> lock(impl->registry->mutex);
    const auto found = impl->registry->entries.find(TimerIdValue(id));
    if (found != impl->registry->entries.end()) {
        found->second.cancel();
    }
}

void DurationTimer::CancelAll() {
    std::lock_guard<std::mutex> lock(impl->registry->mutex);
    for (auto& entry : impl->registry->entries) {
        entry.second.cancel();
    }
}

}  // namespace Kestrin::Time::Boost
