// The automation object model through the vtable half of its dual interfaces, against the
// scripted fake connection: what filters send, whole results over several pages, collections,
// enumerators and record objects, and errors with their descriptions.
#include "automation/ZelAutoSystem.h"
#include "com/ZelComObject.h"
#include "com/ZelModuleLock.h"
#include "platform/ZelPlatformTesting.h"
#include "tests/automation/AutomationSupport.h"
#include "tests/support/ServiceFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using zeltest::Bstr;
using zeltest::Utf8;
using namespace zeltest::automation;

// The tests share one pattern: script replies with fake.Answer or fake.Fail in the order the
// requests will come, make the call on a bound root, then compare the results and what Requests()
// returns. Replies are queued before the call because a search fetches its pages inside that one
// call.
class ObjectModel : public zeltest::ServiceTest {
  protected:
    // Gives a new root on each call, with Init already done. A failure is recorded with EXPECT and
    // not ASSERT because ASSERT cannot be used in a function that returns a value, so the test
    // goes on after it.
    zel::ComPtr<IZelAutoSystem> Bound() {
        zel::ComPtr<IZelAutoSystem> io = NewRoot();
        EXPECT_EQ(S_OK, io->Init(Bstr(zeltest::kUrl).get()));
        return io;
    }
    // Leaves the root without Init, which is the state the "call Init first" errors need.
    static zel::ComPtr<IZelAutoSystem> NewRoot() {
        zel::ComPtr<IZelAutoSystem> io;
        EXPECT_EQ(S_OK, zel::CreateComObject<CZelAutoSystem>(IID_IZelAutoSystem, io.put_void()));
        return io;
    }
    // The options of every request since the last call, in order.
    std::vector<std::string> Requests() {
        std::vector<std::string> out;
        // Works on one snapshot of the call list, so the seen_ stored afterwards is the size of
        // exactly the list that was copied from.
        const auto calls = fake.Calls();
        for (std::size_t i = seen_; i < calls.size(); ++i) out.push_back(calls[i].options);
        seen_ = calls.size();
        return out;
    }
    // Index of the first call that Requests() has not returned yet. It starts at 0 for each test,
    // as gtest builds a new fixture object for every one.
    std::size_t seen_ = 0;
};

// ---- filters: what each property sends ----

TEST_F(ObjectModel, SignalFilterPropertiesSelectTheirPieces) {
    // -Method is a mask of the properties that were set: name 1, types 2, category 16, blocked 32,
    // and unit with bus 12. Setting a property is what selects it, not its value, so Blocked set
    // to false still gives 32, while Inverted goes into -Invert and leaves the mask at 0. The
    // types row also shows that lower case and a space after the comma are accepted.
    struct Case {
        const char* what;
        std::function<void(IZelAutoSignalFilter*)> set;
        const char* group;  // the first filter group as sent
    } cases[] = {
        {"nothing set", [](IZelAutoSignalFilter*) {}, "-Method 0 -Invert 0 -Ex 0 "},
        {"name", [](IZelAutoSignalFilter* f) { f->put_Name(Bstr("di_*").get()); },
         "-Method 1 -Invert 0 -Ex 0 -Name di_*"},
        {"types", [](IZelAutoSignalFilter* f) { f->put_Types(Bstr("do, ai").get()); },
         "-Method 2 -Invert 0 -Ex 0 -Type 18"},
        {"unit and bus",
         [](IZelAutoSignalFilter* f) {
             // Two properties in one filter share one mask, and their pieces follow each other
             // with no space between, "-Unit U1-Bus B1". The comparison below is exact, so a
             // separator added there would fail it.
             f->put_Unit(Bstr("U1").get());
             f->put_Bus(Bstr("B1").get());
         },
         "-Method 12 -Invert 0 -Ex 0 -Unit U1-Bus B1"},
        {"category", [](IZelAutoSignalFilter* f) { f->put_Category(Bstr("safety").get()); },
         "-Method 16 -Invert 0 -Ex 0 -Category safety"},
        {"blocked false still selects",
         [](IZelAutoSignalFilter* f) { f->put_Blocked(VARIANT_FALSE); },
         "-Method 32 -Invert 0 -Ex 0 -Blocked 0"},
        {"inverted alone selects nothing",
         [](IZelAutoSignalFilter* f) { f->put_Inverted(VARIANT_TRUE); },
         "-Method 0 -Invert 1 -Ex 0 "},
    };
    auto io = Bound();
    // Called for its side effect: it moves seen_ past whatever was recorded so far, so that each
    // case finds its own request alone.
    Requests();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zel::ComPtr<IZelAutoSignalFilter> f;
        ASSERT_EQ(S_OK, io->NewSignalFilter(f.put()));
        c.set(f.get());
        // The four numbers answer to the four names before them: noelts 0, all 1, mark 0, cc 0.
        // With all at 1 the search ends after this page, which is why one request per case is
        // expected.
        fake.Answer(S_OK, OLESTR("-noelts,all,mark,cc 0,1,0,0"));
        zel::ComPtr<IZelAutoCollection> result;
        ASSERT_EQ(S_OK, io->Signals(Object(f.get()), Missing(), result.put()));
        const auto sent = Requests();
        // ASSERT, because sent[0] is read next and does not exist when nothing was sent.
        ASSERT_EQ(sent.size(), 1u);
        // The left-out second filter still travels, as a group with -Method2 0, so the request has
        // the same two groups whether or not Filter2 is given.
        EXPECT_EQ(sent[0], std::string("-mark 0 -noelts -1 -cc 0\t") + c.group +
                               " -Method2 0 -Invert2 0 -Ex2 0 ");
    }
}

