// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <boost/intrusive/unordered_set.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace Kestrin::Time::Boost {

// The link that an entry carries to be indexed by handle. Normal mode: the index may forget its
// entries without touching them (Clear), and an entry may be destroyed while still linked.
using HandleIndexLink = boost::intrusive::unordered_set_member_hook<
    boost::intrusive::link_mode<boost::intrusive::normal_link>>;

// The registered entries of one timer, indexed by handle: Boost.Intrusive's unordered set over a
// power-of-two array of buckets, hashed by the handle itself. Handles are drawn in sequence, so
// their low bits spread them over the buckets. Find, insert and erase cost O(1) on average in
// any arrival order; a lookup among a million entries touches two cold cache lines, where a
// red-black tree misses once per level of 20.
//
// The buckets double once the index holds more entries than buckets. The owner allocates them
// without its lock (MakeBuckets) and swaps them in under it (Grow), so that an insert never
// allocates. `Entry` has a `HandleIndexLink` member `Link` and a `const std::uint64_t handle`.
// Not thread-safe: the owner guards it, but for MakeBuckets().
template <typename Entry, HandleIndexLink Entry::*Link>
class HandleIndex {
    struct HandleOf {
        using type = std::uint64_t;
        std::uint64_t operator()(const Entry& entry) const noexcept { return entry.handle; }
    };
    struct Hash {
        std::size_t operator()(std::uint64_t handle) const noexcept {
            return static_cast<std::size_t>(handle);
        }
    };
    using Set = boost::intrusive::unordered_set<
        Entry, boost::intrusive::member_hook<Entry, HandleIndexLink, Link>,
        boost::intrusive::key_of_value<HandleOf>, boost::intrusive::hash<Hash>,
        boost::intrusive::power_2_buckets<true>>;
    using Bucket = typename Set::bucket_type;

public:
    // Buckets made for the index, or given back by it, to be freed after unlocking.
    struct Buckets {
        std::unique_ptr<Bucket[]> array;
        std::size_t count = 0;
    };

    // Without the owner's lock: the buckets that the index has asked for, or none. Throws
    // std::bad_alloc.
    Buckets MakeBuckets() const {
        Buckets made;
        made.count = wanted.load(std::memory_order_relaxed);
        if (made.count != 0) {
            made.array = std::make_unique<Bucket[]>(made.count);
        }
        return made;
    }
    // Moves the index to `made` if it has more buckets than the index; `made` is left with what
    // is to be freed after unlocking.
    void Grow(Buckets& made) noexcept {
        if (made.array && made.count > set.bucket_count()) {
            set.rehash(typename Set::bucket_traits(made.array.get(), made.count));
            std::swap(made, buckets);
            wanted.store(0, std::memory_order_relaxed);
        }
    }

    // Requires a handle that is not indexed.
    void Insert(Entry& entry) noexcept {
        set.insert(entry);
        if (set.size() > set.bucket_count()) {
            wanted.store(2 * set.bucket_count(), std::memory_order_relaxed);
        }
    }
    // The entry indexed under `handle`, or null.
    Entry* Find(std::uint64_t handle) noexcept {
        const auto found = set.find(handle);
        return found != set.end() ? &*found : nullptr;
    }
    void Erase(Entry& entry) noexcept { set.erase(set.iterator_to(entry)); }
    // Forgets every entry at once, in O(buckets), touching none.
    void Clear() noexcept { set.clear(); }

private:
    static constexpr std::size_t kFirstBuckets = 2;

    Bucket firstBuckets[kFirstBuckets];
    Buckets buckets;  // once the index has outgrown `firstBuckets`
    Set set{typename Set::bucket_traits(firstBuckets, kFirstBuckets)};
    // The bucket count for the owner to allocate next: set under its lock, read without it.
    std::atomic<std::size_t> wanted{0};
};

}  // namespace Kestrin::Time::Boost
