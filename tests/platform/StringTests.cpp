// Automation strings and variants as the server relies on them; the same cases run against the
// real API on win32.
#include "platform/ZelHolders.h"
#include "platform/ZelPlatformTesting.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace {

using zel::Bstr;
using zel::testing::OleString;

// Exercises Automation strings and variants through the platform API: lengths, null handling,
// ordering, clearing, and the hooks that count strings and fail allocations. Strings that must be
// freed are handed to a Bstr, whose scope decides when they go, and PrefixOf lets the length tests
// compare the API's answer with the memory in front of the characters. Tests that look at the
// live-string count take a baseline first and compare with that, because the count covers more
// than the test's own strings. The hook tests share a fixture that skips them where there are no
// hooks and disarms the failure switch afterwards.
UINT PrefixOf(BSTR s) {
    UINT prefix;
    // The length sits in the four bytes directly before the first character. Copying it out avoids
    // reading character storage through a UINT pointer.
    std::memcpy(&prefix, reinterpret_cast<const BYTE*>(s) - sizeof(UINT), sizeof(UINT));
    return prefix;
}

TEST(BstrTest, LengthCountsEmbeddedNulsAndPrefixHoldsByteLength) {
    const OLECHAR text[] = OLESTR("ab\0cd");
    // The explicit count carries the copy past the NUL in the middle: 5 characters of 2 bytes make
    // the 10 bytes expected below.
    Bstr s(SysAllocStringLen(text, 5));
    ASSERT_TRUE(s);
    EXPECT_EQ(5u, SysStringLen(s.get()));
    EXPECT_EQ(10u, SysStringByteLen(s.get()));
    EXPECT_EQ(10u, PrefixOf(s.get()));
    // Both sides are built with a count; built from the bare pointer they would end at "ab" and
    // the lost tail would go unnoticed.
    EXPECT_EQ(OleString(text, 5), OleString(s.get(), 5));
    EXPECT_EQ(0, s.get()[5]) << "a BSTR is NUL terminated after its length";
}

TEST(BstrTest, SysAllocStringStopsAtTheFirstNul) {
    const OLECHAR text[] = OLESTR("ab\0cd");
    Bstr s(SysAllocString(text));
    ASSERT_TRUE(s);
    EXPECT_EQ(2u, SysStringLen(s.get()));
    // Two characters of 2 bytes: the prefix counts bytes and leaves out the terminator.
    EXPECT_EQ(4u, PrefixOf(s.get()));
    EXPECT_EQ(0, s.get()[2]);
}

TEST(BstrTest, NullAndEmpty) {
    EXPECT_EQ(nullptr, SysAllocString(nullptr));
    EXPECT_EQ(0u, SysStringLen(nullptr));
    EXPECT_EQ(0u, SysStringByteLen(nullptr));
    // Null must be accepted here; there is nothing to check but that the call returns.
    SysFreeString(nullptr);

    Bstr empty(SysAllocString(OLESTR("")));
    ASSERT_TRUE(empty) << "an empty string is a string, not null";
    EXPECT_EQ(0u, SysStringLen(empty.get()));
    EXPECT_EQ(0, empty.get()[0]);
}

TEST(BstrTest, AllocStringLenWithoutTextGivesRoomForThatManyCharacters) {
    Bstr s(SysAllocStringLen(nullptr, 7));
    ASSERT_TRUE(s);
    EXPECT_EQ(7u, SysStringLen(s.get()));
    // Only the terminator is checked on every platform. The characters before it are uninitialised
    // on Windows, so the zero fill is expected under the hooks alone.
    EXPECT_EQ(0, s.get()[7]);
    if (zel::testing::kPlatformHooks) {
        EXPECT_EQ(OleString(7, 0), OleString(s.get(), 7));
    }
}

// A name for a test row; null and empty strings are distinct cases of VarBstrCmp.
struct CmpCase {
    const char* name;
    // An unset value becomes a null BSTR, a set but empty one an allocated string of length 0.
    std::optional<OleString> left, right;
    ULONG flags;
    HRESULT expected;
};

class VarBstrCmpTest : public ::testing::TestWithParam<CmpCase> {};

// Passes the size explicitly, so an empty text still allocates a string and does not collapse into
// the null case.
Bstr Make(const std::optional<OleString>& text) {
    return text ? Bstr(SysAllocStringLen(text->data(), UINT(text->size()))) : Bstr();
}

TEST_P(VarBstrCmpTest, ComparesAsWindowsDoes) {
    const CmpCase& c = GetParam();
    Bstr l = Make(c.left), r = Make(c.right);
    // VarBstrCmp answers with VARCMP codes, not with a negative, zero or positive number, so the
    // exact code is compared.
    EXPECT_EQ(c.expected, VarBstrCmp(l.get(), r.get(), LOCALE_USER_DEFAULT, c.flags));
}

// A typed empty string: writing {} in a row would leave the optional unset and test null instead.
const OleString kEmpty;

