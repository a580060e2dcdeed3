#pragma once

#include <Kestrin/Time/ITimer.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace Kestrin::Time::Boost {

// The entries of one deadline timer, indexed twice: by handle, which decides the order in which
// callbacks run, and by deadline, so that finding the due entries touches only those.
//
// Not thread-safe: the owner guards it. Entries are allocated by Prepare() and freed by the
// taker of the returned nodes, so that neither has to happen under the owner's lock.
class DeadlineRegistry {
public:
    using Callback = std::function<void(ITimer::FinishReason)>;

private:
    using DeadlineKey = std::pair<std::int64_t, std::uint64_t>;  // (deadline, handle)
    struct Entry {
        Callback callback;
        std::set<DeadlineKey>::iterator byDeadline;
    };
    using ById = std::map<std::uint64_t, Entry>;

public:
    // A taken entry; its callback is `node.mapped().callback`, its handle `node.key()`.
    using Node = ById::node_type;
    using Batch = std::vector<Node>;

    // An entry built outside the registry, ready to be inserted without allocating.
    struct Prepared {
        Node byId;
        std::set<DeadlineKey>::node_type byDeadline;
    };

    static Prepared Prepare(std::uint64_t handle, std::int64_t deadline, Callback callback);
    static Callback& CallbackOf(Node& node) { return node.mapped().callback; }

    void Insert(Prepared&& entry) noexcept;
    // Appends every entry whose deadline is at most `now` to `due`, in ascending handle order.
    void TakeDue(std::int64_t now, Batch& due);
    // The entry with this handle, or an empty node when there is none.
    Node Take(std::uint64_t handle);
    // Moves every entry out, in ascending handle order, leaving the registry empty.
    void TakeAll(DeadlineRegistry& into) noexcept;

    bool Empty() const noexcept { return byId.empty(); }
    std::size_t Size() const noexcept { return byId.size(); }
    // Visits every entry's callback in ascending handle order.
    template <typename Visitor>
    void ForEach(Visitor&& visit) {
        for (auto& entry : byId) {
            visit(entry.second.callback);
        }
    }

private:
    ById byId;
    std::set<DeadlineKey> byDeadline;
};

}  // namespace Kestrin::Time::Boost