// The mask is numbered per kind of filter: 12 is bus with disabled in a unit filter, but unit with
// bus in a signal filter. Disabled and Stopped both travel as -Blocked, and the unit and bus
// groups carry no -Ex and no second group.
TEST_F(ObjectModel, FilterArgumentsOfEachKind) {
    auto io = Bound();
    Requests();
    zel::ComPtr<IZelAutoUnitFilter> unit;
    ASSERT_EQ(S_OK, io->NewUnitFilter(unit.put()));
    unit->put_Bus(Bstr("CellNet").get());
    unit->put_Disabled(VARIANT_TRUE);
    zel::ComPtr<IZelAutoBusFilter> bus;
    ASSERT_EQ(S_OK, io->NewBusFilter(bus.put()));
    bus->put_Stopped(VARIANT_FALSE);
    bus->put_Inverted(VARIANT_TRUE);

    zel::ComPtr<IZelAutoCollection> r;
    LONG n = 0;
    fake.Answer(S_OK, OLESTR("-noelts,all,mark,cc 0,1,0,0"));
    ASSERT_EQ(S_OK, io->Units(Object(unit.get()), r.put()));
    fake.Answer(S_OK, OLESTR("-noelts,all,mark,cc 0,1,0,0"));
    ASSERT_EQ(S_OK, io->Buses(Object(bus.get()), r.put()));
    // The header says 7 and no record follows, so the count can come from nowhere but the first
    // header number. The request differs from a search as well, with -noelts -3 in place of -1.
    fake.Answer(S_OK, OLESTR("-noelts,all,mark,cc 7,1,0,0\t"));
    // A plain string works as a filter by name: "di_*" becomes -Method 1 with -Name di_*, and the
    // second string fills the second group in the same way.
    ASSERT_EQ(S_OK, io->CountSignals(Text("di_*"), Text("*x"), &n));
    EXPECT_EQ(n, 7);
    const auto sent = Requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], "-mark 0 -noelts -1 -cc 0\t-Method 12 -Invert 0 -Bus CellNet-Blocked 1");
    EXPECT_EQ(sent[1], "-mark 0 -noelts -1 -cc 0\t-Method 4 -Invert 1 -Blocked 0");
    EXPECT_EQ(sent[2],
              "-mark 0 -noelts -3 -cc 0\t-Method 1 -Invert 0 -Ex 0 -Name di_* "
              "-Method2 1 -Invert2 0 -Ex2 0 -Name2 *x");
}

