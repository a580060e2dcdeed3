// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// The duration timer's hash table against a plain ordered map: random inserts, takes (present
// and absent handles), and take-alls must find exactly what the map says, take-alls in
// ascending handle order, and the table must stay within its load limits.
#include "timers/DurationRegistry.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

struct FakeEntry {
    std::uint64_t handle;
};
using Registry = Kestrin::Time::Boost::DurationRegistry<FakeEntry>;

// How the owner resizes: as the duration timer does (whenever the table asks), or only when
// an insert would otherwise fill it, which keeps it nearly full and its probe runs long.
enum class Resizing { AsAsked, OnlyWhenFull };

struct Case {
    unsigned seed;
    Resizing resizing;
    // Handles are drawn from a process-wide counter, so a timer sees gaps of any size between
    // its own; small gaps make runs of neighbours, large ones spread them.
    std::uint64_t maxGap;
};

void PrintTo(const Case& param, std::ostream* out) {
    *out << (param.resizing == Resizing::AsAsked ? "resized as asked" : "resized only when full")
         << ", gaps up to " << param.maxGap << ", seed " << param.seed;
}

class DurationRegistryModel : public testing::TestWithParam<Case> {};

TEST_P(DurationRegistryModel, FindsAndTakesExactlyWhatAPlainMapWould) {
    const Case& param = GetParam();
    std::mt19937_64 random(param.seed);
    Registry registry;
    std::map<std::uint64_t, FakeEntry*> model;
    std::vector<std::unique_ptr<FakeEntry>> entries;
    std::uint64_t nextHandle = 1;

    for (int step = 0; step < 20000; ++step) {
        const auto action = random() % 100;
        // Phases of growth and of decline, so that the table grows and shrinks.
        const bool growing = (step / 2500) % 2 == 0;
        if (action < (growing ? 60u : 35u)) {
            const bool mustResize = !registry.CanInsert();
            if (mustResize || (param.resizing == Resizing::AsAsked && registry.WantsResize())) {
                registry.Resize();
            }
            ASSERT_TRUE(registry.CanInsert());
            const std::uint64_t handle = nextHandle;
            nextHandle += 1 + random() % param.maxGap;
            entries.push_back(std::make_unique<FakeEntry>(FakeEntry{handle}));
            registry.Insert(handle, entries.back().get());
            model[handle] = entries.back().get();
        } else if (action < 98) {
            // Mostly pending handles; sometimes one that was taken, never issued, or zero.
            std::uint64_t handle = 0;
            if (!model.empty() && random() % 4 != 0) {
                auto position = model.begin();
                std::advance(position, static_cast<long>(random() % model.size()));
                handle = position->first;
            } else {
                handle = random() % (nextHandle + 8);
            }
            const auto expected = model.find(handle);
            FakeEntry* const taken = registry.Take(handle);
            if (expected == model.end()) {
                ASSERT_EQ(taken, nullptr) << "handle " << handle;
            } else {
                ASSERT_EQ(taken, expected->second) << "handle " << handle;
                model.erase(expected);
            }
        } else {
            Registry::Batch batch = registry.TakeAll();
            batch.SortByHandle();
            std::vector<std::uint64_t> takenHandles;
            for (const auto& slot : batch) {
                ASSERT_EQ(slot.entry->handle, slot.handle);
                takenHandles.push_back(slot.handle);
            }
            std::vector<std::uint64_t> expected;
            for (const auto& pending : model) {
                expected.push_back(pending.first);
            }
            ASSERT_EQ(takenHandles, expected);
            ASSERT_EQ(registry.Size(), 0u);
            ASSERT_EQ(registry.Capacity(), 0u) << "an emptied table keeps no slots";
            model.clear();
        }
        ASSERT_EQ(registry.Size(), model.size());
        if (param.resizing == Resizing::AsAsked && !registry.WantsResize()) {
            // Memory follows what is pending: between 1/8 and 3/4 full, counting one more.
            const std::size_t capacity = registry.Capacity();
            EXPECT_LE(4 * (registry.Size() + 1), 3 * capacity);
            EXPECT_TRUE(capacity == 2 || 8 * (registry.Size() + 1) >= capacity) << capacity;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, DurationRegistryModel,
    testing::Values(Case{1, Resizing::AsAsked, 1}, Case{2, Resizing::AsAsked, 2},
                    Case{3, Resizing::AsAsked, 3}, Case{4, Resizing::AsAsked, 1000},
                    Case{5, Resizing::OnlyWhenFull, 1}, Case{6, Resizing::OnlyWhenFull, 2},
                    Case{7, Resizing::OnlyWhenFull, 5}, Case{8, Resizing::OnlyWhenFull, 1'000'000}),
    [](const testing::TestParamInfo<Case>& info) {
        return std::string(info.param.resizing == Resizing::AsAsked ? "AsAsked" : "OnlyWhenFull") +
               "_gaps" + std::to_string(info.param.maxGap) + "_seed" +
               std::to_string(info.param.seed);
    });

}  // namespace
