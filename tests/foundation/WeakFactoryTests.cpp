// The owner-alive check: refs empty out when the owner's destruction begins
// (the factory is its last member, so before any other member goes), and
// invalidate() empties them early for a teardown that does more.
#include "foundation/WeakFactory.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace tw;

namespace {

struct Owner {
    // Runs while the owner's members are destroyed, after the factory.
    struct Watcher {
        std::function<void()> onDestroy;
        ~Watcher()
        {
            if (onDestroy)
                onDestroy();
        }
    };
    int value = 7;
    Watcher watcher;
    WeakFactory<Owner> weak{this};
};

} // namespace

TEST(WeakFactory, RefsEmptyOutBeforeTheOwnersOtherMembersGo)
{
    std::optional<Owner> owner(std::in_place);
    const WeakRef<Owner> ref = owner->weak.ref();
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->value, 7);
    EXPECT_EQ(&ref.throwIfGone(), &*owner);

    std::optional<bool> seenDuringTeardown;
    owner->watcher.onDestroy = [&] { seenDuringTeardown = bool(ref); };
    owner.reset();
    ASSERT_TRUE(seenDuringTeardown.has_value());
    EXPECT_FALSE(*seenDuringTeardown);
    EXPECT_EQ(ref.get(), nullptr);
    EXPECT_THROW(ref.throwIfGone(), CancellationError);
    EXPECT_FALSE(WeakRef<Owner>());
}

TEST(WeakFactory, InvalidateEmptiesEveryRefEarly)
{
    Owner owner;
    const WeakRef<Owner> before = owner.weak.ref();
    owner.weak.invalidate();
    EXPECT_FALSE(before);
    EXPECT_FALSE(owner.weak.ref());
    EXPECT_FALSE(owner.weak.isValid());
}
