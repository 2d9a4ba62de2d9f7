// Sort runs a merge-exchange network that its comparison policy drives. The shipped policy never
// exchanges; a policy that orders records shows that the network itself sorts every size.
#include "tests/enum/EnumTestSupport.h"

#include <algorithm>
#include <random>

using namespace enumtest;

namespace {

struct ByAccessLevel {
    static bool exchange(const ZelIOBusObject& earlier, const ZelIOBusObject& later) noexcept {
        return earlier.accessLevel > later.accessLevel;
    }
};
using OrderingBusEnum = zel::ComObject<
    ZelEnum<IEnumZelIOBus, &IID_IEnumZelIOBus, ZelIOBusObject, _ZelCopyZelIOBusObject,
            ByAccessLevel, _ZelFilter<ZelIOBusObject>, zel::MultiThreadModel>>;

// Sorts the records in place (no copy, so the caller's vector shows the result).
template <class Enum>
void SortInPlace(std::vector<ZelIOBusObject>& records, INT mode) {
    Enum* e = nullptr;
    ASSERT_EQ(S_OK, Enum::Create(&e));
    ASSERT_EQ(S_OK, e->InitRange(records.data(), records.data() + records.size(), nullptr,
                                 EnumFlag_NoCopy));
    zel::ComPtr<IEnumZelIOBus> p;
    ASSERT_EQ(S_OK, e->QueryInterface(IID_IEnumZelIOBus, p.put_void()));
    EXPECT_EQ(S_OK, p->Sort(mode));
}

std::vector<ZelIOBusObject> RandomLevels(size_t n, std::mt19937& rng) {
    std::vector<ZelIOBusObject> v(n);
    std::uniform_int_distribution<int> level(0, static_cast<int>(n / 2));  // with repeats
    for (size_t i = 0; i < n; ++i) {
        std::memset(static_cast<void*>(&v[i]), 0, sizeof(ZelIOBusObject));
        v[i].accessLevel = static_cast<ZelIOAccessLevels>(level(rng));
        v[i].physicalState = static_cast<ZelIOBusPhysicalState>(i);  // identifies the record
    }
    return v;
}

std::vector<int> Levels(const std::vector<ZelIOBusObject>& v) {
    std::vector<int> out;
    for (const ZelIOBusObject& r : v) out.push_back(r.accessLevel);
    return out;
}

TEST(EnumSort, TheNetworkSortsEverySizeWhenThePolicyOrders) {
    std::mt19937 rng(12345);
    for (size_t n = 0; n <= 70; ++n) {
        for (int trial = 0; trial < 8; ++trial) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " trial=" << trial);
            std::vector<ZelIOBusObject> v = RandomLevels(n, rng);
            std::vector<int> expected = Levels(v);
            std::sort(expected.begin(), expected.end());
            std::vector<int> ids;
            for (const ZelIOBusObject& r : v) ids.push_back(r.physicalState);

            SortInPlace<OrderingBusEnum>(v, 0);
            ASSERT_EQ(expected, Levels(v));
            std::vector<int> idsAfter;
            for (const ZelIOBusObject& r : v) idsAfter.push_back(r.physicalState);
            std::sort(idsAfter.begin(), idsAfter.end());
            ASSERT_EQ(ids, idsAfter);  // a permutation: nothing lost or doubled
        }
    }
}

TEST(EnumSort, TheShippedPolicyMovesNoRecordWhateverTheMode) {
    std::mt19937 rng(777);
    for (size_t n : {0, 1, 2, 3, 17, 64, 65}) {
        for (INT mode : {0, 1, -1, 42, INT(0x80000000)}) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " mode=" << mode);
            std::vector<ZelIOBusObject> v = RandomLevels(n, rng);
            const std::vector<ZelIOBusObject> before = v;
            SortInPlace<zel::ZelBusEnum>(v, mode);
            EXPECT_EQ(0, std::memcmp(before.data(), v.data(), n * sizeof(ZelIOBusObject)));
        }
    }
}

// The filter state is not passed on: clones of a filtered and an unfiltered enumerator hand out
// the same records.
TEST(EnumSort, ClonesOfFilteredAndUnfilteredEnumeratorsAgree) {
    auto plain = MakeOwned<UnitKind>(4);
    auto filtered = MakeOwned<UnitKind>(4);
    ASSERT_TRUE(plain && filtered);
    ASSERT_EQ(S_OK, filtered->Filter(3));
    zel::ComPtr<IEnumZelIOUnit> a, b;
    ASSERT_EQ(S_OK, plain->Clone(a.put()));
    ASSERT_EQ(S_OK, filtered->Clone(b.put()));
    Records<UnitKind> fromA(5), fromB(5);
    ULONG na = 0, nb = 0;
    EXPECT_EQ(S_FALSE, a->RemNext(5, fromA.data(), &na));
    EXPECT_EQ(S_FALSE, b->RemNext(5, fromB.data(), &nb));
    ASSERT_EQ(4u, na);
    ASSERT_EQ(4u, nb);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(SameRecordApart<UnitKind>(fromA[i], fromB[i]));
}

}  // namespace
