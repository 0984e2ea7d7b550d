// Counted objects, holders and guarded calls.
#include "base/refcount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Adds a visible trace of deletion to a counted base. The destructor bumps an int owned by the
// test, which can still be read once the object is gone, so that int must outlive the object.
// Copying an object copies the pointer, so original and copy report to the same int.
template <class Base>
class Tracked : public Base {
public:
    explicit Tracked(int* deleted) : m_pDeleted(deleted) {}
    ~Tracked() override { ++*m_pDeleted; }
    int* m_pDeleted;
};

// The type parameter is the counting base; a typed test runs once for each entry in CountKinds.
template <class T>
class RefCountTest : public ::testing::Test {};
using CountKinds = ::testing::Types<CRefCount, CRefCountSafe>;
TYPED_TEST_SUITE(RefCountTest, CountKinds);

// A new object already holds its creator's reference, so the count goes 1, 2, 1, 0. Release
// returns true only for the call that deletes. After that p dangles, so the last check reads the
// test's own int.
TYPED_TEST(RefCountTest, ReleaseDeletesAtZero) {
    int deleted = 0;
    auto* p = new Tracked<TypeParam>(&deleted);
    EXPECT_EQ(p->RefCount(), 1);
    EXPECT_EQ(p->AddRef(), 2);
    EXPECT_FALSE(p->Release());
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(p->RefCount(), 1);
    EXPECT_TRUE(p->Release());
    EXPECT_EQ(deleted, 1);
}

// The source has count 3 when it is copied and assigned. Had either operation carried the count
// over, the single Release on b would return false and leave b alive.
TYPED_TEST(RefCountTest, CopyStartsAtOneAndAssignmentKeepsTheCount) {
    int deleted = 0;
    auto* a = new Tracked<TypeParam>(&deleted);
    a->AddRef();
    a->AddRef();
    auto* b = new Tracked<TypeParam>(*a);  // a copy is a new object
    EXPECT_EQ(b->RefCount(), 1);
    *b = *a;
    EXPECT_EQ(b->RefCount(), 1);
    EXPECT_TRUE(b->Release());
    EXPECT_EQ(deleted, 1);
    // Being the source of a copy and an assignment left this count at 3, so exactly the third
    // Release deletes.
    EXPECT_FALSE(a->Release());
    EXPECT_FALSE(a->Release());
    EXPECT_TRUE(a->Release());
    EXPECT_EQ(deleted, 2);
}

TYPED_TEST(RefCountTest, DefaultsStandForThemselves) {
    int deleted = 0;
    auto* p = new Tracked<TypeParam>(&deleted);
    EXPECT_EQ(p->SafeInstance(), p);
    EXPECT_TRUE(p->IsValid());
    p->Release();
}

// The deletion counter is atomic because whichever thread drops the last reference runs the
// destructor.
TEST(RefCountSafeTest, CountsFromManyThreadsDeleteOnce) {
    std::atomic<int> deleted{0};
    struct Obj : CRefCountSafe {
        explicit Obj(std::atomic<int>* counter) : d(counter) {}
        ~Obj() override { ++*d; }
        std::atomic<int>* d;
        int payload = 0;
    };
    auto* obj = new Obj(&deleted);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Taken before the thread starts, not inside it; otherwise the creator's Release below
        // could delete the object before a slow thread got its reference.
        obj->AddRef();  // one reference per thread, dropped by that thread
        threads.emplace_back([obj] {
            for (int i = 0; i < 1000; ++i) {
                obj->AddRef();
                obj->Release();
            }
            obj->Release();
        });
    }
    // The result is not checked, since this is the last reference only if all eight threads have
    // already dropped theirs.
    obj->Release();  // the creator's reference
    for (auto& t : threads) t.join();
    EXPECT_EQ(deleted.load(), 1);
}

// ---------------------------------------------------------------------------------------------
// Guarded calls

class Guarded;
using Holder = CScopeHolder<Guarded, 0, CRefCountSafe>;

// A holder that reports its own destruction.
class TrackedHolder : public Holder {
public:
    TrackedHolder(Guarded* g, bool* freed) : Holder(g), m_pFreed(freed) {}
    ~TrackedHolder() override { *m_pFreed = true; }
    bool* m_pFreed;
};

// The object owns one reference to its holder, and calls queued on the object take their own. The
// holder can therefore outlive the object and tell a late call that its target is gone.
class Guarded : public CRefCountSafe {
public:
    explicit Guarded(bool* holder_freed) : m_pHolder(new TrackedHolder(this, holder_freed)) {}
    ~Guarded() override {
        // Invalidate must come before Release. If a queued call still refers to the holder,
        // Release does not free it, and the call would find a holder that still claims a live
        // object.
        m_pHolder->Invalidate();
        m_pHolder->Release();
    }
    // Returning the holder instead of this means that a queued call keeps the holder alive, but
    // not the object.
    CRefCount* SafeInstance() override { return m_pHolder; }

    static int Add(void* target, CRefCount* arg);
    int m_nTotal = 0;
    Holder* m_pHolder;
};

struct Amount : CRefCountSafe {
    explicit Amount(int v) : value(v) {}
    int value;
};

