// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// The handle index against a plain set, through many growths and the moves between bucket
// arrays that follow each: handles drawn by several timers from one counter (so spread by
// strides), erased in any order, looked up present and absent, and forgotten whole mid-move.
#include "timers/HandleIndex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <random>
#include <string>

namespace {

using Kestrin::Time::Boost::HandleIndex;
using Kestrin::Time::Boost::HandleIndexLink;

struct Entry {
    explicit Entry(std::uint64_t handle) : handle(handle) {}
    HandleIndexLink link;
    const std::uint64_t handle;
};
using Index = HandleIndex<Entry, &Entry::link>;

struct Case {
    const char* name;
    unsigned timers;  // drawing from one counter; the index holds the first one's handles
    unsigned seed;
};

void PrintTo(const Case& param, std::ostream* out) {
    *out << param.name;
}

class HandleIndexModel : public testing::TestWithParam<Case> {
protected:
    // Inserts as its owner does: buckets made first, installed after the insert.
    void Insert(Entry& entry) {
        Index::Buckets made = index.MakeBuckets();
        index.Insert(entry);
        index.Grow(made);
    }

    // Every handle the model holds is found as itself, and a few it does not hold are not.
    void ExpectMatches(std::mt19937_64& random, std::uint64_t drawn) {
        for (const auto& [handle, entry] : live) {
            ASSERT_EQ(index.Find(handle), &entry) << "handle " << handle;
        }
        for (int i = 0; i < 64; ++i) {
            const std::uint64_t handle = random() % (drawn + 2);
            if (live.count(handle) == 0) {
                ASSERT_EQ(index.Find(handle), nullptr) << "handle " << handle;
            }
        }
    }

    Index index;
    std::map<std::uint64_t, Entry> live;
};

TEST_P(HandleIndexModel, FindsExactlyWhatASetHolds) {
    const Case& param = GetParam();
    std::mt19937_64 random(param.seed);
    std::uint64_t drawn = 0;
    // Growth to tens of thousands with erases mixed in, a shrink to nearly nothing, regrowth
    // with the lowest handles erased first (a timeout's order) and the newest (a cancel's).
    for (int phase = 0; phase < 6; ++phase) {
        const std::size_t target = phase % 2 == 0 ? 40'000 : 10;
        while (live.size() != target) {
            const bool grow = live.size() < target;
            if (grow && random() % 4 != 0) {
                // The other timers draw too: this timer's handles come spread.
                drawn += 1 + random() % param.timers;
                Insert(live.try_emplace(drawn, drawn).first->second);
            } else if (!live.empty()) {
                auto victim = live.begin();
                if (phase == 2) {
                    victim = std::prev(live.end());
                } else if (phase == 4) {
                    victim = live.lower_bound(random() % (drawn + 1));
                    if (victim == live.end()) {
                        victim = live.begin();
                    }
                }
                index.Erase(victim->second);
                live.erase(victim);
            }
            if (random() % 5000 == 0) {
                ExpectMatches(random, drawn);
            }
        }
        ExpectMatches(random, drawn);
    }

    // Forgotten whole while a move is under way: the index is empty and works on.
    while (index.MakeBuckets().count == 0) {
        drawn += 1;
        Insert(live.try_emplace(drawn, drawn).first->second);
    }
    drawn += 1;
    Insert(live.try_emplace(drawn, drawn).first->second);  // starts the move
    Index::Buckets freed;
    index.Clear(freed);
    EXPECT_TRUE(freed.array);
    for (const auto& [handle, entry] : live) {
        ASSERT_EQ(index.Find(handle), nullptr);
    }
    live.clear();
    for (int i = 0; i < 1000; ++i) {
        drawn += 1;
        Insert(live.try_emplace(drawn, drawn).first->second);
    }
    ExpectMatches(random, drawn);
}

INSTANTIATE_TEST_SUITE_P(Strides, HandleIndexModel,
                         testing::Values(Case{"consecutive", 1, 1}, Case{"two_timers", 2, 2},
                                         Case{"many_timers", 9, 3},
                                         Case{"many_timers_again", 9, 4}),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
