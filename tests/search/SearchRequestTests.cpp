// The search requests through a service object and the fake connection: option texts exactly as
// sent, the checks in their order with their messages, lines and notifications, and the
// synchronous and asynchronous paths.
#include "tests/search/SearchTestSupport.h"

#include <functional>

using namespace zeltest;

namespace {

// What Retrieval() with its default figures puts at the head of the options: mark 0, element count
// -1 and cc 0, closed by a tab. It is 25 characters long, and the room figures in the boundary
// tests count on that length, so a change here shifts every boundary they use.
const std::string kPrefix = "-mark 0 -noelts -1 -cc 0\t";
// The header names its fields first and then gives their values in the same order: 0 elements, all
// 1, mark 0, cc 0. With no elements there is nothing after the header to decode, so the search
// succeeds whatever the kind.
const char* const kEmptyAnswer = "-noelts,all,mark,cc 0,1,0,0";

class SearchRequests : public ServiceTest {
  protected:
    // Runs call on a bound object with an empty answer scripted; returns the options it sent.
    std::string OptionsOf(int cls, const std::function<HRESULT(IUnknown*)>& call) {
        auto io = Bound(cls);
        fake.Answer(S_OK, Ole(kEmptyAnswer).c_str());
        // The count is taken after Bound and the scripted answer, so the difference of one belongs
        // to the search alone. It also shows that LastCall is this search's request and not one
        // left over from an earlier case on the same fake.
        const size_t calls = fake.CallCount();
        EXPECT_EQ(call(io.get()), S_OK);
        EXPECT_EQ(fake.CallCount(), calls + 1);
        return fake.LastCall().options;
    }
};

// ---- option texts ----

struct OptionCase {
    // One search with the exact option text it must send. cls picks the class of the bound object,
    // 1 or 2, because the two accept different methods: category2 below uses bit 0x40, which only
    // the second class takes.
    const char* name;
    int cls;
    std::function<HRESULT(IUnknown*)> call;
    std::string expected;
};

// Builds the table of searches and expected texts. The filters are static because the lambdas
// below keep references to them and run only after this function has returned; a plain local would
// be gone by then. The retrieval parameters are captured by value instead, so each case owns its
// copy.
std::vector<OptionCase> OptionCases() {
    // Method 3 is bit 0x01 for the name plus bit 0x02 for the type. The type is a number, so it is
    // written straight into props further down, before any case runs.
    static SignalFilter di1 =
        SignalFilter().Method(3).Set(&ZelIOSignalSearchProperties::name, "di1");
    static SignalFilter none;
    static SignalFilter do5 =
        SignalFilter().Method(1).Invert(1).Set(&ZelIOSignalSearchProperties::name, "do5");
    // Bit 0x20 alone selects the blocked field, so this filter yields a single numeric piece. The
    // method goes out in decimal, as 32.
    static SignalFilter blocked = [] {
        SignalFilter f;
        f.Method(0x20).props.blocked = 1;
        return f;
    }();
    // All six field bits, 0x3F, with extreme numbers that show the formatting: type 0xFFFFFFFF
    // must appear unsigned as 4294967295, while blocked -2 and invert -1 keep their sign. Used for
    // both groups, it also makes the text long enough for the second group to run out of room.
    static SignalFilter every = [] {
        SignalFilter f;
        f.Method(0x3F)
            .Invert(-1)
            .Set(&ZelIOSignalSearchProperties::name, "n 1")
            .Set(&ZelIOSignalSearchProperties::unit, "u")
            .Set(&ZelIOSignalSearchProperties::bus, "b")
            .Set(&ZelIOSignalSearchProperties::category, "c");
        f.props.type = 0xFFFFFFFF;
        f.props.blocked = -2;
        return f;
    }();
    // Bit 0x40 selects the category just as the table's 0x3F does through a lower bit, and the
    // piece has the same form. Only the method figure, 64, tells the two apart in the text.
    static SignalFilter category2 =
        SignalFilter().Method(0x40).Set(&ZelIOSignalSearchProperties::category, "safety");
    // Selected fields without strings, and unselected fields that are never read.
    static SignalFilter nulls = [] {
        // 0x1D is 1 + 4 + 8 + 16, so name, unit, bus and category are selected while type and
        // blocked are not. Only the unit gets a string; the other three stay null and must still
        // send their key with nothing behind it.
        SignalFilter f;
        f.Method(0x1D).Set(&ZelIOSignalSearchProperties::unit, "u");
        return f;
    }();
    static SignalFilter tooLong = SignalFilter().Method(1).Set(&ZelIOSignalSearchProperties::name,
                                                               std::string(190, 'n').c_str());
    static UnitFilter u1b1 = UnitFilter()
                                 .Method(5)
                                 .Set(&ZelIOUnitSearchProperties::name, "U1")
                                 .Set(&ZelIOUnitSearchProperties::bus, "B1");
    // Method 15 selects all four unit fields. The disabled field goes out under the key -Blocked,
    // as the stopped field of a bus does, so the expected texts carry a key that differs from the
    // member's name.
    static UnitFilter uAll = [] {
        UnitFilter f;
        f.Method(15)
            .Invert(1)
            .Set(&ZelIOUnitSearchProperties::name, "U1")
            .Set(&ZelIOUnitSearchProperties::type, "T1")
            .Set(&ZelIOUnitSearchProperties::bus, "B1");
        f.props.disabled = 1;
        return f;
    }();
    static BusFilter bAll = BusFilter()
                                .Method(7)
                                .Set(&ZelIOBusSearchProperties::name, "B1")
                                .Set(&ZelIOBusSearchProperties::type, "T1");
    static BusFilter bNone;

    // The makers from here on turn a filter and retrieval parameters into a call that fits
    // OptionCase. The returned lambda is mutable because the search takes a non-const pointer to
    // its retrieval copy and writes the answer's figures there. The enumerator lives in a ComPtr,
    // so it is released as soon as the call returns.
    auto plain = [](const ZelIOSignalSearchProperties& f, ZelRetrievalParams r) {
        return [&f, r](IUnknown* io) mutable {
            zel::ComPtr<IEnumZelIOSignal> e;
            return Query<IZelIOSignalSearch>(io, IID_IZelIOSignalSearch)
                ->SearchSignals(nullptr, f, &r, e.put());
        };
    };
    auto ex = [](const ZelIOSignalSearchProperties& f, ZelRetrievalParams r) {
        return [&f, r](IUnknown* io) mutable {
            zel::ComPtr<IEnumZelIOSignalEx> e;
            return Query<IZelIOSignalSearch>(io, IID_IZelIOSignalSearch)
                ->SearchSignalsEx(nullptr, f, &r, e.put());
        };
    };
    // Takes two filters by reference, so both must outlive the case, just as with one filter.
    auto ex2 = [](const ZelIOSignalSearchProperties& a, const ZelIOSignalSearchProperties& b,
                  ZelRetrievalParams r) {
        return [&a, &b, r](IUnknown* io) mutable {
            zel::ComPtr<IEnumZelIOSignalEx> e;
            return Query<IZelIOSignalSearch>(io, IID_IZelIOSignalSearch)
                ->SearchSignalsEx2(nullptr, a, b, &r, e.put());
        };
    };
    // Builds its retrieval parameters inside the call, since its one use needs only the default
    // figures.
    auto plain2 = [](const ZelIOSignalSearchProperties& a, const ZelIOSignalSearchProperties& b) {
        return [&a, &b](IUnknown* io) {
            ZelRetrievalParams r = Retrieval();
            zel::ComPtr<IEnumZelIOSignal> e;
            return Query<IZelIOSignalSearch>(io, IID_IZelIOSignalSearch)
                ->SearchSignals2(nullptr, a, b, &r, e.put());
        };
    };
    auto units = [](const ZelIOUnitSearchProperties& f, ZelRetrievalParams r) {
        return [&f, r](IUnknown* io) mutable {
            zel::ComPtr<IEnumZelIOUnit> e;
            return Query<IZelIOUnitSearch>(io, IID_IZelIOUnitSearch)
                ->SearchUnits(nullptr, f, &r, e.put());
        };
    };
    auto buses = [](const ZelIOBusSearchProperties& f, ZelRetrievalParams r) {
        return [&f, r](IUnknown* io) mutable {
            zel::ComPtr<IEnumZelIOBus> e;
            return Query<IZelIOBusSearch>(io, IID_IZelIOBusSearch)
                ->SearchBuses(nullptr, f, &r, e.put());
        };
    };
    // Numeric fields are set here, before the table is returned. The stopped value is an explicit
    // 0, which must still be sent as -Blocked 0 because the method selects it: selection decides,
    // not whether the value is zero.
    di1.props.type = 1;
    bAll.props.stopped = 0;

    // Each group is a fixed part ending in a blank, then its pieces with no separator between
    // them, as in "-Name di1-Type 1". One more blank parts the two signal groups, so a first group
    // without pieces shows two blanks before -Method2. One-filter signal searches still send a
    // second group, with method 0. The plain form sends -Ex 0 and the extended form -Ex 1, in both
    // groups.
    return {
        {"plain one filter", 2, plain(di1, Retrieval()),
         kPrefix + "-Method 3 -Invert 0 -Ex 0 -Name di1-Type 1 -Method2 0 -Invert2 0 -Ex2 0 "},
        {"extended without fields", 2, ex(none, Retrieval()),
         kPrefix + "-Method 0 -Invert 0 -Ex 1  -Method2 0 -Invert2 0 -Ex2 1 "},
        {"extended two filters", 2, ex2(do5, blocked, Retrieval(7, 20)),
         "-mark 7 -noelts 20 -cc 0\t-Method 1 -Invert 1 -Ex 1 -Name do5 -Method2 32 -Invert2 0 "
         "-Ex2 1 -Blocked2 1"},
        // The second group has 86 characters of room: its category piece would leave one.
        {"every field, in both groups", 1, plain2(every, every),
         kPrefix + "-Method 63 -Invert -1 -Ex 0 -Name n 1-Type 4294967295-Unit u-Bus b-Category c"
                   "-Blocked -2 -Method2 63 -Invert2 -1 -Ex2 0 -Name2 n 1-Type2 4294967295-Unit2 u"
                   "-Bus2 b"},
        {"category by bit 0x40", 2, plain(category2, Retrieval()),
         kPrefix + "-Method 64 -Invert 0 -Ex 0 -Category safety -Method2 0 -Invert2 0 -Ex2 0 "},
        {"null strings go as empty text", 2, plain(nulls, Retrieval()),
         kPrefix + "-Method 29 -Invert 0 -Ex 0 -Name -Unit u-Bus -Category  -Method2 0 -Invert2 0 "
                   "-Ex2 0 "},
        {"a name too long for the text", 2, plain(tooLong, Retrieval()),
         kPrefix + "-Method 1 -Invert 0 -Ex 0  -Method2 0 -Invert2 0 -Ex2 0 "},
        {"retrieval figures", 2, plain(none, Retrieval(4294967295u, 2147483647)),
         "-mark 4294967295 -noelts 2147483647 -cc 0\t-Method 0 -Invert 0 -Ex 0  -Method2 0 "
         "-Invert2 0 -Ex2 0 "},
        {"units: name and bus", 2, units(u1b1, Retrieval()),
         kPrefix + "-Method 5 -Invert 0 -Name U1-Bus B1"},
        {"units: every field", 2, units(uAll, Retrieval(7, 50)),
         "-mark 7 -noelts 50 -cc 0\t-Method 15 -Invert 1 -Name U1-Type T1-Bus B1-Blocked 1"},
        {"buses: every field", 2, buses(bAll, Retrieval()),
         kPrefix + "-Method 7 -Invert 0 -Name B1-Type T1-Blocked 0"},
        {"buses: no field", 1, buses(bNone, Retrieval()), kPrefix + "-Method 0 -Invert 0 "},
    };
}

TEST_F(SearchRequests, SendOptionTextsExactly) {
    for (const OptionCase& c : OptionCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OptionsOf(c.cls, c.call), c.expected);
        // OptionsOf made exactly one request, so the last call is still the one whose options were
        // just compared; its access and address must not depend on the kind of search.
        ConnectionCall call = fake.LastCall();
        EXPECT_EQ(call.access, "Get");
        EXPECT_EQ(call.url, kUrl);
    }
}

