// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// The registry's indexes against a plain model: random starts (handles in any order, as
// concurrent starts deliver them), cancels, checks, clock jumps that make hundreds due at once,
// and cancel-alls must take out exactly the entries the model says, in ascending handle order,
// keep the earliest deadline, and free every entry once, also from a batch dropped half taken.
#include "timers/DeadlineRegistry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using Kestrin::Time::Boost::DeadlineRegistry;

class DeadlineRegistryModel : public testing::TestWithParam<unsigned> {
protected:
    // Takes the batch's entries in the order it hands them out, or only `most` of them.
    std::vector<std::uint64_t> Drain(DeadlineRegistry::Batch& batch, std::size_t most = SIZE_MAX) {
        std::vector<std::uint64_t> handles;
        while (!batch.Empty() && handles.size() < most) {
            handles.push_back(batch.TakeFirst()->handle);
        }
        return handles;
    }

    void Insert(std::uint64_t handle, std::int64_t deadline) {
        DeadlineRegistry::Buckets made = registry.MakeBuckets();
        // Each entry holds a reference to `alive`: its count is the number of entries not freed.
        registry.Insert(DeadlineRegistry::Prepare(handle, deadline, [alive = alive](auto) {}),
                        made);
        model[handle] = deadline;
    }

    std::int64_t ModelEarliest() const {
        std::int64_t earliest = DeadlineRegistry::kNever;
        for (const auto& entry : model) {
            earliest = std::min(earliest, entry.second);
        }
        return earliest;
    }

    long Alive() const { return alive.use_count() - 1; }

    std::shared_ptr<int> alive = std::make_shared<int>(0);
    DeadlineRegistry registry;
    std::map<std::uint64_t, std::int64_t> model;  // handle -> deadline
};

TEST_P(DeadlineRegistryModel, TakesExactlyWhatAPlainMapWould) {
    std::mt19937_64 random(GetParam());
    // Handles drawn in runs, each run handed in shuffled, with gaps between runs.
    std::vector<std::uint64_t> handles;
    std::uint64_t drawn = 0;
    std::int64_t now = 0;
    for (int step = 0; step < 6000; ++step) {
        const auto action = random() % 40;
        if (action < 20) {
            if (handles.empty()) {
                drawn += 1 + random() % 3;
                for (int i = 0; i < 8; ++i) {
                    handles.push_back(drawn + static_cast<std::uint64_t>(i));
                }
                drawn += 8;
                std::shuffle(handles.begin(), handles.end(), random);
            }
            // Many equal deadlines, some already due, so ties and sift-ups both happen.
            Insert(handles.back(), now + static_cast<std::int64_t>(random() % 64) - 4);
            handles.pop_back();
        } else if (action < 30) {
            const std::uint64_t handle = 1 + random() % (drawn + 1);
            const auto taken = registry.Take(handle);
            ASSERT_EQ(static_cast<bool>(taken), model.count(handle) == 1) << "handle " << handle;
            if (taken) {
                EXPECT_EQ(taken->handle, handle);
                model.erase(handle);
            }
        } else if (action < 38) {
            // Now and then the clock jumps far ahead, and everything is due at once.
            now += action == 37 ? 1000 : static_cast<std::int64_t>(random() % 16);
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
            // Sometimes dropped half taken: the rest must be freed with it.
            const std::size_t most = random() % 4 == 0 ? expected.size() / 2 : expected.size();
            const auto taken = Drain(due, most);
            ASSERT_EQ(taken,
                      std::vector<std::uint64_t>(expected.begin(), expected.begin() + taken.size()))
                << "check at " << now;
        } else {
            DeadlineRegistry::Batch all;
            registry.TakeAll(all);
            std::vector<std::uint64_t> expected;
            for (const auto& entry : model) {
                expected.push_back(entry.first);
            }
            ASSERT_EQ(Drain(all), expected);
            model.clear();
        }
        ASSERT_EQ(registry.Earliest(), ModelEarliest()) << "step " << step;
        ASSERT_EQ(Alive(), static_cast<long>(model.size())) << "step " << step;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, DeadlineRegistryModel, testing::Range(1u, 21u));

// A CancelAll reads its entries through the handle index's buckets, where consecutive handles lie
// in order but for one wrap and handles spread wider than the buckets do not: every layout must
// come out in ascending handle order, each entry once.
struct Layout {
    const char* name;
    std::uint64_t first;
    std::uint64_t stride;
    std::size_t count;
    bool reversed;
};

void PrintTo(const Layout& layout, std::ostream* out) {
    *out << layout.name;
}

class DeadlineRegistryTakeAll : public testing::TestWithParam<Layout> {};

TEST_P(DeadlineRegistryTakeAll, HandsEveryEntryOutInHandleOrder) {
    const Layout layout = GetParam();
    std::vector<std::uint64_t> handles;
    for (std::size_t i = 0; i < layout.count; ++i) {
        handles.push_back(layout.first + i * layout.stride);
    }
    if (layout.reversed) {
        std::reverse(handles.begin(), handles.end());
    }
    const auto alive = std::make_shared<int>(0);
    DeadlineRegistry registry;
    std::mt19937_64 random(layout.count);
    for (const std::uint64_t handle : handles) {
        DeadlineRegistry::Buckets made = registry.MakeBuckets();
        registry.Insert(DeadlineRegistry::Prepare(
                            handle, static_cast<std::int64_t>(random() % 1000), [alive](auto) {}),
                        made);
    }
    DeadlineRegistry::Batch all;
    registry.TakeAll(all);
    std::vector<std::uint64_t> taken;
    while (!all.Empty()) {
        taken.push_back(all.TakeFirst()->handle);
    }
    std::sort(handles.begin(), handles.end());
    EXPECT_EQ(taken, handles);
    EXPECT_EQ(alive.use_count(), 1);
    EXPECT_EQ(registry.Earliest(), DeadlineRegistry::kNever);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DeadlineRegistryTakeAll,
    testing::Values(Layout{"one", 1, 1, 1, false}, Layout{"in_first_buckets", 5, 1, 2, false},
                    Layout{"consecutive", 1, 1, 1000, false},
                    // The wrap falls inside the buckets: a rotation puts it right.
                    Layout{"consecutive_from_far", 1000003, 1, 3000, false},
                    Layout{"interleaved", 77, 3, 2000, false},
                    // Wider than the buckets: some hold two entries, newest first.
                    Layout{"spread", 9, 5000, 700, false}, Layout{"reversed", 1, 1, 1500, true},
                    // 65 entries: the index has just started moving to a larger array.
                    Layout{"while_growing", 40, 1, 65, false},
                    Layout{"while_growing_spread", 40, 97, 65, false}),
    [](const testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

}  // namespace