// The casts are unchecked: target must be a Guarded and arg a non-null Amount. The returned
// running total is what the call returns and stores.
int Guarded::Add(void* target, CRefCount* arg) {
    auto* self = static_cast<Guarded*>(target);
    self->m_nTotal += static_cast<Amount*>(arg)->value;
    return self->m_nTotal;
}

TEST(ScopeCallTest, RunsWhileValidAndStoresTheResult) {
    bool holder_freed = false;
    auto* g = new Guarded(&holder_freed);
    auto* amount = new Amount(5);
    int result = 0;
    CScopeCall call = CScopeCall::Make(g, Guarded::Add, amount, &result);
    // One reference belongs to the object and one to the call; amount is likewise shared by this
    // test and the call.
    EXPECT_EQ(g->m_pHolder->RefCount(), 2);
    EXPECT_EQ(amount->RefCount(), 2);
    EXPECT_EQ(call(), 5);
    EXPECT_EQ(call(), 10);
    EXPECT_EQ(result, 10);
    amount->Release();
    g->Release();
    EXPECT_FALSE(holder_freed);  // the queued call still refers to it
}

TEST(ScopeCallTest, CallOnDestroyedObjectIsDroppedAndHolderFreedWithTheCall) {
    bool holder_freed = false;
    auto* g = new Guarded(&holder_freed);
    Holder* holder = g->m_pHolder;
    auto* amount = new Amount(1);
    // Starts at -1 so that a dropped call, which must leave it alone, can be told from one that
    // stored a value.
    int result = -1;
    {
        CScopeCall call(g->SafeInstance(), g, Guarded::Add, amount, &result);
        amount->Release();
        EXPECT_TRUE(holder->IsValid());
        EXPECT_EQ(holder->SafeInstance(), nullptr);
        // The destructor drops the object's reference to the holder, leaving only the call's.
        g->Release();  // the object dies before the call runs
        EXPECT_FALSE(holder_freed);
        EXPECT_FALSE(holder->IsValid());
        EXPECT_EQ(holder->Instance(), nullptr);
        EXPECT_EQ(call(), 9);  // not run: the object is not touched (ASan would see it)
        EXPECT_EQ(result, -1);
    }
    EXPECT_TRUE(holder_freed);
}

TEST(ScopeCallTest, CopiesAndAssignmentBalanceReferences) {
    bool holder_freed = false;
    auto* g = new Guarded(&holder_freed);
    auto* a1 = new Amount(1);
    auto* a2 = new Amount(2);
    {
        CScopeCall call = CScopeCall::Make(g, Guarded::Add, a1);
        const int guard_refs = g->m_pHolder->RefCount();
        {
            CScopeCall copy(call);
            CScopeCall assigned;
            assigned = copy;
            CScopeCall& alias = assigned;
            assigned = alias;  // self-assignment keeps both references
            // Both copy and assigned hold the guard and the argument. For a1 that makes three
            // calls plus the creator, hence 4.
            EXPECT_EQ(g->m_pHolder->RefCount(), guard_refs + 2);
            EXPECT_EQ(a1->RefCount(), 4);
            assigned.setArg(a2);
            EXPECT_EQ(assigned.getArg(), a2);
            EXPECT_EQ(a1->RefCount(), 3);
            EXPECT_EQ(a2->RefCount(), 2);
            EXPECT_EQ(assigned(), 2);
            // A move hands the references over without adding any, so a2 stays at 2: its creator
            // and moved.
            CScopeCall moved(std::move(assigned));
            EXPECT_EQ(a2->RefCount(), 2);
            // The moved-from call is empty.
            // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
            EXPECT_EQ(assigned(), 9);
        }
        EXPECT_EQ(g->m_pHolder->RefCount(), guard_refs);
        EXPECT_EQ(a1->RefCount(), 2);
        EXPECT_EQ(a2->RefCount(), 1);
    }
    EXPECT_EQ(a1->RefCount(), 1);
    a1->Release();
    a2->Release();
    g->Release();
    EXPECT_TRUE(holder_freed);
}

int count_calls(void* target, CRefCount*) { return ++*static_cast<int*>(target); }

TEST(ScopeCallTest, EmptyAndUnguardedCalls) {
    CScopeCall empty;
    EXPECT_EQ(empty(), 9);
    EXPECT_EQ(empty.getArg(), nullptr);
    int n = 0;
    // A null guard does not make a call empty: it runs unconditionally, so the caller must keep n
    // alive.
    CScopeCall unguarded(nullptr, &n, count_calls);
    EXPECT_EQ(unguarded(), 1);
    // A plain counted target guards itself and stays alive while the call exists.
    int deleted = 0;
    auto* plain = new Tracked<CRefCountSafe>(&deleted);
    {
        // The call is never run here, as count_calls would treat the object as an int.
        CScopeCall self_guarded = CScopeCall::Make(plain, count_calls);
        plain->Release();
        EXPECT_EQ(deleted, 0);
        EXPECT_EQ(self_guarded.getGuard(), plain);
    }
    EXPECT_EQ(deleted, 1);
}

}  // namespace