TEST_F(ObjectModel, FilterErrorsAreRaisedWithADescription) {
    auto io = Bound();
    zel::ComPtr<IZelAutoSignalFilter> f;
    ASSERT_EQ(S_OK, io->NewSignalFilter(f.put()));
    // An unknown type, an empty list, an empty last entry and a blank in place of the comma. One
    // bad entry refuses the whole list, so the valid DI in "DI,XX" is not kept either.
    for (const char* types : {"DI,XX", "", "DI,", "DI DO"}) {
        SCOPED_TRACE(types);
        EXPECT_EQ(E_INVALIDARG, f->put_Types(Bstr(types).get()));
        // RaisedText takes the error object off the thread, so each pass sees the error of its own
        // call and not one left by the pass before.
        EXPECT_NE(RaisedText(IID_IZelAutoSignalFilter).find("signal types"), std::string::npos);
    }
    zel::Bstr text;
    f->get_Types(text.put());
    EXPECT_EQ(Utf8(text.get()), "") << "a refused list changes nothing";

    zel::ComPtr<IZelAutoUnitFilter> unit;
    ASSERT_EQ(S_OK, io->NewUnitFilter(unit.put()));
    // Baseline for the check at the end: the kind of the argument has to be tested before a
    // request goes out, so the two refused calls leave this count as it is.
    const std::size_t before = fake.CallCount();
    struct Case {
        const char* what;
        // The table elements own their variants, so the filter's reference lasts for the whole
        // loop and not just for one expression.
        Arg arg;
    } cases[] = {{"a number", Number(42)}, {"a filter of another kind", Object(unit.get())}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zel::ComPtr<IZelAutoCollection> r;
        EXPECT_EQ(DISP_E_TYPEMISMATCH, io->Signals(c.arg, Missing(), r.put()));
        // Reading the error object clears it, so the text is kept here for the comparison with
        // LastError, which the root stores for itself and still has afterwards.
        const std::string why = RaisedText(IID_IZelAutoSystem);
        EXPECT_NE(why.find("Filter must be a signal filter"), std::string::npos) << why;
        zel::Bstr last;
        io->get_LastError(last.put());
        EXPECT_EQ(Utf8(last.get()), why);
    }
    EXPECT_EQ(fake.CallCount(), before) << "nothing was sent";
}

