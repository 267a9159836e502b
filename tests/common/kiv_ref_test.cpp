/*
 * Checks the intrusive reference counting of Ref over RefCounted objects and of AtomicRef. Each
 * Tracked object raises a flag owned by the test in its destructor, so a test can see the exact
 * moment its count reaches zero. GetRefCount shows how many Refs share the object after copies,
 * moves, assignments, conversion from a derived type and loads from an AtomicRef.
 */
#include "kiv_ref.h"

#include <gtest/gtest.h>

namespace tarn::kiv {
namespace {

// Records its own destruction in a flag owned by the test.
class Tracked : public RefCounted {
public:
    // The flag must outlive the object, since the destructor writes through this pointer.
    explicit Tracked(bool* destroyed) : mDestroyed(destroyed) {}
    ~Tracked() override { *mDestroyed = true; }

private:
    bool* mDestroyed;
};

// Adds nothing to Tracked, so it only checks that Ref<Derived> converts to Ref<Tracked> and shares
// one count.
class Derived : public Tracked {
public:
    using Tracked::Tracked;
};

TEST(RefTest, FreshObjectIsCountedOnceAndDiesWithItsLastReference)
{
    bool destroyed = false;
    {
        Ref<Tracked> first(new Tracked(&destroyed));
        EXPECT_EQ(first->GetRefCount(), 1);
        {
            Ref<Tracked> copy(first);
            EXPECT_EQ(first->GetRefCount(), 2);
        }
        EXPECT_EQ(first->GetRefCount(), 1);
        EXPECT_FALSE(destroyed);
    }
    EXPECT_TRUE(destroyed);
}

TEST(RefTest, AssigningTheHeldObjectChangesNothing)
{
    bool destroyed = false;
    Ref<Tracked> ref(new Tracked(&destroyed));
    Ref<Tracked>& self = ref;
    // Assigning an alias of itself, the raw pointer it already holds, or a copy of the same object
    // must leave the count as it is. The final 2 is ref plus other.
    ref = self;
    ref = ref.Get();
    Ref<Tracked> other(ref);
    ref = other;
    EXPECT_EQ(ref->GetRefCount(), 2);
    EXPECT_FALSE(destroyed);
}

TEST(RefTest, AssigningAnotherObjectReleasesTheOldOne)
{
    bool oldDestroyed = false;
    bool newDestroyed = false;
    Ref<Tracked> ref(new Tracked(&oldDestroyed));
    // A raw pointer is adopted at count 1, and the old object's count drops to zero, so it is
    // destroyed at once.
    ref = new Tracked(&newDestroyed);
    EXPECT_TRUE(oldDestroyed);
    EXPECT_FALSE(newDestroyed);
    EXPECT_EQ(ref->GetRefCount(), 1);
    ref = nullptr;
    EXPECT_TRUE(newDestroyed);
    EXPECT_FALSE(ref);
}

TEST(RefTest, DerivedReferencesConvertAndShareTheCount)
{
    bool destroyed = false;
    Ref<Derived> derived(new Derived(&destroyed));
    Ref<Tracked> base(derived);
    EXPECT_EQ(base->GetRefCount(), 2);
    EXPECT_TRUE(base == derived);
    derived = nullptr;
    EXPECT_FALSE(destroyed);
    base = nullptr;
    EXPECT_TRUE(destroyed);
}

TEST(RefTest, MovingHandsTheReferenceOver)
{
    bool destroyed = false;
    Ref<Tracked> source(new Tracked(&destroyed));
    Ref<Tracked> target(std::move(source));
    EXPECT_FALSE(source);
    EXPECT_EQ(target->GetRefCount(), 1);
    Ref<Tracked> other;
    other = std::move(target);
    EXPECT_EQ(other->GetRefCount(), 1);
    // Moving a Ref into itself must keep its reference, not release it.
    other = std::move(other);
    EXPECT_EQ(other->GetRefCount(), 1);
    EXPECT_FALSE(destroyed);
}

TEST(RefTest, AtomicRefKeepsItsReferenceUntilReplaced)
{
    bool firstDestroyed = false;
    bool secondDestroyed = false;
    AtomicRef<Tracked> slot;
    EXPECT_FALSE(slot.Load());
    slot.Store(MakeRef<Tracked>(&firstDestroyed));
    // Load hands out a new reference, so the count is 2: one for the slot and one for loaded.
    Ref<Tracked> loaded = slot.Load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->GetRefCount(), 2);
    slot.Store(MakeRef<Tracked>(&secondDestroyed));
    // Replacing the slot releases only the slot's share, so loaded keeps the first object alive
    // until it is reset.
    EXPECT_FALSE(firstDestroyed);
    loaded = nullptr;
    EXPECT_TRUE(firstDestroyed);
    // Storing an empty Ref releases the slot's last reference to the second object.
    slot.Store(Ref<Tracked>());
    EXPECT_TRUE(secondDestroyed);
}

}  // namespace
}  // namespace tarn::kiv
