// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// The registry's two indexes against a plain model: random starts, cancels, checks and
// cancel-alls must take out exactly the entries the model says, in ascending handle order.
#include "timers/DeadlineRegistry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace {

using Kestrin::Time::Boost::DeadlineRegistry;

std::vector<std::uint64_t> Keys(const DeadlineRegistry::Batch& batch) {
    std::vector<std::uint64_t> keys;
    for (const auto& entry : batch) {
        keys.push_back(entry.first);
    }
    return keys;
}

class DeadlineRegistryModel : public testing::TestWithParam<unsigned> {};

TEST_P(DeadlineRegistryModel, TakesExactlyWhatAPlainMapWould) {
    std::mt19937_64 random(GetParam());
    DeadlineRegistry registry;
    std::map<std::uint64_t, std::int64_t> model;  // handle -> deadline
    std::uint64_t nextHandle = 1;
    std::int64_t now = 0;

    for (int step = 0; step < 5000; ++step) {
        const auto action = random() % 20;
        if (action < 10) {
            // Many equal deadlines, some already due, so ties and sift-ups both happen.
            const std::int64_t deadline = now + static_cast<std::int64_t>(random() % 64) - 4;
            const std::uint64_t handle = nextHandle++;
            registry.Insert(DeadlineRegistry::Prepare(handle, deadline, [](auto) {}));
            model[handle] = deadline;
        } else if (action < 15) {
            const std::uint64_t handle = 1 + random() % nextHandle;
            auto taken = registry.Take(handle);
            ASSERT_EQ(static_cast<bool>(taken), model.count(handle) == 1) << "handle " << handle;
            if (taken) {
                EXPECT_EQ(taken.key(), handle);
                model.erase(handle);
            }
        } else if (action < 19) {
            now += static_cast<std::int64_t>(random() % 16);
            DeadlineRegistry::Batch due;
            registry.TakeDue(now, due);
            std::vector<std::uint64_t> expected;
            for (auto entry = model.begin(); entry != model.end();) {
                if (entry->second <= now) {
                    expected.push_back(entry->first);
                    entry = model.erase(entry);
                } else {
                    ++entry;
                }
            }
            ASSERT_EQ(Keys(due), expected) << "check at " << now;
        } else {
            DeadlineRegistry::Batch taken;
            registry.TakeAll(taken);
            ASSERT_EQ(taken.size(), model.size());
            ASSERT_TRUE(registry.Empty());
            model.clear();
        }
        ASSERT_EQ(registry.Size(), model.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, DeadlineRegistryModel, testing::Range(1u, 21u));

}  // namespace