// Each failure's whole text, as clients have matched it; the texts that carry the caller's own
// words keep them whole however long they are, and a "%" in them is no directive.
TEST_F(ObjectModel, ErrorTextsAreExact) {
    auto io = Bound();
    auto unbound = NewRoot();
    zel::ComPtr<IZelAutoSignalFilter> filter;
    ASSERT_EQ(S_OK, io->NewSignalFilter(filter.put()));
    // A collection of one record, which makes the valid range in the index message read "from 1 to
    // 1".
    fake.Answer(S_OK, OLESTR("-noelts,all,mark,cc 1,1,1,0\tdi1;IOSigDI;0;1;1;1\t"));
    zel::ComPtr<IZelAutoCollection> one;
    ASSERT_EQ(S_OK, io->Signals(Missing(), Missing(), one.put()));
    // 1507 characters, ending in printf directives. A text that passed through a fixed buffer
    // would come back cut, and one used as a format string would come back changed.
    const std::string words = std::string(1500, 'w') + "%s%lu%%";

    zel::ComPtr<IZelAutoCollection> c;
    zel::ComPtr<ZelDual> item;
    LONG n = 0;
    VARIANT_BOOL done = VARIANT_FALSE;
    const std::string kFilterTail = ", a name pattern such as \"di_*\", or left out";
    // The calls are lambdas that capture the locals above by reference and run later, in the loop,
    // so those locals must be declared before the table. raisedBy is the interface the error
    // object has to name: the root's, the filter's or the collection's, whichever was called.
    struct Case {
        const char* what;
        std::function<HRESULT()> call;
        const IID* raisedBy;
        HRESULT hr;
        std::string text;
    } cases[] = {
        {"before Init", [&] { return unbound->Signals(Missing(), Missing(), c.put()); },
         &IID_IZelAutoSystem, E_ABORT,
         "The object is not bound to a controller: call Init with the IO system's URL "
         "(\"/NAME/IOSYSTEM\") first"},
        {"a negative timeout", [&] { return io->put_Timeout(-1); }, &IID_IZelAutoSystem,
         E_INVALIDARG,
         "Timeout is in milliseconds per request: 0 (the connection's default) or more"},
        {"a wait of words", [&] { return io->Wait(Text("soon"), &done); }, &IID_IZelAutoSystem,
         DISP_E_TYPEMISMATCH,
         "Wait: TimeoutMs is a number of milliseconds, or left out to wait for as long as it "
         "takes"},
        {"a written word", [&] { return io->WriteSignal(Bstr("do1").get(), Text("on")); },
         &IID_IZelAutoSystem, DISP_E_TYPEMISMATCH,
         "WriteSignal: Value must be a number: 0 or 1 (or a Boolean) for a digital signal, a whole "
         "number from 0 for a group, any number for an analog one"},
        {"a watch without a callback", [&] { return io->Watch(Number(1), Missing(), &n); },
         &IID_IZelAutoSystem, DISP_E_TYPEMISMATCH,
         "Watch: Callback must be a function (an object with a default method taking the batch, "
         "the result code and the error text)"},
        {"a number for a callback", [&] { return io->UnitsAsync(Number(1), Missing(), &n); },
         &IID_IZelAutoSystem, DISP_E_TYPEMISMATCH,
         "Callback must be a function (an object with a default method taking the result, the "
         "result code and the error text), or Nothing to learn of the end through the events only"},
        {"a second signal filter of numbers",
         [&] { return io->Signals(Missing(), Number(2), c.put()); }, &IID_IZelAutoSystem,
         DISP_E_TYPEMISMATCH, "Filter2 must be a signal filter (NewSignalFilter())" + kFilterTail},
        {"a unit filter of numbers", [&] { return io->CountUnits(Number(2), &n); },
         &IID_IZelAutoSystem, DISP_E_TYPEMISMATCH,
         "Filter must be a unit filter (NewUnitFilter())" + kFilterTail},
        {"a bus filter of another kind", [&] { return io->Buses(Object(filter.get()), c.put()); },
         &IID_IZelAutoSystem, DISP_E_TYPEMISMATCH,
         "Filter must be a bus filter (NewBusFilter())" + kFilterTail},
        {"a long list of types", [&] { return filter->put_Types(Bstr(words.c_str()).get()); },
         &IID_IZelAutoSignalFilter, E_INVALIDARG,
         "Types: \"" + words +
             "\" is not a list of signal types; give DI, DO, GI, GO, AI or AO, separated by "
             "commas (\"DI,DO\")"},
        {"a long unknown name", [&] { return one->get_Item(Text(words.c_str()), item.put()); },
         &IID_IZelAutoCollection, DISP_E_BADINDEX,
         "Item(\"" + words + "\"): no record of this collection has that name"},
        {"an index past the end", [&] { return one->get_Item(Number(2), item.put()); },
         &IID_IZelAutoCollection, DISP_E_BADINDEX,
         "Item: the index is not a whole number from 1 to 1"},
        {"an object for an index", [&] { return one->get_Item(Object(one.get()), item.put()); },
         &IID_IZelAutoCollection, DISP_E_TYPEMISMATCH,
         "Item: the index must be a number from 1 to Count or a record's name"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The call must come before RaisedText, in a statement of its own, since the text is read
        // from the error object that the call leaves on this thread.
        EXPECT_EQ(k.hr, k.call());
        EXPECT_EQ(RaisedText(*k.raisedBy), k.text);
    }
}

// ---- whole results ----

TEST_F(ObjectModel, EveryPageMakesOneCollection) {
    auto io = Bound();
    Requests();
    // Three pages of 2, 1 and 1 records. The first two have all at 0, so the search goes on from
    // their marks, 2 and then 3; the third has all at 1 and ends it.
    fake.Answer(S_OK,
                OLESTR("-noelts,all,mark,cc 2,0,2,0\tdi1;IOSigDI;0;1;1;1\tdi2;IOSigDI;0;2;0;1\t"));
    fake.Answer(S_OK, OLESTR("-noelts,all,mark,cc 1,0,3,0\tai1;IOSigAI;0;3;0.1;2\t"));
    fake.Answer(S_OK, OLESTR("-noelts,all,mark,cc 1,1,4,0\tgo1;IOSigGO;0;4;4294967295;0\t"));
    zel::ComPtr<IZelAutoCollection> c;
    ASSERT_EQ(S_OK, io->Signals(Missing(), Missing(), c.put()));
    const auto sent = Requests();
    ASSERT_EQ(sent.size(), 3u);
    // 25 characters are the request header up to and including its tab; the filter groups after it
    // are covered by the filter tests.
    EXPECT_EQ(sent[1].substr(0, 25), "-mark 2 -noelts -1 -cc 0\t") << "paging follows the mark";
    EXPECT_EQ(sent[2].substr(0, 25), "-mark 3 -noelts -1 -cc 0\t");
    LONG count = 0;
    ASSERT_EQ(S_OK, c->get_Count(&count));
    EXPECT_EQ(count, 4);
    EXPECT_EQ(Names(c.get()), (std::vector<std::string>{"di1", "di2", "ai1", "go1"}));

    // Items across the page boundaries, by index and by name (any case).
    EXPECT_EQ(ItemName(c.get(), Number(3)), "ai1");
    EXPECT_EQ(ItemName(c.get(), Text("GO1")), "go1");
    // A double is taken as an index when it is a whole number, as 2.0 is; 1.5 is refused in
    // ItemOutsideTheCollection.
    EXPECT_EQ(ItemName(c.get(), Double(2.0)), "di2");
}

TEST_F(ObjectModel, AnEmptyPageThatKeepsTheMarkEndsTheSearch) {
    auto io = Bound();
    fake.Answer(S_OK, OLESTR("-noelts,all,mark,cc 1,0,5,0\tdi1;IOSigDI;0;1;1;1\t"));
    // No records, all still 0 and the mark still 5: asking again from mark 5 could bring the same
    // page for ever. The search has to stop here and succeed with what it has.
    fake.Answer(S_OK, OLESTR("-noelts,all,mark,cc 0,0,5,0"));
    zel::ComPtr<IZelAutoCollection> c;
    ASSERT_EQ(S_OK, io->Signals(Missing(), Missing(), c.put()));
    EXPECT_EQ(fake.CallCount(), 2u);
    EXPECT_EQ(Names(c.get()), std::vector<std::string>{"di1"});
}

TEST_F(ObjectModel, ItemOutsideTheCollection) {
    auto io = Bound();
    fake.Answer(S_OK,
                OLESTR("-noelts,all,mark,cc 2,1,2,0\tdi1;IOSigDI;0;1;1;1\tdi2;IOSigDI;0;2;0;1\t"));
    zel::ComPtr<IZelAutoCollection> c;
    ASSERT_EQ(S_OK, io->Signals(Missing(), Missing(), c.put()));
    // A value of a usable kind that matches no record gives DISP_E_BADINDEX, while a kind that can
    // never be an index gives DISP_E_TYPEMISMATCH. Indexes start at 1, so 0 is already outside.
    struct Case {
        const char* what;
        Arg index;
        HRESULT hr;
        const char* says;
    } cases[] = {
        {"0", Number(0), DISP_E_BADINDEX, "from 1 to 2"},
        {"Count + 1", Number(3), DISP_E_BADINDEX, "from 1 to 2"},
        {"a fraction", Double(1.5), DISP_E_BADINDEX, "whole number"},
        {"an unknown name", Text("di3"), DISP_E_BADINDEX, "\"di3\""},
        {"an object", Object(c.get()), DISP_E_TYPEMISMATCH, "a number from 1 to Count"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        zel::ComPtr<ZelDual> item;
        EXPECT_EQ(k.hr, c->get_Item(k.index, item.put()));
        EXPECT_FALSE(item);
        EXPECT_NE(RaisedText(IID_IZelAutoCollection).find(k.says), std::string::npos);
    }
}

TEST_F(ObjectModel, EnumeratorNextSkipResetClone) {
    auto io = Bound();
    fake.Answer(S_OK, OLESTR("-noelts,all,mark,cc 3,1,3,0\ta;IOSigDI;0;1;1;1\tb;IOSigDI;0;2;0;1\t"
                             "c;IOSigDI;0;3;0;1\t"));
    zel::ComPtr<IZelAutoCollection> c;
    ASSERT_EQ(S_OK, io->Signals(Missing(), Missing(), c.put()));
    zel::ComPtr<IUnknown> unknown;
    ASSERT_EQ(S_OK, c->get__NewEnum(unknown.put()));
    // get__NewEnum hands out a plain IUnknown, as For Each in automation clients expects, so the
    // enumerator interface has to be queried from it.
    zel::ComPtr<IEnumVARIANT> e = zeltest::Query<IEnumVARIANT>(unknown.get(), IID_IEnumVARIANT);
    ASSERT_TRUE(e);

    // Left uninitialised on purpose of use: Next fills the leading elements it reports in fetched,
    // so just those may be read and cleared.
    VARIANT batch[4];
    // Starts at a value that Next cannot return here, so the check for 1 fails if Next leaves it
    // unwritten.
    ULONG fetched = 99;
    EXPECT_EQ(S_OK, e->Next(1, batch, &fetched));
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(RecordName(batch[0]), "a");
    // What Next returns belongs to the caller; without the clear, the record's reference would
    // leak and batch[0] would be overwritten.
    VariantClear(&batch[0]);
    zel::ComPtr<IEnumVARIANT> clone;
    // Cloned after one item, so the clone stands at "b". The original is then run to its end
    // before the clone moves, which would show a shared position.
    ASSERT_EQ(S_OK, e->Clone(clone.put()));
    // Four are asked for and two remain: both are delivered, and S_FALSE with fetched at 2 reports
    // the shortfall. A further Next at the end gives S_FALSE with 0.
    EXPECT_EQ(S_FALSE, e->Next(4, batch, &fetched)) << "fewer than asked";
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(RecordName(batch[0]) + RecordName(batch[1]), "bc");
    for (ULONG i = 0; i < fetched; ++i) VariantClear(&batch[i]);
    EXPECT_EQ(S_FALSE, e->Next(1, batch, &fetched));
    EXPECT_EQ(fetched, 0u);

    EXPECT_EQ(S_OK, clone->Skip(1)) << "the clone keeps its own position";
    // The fetched pointer may be null when exactly one element is asked for; the result code alone
    // then tells whether it came.
    EXPECT_EQ(S_OK, clone->Next(1, batch, nullptr));
    EXPECT_EQ(RecordName(batch[0]), "c");
    VariantClear(&batch[0]);
    EXPECT_EQ(S_FALSE, clone->Skip(5));
    EXPECT_EQ(S_OK, clone->Reset());
    EXPECT_EQ(S_OK, clone->Next(1, batch, nullptr));
    EXPECT_EQ(RecordName(batch[0]), "a");
    VariantClear(&batch[0]);
}

// ---- record objects ----

TEST_F(ObjectModel, SignalValuesTimesAndQualities) {
    auto io = Bound();
    // 86400 s after the epoch is 1970-01-02 (date 25570); 0x7FFFFFFF is the last Long.
    fake.Answer(S_OK, OLESTR("-noelts,all,mark,cc 4,1,4,0\tai;IOSigAI;15180;0;0.1;1\t"
                             "gi;IOSigGI;0;1F4;2147483647;2\tgo;IOSigGO;0;0;2147483648;0\t"
                             "ao;IOSigAO;0;0;-2.5;7\t"));
    zel::ComPtr<IZelAutoCollection> c;
    ASSERT_EQ(S_OK, io->Signals(Missing(), Missing(), c.put()));
    // The two time fields are hexadecimal, seconds and then milliseconds: "15180" is 86400 s, so
    // timeMs is 86400000, and "1F4" is 500 ms.
    struct Case {
        LONG index;
        const char* type;
        // A group value is a Long while it fits: 2147483647 stays VT_I4, and 2147483648, one more,
        // becomes VT_R8. Analog values are VT_R8 whatever their size.
        VARTYPE vt;
        double value;
        double timeMs;
        // 1 reads as Good and 2 as Bad; 0 and the out-of-range 7 both read as Unknown and are no
        // error.
        const char* quality;
    } cases[] = {
        {1, "AI", VT_R8, 0.1, 86400000, "Good"},
        {2, "GI", VT_I4, 2147483647, 500, "Bad"},
        {3, "GO", VT_R8, 2147483648.0, 0, "Unknown"},
        {4, "AO", VT_R8, -2.5, 0, "Unknown"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.type);
        auto s = Item<IZelAutoSignal>(c.get(), k.index, IID_IZelAutoSignal);
        ASSERT_TRUE(s);
        zel::Bstr type, quality;
        s->get_Type(type.put());
        s->get_Quality(quality.put());
        EXPECT_EQ(Utf8(type.get()), k.type);
        EXPECT_EQ(Utf8(quality.get()), k.quality);
        zel::Variant value;
        ASSERT_EQ(S_OK, s->get_Value(value.get()));
        ASSERT_EQ(value.get()->vt, k.vt);
        // The union member is chosen by the type just checked, and a Long converts to double
        // exactly, so EXPECT_EQ is sound. For 0.1 it is strict: the float 0.1 merely widened would
        // be about 0.1000000015 and would fail.
        EXPECT_EQ(k.vt == VT_I4 ? value.get()->lVal : value.get()->dblVal, k.value)
            << "an analog value is the double its float's shortest text reads as";
        // -1 and not 0, because 0 is the expected time of two of the records and an unwritten
        // result would otherwise pass.
        DOUBLE ms = -1;
        DATE date = -1;
        s->get_TimeMs(&ms);
        s->get_Time(&date);
        EXPECT_EQ(ms, k.timeMs);
        // A DATE counts days, and 25569 is 1970-01-01, so milliseconds are divided by the 86400000
        // in a day.
        EXPECT_DOUBLE_EQ(date, 25569.0 + k.timeMs / 86400000.0);
    }
    // Checks the first record's date against a plain number, so an error in the formula used in
    // the loop cannot hide one in the getter.
    EXPECT_DOUBLE_EQ(
        [&] {
            DATE d = 0;
            Item<IZelAutoSignal>(c.get(), 1, IID_IZelAutoSignal)->get_Time(&d);
            return d;
        }(),
        25570.0);
}

TEST_F(ObjectModel, ExtendedUnitAndBusRecords) {
    auto io = Bound();
    // The 2 in this record is the physical time in seconds, checked below as 2000 ms. Access is
    // decimal, unlike the times: "31" gives 31, where hexadecimal would give 49.
    fake.Answer(S_OK, OLESTR("-noelts,all,mark,cc 1,1,1,0\tdo1;IOSigDO;b;1;1;0;1;2;0;0;Grip;31\t"));
    zel::ComPtr<IZelAutoCollection> c;
    ASSERT_EQ(S_OK, io->SignalsEx(Missing(), Missing(), c.put()));
    auto ex = Item<IZelAutoSignalEx>(c.get(), 1, IID_IZelAutoSignalEx);
    ASSERT_TRUE(ex);
    VARIANT_BOOL blocked = VARIANT_FALSE;
    LONG access = 0;
    zel::Bstr unit, pq;
    zel::Variant logical, physical;
    DATE ptime = 0;
    ex->get_Blocked(&blocked);
    ex->get_Access(&access);
    ex->get_Unit(unit.put());
    ex->get_PhysicalQuality(pq.put());
    ex->get_LogicalValue(logical.get());
    ex->get_PhysicalValue(physical.get());
    ex->get_PhysicalTime(&ptime);
    EXPECT_EQ(blocked, VARIANT_TRUE);
    EXPECT_EQ(access, 31);
    EXPECT_EQ(Utf8(unit.get()), "Grip");
    EXPECT_EQ(Utf8(pq.get()), "Good");
    EXPECT_EQ(logical.get()->lVal, 1);
    EXPECT_EQ(physical.get()->lVal, 0);
    EXPECT_DOUBLE_EQ(ptime, 25569.0 + 2000.0 / 86400000.0);
    EXPECT_TRUE(zeltest::Query<IZelAutoSignal>(ex.get(), IID_IZelAutoSignal))
        << "an extended signal is a signal too";

    fake.Answer(S_OK, OLESTR("-noelts,all,mark,cc 1,1,1,0\tU1;DSQC;CellNet;10;2;3;4\t"));
    ASSERT_EQ(S_OK, io->Units(Missing(), c.put()));
    auto u = Item<IZelAutoUnit>(c.get(), 1, IID_IZelAutoUnit);
    ASSERT_TRUE(u);
    zel::Bstr texts[6];
    u->get_Name(texts[0].put());
    u->get_Type(texts[1].put());
    u->get_Bus(texts[2].put());
    u->get_Address(texts[3].put());
    u->get_LogicalState(texts[4].put());
    u->get_PhysicalState(texts[5].put());
    std::string all;
    // Joining the texts with a bar lets one comparison cover six getters and still shows which one
    // is wrong, as an empty text leaves an empty field. The states come in as numbers and are
    // returned as words.
    for (auto& t : texts) all += Utf8(t.get()) + "|";
    EXPECT_EQ(all, "U1|DSQC|CellNet|10|Enabled|Error|");

    fake.Answer(S_OK, OLESTR("-noelts,all,mark,cc 1,1,1,0\tCellNet;DeviceNet;1;4;16\t"));
    ASSERT_EQ(S_OK, io->Buses(Text("Cell*"), c.put()));
    auto b = Item<IZelAutoBus>(c.get(), 1, IID_IZelAutoBus);
    ASSERT_TRUE(b);
    zel::Bstr logicalState, physicalState;
    b->get_LogicalState(logicalState.put());
    b->get_PhysicalState(physicalState.put());
    b->get_Access(&access);
    EXPECT_EQ(Utf8(logicalState.get()) + "|" + Utf8(physicalState.get()), "Stopped|Startup");
    EXPECT_EQ(access, 16);
}

TEST_F(ObjectModel, RecordsOutliveTheirCollection) {
    auto io = Bound();
    fake.Answer(S_OK, OLESTR("-noelts,all,mark,cc 1,1,1,0\tlonely;IOSigDI;0;1;1;1\t"));
    zel::ComPtr<IZelAutoCollection> c;
    ASSERT_EQ(S_OK, io->Signals(Missing(), Missing(), c.put()));
    auto s = Item<IZelAutoSignal>(c.get(), 1, IID_IZelAutoSignal);
    // With the collection and then the root released, s holds the last reference of the test, so
    // the record itself has to keep alive whatever its name is read from.
    c.reset();
    io.reset();
    zel::Bstr name;
    ASSERT_EQ(S_OK, s->get_Name(name.put()));
    EXPECT_EQ(Utf8(name.get()), "lonely");
}

// ---- errors of the requests ----

TEST_F(ObjectModel, FailuresRaiseTheServiceText) {
    auto io = NewRoot();
    zel::ComPtr<IZelAutoCollection> c;
    EXPECT_EQ(E_ABORT, io->Signals(Missing(), Missing(), c.put()));
    EXPECT_NE(RaisedText(IID_IZelAutoSystem).find("call Init"), std::string::npos);
    // Init checks the form of the URL itself and fails at once, so a malformed one is reported
    // here and not by the first request.
    EXPECT_EQ(E_INVALIDARG, io->Init(Bstr("/x/").get()));
    const std::string malformed = RaisedText(IID_IZelAutoSystem);
    EXPECT_NE(malformed.find("Invalid url"), std::string::npos) << malformed;
    EXPECT_NE(malformed.find("ZelIOSystemImpl["), std::string::npos) << "with its trace";

    io = Bound();
    // The cast is needed because 0xC0040404 is an unsigned literal beyond the range of HRESULT.
    // The caller must get this code back unchanged.
    fake.Answer(static_cast<HRESULT>(0xC0040404), OLESTR("no such unit"));
    EXPECT_EQ(static_cast<HRESULT>(0xC0040404), io->Units(Missing(), c.put()));
    EXPECT_FALSE(c);
    const std::string controller = RaisedText(IID_IZelAutoSystem);
    zel::Bstr last;
    io->get_LastError(last.put());
    EXPECT_EQ(Utf8(last.get()), controller);
    EXPECT_FALSE(controller.empty());

    // A failure on a later page fails the whole search: no partial result passes for success.
    fake.Answer(S_OK, OLESTR("-noelts,all,mark,cc 1,0,1,0\tdi1;IOSigDI;0;1;1;1\t"));
    // The first page has all at 0, so a second request follows and meets this failure.
    fake.Fail(E_FAIL, OLESTR("link down"));
    EXPECT_EQ(E_FAIL, io->Signals(Missing(), Missing(), c.put()));
    EXPECT_FALSE(c);

    // A refused timeout must leave the old one in place, so the getter still gives 0, the
    // connection's default; timeout starts at -1 so that an unwritten result would show.
    EXPECT_EQ(E_INVALIDARG, io->put_Timeout(-5));
    LONG timeout = -1;
    io->get_Timeout(&timeout);
    EXPECT_EQ(timeout, 0);
}

TEST_F(ObjectModel, CommandsAndTheTimeoutReachTheConnection) {
    auto io = Bound();
    ASSERT_EQ(S_OK, io->put_Timeout(1234));
    // The 1 in the answer has to become VARIANT_TRUE, which is -1, so passing the number through
    // would fail the comparison.
    fake.Answer(S_OK, OLESTR("-IsBlocked 1"));
    VARIANT_BOOL blocked = VARIANT_FALSE;
    ASSERT_EQ(S_OK, io->IsAnySignalBlocked(&blocked));
    EXPECT_EQ(blocked, VARIANT_TRUE);
    EXPECT_EQ(fake.LastCall().command, "BlockStatus");
    ASSERT_NE(fake.LastCall().pRip, nullptr);
    // No answer is queued for this command or for Reconfigure, so both rely on the fake succeeding
    // by default.
    ASSERT_EQ(S_OK, io->UnblockAllSignals());
    EXPECT_EQ(fake.LastCall().command, "UnBlockAll");
    ASSERT_EQ(S_OK, io->Reconfigure());
    EXPECT_EQ(fake.LastCall().command, "ReCfg");
    zel::Bstr url;
    io->get_Url(url.put());
    EXPECT_EQ(Utf8(url.get()), zeltest::kUrl);
}

TEST_F(ObjectModel, ManySearchesLeaveNothingBehind) {
    // Taken before the first object is made and compared as a difference, since strings that live
    // outside this test may already be counted.
    const LONG strings = zel::testing::LiveBstrCount();
    {
        // The inner block ends the life of the root before the counts below are read; a root still
        // in scope would count as a leak.
        auto io = Bound();
        // One standing responder serves all 200 searches, where queued answers would be needed one
        // per request.
        fake.Respond([](const zeltest::ConnectionCall&) {
            return zeltest::Reply::Answer(
                S_OK,
                OLESTR("-noelts,all,mark,cc 2,1,2,0\tdi1;IOSigDI;0;1;1;1\tdi2;IOSigDI;0;2;0;1\t"));
        });
        for (int i = 0; i < 200; ++i) {
            zel::ComPtr<IZelAutoCollection> c;
            ASSERT_EQ(S_OK, io->Signals(Text("di*"), Missing(), c.put()));
            ASSERT_EQ(Names(c.get()).size(), 2u);
            // Fetches a record by index too, so that this path and its name string are part of the
            // count besides the enumerator's.
            ItemName(c.get(), Number(2));
        }
        fake.Respond({});
    }
    // Compared with 0 and not with an earlier value, so an object still alive from anywhere in the
    // module fails it.
    EXPECT_EQ(zel::ModuleLockCount(), 0) << "every object is gone";
    // Live strings are compared where the platform layer has its test hooks; in other builds the
    // object count above is the whole check.
    if (zel::testing::kPlatformHooks) {
        EXPECT_EQ(zel::testing::LiveBstrCount(), strings) << "every string is freed";
    }
}

}  // namespace
