// The error text: GetLastErrorInfo / SetLastErrorInfo and the reporting routines' formats.
#include "platform/ZelPlatformTesting.h"
#include "errors/ZelObjectBase.h"
#include "tests/support/ServiceFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zeltest::ErrorText;
using zeltest::NewObject;

// The reporting routines are operations of the base class; a bare one shows them without the
// request pattern around them.
struct Reporter : CZelObjectBase {
    // Keeps a null text (nullopt) apart from an empty one (""), a difference several tests below
    // depend on.
    std::optional<std::string> Text() {
        zel::Bstr text;
        EXPECT_EQ(GetErrorText(text.put()), S_OK);
        if (!text) return std::nullopt;
        return zeltest::Utf8(text.get());
    }
};

TEST(ErrorText, FreshObjectHasNullText) {
    auto io = NewObject();
    auto helper = zeltest::Query<IZelHelperBase>(io.get(), IID_IZelHelperBase);
    ASSERT_TRUE(helper);
    // A non-null start value, never dereferenced, shows that the call itself writes the null.
    BSTR text = reinterpret_cast<BSTR>(0x1);
    EXPECT_EQ(helper->GetLastErrorInfo(&text), S_OK);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(helper->GetLastErrorInfo(nullptr), E_POINTER);
}

TEST(ErrorText, SetLastErrorInfoByVariantKind) {
    struct Case {
        const char* label;
        VARTYPE vt;
        const char* text;  // for VT_BSTR: the string (nullptr: a null BSTR)
        HRESULT hr;
        std::optional<std::string> after;
    };
    // Only the exact type VT_BSTR is accepted, and a null string stays different from an empty
    // one. The other kinds return E_FAIL and leave an empty text; the by-reference case is refused
    // although it points to a good string.
    const Case cases[] = {
        {"BSTR", VT_BSTR, "a caller's text", S_OK, "a caller's text"},
        {"null BSTR", VT_BSTR, nullptr, S_OK, std::nullopt},
        {"empty BSTR", VT_BSTR, "", S_OK, ""},
        {"I4", VT_I4, nullptr, E_FAIL, ""},
        {"EMPTY", VT_EMPTY, nullptr, E_FAIL, ""},
        {"BSTR by reference", VT_BSTR | VT_BYREF, nullptr, E_FAIL, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto io = NewObject();
        auto helper = zeltest::Query<IZelHelperBase>(io.get(), IID_IZelHelperBase);
        // The variant only borrows this string. It must not be cleared with VariantClear, which
        // would free what the wrapper still owns.
        zel::Bstr owned = zeltest::Bstr(c.text);
        zel::Bstr target = zeltest::Bstr("by reference");
        BSTR referenced = target.get();
        VARIANT v;
        VariantInit(&v);
        v.vt = c.vt;
        if (c.vt == VT_BSTR) v.bstrVal = owned.get();
        if (c.vt == (VT_BSTR | VT_BYREF)) v.pbstrVal = &referenced;
        if (c.vt == VT_I4) v.lVal = 17;
        EXPECT_EQ(helper->SetLastErrorInfo(&v), c.hr);
        EXPECT_EQ(ErrorText(io.get()), c.after);
        // The text stays until the next report, and the caller's string stays the caller's.
        EXPECT_EQ(ErrorText(io.get()), c.after);
    }
}

TEST(ErrorText, SetLastErrorInfoCopiesUpToFirstNulAndNullVariantKeepsText) {
    auto io = NewObject();
    auto helper = zeltest::Query<IZelHelperBase>(io.get(), IID_IZelHelperBase);
    // A BSTR carries its length, so all five characters reach the call; the stored text still ends
    // at the zero, as "ab".
    const OLECHAR withNul[] = {'a', 'b', 0, 'c', 'd'};
    zel::Variant v = zel::Variant::FromBstr(SysAllocStringLen(withNul, 5));
    EXPECT_EQ(helper->SetLastErrorInfo(v.get()), S_OK);
    EXPECT_EQ(ErrorText(io.get()), "ab");
    // A null variant pointer leaves the old text, unlike a variant of the wrong type, which
    // replaces it with an empty one.
    EXPECT_EQ(helper->SetLastErrorInfo(nullptr), E_POINTER);
    EXPECT_EQ(ErrorText(io.get()), "ab");
}

TEST(ErrorText, ReportingRoutineFormats) {
    Reporter r;
    EXPECT_EQ(
        r.ReportError(E_ABORT, OLESTR("Unit"), 106, OLESTR("%s used %d times"), OLESTR("it"), 3),
        E_ABORT);
    EXPECT_EQ(r.Text(), "it used 3 times:Unit[106]; ");

    // ReportError hands back the code it was given, success codes included, and writes the colon
    // even when the message is empty.
    EXPECT_EQ(r.ReportError(S_FALSE, OLESTR("Unit"), 76, OLESTR("")), S_FALSE);
    EXPECT_EQ(r.Text(), ":Unit[76]; ");

    // AppendTrace adds its entry without a colon; on a null text the entry becomes the whole text.
    r.AppendTrace(OLESTR("Outer"), 170);
    EXPECT_EQ(r.Text(), ":Unit[76]; Outer[170]; ");

    r.SetErrorText(nullptr);
    r.AppendTrace(OLESTR("Outer"), 170);
    EXPECT_EQ(r.Text(), "Outer[170]; ");
}

TEST(ErrorText, ReportControllerErrorByStatusAndData) {
    struct Case {
        const char* label;
        HRESULT status;
        VARTYPE vt;
        const char* text;
        std::optional<std::string> after;  // the text was "before"
    };
    // A success status changes nothing. On failure a VT_BSTR is put directly before the entry,
    // without the colon ReportError adds: "Busy. " gives "Busy. U[125]; ". A null string still
    // counts as text and leaves the entry alone, while any other type tried here brings the stock
    // sentence.
    const Case cases[] = {
        {"success leaves the text", S_OK, VT_BSTR, "ignored", "before"},
        {"other success leaves the text", S_FALSE, VT_EMPTY, nullptr, "before"},
        {"failure with text", E_FAIL, VT_BSTR, "Busy. ", "Busy. U[125]; "},
        {"failure with null text", E_FAIL, VT_BSTR, nullptr, "U[125]; "},
        {"failure without text", E_ACCESSDENIED, VT_EMPTY, nullptr,
         "Controller error, no errinfo available; U[125]; "},
        {"failure with a number", E_FAIL, VT_I4, nullptr,
         "Controller error, no errinfo available; U[125]; "},
        {"failure with a string by reference", E_FAIL, VT_BSTR | VT_BYREF, nullptr,
         "Controller error, no errinfo available; U[125]; "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Reporter r;
        // A known earlier text tells a text left alone from one replaced.
        r.SetErrorText(OLESTR("before"));
        zel::Bstr text = zeltest::Bstr(c.text);
        BSTR referenced = text.get();
        ZelOutParams out{};
        out.status = c.status;
        out.data.vt = c.vt;
        if (c.vt == VT_BSTR) out.data.bstrVal = text.get();
        if (c.vt == (VT_BSTR | VT_BYREF)) out.data.pbstrVal = &referenced;
        EXPECT_EQ(r.ReportControllerError(out, OLESTR("U"), 125), c.status);
        EXPECT_EQ(r.Text(), c.after);
    }
}

// Only messages carrying a caller's text can reach the formatting limit; the message is cut,
// its entry is not.
TEST(ErrorText, LongMessageIsCutBeforeTheEntry) {
    Reporter r;
    const std::string longText(1500, 'x');
    const zeltest::OleString ole = zeltest::Ole(longText.c_str());
    r.ReportError(E_INVALIDARG, OLESTR("U"), 67, OLESTR("url: %s"), ole.c_str());
    // The message is cut at 1023 characters: "url: " takes 5, so 1018 of the 1500 x's remain. The
    // entry is added after the cut and does not count towards the limit.
    EXPECT_EQ(r.Text(), "url: " + std::string(1023 - 5, 'x') + ":U[67]; ");
}

// Lack of memory inside the routines gives no result code: a replaced text is left null rather
// than stale, an appended one is left as it was, and nothing leaks.
TEST(ErrorText, AllocationFailureIsContained) {
    if (!zel::testing::kPlatformHooks) GTEST_SKIP() << "needs the allocation-failure switch";
    Reporter r;
    r.ReportError(E_FAIL, OLESTR("U"), 1, OLESTR("first"));
    // Counted while the object holds one text, so the same count at the end requires it to hold
    // just one again.
    const LONG live = zel::testing::LiveBstrCount();

    // Fails one allocation only: the copy that Text() makes right after the append succeeds. The
    // switch is therefore set again before each call under test.
    zel::testing::FailAllocation(1);
    r.AppendTrace(OLESTR("U"), 2);
    EXPECT_EQ(r.Text(), "first:U[1]; ");

    zel::testing::FailAllocation(1);
    EXPECT_EQ(r.ReportError(E_ABORT, OLESTR("U"), 3, OLESTR("second")), E_ABORT);
    EXPECT_EQ(r.Text(), std::nullopt);

    // Puts a text back after the failed report left none, so that the next two failures have
    // something to copy or to keep.
    r.ReportError(E_FAIL, OLESTR("U"), 1, OLESTR("first"));
    zel::testing::FailAllocation(1);
    BSTR copy = reinterpret_cast<BSTR>(0x1);
    EXPECT_EQ(r.GetErrorText(&copy), E_OUTOFMEMORY);
    EXPECT_EQ(copy, nullptr);

    zel::testing::FailAllocation(1);
    // Unlike ReportError, SetErrorText returns the lack of memory to its caller and keeps the old
    // text.
    EXPECT_EQ(r.SetErrorText(OLESTR("third")), E_OUTOFMEMORY);
    EXPECT_EQ(r.Text(), "first:U[1]; ");
    zel::testing::FailAllocation(0);
    EXPECT_EQ(zel::testing::LiveBstrCount(), live);
}

}  // namespace
