// What must hold for each of the four record kinds: the interfaces answered, copies handed out,
// and who frees which string.
#include "tests/enum/EnumTestSupport.h"

#include "platform/ZelPlatformTesting.h"

using namespace enumtest;

namespace {

template <class Kind>
class EnumKind : public ::testing::Test {
  protected:
    using Record = typename Kind::Record;
    using Interface = typename Kind::Interface;
    static constexpr size_t kStringsPerRecord = std::size(Kind::kStrings);

    // Strings alive in the process; only the native platform counts them.
    static LONG Live() { return zel::testing::LiveBstrCount(); }
    // Strings Fill makes for records 0..n-1 (record 1 has none).
    static LONG StringsOf(int n) {
        return static_cast<LONG>(kStringsPerRecord) * (n > 1 ? n - 1 : n);
    }
};

using Kinds = ::testing::Types<SignalKind, SignalExKind, UnitKind, BusKind>;
TYPED_TEST_SUITE(EnumKind, Kinds);

TYPED_TEST(EnumKind, AnswersItsInterfaceAndTheInternalOne) {
    using Interface = typename TestFixture::Interface;
    auto e = MakeOwned<TypeParam>(2);
    ASSERT_TRUE(e);

    void* unknown = nullptr;
    ASSERT_EQ(S_OK, e->QueryInterface(IID_IUnknown, &unknown));
    EXPECT_EQ(static_cast<void*>(e.get()), unknown);  // IUnknown is the enumerator interface
    static_cast<IUnknown*>(unknown)->Release();

    zel::ComPtr<IZelEnumInternal> internal;
    ASSERT_EQ(S_OK, e.As(IID_IZelEnumInternal, &internal));
    zel::ComPtr<Interface> back;
    ASSERT_EQ(S_OK, internal.As(*TypeParam::kIid, &back));
    EXPECT_EQ(e.get(), back.get());
    ASSERT_EQ(S_OK, internal->QueryInterface(IID_IUnknown, &unknown));
    EXPECT_EQ(static_cast<void*>(e.get()), unknown);
    static_cast<IUnknown*>(unknown)->Release();

    const IID* others[] = {&IID_IEnumZelIOSignal, &IID_IEnumZelIOSignalEx, &IID_IEnumZelIOUnit,
                           &IID_IEnumZelIOBus,    &IID_IZelBase,           &IID_IClassFactory};
    for (const IID* other : others) {
        if (IsEqualIID(*other, *TypeParam::kIid)) continue;
        void* p = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(E_NOINTERFACE, e->QueryInterface(*other, &p));
        EXPECT_EQ(nullptr, p);
    }
}

TYPED_TEST(EnumKind, HandsOutIndependentCopies) {
    using Record = typename TestFixture::Record;
    Record* inside = nullptr;
    auto e = MakeOwned<TypeParam>(3, &inside);
    ASSERT_TRUE(e);
    const LONG before = TestFixture::Live();
    {
        Records<TypeParam> got(3);
        ULONG fetched = 0;
        ASSERT_EQ(S_OK, e->RemNext(3, got.data(), &fetched));
        ASSERT_EQ(3u, fetched);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(SameRecordApart<TypeParam>(inside[i], got[i]));
            if (i == 1) {
                for (BSTR Record::*m : TypeParam::kStrings) EXPECT_EQ(nullptr, got[i].*m);
            }
        }
        if (zel::testing::kPlatformHooks) {
            EXPECT_EQ(before + TestFixture::StringsOf(3), TestFixture::Live());
        }
        // The copies belong to the caller: they stay intact after the enumerator is gone.
        e.reset();
        Records<TypeParam> expected(3);
        expected.FillAll();
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(SameRecordApart<TypeParam>(expected[i], got[i]));
    }
    if (zel::testing::kPlatformHooks) {
        EXPECT_EQ(before - TestFixture::StringsOf(3), TestFixture::Live());
    }
}

// After the last Release every string and the array are freed once (a double free or a leak of
// the array shows in the sanitizer builds); a copy frees its own strings and never the caller's.
TYPED_TEST(EnumKind, OwnershipFollowsTheFlags) {
    if (!zel::testing::kPlatformHooks) GTEST_SKIP() << "needs the native live-string count";
    using Enum = typename TypeParam::Enum;
    const LONG base = TestFixture::Live();

    auto owned = MakeOwned<TypeParam>(5);
    ASSERT_TRUE(owned);
    EXPECT_EQ(base + TestFixture::StringsOf(5), TestFixture::Live());
    owned.reset();
    EXPECT_EQ(base, TestFixture::Live());

    // Discarded before it was handed out: deletion frees what InitRange took over.
    auto* array = zel::AllocRecordArray<typename TestFixture::Record>(4);
    ASSERT_NE(nullptr, array);
    for (int i = 0; i < 4; ++i) TypeParam::Fill(array[i], i);
    Enum* e = nullptr;
    ASSERT_EQ(S_OK, Enum::Create(&e));
    ASSERT_EQ(S_OK, e->InitRange(array, array + 4, nullptr, EnumFlag_TakeOwnership));
    delete e;
    EXPECT_EQ(base, TestFixture::Live());

    Records<TypeParam> mine(5);
    mine.FillAll();
    const LONG withMine = TestFixture::Live();
    for (ULONG flags : {EnumFlag_NoCopy, EnumFlag_Copy}) {
        SCOPED_TRACE(flags);
        ASSERT_EQ(S_OK, Enum::Create(&e));
        ASSERT_EQ(S_OK, e->InitRange(mine.data(), mine.data() + 5, nullptr, flags));
        EXPECT_EQ(withMine + (flags == EnumFlag_Copy ? TestFixture::StringsOf(5) : 0),
                  TestFixture::Live());
        zel::ComPtr<typename TestFixture::Interface> p;
        ASSERT_EQ(S_OK, e->QueryInterface(*TypeParam::kIid, p.put_void()));
        p.reset();
        EXPECT_EQ(withMine, TestFixture::Live());
    }
    // The caller's records are untouched.
    Records<TypeParam> fresh(5);
    fresh.FillAll();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(SameRecordApart<TypeParam>(fresh[i], mine[i]));
}

}  // namespace
