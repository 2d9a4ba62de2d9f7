// The record-array allocator, and what an enumerator leaves behind when memory or a copy fails.
#include "tests/enum/EnumTestSupport.h"

#include "com/ZelModuleLock.h"
#include "platform/ZelPlatformTesting.h"

#include <cstdint>
#include <iterator>

using namespace enumtest;

namespace {

// Switches every failure injection off again, whatever a test left armed.
class EnumFailure : public ::testing::Test {
  protected:
    void TearDown() override {
        zel::testing::FailRecordAllocation(0);
        zel::testing::FailAllocation(0);
    }
    static LONG Live() { return zel::testing::LiveBstrCount(); }
};

TEST_F(EnumFailure, RecordArraysAreZeroedAndNonNullWhenEmpty) {
    ZelIOSignalObject* none = zel::AllocRecordArray<ZelIOSignalObject>(0);
    EXPECT_NE(nullptr, none);
    zel::FreeRecordArrayMemory(none);
    zel::FreeRecordArrayMemory(nullptr);

    // A block just released with dirty bytes may come back: it must be zeroed again.
    for (int round = 0; round < 2; ++round) {
        auto* a = zel::AllocRecordArray<ZelIOSignalObjectEx>(100);
        ASSERT_NE(nullptr, a);
        const auto* bytes = reinterpret_cast<const unsigned char*>(a);
        for (size_t i = 0; i < 100 * sizeof(ZelIOSignalObjectEx); ++i) ASSERT_EQ(0, bytes[i]) << i;
        std::memset(static_cast<void*>(a), 0xCD, 100 * sizeof(ZelIOSignalObjectEx));
        zel::FreeRecordArrayMemory(a);
    }
}

TEST_F(EnumFailure, ByteSizesBeyond32BitsAreRefused) {
    // 2^27 plain signal records are exactly 2^32 bytes, which a 32-bit size would wrap to 0.
    EXPECT_EQ(nullptr, zel::AllocRecordArray<ZelIOSignalObject>(size_t{1} << 27));
    EXPECT_EQ(nullptr, zel::AllocRecordArray<ZelIOUnitObject>(size_t{0xFFFFFFFFu} / 28 + 1));
    EXPECT_EQ(nullptr, zel::AllocRecordArray<ZelIOBusObject>(SIZE_MAX));
}

TEST_F(EnumFailure, TheSwitchFailsExactlyTheNthAllocation) {
    zel::testing::FailRecordAllocation(2);
    void* first = zel::AllocRecordArray<ZelIOBusObject>(1);
    void* second = zel::AllocRecordArray<ZelIOBusObject>(1);
    void* third = zel::AllocRecordArray<ZelIOBusObject>(1);
    EXPECT_NE(nullptr, first);
    EXPECT_EQ(nullptr, second);
    EXPECT_NE(nullptr, third);
    zel::FreeRecordArrayMemory(first);
    zel::FreeRecordArrayMemory(third);

    zel::testing::FailRecordAllocation(1);
    zel::testing::FailRecordAllocation(0);
    void* off = zel::AllocRecordArray<ZelIOBusObject>(1);
    EXPECT_NE(nullptr, off);
    zel::FreeRecordArrayMemory(off);
}

TEST_F(EnumFailure, CloneOutOfMemoryLeavesNothingBehind) {
    auto source = MakeOwned<SignalKind>(5);
    ASSERT_TRUE(source);
    ASSERT_EQ(S_OK, source->Skip(2));
    const LONG locks = zel::ModuleLockCount();
    const LONG live = Live();

    auto poisoned = reinterpret_cast<IEnumZelIOSignal*>(0x1);
    IEnumZelIOSignal* clone = poisoned;
    zel::testing::FailRecordAllocation(1);
    EXPECT_EQ(E_OUTOFMEMORY, source->Clone(&clone));
    EXPECT_EQ(nullptr, clone);
    EXPECT_EQ(locks, zel::ModuleLockCount());
    EXPECT_EQ(live, Live());

    if (zel::testing::kPlatformHooks) {
        // The platform's own switch reaches the same allocation.
        clone = poisoned;
        zel::testing::FailAllocation(1);
        EXPECT_EQ(E_OUTOFMEMORY, source->Clone(&clone));
        EXPECT_EQ(nullptr, clone);
        EXPECT_EQ(locks, zel::ModuleLockCount());
        EXPECT_EQ(live, Live());
    }

    // The source is unharmed, its cursor where it was.
    Records<SignalKind> got(1);
    ASSERT_EQ(S_OK, source->RemNext(1, got.data(), nullptr));
    EXPECT_EQ(OleString(OLESTR("sig_2")), OleString(got[0].name));
}

// A string that cannot be duplicated fails the fetch with E_OUTOFMEMORY: nothing is handed out
// (the caller's records are left zeroed), nothing leaks, and the cursor stays where it was, so
// the next fetch gets the same records whole. Every allocation of the fetch fails in turn.
template <class Kind>
class EnumLostString : public EnumFailure {};
using Kinds = ::testing::Types<SignalKind, SignalExKind, UnitKind, BusKind>;
TYPED_TEST_SUITE(EnumLostString, Kinds);

TYPED_TEST(EnumLostString, FailsTheFetchAndTheCloneInsteadOfHandingOutANull) {
    if (!zel::testing::kPlatformHooks) GTEST_SKIP() << "needs the native allocation switch";
    using Record = typename TypeParam::Record;
    Records<TypeParam> mine(4);
    mine.FillAll();
    auto e = MakeOwned<TypeParam>(4);
    ASSERT_TRUE(e);
    ASSERT_EQ(S_OK, e->Skip(1));
    const LONG live = this->Live();
    // Records 2 and 3 have every string; record 1 has none.
    const ULONG strings = 2 * std::size(TypeParam::kStrings);
    Record zero;
    std::memset(static_cast<void*>(&zero), 0, sizeof zero);
    for (ULONG n = 1; n <= strings; ++n) {
        SCOPED_TRACE(n);
        Records<TypeParam> got(3);
        ULONG fetched = 0xDEADBEEF;
        zel::testing::FailAllocation(n);
        EXPECT_EQ(E_OUTOFMEMORY, e->RemNext(3, got.data(), &fetched));
        zel::testing::FailAllocation(0);
        EXPECT_EQ(0u, fetched);
        EXPECT_EQ(live, this->Live());
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(0, std::memcmp(&zero, &got[i], sizeof zero)) << "record " << i;

        ASSERT_EQ(S_OK, e->RemNext(3, got.data(), &fetched));
        EXPECT_EQ(3u, fetched);
        for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(SameRecordApart<TypeParam>(mine[i + 1], got[i]));
        got.FreeStrings();
        ASSERT_EQ(S_OK, e->Reset());
        ASSERT_EQ(S_OK, e->Skip(1));
    }

    // A clone copies the array (the first allocation) and then all four records.
    for (ULONG n = 1; n <= 1 + 3 * std::size(TypeParam::kStrings); ++n) {
        SCOPED_TRACE(n);
        auto poisoned = reinterpret_cast<typename TypeParam::Interface*>(0x1);
        typename TypeParam::Interface* clone = poisoned;
        zel::testing::FailAllocation(n);
        EXPECT_EQ(E_OUTOFMEMORY, e->Clone(&clone));
        zel::testing::FailAllocation(0);
        EXPECT_EQ(nullptr, clone);
        EXPECT_EQ(live, this->Live());
    }
}

// A copy policy that can fail, for the enumerator's own unwinding.
struct FailingBusCopy : _ZelCopyZelIOBusObject {
    static inline int failIn = 0;  // the failIn-th copy from now fails; 0: none
    static HRESULT copy(ZelIOBusObject* dst, const ZelIOBusObject* src) noexcept {
        if (failIn > 0 && --failIn == 0) return E_ABORT;
        return _ZelCopyZelIOBusObject::copy(dst, src);
    }
};
using FailingBusEnum = zel::ComObject<
    ZelEnum<IEnumZelIOBus, &IID_IEnumZelIOBus, ZelIOBusObject, FailingBusCopy,
            _ZelCmp<ZelIOBusObject>, _ZelFilter<ZelIOBusObject>, zel::MultiThreadModel>>;

// InitRange copying the records fails partway (armed by arm, ending in expected): what it had
// copied is destroyed again, it keeps no range and takes no reference on the owner.
template <class Kind, class Enum>
void ExpectInitRangeUnwinds(size_t records, void (*arm)(), HRESULT expected) {
    Records<Kind> mine(records);
    mine.FillAll();
    const LONG live = zel::testing::LiveBstrCount();
    CountingOwner owner;
    Enum* e = nullptr;
    ASSERT_EQ(S_OK, Enum::Create(&e));
    arm();
    EXPECT_EQ(expected, e->InitRange(mine.data(), mine.data() + records, &owner, EnumFlag_Copy));
    EXPECT_EQ(0, owner.refs);
    EXPECT_EQ(live, zel::testing::LiveBstrCount());
    Records<Kind> got(1);
    EXPECT_EQ(E_FAIL, e->RemNext(1, got.data(), nullptr));
    delete e;
    EXPECT_EQ(live, zel::testing::LiveBstrCount());
}

TEST_F(EnumFailure, AFailedCopyingInitRangeLeavesNoRangeAndTakesNoOwner) {
    struct Case {
        const char* what;
        void (*check)(size_t records, void (*arm)(), HRESULT expected);
        size_t records;
        void (*arm)();
        HRESULT expected;
    };
    const Case cases[] = {
        {"no memory for the copy of the records",
         &ExpectInitRangeUnwinds<SignalKind, zel::ZelSignalEnum>, 3,
         [] { zel::testing::FailRecordAllocation(1); }, E_OUTOFMEMORY},
        // The two records copied before the failure hold strings that must be freed again.
        {"the third record's copy fails", &ExpectInitRangeUnwinds<BusKind, FailingBusEnum>, 4,
         [] { FailingBusCopy::failIn = 3; }, E_ABORT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.check(c.records, c.arm, c.expected);
    }
}

// A failed fetch hands out nothing: what it wrote is destroyed, the count is 0, and the records
// it had passed are fetched again by the next call instead of being lost.
TEST_F(EnumFailure, AFailedCopyInRemNextHandsOutNothingAndLosesNothing) {
    Records<BusKind> mine(4);
    mine.FillAll();
    FailingBusEnum* e = nullptr;
    ASSERT_EQ(S_OK, FailingBusEnum::Create(&e));
    ASSERT_EQ(S_OK, e->InitRange(mine.data(), mine.data() + 4, nullptr, EnumFlag_NoCopy));
    zel::ComPtr<IEnumZelIOBus> p;
    ASSERT_EQ(S_OK, e->QueryInterface(IID_IEnumZelIOBus, p.put_void()));
    ASSERT_EQ(S_OK, p->Skip(1));

    const LONG live = Live();
    Records<BusKind> got(3);
    ULONG fetched = 0xDEADBEEF;
    FailingBusCopy::failIn = 3;
    EXPECT_EQ(E_ABORT, p->RemNext(3, got.data(), &fetched));
    EXPECT_EQ(0u, fetched);
    EXPECT_EQ(live, Live());
    // What was written is released and zeroed: freeing the array frees nothing twice.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(nullptr, got[i].name);
        EXPECT_EQ(nullptr, got[i].type);
    }

    EXPECT_EQ(S_OK, p->RemNext(3, got.data(), &fetched));
    EXPECT_EQ(3u, fetched);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(SameRecordApart<BusKind>(mine[i + 1], got[i]));
}

}  // namespace