// The order is linguistic, not by code unit: "a" comes before "B" although 0x61 is above 0x42, and
// "Host" comes after "host" although 0x48 is below 0x68. Row names become part of the test names,
// so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, VarBstrCmpTest,
    ::testing::Values(CmpCase{"NullNull", std::nullopt, std::nullopt, 0, VARCMP_EQ},
                      CmpCase{"NullEmpty", std::nullopt, kEmpty, 0, VARCMP_EQ},
                      CmpCase{"EmptyNull", kEmpty, std::nullopt, 0, VARCMP_EQ},
                      CmpCase{"NullText", std::nullopt, OLESTR("a"), 0, VARCMP_LT},
                      CmpCase{"TextNull", OLESTR("a"), std::nullopt, 0, VARCMP_GT},
                      CmpCase{"EmptyText", kEmpty, OLESTR("a"), 0, VARCMP_LT},
                      CmpCase{"Same", OLESTR("tcp://host:1"), OLESTR("tcp://host:1"), 0, VARCMP_EQ},
                      CmpCase{"Less", OLESTR("abc"), OLESTR("abd"), 0, VARCMP_LT},
                      CmpCase{"Greater", OLESTR("abd"), OLESTR("abc"), 0, VARCMP_GT},
                      CmpCase{"PrefixIsLess", OLESTR("ab"), OLESTR("abc"), 0, VARCMP_LT},
                      CmpCase{"LettersBeforeCase", OLESTR("a"), OLESTR("B"), 0, VARCMP_LT},
                      CmpCase{"CaseMatters", OLESTR("Host"), OLESTR("host"), 0, VARCMP_GT},
                      CmpCase{"IgnoreCase", OLESTR("Host"), OLESTR("hOST"), NORM_IGNORECASE,
                              VARCMP_EQ},
                      CmpCase{"IgnoreCaseStillOrders", OLESTR("HOSTA"), OLESTR("hostb"),
                              NORM_IGNORECASE, VARCMP_LT}),
    [](const auto& info) { return std::string(info.param.name); });

// An object whose references a test can count.
struct CountedUnknown : IUnknown {
    // Starts with the test's own reference.
    LONG refs = 1;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        // COM requires the out pointer to be null on failure; the comma expression sets it and
        // then yields the error code.
        if (riid != IID_IUnknown) return *ppv = nullptr, E_NOINTERFACE;
        AddRef();
        *ppv = this;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    // Never deletes: the object lives on the test's stack, and the count is all that is wanted.
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
};

TEST(VariantTest, ClearFreesAStringAndReleasesAnInterfaceButNotByReference) {
    const LONG before = zel::testing::LiveBstrCount();
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(VT_EMPTY, v.vt);

    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(OLESTR("text"));
    EXPECT_EQ(S_OK, VariantClear(&v));
    EXPECT_EQ(VT_EMPTY, v.vt);
    EXPECT_EQ(before, zel::testing::LiveBstrCount());

    CountedUnknown unk;
    v.vt = VT_UNKNOWN;
    v.punkVal = &unk;
    // This is the reference the variant owns. It takes the count from 1 to 2, and VariantClear
    // must bring it back to 1.
    unk.AddRef();
    EXPECT_EQ(S_OK, VariantClear(&v));
    EXPECT_EQ(VT_EMPTY, v.vt);
    EXPECT_EQ(1, unk.refs);

    Bstr owned(SysAllocString(OLESTR("kept")));
    BSTR ref = owned.get();
    // With VT_BYREF the variant only points at a BSTR variable of the caller. Freeing through it
    // would leave owned to free the same string again.
    v.vt = VT_BYREF | VT_BSTR;
    v.pbstrVal = &ref;
    EXPECT_EQ(S_OK, VariantClear(&v));
    EXPECT_EQ(VT_EMPTY, v.vt);
    EXPECT_EQ(OleString(OLESTR("kept")), OleString(owned.get())) << "by reference: not freed";
}

// The native hooks: live strings and the allocation-failure switch.
class PlatformHooksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!zel::testing::kPlatformHooks) GTEST_SKIP() << "the real platform has no test hooks";
    }
    // Runs after a skip or a failed assertion too, so an armed failure cannot reach the next test.
    void TearDown() override { zel::testing::FailAllocation(0); }
};

TEST_F(PlatformHooksTest, LiveStringsAreCounted) {
    const LONG before = zel::testing::LiveBstrCount();
    {
        // The inner scope ends both strings before the count is read again.
        Bstr a(SysAllocString(OLESTR("a"))), b(SysAllocStringLen(nullptr, 3));
        EXPECT_EQ(before + 2, zel::testing::LiveBstrCount());
    }
    EXPECT_EQ(before, zel::testing::LiveBstrCount());
}

TEST_F(PlatformHooksTest, FailsTheNthAllocationOverAllThreeAllocators) {
    const LONG before = zel::testing::LiveBstrCount();
    // Counting starts at this call and runs across the allocators: string 1, task memory 2, string
    // 3, which fails.
    zel::testing::FailAllocation(3);
    Bstr first(SysAllocString(OLESTR("1")));
    void* second = CoTaskMemAlloc(8);
    Bstr third(SysAllocStringLen(OLESTR("3"), 1));
    void* fourth = CoTaskMemAlloc(8);
    EXPECT_TRUE(first);
    EXPECT_NE(nullptr, second);
    EXPECT_FALSE(third) << "the third allocation from the switch fails";
    EXPECT_NE(nullptr, fourth) << "only one allocation fails";
    CoTaskMemFree(second);
    CoTaskMemFree(fourth);
    // Only first is still alive, hence one above the baseline.
    EXPECT_EQ(before + 1, zel::testing::LiveBstrCount()) << "a failed string is not live";

    zel::testing::FailAllocation(1);
    EXPECT_EQ(nullptr, CoTaskMemAlloc(1));
    // Arms the very next allocation and disarms it again before anything is allocated.
    zel::testing::FailAllocation(1);
    zel::testing::FailAllocation(0);
    Bstr after(SysAllocString(OLESTR("x")));
    EXPECT_TRUE(after) << "0 switches the failure off";
}

}  // namespace
