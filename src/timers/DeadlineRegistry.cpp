#include "timers/DeadlineRegistry.hpp"

#include <algorithm>

namespace Kestrin::Time::Boost {

DeadlineRegistry::Prepared DeadlineRegistry::Prepare(std::uint64_t handle, std::int64_t deadline,
                                                     Callback callback) {
    ById idStaging;
    std::set<DeadlineKey> deadlineStaging;
    idStaging.emplace(handle, Entry{std::move(callback), {}});
    deadlineStaging.emplace(deadline, handle);
    return Prepared{idStaging.extract(idStaging.begin()),
                    deadlineStaging.extract(deadlineStaging.begin())};
}

void DeadlineRegistry::Insert(Prepared&& entry) noexcept {
    // Handles never repeat, so both inserts succeed.
    const auto position = byDeadline.insert(std::move(entry.byDeadline)).position;
    entry.byId.mapped().byDeadline = position;
    byId.insert(std::move(entry.byId));
}

void DeadlineRegistry::TakeDue(std::int64_t now, Batch& due) {
    const std::size_t first = due.size();
    auto next = byDeadline.begin();
    while (next != byDeadline.end() && next->first <= now) {
        due.push_back(byId.extract(next->second));
        next = byDeadline.erase(next);
    }
    // The deadline index yields them by deadline; callbacks run by handle.
    std::sort(due.begin() + static_cast<std::ptrdiff_t>(first), due.end(),
              [](const Node& left, const Node& right) { return left.key() < right.key(); });
}

DeadlineRegistry::Node DeadlineRegistry::Take(std::uint64_t handle) {
    const auto found = byId.find(handle);
    if (found == byId.end()) {
        return {};
    }
    byDeadline.erase(found->second.byDeadline);
    return byId.extract(found);
}

void DeadlineRegistry::TakeAll(DeadlineRegistry& into) noexcept {
    into.byId.swap(byId);
    into.byDeadline.swap(byDeadline);
}

}  // namespace Kestrin::Time::Boost
