// Sort runs a merge-exchange network that its comparison policy drives. The shipped policy never
// exchanges; a policy that orders records shows that the network itself sorts every size.
#include "tests/enum/EnumTestSupport.h"

#include <algorithm>
#include <random>

using namespace enumtest;

namespace {

struct ByTime {
    static bool exchange(const ZelIOSignalObject& earlier,
                         const ZelIOSignalObject& later) noexcept {
        return earlier.signalValue.time > later.signalValue.time;
    }
};
using OrderingSignalEnum = zel::ComObject<
    ZelEnum<IEnumZelIOSignal, &IID_IEnumZelIOSignal, ZelIOSignalObject, _ZelCopyZelIOSignalObject,
            ByTime, _ZelFilter<ZelIOSignalObject>, zel::MultiThreadModel>>;

// Sorts the records in place (no copy, so the caller's vector shows the result).
template <class Enum>
void SortInPlace(std::vector<ZelIOSignalObject>& records, INT mode) {
    Enum* e = nullptr;
    ASSERT_EQ(S_OK, Enum::Create(&e));
    ASSERT_EQ(S_OK, e->InitRange(records.data(), records.data() + records.size(), nullptr,
                                 EnumFlag_NoCopy));
    zel::ComPtr<IEnumZelIOSignal> p;
    ASSERT_EQ(S_OK, e->QueryInterface(IID_IEnumZelIOSignal, p.put_void()));
    EXPECT_EQ(S_OK, p->Sort(mode));
}

// Times with repeats; the digital value tells the records apart.
std::vector<ZelIOSignalObject> RandomTimes(size_t n, std::mt19937& rng) {
    std::vector<ZelIOSignalObject> v(n);
    std::uniform_int_distribution<ULONGLONG> time(0, n / 2);
    for (size_t i = 0; i < n; ++i) {
        std::memset(static_cast<void*>(&v[i]), 0, sizeof(ZelIOSignalObject));
        v[i].signalValue.time = time(rng);
        v[i].signalValue.value.digital = static_cast<ULONG>(i);
    }
    return v;
}

std::vector<ULONGLONG> Times(const std::vector<ZelIOSignalObject>& v) {
    std::vector<ULONGLONG> out;
    for (const ZelIOSignalObject& r : v) out.push_back(r.signalValue.time);
    return out;
}

std::vector<ULONG> SortedIds(const std::vector<ZelIOSignalObject>& v) {
    std::vector<ULONG> out;
    for (const ZelIOSignalObject& r : v) out.push_back(r.signalValue.value.digital);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(EnumSort, TheNetworkSortsEverySizeWhenThePolicyOrders) {
    std::mt19937 rng(12345);
    for (size_t n = 0; n <= 70; ++n) {
        for (int trial = 0; trial < 8; ++trial) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " trial=" << trial);
            std::vector<ZelIOSignalObject> v = RandomTimes(n, rng);
            std::vector<ULONGLONG> expected = Times(v);
            std::sort(expected.begin(), expected.end());
            const std::vector<ULONG> ids = SortedIds(v);

            SortInPlace<OrderingSignalEnum>(v, 0);
            ASSERT_EQ(expected, Times(v));
            ASSERT_EQ(ids, SortedIds(v));  // a permutation: nothing lost or doubled
        }
    }
}

TEST(EnumSort, TheShippedPolicyMovesNoRecordWhateverTheMode) {
    std::mt19937 rng(777);
    for (size_t n : {0, 1, 2, 3, 17, 64, 65}) {
        for (INT mode : {0, 1, -1, 42, INT(0x80000000)}) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " mode=" << mode);
            std::vector<ZelIOSignalObject> v = RandomTimes(n, rng);
            const std::vector<ZelIOSignalObject> before = v;
            SortInPlace<zel::ZelSignalEnum>(v, mode);
            EXPECT_TRUE(n == 0 ||
                        std::memcmp(before.data(), v.data(), n * sizeof(ZelIOSignalObject)) == 0);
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
