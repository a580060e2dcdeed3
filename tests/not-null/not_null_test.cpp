// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#include <Kestrin/NotNull.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <type_traits>

namespace {

using Kestrin::NotNull;

// Kind() is virtual, so its result tells which object a converted pointer really reaches: 1 for
// Base, 2 for Derived.
struct Base {
    virtual ~Base() = default;
    virtual int Kind() const { return 1; }
};
struct Derived : Base {
    int Kind() const override { return 2; }
};

// With no default constructor there is no way to get a holder that was never given a pointer.
static_assert(!std::is_default_constructible_v<NotNull<std::shared_ptr<Base>>>);
static_assert(
    std::is_convertible_v<NotNull<std::shared_ptr<Derived>>, NotNull<std::shared_ptr<Base>>>);
// Conversion follows shared_ptr: implicit from derived to base, refused the other way.
static_assert(
    !std::is_convertible_v<NotNull<std::shared_ptr<Base>>, NotNull<std::shared_ptr<Derived>>>);

TEST(NotNull, RefusesANullPointer) {
    const std::shared_ptr<Base> empty;
    // Owns an object but stores null: the stored pointer is what counts.
    const std::shared_ptr<Base> aliasedNull(std::make_shared<int>(1), static_cast<Base*>(nullptr));
    const struct {
        const char* name;
        std::shared_ptr<Base> pointer;
    } cases[] = {{"empty", empty}, {"owning but storing null", aliasedNull}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            NotNull<std::shared_ptr<Base>> held(c.pointer);
            // ADD_FAILURE does not leave the function, so the remaining case still runs.
            ADD_FAILURE() << "accepted a null pointer";
        } catch (const std::logic_error& error) {
            EXPECT_STREQ(error.what(), "NotNull can not initialized by null");
        }
    }
    EXPECT_THROW(NotNull<std::shared_ptr<Base>>(nullptr), std::logic_error);
}

// A pointer-like value that counts how often it is compared with null.
struct CountingPointer {
    std::shared_ptr<int> target;
    // Held by shared_ptr so that copies of the pointer add to one common counter.
    std::shared_ptr<int> nullChecks = std::make_shared<int>(0);
    friend bool operator==(const CountingPointer& pointer, std::nullptr_t) {
        ++*pointer.nullChecks;
        return pointer.target == nullptr;
    }
};

TEST(NotNull, ChecksOnlyWhenBuiltFromAPointer) {
    CountingPointer pointer{std::make_shared<int>(7)};
    NotNull<CountingPointer> held(pointer);
    ASSERT_EQ(*pointer.nullChecks, 1);

    NotNull<CountingPointer> copy(held);
    NotNull<CountingPointer> moved(std::move(copy));
    // Handing over the same counter makes this construction count too: 1 from `held` plus 1 here
    // gives 2. Copying, moving and assigning add none, as their source has already been checked.
    NotNull<CountingPointer> assigned(
        CountingPointer{std::make_shared<int>(8), pointer.nullChecks});
    assigned = held;
    EXPECT_EQ(*pointer.nullChecks, 2);  // the second check is `assigned`'s own construction
    EXPECT_EQ(assigned.Get().target, pointer.target);
    EXPECT_EQ(moved.Get().target, pointer.target);
}

TEST(NotNull, ConvertsFromDerivedToBaseSharingTheObject) {
    const NotNull<std::shared_ptr<Derived>> derived(std::make_shared<Derived>());
    const NotNull<std::shared_ptr<Base>> base = derived;

    EXPECT_EQ(base.Get().get(), static_cast<Base*>(derived.Get().get()));
    // One owner in `derived` and one in `base`: the conversion shares the object and leaves its
    // source intact.
    EXPECT_EQ(derived.Get().use_count(), 2);
    EXPECT_EQ(base->Kind(), 2);
    EXPECT_EQ((*base).Kind(), 2);
    const std::shared_ptr<Base>& plain = base;
    EXPECT_EQ(plain, base.Get());
}

}  // namespace