// Plain and extended signal searches share one command; they differ only in the -Ex figure of
// their options. No answers are scripted and the results are ignored, because only what was sent
// matters here.
TEST_F(SearchRequests, CommandNamesFollowTheKind) {
    auto io = Bound();
    ZelRetrievalParams r = Retrieval();
    zel::ComPtr<IEnumZelIOSignal> s;
    zel::ComPtr<IEnumZelIOSignalEx> sx;
    zel::ComPtr<IEnumZelIOUnit> u;
    zel::ComPtr<IEnumZelIOBus> b;
    auto signals = Query<IZelIOSignalSearch>(io.get(), IID_IZelIOSignalSearch);
    signals->SearchSignals(nullptr, {}, &r, s.put());
    signals->SearchSignalsEx2(nullptr, {}, {}, &r, sx.put());
    Query<IZelIOUnitSearch>(io.get(), IID_IZelIOUnitSearch)->SearchUnits(nullptr, {}, &r, u.put());
    Query<IZelIOBusSearch>(io.get(), IID_IZelIOBusSearch)->SearchBuses(nullptr, {}, &r, b.put());
    std::vector<std::string> commands;
    // The whole list of recorded calls is compared, not just its tail, so an extra request from
    // Bound or from one of the searches would fail the test as surely as a wrong name.
    for (const ConnectionCall& c : fake.Calls()) commands.push_back(c.command);
    EXPECT_EQ(commands, (std::vector<std::string>{"SignalSearch", "SignalSearch", "UnitSearch",
                                                  "BusSearch"}));
}

// The room rule at its boundaries: a piece goes in only when two characters stay free behind it,
// the first piece that does not fit ends its group, and the groups have their own room.
TEST_F(SearchRequests, RoomRuleAtItsBoundaries) {
    // Method 0x21 selects the name and the blocked field. The name is sized to fit exactly or to
    // miss by one character, and the short blocked piece behind it shows whether the group really
    // ended: "-Blocked2 1" needs only 11 characters, yet it must stay out once the name has been
    // refused. The flag second tells which group gets the filter.
    struct Case {
        const char* name;
        ULONG method;
        size_t chars;
        bool second;
        std::string expected;
    } cases[] = {
        // 25 prefix + 27 fixed + "-Name " + 140 = 198: the blank ends the text at 199, and the
        // second group has no room left at all.
        {"largest first-group name", 0x21, 140, false,
         kPrefix + "-Method 33 -Invert 0 -Ex 0 -Name " + std::string(140, 'x') + " "},
        // One more character: the name is left out, and so is the blocked piece that would fit.
        {"one character more", 0x21, 141, false,
         kPrefix + "-Method 33 -Invert 0 -Ex 0  -Method2 0 -Invert2 0 -Ex2 0 "},
        // The second group has 200 - 52 = 148 characters of room: 30 fixed, "-Name2 " and 109.
        {"largest second-group name", 0x21, 109, true,
         kPrefix + "-Method 0 -Invert 0 -Ex 0  -Method2 33 -Invert2 0 -Ex2 0 -Name2 " +
             std::string(109, 'x')},
        {"second group overflows", 0x21, 110, true,
         kPrefix + "-Method 0 -Invert 0 -Ex 0  -Method2 33 -Invert2 0 -Ex2 0 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignalFilter named;
        named.Method(c.method).Set(&ZelIOSignalSearchProperties::name,
                                   std::string(c.chars, 'x').c_str());
        named.props.blocked = 1;
        // Exactly one group carries the long name and the other is empty. An empty first group
        // takes 27 characters with its closing blank, which together with the 25 of the prefix
        // gives the 52 used in the table.
        const SignalFilter a = c.second ? SignalFilter() : named;
        const SignalFilter b = c.second ? named : SignalFilter();
        const std::string sent = OptionsOf(2, [&](IUnknown* io) {
            ZelRetrievalParams r = Retrieval();
            zel::ComPtr<IEnumZelIOSignal> e;
            return Query<IZelIOSignalSearch>(io, IID_IZelIOSignalSearch)
                ->SearchSignals2(nullptr, a, b, &r, e.put());
        });
        EXPECT_EQ(sent, c.expected);
        // The upper bound for any row, reached by the first one: 25 prefix, 27 fixed, 146 for the
        // name piece and 1 blank make 199. The largest name in the second group ends at 198, since
        // no blank follows that group.
        EXPECT_LE(sent.size(), 199u);
    }
}

// The same rule with a single group. Prefix and fixed part take 25 + 20 = 45 characters and "-Name
// " another 6, so a name of 147 ends at 198 and leaves the two free characters. A name of 148
// would leave one and is dropped, and the selected bus piece goes with it although "-Bus B1" alone
// would fit.
TEST_F(SearchRequests, UnitRoomRuleEndsTheText) {
    struct Case {
        ULONG method;
        size_t chars;
        std::string expected;
    } cases[] = {
        {1, 147, kPrefix + "-Method 1 -Invert 0 -Name " + std::string(147, 'x')},
        {5, 148, kPrefix + "-Method 5 -Invert 0 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chars);
        UnitFilter f = UnitFilter()
                           .Method(c.method)
                           .Set(&ZelIOUnitSearchProperties::name, std::string(c.chars, 'x').c_str())
                           .Set(&ZelIOUnitSearchProperties::bus, "B1");
        EXPECT_EQ(OptionsOf(2,
                            [&](IUnknown* io) {
                                ZelRetrievalParams r = Retrieval();
                                zel::ComPtr<IEnumZelIOUnit> e;
                                return Query<IZelIOUnitSearch>(io, IID_IZelIOUnitSearch)
                                    ->SearchUnits(nullptr, f, &r, e.put());
                            }),
                  c.expected);
    }
}

// ---- checks, in their order ----

// How a check case calls: its object, its arguments, and what the call should leave.
struct CheckCase {
    // The flags break one precondition each and can be combined, so that a row violates several
    // checks at once and shows which comes first. message and line together form the expected
    // error text; where checks share a message, only the line tells them apart. notified says
    // whether the callback must hear of the refusal.
    const char* name;
    int cls;
    bool bound;
    bool badRiid;
    bool nullRetPar;
    bool nullOut;
    LONG noOfElts;
    ULONG method1;
    ULONG method2;
    const char* filterName;  // name of the first filter, selected by bit 0x01
    HRESULT hr;
    const char* message;
    int line;
    bool notified;
};

// Runs one refused call and checks everything it leaves behind: result, error text, callback,
// out-pointer, retrieval record and connection. The object is passed in ready made, so any request
// made while binding it falls before the call count is taken.
void ExpectCheck(
    FakeConnection& fake, const CheckCase& c,
    const std::function<HRESULT(IUnknown*, ZelInParams*, ZelRetrievalParams*, void** out)>& call,
    zel::ComPtr<IZelIOSystem> io) {
    SCOPED_TRACE(c.name);
    FakeCallback callback;
    ZelInParams rip = callback.Params(Sync);
    if (c.badRiid) rip.riid = &IID_IZelBase;
    // The record starts with poison values and a copy is kept, so a refused call that writes even
    // one field shows up in the comparison below. Only noOfElts is set, as it carries the
    // retrieval mode under test.
    ZelRetrievalParams r = Poisoned();
    r.noOfElts = c.noOfElts;
    const ZelRetrievalParams before = r;
    // A non-null start value separates "never written" from "set to null", which a null start
    // could not. It is only compared and must never be released or followed.
    void* sentinel = reinterpret_cast<void*>(0x1234);
    void* out = sentinel;
    const size_t calls = fake.CallCount();
    EXPECT_EQ(call(io.get(), &rip, c.nullRetPar ? nullptr : &r, c.nullOut ? nullptr : &out), c.hr);
    EXPECT_EQ(ErrorText(io.get()), Reported(c.message, c.line));
    EXPECT_EQ(callback.Count(), c.notified ? 1u : 0u);
    if (c.notified) {
        EXPECT_EQ(callback.Last().status, c.hr);
        EXPECT_EQ(callback.Last().text, Reported(c.message, c.line));
    }
    // The out-pointer is cleared only after the checks of riid and pointers have passed. A wrong
    // riid or a null pRetPar therefore leaves the caller's value as it was, and every later
    // refusal must leave null. With nullOut the variable is not handed over at all, so it keeps
    // the sentinel too.
    const bool untouched = c.badRiid || c.nullRetPar || c.nullOut;
    EXPECT_EQ(out, untouched ? sentinel : nullptr);
    EXPECT_TRUE(Same(r, before));
    EXPECT_EQ(fake.CallCount(), calls) << "a refused call sends nothing";
}

class SearchChecks : public SearchRequests {
  protected:
    // An object that is created but not bound is what reaches the "used before Initialized" check;
    // all other rows need a bound one to get past it.
    zel::ComPtr<IZelIOSystem> Object(const CheckCase& c) {
        return c.bound ? Bound(c.cls) : NewObject(c.cls);
    }
};

constexpr const char* kNotInit = "ZelIOSystem used before Initialized";
constexpr const char* kOptimal = "SearchSignals. Only retrieval mode RetrieveOptimal is supported.";
// Expected only of the plain form, for an unknown mode on the second class. In the same row the
// extended form answers with kOptimal.
constexpr const char* kBoth = "SearchSignals. RetrieveOptimal and RetrieveNoElts is supported.";
constexpr const char* kFilter = "SearchSignals. Invalid search filter";

// The order is riid, pointers, initialised, mode, first filter, second filter. It is proved by
// rows that also break a later rule: the row with mode -2 and method 0x80 must report the mode,
// for example.
TEST_F(SearchChecks, SignalChecksInTheirOrder) {
    // Each row with the plain form's and then the extended form's message and line.
    struct Row {
        CheckCase plain;
        const char* exMessage;
        int exLine;
    };
    // Both filters are refused with the same message, so the line carries the proof. In the plain
    // form the first filter gives 436 on the first class and 441 on the second, and the second
    // filter gives 447 and 452. The row with 0x80 in both filters must therefore end at 441. The
    // methods sit just past the accepted ones: 0x3F is the largest for the first class, 0x7F for
    // the second.
    const Row rows[] = {
        {{"wrong riid before a null pRetPar", 2, true, true, true, false, -1, 0, 0, nullptr,
          E_INVALIDARG, "SearchSignals: Invalid ZelInParams", 400, false},
         "SearchSignals: Invalid ZelInParams",
         631},
        {{"null pRetPar", 2, true, false, true, false, -1, 0, 0, nullptr, E_POINTER,
          ":SearchSignals: Invalid pointer", 405, true},
         "SearchSignals: Invalid pointer",
         636},
        {{"null out-pointer before not initialised", 2, false, false, false, true, -1, 0, 0,
          nullptr, E_POINTER, ":SearchSignals: Invalid pointer", 405, true},
         "SearchSignals: Invalid pointer",
         636},
        {{"not initialised before the mode", 1, false, false, false, false, -2, 0x80, 0, nullptr,
          E_ABORT, kNotInit, 413, true},
         kNotInit,
         644},
        {{"RetrieveNoElts on the first class", 1, true, false, false, false, RetrieveNoElts, 0, 0,
          nullptr, E_INVALIDARG, kOptimal, 421, true},
         kOptimal,
         652},
        {{"mode -2 before a bad filter", 2, true, false, false, false, -2, 0x80, 0, nullptr,
          E_INVALIDARG, kBoth, 429, true},
         kOptimal,
         660},
        {{"bit 0x40 on the first class", 1, true, false, false, false, -1, 0x40, 0, nullptr,
          E_INVALIDARG, kFilter, 436, true},
         kFilter,
         667},
        {{"first filter before the second", 2, true, false, false, false, 5, 0x80, 0x80, nullptr,
          E_INVALIDARG, kFilter, 441, true},
         kFilter,
         672},
        {{"second filter, first class", 1, true, false, false, false, 0, 0x3F, 0x40, nullptr,
          E_INVALIDARG, kFilter, 447, true},
         kFilter,
         678},
        {{"second filter, second class", 2, true, false, false, false, RetrieveNoElts, 0x7F,
          0xFFFFFFFF, nullptr, E_INVALIDARG, kFilter, 452, true},
         kFilter,
         683},
        // Control characters would reshape the request; the filter is refused as invalid.
        {{"a tab in a selected name", 2, true, false, false, false, -1, 0x01, 0, "di\t1",
          E_INVALIDARG, kFilter, 441, true},
         kFilter,
         672},
        {{"a line feed in a selected name", 1, true, false, false, false, -1, 0x01, 0, "di1\n",
          E_INVALIDARG, kFilter, 436, true},
         kFilter,
         667},
    };
    for (const Row& row : rows) {
        for (bool extended : {false, true}) {
            // A copy of the row, with message and line swapped for the extended form. Arguments,
            // result and notification stay the same, so both forms are held to the same order of
            // checks.
            CheckCase c = row.plain;
            if (extended) {
                c.message = row.exMessage;
                c.line = row.exLine;
            }
            SCOPED_TRACE(extended ? "extended" : "plain");
            ExpectCheck(
                fake, c,
                [&](IUnknown* io, ZelInParams* rip, ZelRetrievalParams* r, void** out) {
                    SignalFilter a = SignalFilter().Method(c.method1);
                    if (c.filterName) a.Set(&ZelIOSignalSearchProperties::name, c.filterName);
                    SignalFilter b = SignalFilter().Method(c.method2);
                    auto s = Query<IZelIOSignalSearch>(io, IID_IZelIOSignalSearch);
                    // The cast lets one harness serve every enumerator type. A refused call stores
                    // at most null through it, so no reference can be left in the void pointer.
                    return extended ? s->SearchSignalsEx2(
                                          rip, a, b, r, reinterpret_cast<IEnumZelIOSignalEx**>(out))
                                    : s->SearchSignals2(rip, a, b, r,
                                                        reinterpret_cast<IEnumZelIOSignal**>(out));
                },
                Object(c));
        }
    }
}

// Forwarding is shown by the reported line: 436 here and 644 below are the same lines the
// two-filter forms report for these mistakes, so a one-filter form with checks of its own would
// not match.
TEST_F(SearchChecks, OneFilterFormsForwardToTheTwoFilterChecks) {
    // The forwarded second filter has method 0 and never fails its check.
    const CheckCase c{
        "first filter refused", 1,       true, false, false, false, -1, 0x40, 0, nullptr,
        E_INVALIDARG,           kFilter, 436,  true};
    ExpectCheck(
        fake, c,
        [&](IUnknown* io, ZelInParams* rip, ZelRetrievalParams* r, void** out) {
            return Query<IZelIOSignalSearch>(io, IID_IZelIOSignalSearch)
                ->SearchSignals(rip, SignalFilter().Method(c.method1), r,
                                reinterpret_cast<IEnumZelIOSignal**>(out));
        },
        Object(c));
    // The extended form, on an object that was never bound; its empty filter and valid mode leave
    // nothing else to refuse.
    const CheckCase x{"not initialised", 2,       false,    false, false, false, -1, 0, 0,
                      nullptr,           E_ABORT, kNotInit, 644,   true};
    ExpectCheck(
        fake, x,
        [&](IUnknown* io, ZelInParams* rip, ZelRetrievalParams* r, void** out) {
            return Query<IZelIOSignalSearch>(io, IID_IZelIOSignalSearch)
                ->SearchSignalsEx(rip, SignalFilter(), r,
                                  reinterpret_cast<IEnumZelIOSignalEx**>(out));
        },
        Object(x));
}

// Units and buses check the filter before the mode, the reverse of the signal searches. The row
// with mode -2 and a bad method proves it, since it must report the filter.
TEST_F(SearchChecks, UnitAndBusChecksInTheirOrder) {
    // Each row with the unit search's message and line, then the bus search's.
    struct Row {
        CheckCase units;
        const char* busMessage;
        int busLine;
        // Buses need a method of their own because their limit is lower: 15 is the largest
        // accepted for units and 7 for buses, so 16 and 8 are the first ones refused.
        ULONG busMethod;
    };
    // A bad filter reports the same line for both classes, while the mode check has one line for
    // each: 1353 and 1361 for units, 1753 and 1761 for buses. The two mode rows use the largest
    // valid methods, 15 and 7, so that the filter check is passed first.
    const Row rows[] = {
        {{"wrong riid before a null pRetPar", 2, true, true, true, false, -1, 0, 0, nullptr,
          E_INVALIDARG, "SearchUnits: Invalid ZelInParams", 1326, false},
         "SearchBuses: Invalid ZelInParams",
         1726,
         0},
        {{"null out-pointer", 2, true, false, false, true, -1, 0, 0, nullptr, E_POINTER,
          ":SearchUnits: Invalid pointer", 1331, true},
         ":SearchBuses: Invalid pointer",
         1731,
         0},
        {{"not initialised, whatever the filter", 2, false, false, false, false, -1, 99, 0, nullptr,
          E_ABORT, kNotInit, 1339, true},
         kNotInit,
         1739,
         99},
        {{"filter before mode -2", 2, true, false, false, false, -2, 16, 0, nullptr, E_INVALIDARG,
          "SearchUnits. Invalid search filter", 1345, true},
         "SearchBuses. Invalid search filter",
         1745,
         8},
        {{"filter on the first class", 1, true, false, false, false, -1, 16, 0, nullptr,
          E_INVALIDARG, "SearchUnits. Invalid search filter", 1345, true},
         "SearchBuses. Invalid search filter",
         1745,
         8},
        {{"a carriage return in a selected name", 1, true, false, false, false, -1, 1, 0, "U\r1",
          E_INVALIDARG, "SearchUnits. Invalid search filter", 1345, true},
         "SearchBuses. Invalid search filter",
         1745,
         1},
        {{"RetrieveNoElts on the first class", 1, true, false, false, false, RetrieveNoElts, 15, 0,
          nullptr, E_INVALIDARG, "SearchUnits. Only retrieval mode RetrieveOptimal is supported.",
          1353, true},
         "SearchBuses. Only retrieval mode RetrieveOptimal is supported.",
         1753,
         7},
        {{"mode -2 on the second class", 2, true, false, false, false, -2, 15, 0, nullptr,
          E_INVALIDARG, "SearchUnits. Only retrieval mode RetrieveOptimal is supported.", 1361,
          true},
         "SearchBuses. Only retrieval mode RetrieveOptimal is supported.",
         1761,
         7},
    };
    for (const Row& row : rows) {
        for (bool bus : {false, true}) {
            CheckCase c = row.units;
            if (bus) {
                c.message = row.busMessage;
                c.line = row.busLine;
                c.method1 = row.busMethod;
            }
            SCOPED_TRACE(bus ? "buses" : "units");
            ExpectCheck(
                fake, c,
                [&](IUnknown* io, ZelInParams* rip, ZelRetrievalParams* r, void** out) {
                    if (bus) {
                        BusFilter f = BusFilter().Method(c.method1);
                        if (c.filterName) f.Set(&ZelIOBusSearchProperties::name, c.filterName);
                        return Query<IZelIOBusSearch>(io, IID_IZelIOBusSearch)
                            ->SearchBuses(rip, f, r, reinterpret_cast<IEnumZelIOBus**>(out));
                    }
                    UnitFilter f = UnitFilter().Method(c.method1);
                    if (c.filterName) f.Set(&ZelIOUnitSearchProperties::name, c.filterName);
                    return Query<IZelIOUnitSearch>(io, IID_IZelIOUnitSearch)
                        ->SearchUnits(rip, f, r, reinterpret_cast<IEnumZelIOUnit**>(out));
                },
                Object(c));
        }
    }
}

// The counterpart of the refusals: the largest methods and the accepted modes must get through to
// the connection. RetrieveNoElts passes on the second class for all three kinds, although the
// first class refuses it.
TEST_F(SearchChecks, AcceptedBoundsAndModesAreSent) {
    struct Case {
        const char* name;
        int cls;
        LONG noOfElts;
        ULONG signalMethod, unitMethod, busMethod;
    } cases[] = {
        {"first class, largest methods", 1, 0, 0x3F, 15, 7},
        {"second class, RetrieveNoElts and bit 0x40", 2, RetrieveNoElts, 0x7F, 15, 7},
        // Unselected fields are never read, so their control characters do not matter.
        {"second class, counted", 2, 1000, 0x02, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto io = Bound(c.cls);
        SignalFilter s =
            SignalFilter()
                .Method(c.signalMethod)
                .Set(&ZelIOSignalSearchProperties::name, c.signalMethod & 1 ? "a b" : "\t");
        UnitFilter u = UnitFilter()
                           .Method(c.unitMethod)
                           .Set(&ZelIOUnitSearchProperties::name, c.unitMethod & 1 ? "a b" : "\n");
        BusFilter b = BusFilter()
                          .Method(c.busMethod)
                          .Set(&ZelIOBusSearchProperties::name, c.busMethod & 1 ? "a b" : "\x01");
        const size_t calls = fake.CallCount();
        ZelRetrievalParams r = Retrieval(0, c.noOfElts);
        zel::ComPtr<IEnumZelIOSignal> es;
        zel::ComPtr<IEnumZelIOUnit> eu;
        zel::ComPtr<IEnumZelIOBus> eb;
        // One answer for each of the three searches below, scripted ahead.
        for (int i = 0; i < 3; ++i) fake.Answer(S_OK, Ole(kEmptyAnswer).c_str());
        EXPECT_EQ(Query<IZelIOSignalSearch>(io.get(), IID_IZelIOSignalSearch)
                      ->SearchSignals2(nullptr, s, s, &r, es.put()),
                  S_OK);
        // A successful search overwrites the record with the answer's figures, so noOfElts is 0 by
        // now. Without a fresh record the next search would no longer test the row's mode.
        r = Retrieval(0, c.noOfElts);
        EXPECT_EQ(Query<IZelIOUnitSearch>(io.get(), IID_IZelIOUnitSearch)
                      ->SearchUnits(nullptr, u, &r, eu.put()),
                  S_OK);
        r = Retrieval(0, c.noOfElts);
        EXPECT_EQ(Query<IZelIOBusSearch>(io.get(), IID_IZelIOBusSearch)
                      ->SearchBuses(nullptr, b, &r, eb.put()),
                  S_OK);
        EXPECT_EQ(fake.CallCount(), calls + 3);
    }
}

// ---- the request paths ----

// One search of each kind, run the same way, with what it should leave.
struct Kind {
    // The three lines are those of the search's own error entry, one for each way to fail: the
    // connection fails, the answer cannot be decoded, or the controller returns a failure status.
    // decodeFailure holds only the decoder's part of the text; the test appends the entry for
    // decodeLine itself.
    const char* name;
    int requestLine, decodeLine, controllerLine;
    const char* badAnswer;  // a success status with an answer that cannot be decoded
    std::string decodeFailure;
    std::function<HRESULT(IUnknown*, ZelInParams*, ZelRetrievalParams*, void**)> call;
};

// Each bad answer announces one element in its header, so the decoder must go on to the record
// behind the tab, which it refuses. The entries in decodeFailure run from the innermost decoding
// step outwards, for example 1000 and then 561 for plain signals, with the search's 478 added
// last.
std::vector<Kind> Kinds() {
    return {
        {"plain signals", 468, 478, 484, "-noelts,all,mark,cc 1,1,0,0\tdi1",
         "createObjectArray. Invalid format:" + Entry(1000) + Entry(561),
         [](IUnknown* io, ZelInParams* rip, ZelRetrievalParams* r, void** out) {
             return Query<IZelIOSignalSearch>(io, IID_IZelIOSignalSearch)
                 ->SearchSignals(rip, {}, r, reinterpret_cast<IEnumZelIOSignal**>(out));
         }},
        {"extended signals", 699, 709, 715, "-noelts,all,mark,cc 1,1,0,0\tdo1;IOSigDO;b;1;10",
         "createSignalArrayEx. Invalid format:" + Entry(1157) + Entry(792),
         [](IUnknown* io, ZelInParams* rip, ZelRetrievalParams* r, void** out) {
             return Query<IZelIOSignalSearch>(io, IID_IZelIOSignalSearch)
                 ->SearchSignalsEx(rip, {}, r, reinterpret_cast<IEnumZelIOSignalEx**>(out));
         }},
        {"units", 1374, 1384, 1390, "-noelts,all,mark,cc 1,1,0,0\tU1;;B1;A1;2;2;3",
         "createObjectArray. Invalid format:" + Entry(1616) + Entry(1467),
         [](IUnknown* io, ZelInParams* rip, ZelRetrievalParams* r, void** out) {
             return Query<IZelIOUnitSearch>(io, IID_IZelIOUnitSearch)
                 ->SearchUnits(rip, {}, r, reinterpret_cast<IEnumZelIOUnit**>(out));
         }},
        {"buses", 1774, 1784, 1790, "-noelts,all,mark,cc 1,1,0,0\tB1;T1;2",
         "createObjectArray. Invalid format:" + Entry(2003) + Entry(1867),
         [](IUnknown* io, ZelInParams* rip, ZelRetrievalParams* r, void** out) {
             return Query<IZelIOBusSearch>(io, IID_IZelIOBusSearch)
                 ->SearchBuses(rip, {}, r, reinterpret_cast<IEnumZelIOBus**>(out));
         }},
    };
}

TEST_F(SearchRequests, SynchronousPaths) {
    for (const Kind& k : Kinds()) {
        SCOPED_TRACE(k.name);
        auto io = Bound();
        IUnknown* out = nullptr;
        // Only the success part leaves a reference in out. It must be given back before the next
        // call, which sets out to null and would lose it.
        auto release = [&] {
            if (out) out->Release();
            out = nullptr;
        };

        // Success: the controller's success status, an enumerator and the header's figures.
        fake.Answer(S_FALSE, Ole("-noelts,all,mark,cc 0,0,12,34").c_str());
        // The header 0,0,12,34 fills noOfElts, bLast, mark and the first cursor entry in turn. The
        // second cursor entry must keep its poison value, which shows that only the first is
        // written. S_FALSE is a success code other than S_OK, so the check also proves that the
        // status is passed on and not replaced.
        ZelRetrievalParams r = Poisoned();
        EXPECT_EQ(k.call(io.get(), nullptr, &r, reinterpret_cast<void**>(&out)), S_FALSE);
        EXPECT_NE(out, nullptr);
        EXPECT_EQ(r.mark, 12u);
        EXPECT_EQ(r.noOfElts, 0);
        EXPECT_EQ(r.bLast, 0);
        EXPECT_EQ(r.cursor[0], 34u);
        EXPECT_EQ(r.cursor[1], 0xDEADBEEFu);
        release();

        // A failure status: returned, with no enumerator and the retrieval record untouched.
        const HRESULT refused = static_cast<HRESULT>(0x80040200);
        fake.Answer(refused, Ole("-noelts,all,mark,cc 0,0,12,34").c_str());
        // The success above has filled the record, so it is poisoned again before each failure;
        // otherwise "untouched" could not be told from old figures.
        r = Poisoned();
        EXPECT_EQ(k.call(io.get(), nullptr, &r, reinterpret_cast<void**>(&out)), refused);
        EXPECT_EQ(out, nullptr);
        EXPECT_TRUE(Same(r, Poisoned()));
        // Only the end of the text is checked: whatever is reported before it, the search's own
        // entry must come last.
        EXPECT_TRUE(EndsWith(ErrorText(io.get()).value_or(""), Entry(k.controllerLine)));

        // An answer that does not decode: the decoder's text, then the search's own entry.
        FakeCallback callback;
        ZelInParams rip = callback.Params(Sync);
        fake.Answer(S_OK, Ole(k.badAnswer).c_str());
        r = Poisoned();
        EXPECT_EQ(k.call(io.get(), &rip, &r, reinterpret_cast<void**>(&out)), E_FAIL);
        EXPECT_EQ(out, nullptr);
        EXPECT_TRUE(Same(r, Poisoned()));
        EXPECT_EQ(ErrorText(io.get()), k.decodeFailure + Entry(k.decodeLine));
        // A decode failure is returned and reported but not notified, although the call passed a
        // callback. The count stays at 0 here, so the single notification expected below can come
        // only from the connection failure.
        EXPECT_EQ(callback.Count(), 0u);

        // The connection's own failure: its result, reported and notified.
        fake.Fail(E_ACCESSDENIED, OLESTR("link down"));
        r = Poisoned();
        EXPECT_EQ(k.call(io.get(), &rip, &r, reinterpret_cast<void**>(&out)), E_ACCESSDENIED);
        EXPECT_EQ(out, nullptr);
        EXPECT_TRUE(Same(r, Poisoned()));
        EXPECT_TRUE(EndsWith(ErrorText(io.get()).value_or(""), Entry(k.requestLine)));
        // An ASSERT because Last() needs a recorded notification. If it fails, the whole test
        // ends, including the kinds not yet run.
        ASSERT_EQ(callback.Count(), 1u);
        EXPECT_EQ(callback.Last().status, E_ACCESSDENIED);
    }
}

// In asynchronous mode a search returns S_OK once the request is sent and does not look at the
// controller's status: the scripted E_FAIL must not surface as a result or as a notification from
// the search.
TEST_F(SearchRequests, AsynchronousRequestLeavesTheDecodeToTheCaller) {
    for (const Kind& k : Kinds()) {
        SCOPED_TRACE(k.name);
        auto io = Bound();
        FakeCallback callback;
        ZelInParams rip = callback.Params(Async, 9);
        fake.Answer(E_FAIL, Ole("controller says no").c_str());
        ZelRetrievalParams r = Poisoned();
        // The sentinel shows that the out-pointer is actively set to null, so a caller never finds
        // a stale pointer there. The retrieval record, by contrast, must stay exactly as it was
        // passed in.
        void* out = reinterpret_cast<void*>(0x1234);
        EXPECT_EQ(k.call(io.get(), &rip, &r, &out), S_OK);
        EXPECT_EQ(out, nullptr);
        EXPECT_TRUE(Same(r, Poisoned()));
        EXPECT_EQ(callback.Count(), 0u);
    }
}

}  // namespace
