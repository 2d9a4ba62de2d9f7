// The Unpack operations on answers: decoded records exact to the field, the header and its
// write-back, every failure with its text and entries, allocation failures, and no leaks.
#include "tests/search/SearchTestSupport.h"

#include "platform/ZelPlatformTesting.h"

#include <atomic>
#include <cstring>
#include <new>
#include <functional>

using namespace zeltest;

namespace {

// Objects are made with new (std::nothrow); this makes the next one fail.
std::atomic<bool> g_failNextObject{false};

}  // namespace

// This replaces the nothrow form of new for the whole test program, so a nothrow allocation of a
// single object passes through here, whichever code linked into the program makes it. The throwing
// form is untouched, and array memory does not come through this function by default.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // The exchange reads and clears the flag in one step, so exactly one allocation fails for each
    // time the flag is set, even with other threads allocating.
    if (g_failNextObject.exchange(false)) return nullptr;
    try {
        // Memory still comes from the ordinary operator new, so the ordinary operator delete can
        // free it; the catch turns its exception into the null result that nothrow callers test
        // for.
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

namespace {

// One decode operation of each record kind, called through its interface.
enum class Op { Plain, Extended, Units, Buses };

// Gives the four differently typed operations one signature so that a test can loop over the
// kinds. The arguments are handed on as they are, null ones included, because ArgumentChecks
// depends on nulls reaching the operation itself. The result is kept as IUnknown, the base of the
// enumerator interfaces.
HRESULT Unpack(Op op, IUnknown* io, VARIANT* data, ZelRetrievalParams* r, IUnknown** out) {
    switch (op) {
        case Op::Plain:
            return Query<IZelIOSignalSearch>(io, IID_IZelIOSignalSearch)
                ->UnpackSearchSignals(data, r, reinterpret_cast<IEnumZelIOSignal**>(out));
        case Op::Extended:
            return Query<IZelIOSignalSearch>(io, IID_IZelIOSignalSearch)
                ->UnpackSearchSignalsEx(data, r, reinterpret_cast<IEnumZelIOSignalEx**>(out));
        case Op::Units:
            return Query<IZelIOUnitSearch>(io, IID_IZelIOUnitSearch)
                ->UnpackSearchUnits(data, r, reinterpret_cast<IEnumZelIOUnit**>(out));
        case Op::Buses:
            return Query<IZelIOBusSearch>(io, IID_IZelIOBusSearch)
                ->UnpackSearchBuses(data, r, reinterpret_cast<IEnumZelIOBus**>(out));
    }
    // Reached only with a value outside the enumeration; a new kind needs a case here as well as
    // in Name and NamesOf.
    return E_UNEXPECTED;
}

const char* Name(Op op) {
    switch (op) {
        case Op::Plain:
            return "plain signals";
        case Op::Extended:
            return "extended signals";
        case Op::Units:
            return "units";
        case Op::Buses:
            return "buses";
    }
    return "";
}

// The loops over all kinds use this list. Some tests also index their tables of sites with the
// numeric value of Op, so a new kind means a new row in those tables too, in enumerator order.
constexpr Op kOps[] = {Op::Plain, Op::Extended, Op::Units, Op::Buses};

class Decode : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // The count is taken before io exists, so strings that the bound object holds for itself
        // must also be gone by the time TearDown compares.
        bstrs = zel::testing::LiveBstrCount();
        io = Bound();
    }
    void TearDown() override {
        // The enumerator goes first, because the records it holds own strings that the count at
        // the end would otherwise still see.
        enumerator.reset();
        // Zero switches a simulated failure off. A test that stops early at an ASSERT can leave
        // one armed, and it would then hit the next test.
        zel::testing::FailAllocation(0);
        zel::testing::FailRecordAllocation(0);
        // The object must be released before the count, since a stored error text may be a live
        // string of its own.
        io.reset();
        // Nothing the decoders built outlives its enumerator (native lane only).
        EXPECT_EQ(zel::testing::LiveBstrCount(), bstrs);
        ServiceTest::TearDown();
    }

    // Decodes text; on success the enumerator is kept in `enumerator`.
    HRESULT Run(Op op, const std::string& text, ZelRetrievalParams& r) {
        // The variant with the answer is destroyed when Run returns, while the tests read the
        // records afterwards, so the decoded records have to stand on their own without the text.
        zel::Variant v = Answer(text);
        // A non-null marker: finding null after a failure shows that the operation cleared the
        // output itself, not that it was null from the start.
        IUnknown* out = reinterpret_cast<IUnknown*>(0x1234);
        const HRESULT hr = Unpack(op, io.get(), v.get(), &r, &out);
        // The returned reference is taken over and the enumerator of an earlier Run is dropped. On
        // failure null is attached, so the marker is never released as if it were an object.
        enumerator = zel::ComPtr<IUnknown>::Attach(SUCCEEDED(hr) ? out : nullptr);
        if (FAILED(hr)) {
            EXPECT_EQ(out, nullptr);
        }
        // The result is handed back unchecked, since callers expect different codes: Records wants
        // S_OK exactly and ExpectFailure a particular error.
        return hr;
    }
    // The records are read out of the kept enumerator, which owns their strings. They are
    // therefore valid only until the next Run replaces it, and a test has to finish with one set
    // before it decodes another.
    template <class Record>
    std::vector<Record> Records(Op op, const std::string& text, ZelRetrievalParams& r) {
        EXPECT_EQ(Run(op, text, r), S_OK) << ErrorText(io.get()).value_or("");
        // Without an enumerator the result is empty, so the caller's size assertion stops the test
        // before any record is indexed.
        return enumerator ? Held<Record>(enumerator.get()) : std::vector<Record>{};
    }
    // Expects a failure with this text and the retrieval record left as it was.
    void ExpectFailure(Op op, const std::string& text, HRESULT hr, const std::string& error,
                       LONG noOfElts = RetrieveOptimal) {
        ZelRetrievalParams r = Poisoned();
        r.noOfElts = noOfElts;
        // The copy is made after noOfElts is set, so the comparison at the end covers the
        // requested count as well as the poisoned fields.
        const ZelRetrievalParams before = r;
        EXPECT_EQ(Run(op, text, r), hr);
        // The whole error text is compared, so an additional or missing entry fails the test just
        // as a wrong message does.
        EXPECT_EQ(ErrorText(io.get()), error);
        EXPECT_TRUE(Same(r, before));
    }

    zel::ComPtr<IZelIOSystem> io;
    // Keeps the latest successful result alive, since the tests look at its records after Run has
    // returned; it is null after a failed Run.
    zel::ComPtr<IUnknown> enumerator;
    LONG bstrs = 0;
};

// Keeps a null string apart from an empty one. The difference matters in these records: an empty
// unit decodes to null, while an empty name decodes to an empty string.
std::string S(BSTR b) {
    return b ? Utf8(b) : std::string("<null>");
}

// ---- decoded records ----

TEST_F(Decode, PlainRecords) {
    ZelRetrievalParams r = Poisoned();
    // The header's four numbers are the record count, the all flag, the mark and the cursor: here
    // 2, 1, 9 and 4. In a record the two numbers after the type are hexadecimal seconds and
    // milliseconds, so 3E8 and 1F4 give 1000 * 1000 + 500 = 1000500.
    auto rec = Records<ZelIOSignalObject>(
        Op::Plain,
        "-noelts,all,mark,cc 2,1,9,4\tdi1;IOSigDI;3E8;1F4;1;1\tai1;IOSigAI;3E8;0;2.5;2\t", r);
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(S(rec[0].name), "di1");
    EXPECT_EQ(rec[0].type, ZelIOSignalType_DI);
    EXPECT_EQ(rec[0].signalValue.time, 1000500u);
    EXPECT_EQ(rec[0].signalValue.bIsDigital, 1);
    EXPECT_EQ(rec[0].signalValue.value.digital, 1u);
    EXPECT_EQ(rec[0].signalValue.quality, IOSignalValueQuality_Good);
    EXPECT_EQ(S(rec[1].name), "ai1");
    EXPECT_EQ(rec[1].type, ZelIOSignalType_AI);
    EXPECT_EQ(rec[1].signalValue.time, 1000000u);
    EXPECT_EQ(rec[1].signalValue.bIsDigital, 0);
    // Exact comparison is fine because 2.5 has an exact binary form, as do the other analog values
    // compared in these tests.
    EXPECT_EQ(rec[1].signalValue.value.analog, 2.5f);
    EXPECT_EQ(rec[1].signalValue.quality, IOSignalValueQuality_Bad);
    EXPECT_EQ(r.mark, 9u);
    EXPECT_EQ(r.noOfElts, 2);
    EXPECT_EQ(r.bLast, 1);
    EXPECT_EQ(r.cursor[0], 4u);
    EXPECT_EQ(r.cursor[1], 0xDEADBEEFu) << "only the first cursor word is written";
}

TEST_F(Decode, PlainFieldTables) {
    struct Case {
        const char* record;
        // Type names are matched whole and by case: iosigdi, IOSigDIX and an empty type all give
        // NotDefined. Such a record is not refused; its value is read as a digital one.
        ZelIOSignalType type;
        // Hexadecimal seconds times 1000 plus hexadecimal milliseconds, so "1;2" gives 1002. With
        // both at FFFFFFFF the sum is 4299262262295, which only fits if the product is formed in
        // 64 bits.
        ULONGLONG time;
        // The numbers 1 and 2 mean Good and Bad; the rows with 0 and 3 cover both sides of that
        // range and give Unknown.
        ZelIOSignalValueQuality quality;
        ULONG digital;  // read as digital unless the type is analog
    } cases[] = {
        {"x;IOSigDO;1;2;7;0", ZelIOSignalType_DO, 1002, IOSignalValueQuality_Unknown, 7},
        {"x;IOSigGI;0;3E8;4294967295;3", ZelIOSignalType_GI, 1000, IOSignalValueQuality_Unknown,
         4294967295u},
        {"x;IOSigGO;FFFFFFFF;FFFFFFFF;0;1", ZelIOSignalType_GO,
         0xFFFFFFFFull * 1000 + 0xFFFFFFFFull, IOSignalValueQuality_Good, 0},
        {"x;iosigdi;0;0;5;2", ZelIOSignalType_NotDefined, 0, IOSignalValueQuality_Bad, 5},
        {"x;IOSigDIX;0;0;5;2", ZelIOSignalType_NotDefined, 0, IOSignalValueQuality_Bad, 5},
        {"x;;0;0;5;2", ZelIOSignalType_NotDefined, 0, IOSignalValueQuality_Bad, 5},
        {";IOSigDI;0;0;1;1", ZelIOSignalType_DI, 0, IOSignalValueQuality_Good, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        ZelRetrievalParams r = Retrieval();
        // The record has no separator behind it, so these cases also show that the end of the text
        // ends the last record.
        auto rec = Records<ZelIOSignalObject>(
            Op::Plain, std::string("-noelts,all,mark,cc 1,1,0,0\t") + c.record, r);
        ASSERT_EQ(rec.size(), 1u);
        EXPECT_EQ(rec[0].type, c.type);
        EXPECT_EQ(rec[0].signalValue.time, c.time);
        EXPECT_EQ(rec[0].signalValue.quality, c.quality);
        // The largest row, 4294967295, needs the full unsigned 32 bits; a signed reading would not
        // hold it.
        EXPECT_EQ(rec[0].signalValue.value.digital, c.digital);
        EXPECT_NE(rec[0].name, nullptr) << "an empty name is an empty string";
    }
}

TEST_F(Decode, ExtendedRecords) {
    ZelRetrievalParams r = Retrieval();
    // After the name and type come the state letter, one quality, then seconds, milliseconds and
    // value for the logical side, the same three for the physical side, the unit and the access
    // level. The values differ, 1 and 0, so swapped sides would be noticed.
    auto rec = Records<ZelIOSignalObjectEx>(
        Op::Extended, "-noelts,all,mark,cc 1,0,3,0\tdo1;IOSigDO;b;1;10;0;1;10;0;0;;31\t", r);
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(S(rec[0].name), "do1");
    EXPECT_EQ(rec[0].type, ZelIOSignalType_DO);
    EXPECT_EQ(rec[0].logicalState, IOSignalLogicalState_Blocked);
    EXPECT_EQ(rec[0].logicalValue.quality, IOSignalValueQuality_Good);
    // The record has a single quality field, and the decoder copies it into both values.
    EXPECT_EQ(rec[0].physicalValue.quality, IOSignalValueQuality_Good);
    // The seconds are hexadecimal: 10 is 16, which gives 16000 milliseconds. Read as decimal it
    // would give 10000.
    EXPECT_EQ(rec[0].logicalValue.time, 16000u);
    EXPECT_EQ(rec[0].physicalValue.time, 16000u);
    EXPECT_EQ(rec[0].logicalValue.bIsDigital, 1);
    EXPECT_EQ(rec[0].logicalValue.value.digital, 1u);
    EXPECT_EQ(rec[0].physicalValue.value.digital, 0u);
    EXPECT_EQ(rec[0].unit, nullptr);
    EXPECT_EQ(rec[0].accessLevel, 31);
    // The second header number is 0 here, so bLast is cleared; the plain record test covers the
    // value 1.
    EXPECT_EQ(r.bLast, 0);
    EXPECT_EQ(r.mark, 3u);

    // The analog kind, with a unit and without one: the access level comes from the record.
    for (const char* unit : {"bar", ""}) {
        SCOPED_TRACE(unit);
        r = Retrieval();
        // Both times are 10 and 1F4 in hexadecimal, so 16 * 1000 + 500 = 16500. The logical value
        // 1.5 and the physical value 1.25 differ in order to tell the two sides apart.
        rec = Records<ZelIOSignalObjectEx>(
            Op::Extended,
            std::string("-noelts,all,mark,cc 1,1,0,0\tao1;IOSigAO;u;2;10;1F4;1.5;10;1F4;1.25;") +
                unit + ";3",
            r);
        ASSERT_EQ(rec.size(), 1u);
        EXPECT_EQ(rec[0].logicalState, IOSignalLogicalState_Unblocked);
        EXPECT_EQ(rec[0].logicalValue.quality, IOSignalValueQuality_Bad);
        EXPECT_EQ(rec[0].physicalValue.quality, IOSignalValueQuality_Bad);
        EXPECT_EQ(rec[0].logicalValue.time, 16500u);
        EXPECT_EQ(rec[0].physicalValue.time, 16500u);
        EXPECT_EQ(rec[0].physicalValue.bIsDigital, 0);
        EXPECT_EQ(rec[0].logicalValue.value.analog, 1.5f);
        EXPECT_EQ(rec[0].physicalValue.value.analog, 1.25f);
        // An empty unit field must come back as a null pointer, not as an empty string.
        EXPECT_EQ(S(rec[0].unit), *unit ? unit : "<null>");
        EXPECT_EQ(rec[0].accessLevel, ZelIOAccessLevel_Tervo | ZelIOAccessLevel_LocalManual);
    }
}

TEST_F(Decode, ExtendedStatesAccessAndUnitLength) {
    struct Case {
        std::string record;
        // The state letters are matched by case: b is Blocked and u is Unblocked, while B and x
        // fall back to Unknown.
        ZelIOSignalLogicalState state;
        ZelIOSignalValueQuality quality;
        // Only the low five bits of the access number survive: 255 becomes 31, and 32, whose one
        // bit lies above them, becomes 0.
        int access;
        // The row with 99 characters is the longest unit accepted; FailureCases holds the
        // counterpart with 100, which is refused.
        std::string unit;
    } cases[] = {
        {"s;IOSigDI;x;0;0;0;0;0;0;0;u1;255", IOSignalLogicalState_Unknown,
         IOSignalValueQuality_Unknown, 31, "u1"},
        {"s;IOSigGO;B;3;0;0;0;0;0;0;;32", IOSignalLogicalState_Unknown,
         IOSignalValueQuality_Unknown, 0, "<null>"},
        {"s;IOSigDI;u;1;0;0;0;0;0;0;" + std::string(99, 'k') + ";1", IOSignalLogicalState_Unblocked,
         IOSignalValueQuality_Good, 1, std::string(99, 'k')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        ZelRetrievalParams r = Retrieval();
        auto rec = Records<ZelIOSignalObjectEx>(Op::Extended,
                                                "-noelts,all,mark,cc 1,1,0,0\t" + c.record, r);
        ASSERT_EQ(rec.size(), 1u);
        EXPECT_EQ(rec[0].logicalState, c.state);
        EXPECT_EQ(rec[0].logicalValue.quality, c.quality);
        EXPECT_EQ(static_cast<int>(rec[0].accessLevel), c.access);
        EXPECT_EQ(S(rec[0].unit), c.unit);
    }
}

TEST_F(Decode, UnitAndBusRecords) {
    ZelRetrievalParams r = Retrieval();
    auto units = Records<ZelIOUnitObject>(
        Op::Units, "-noelts,all,mark,cc 2,1,9,4\tU1;T1;B1;A1;2;2;3\tU2;T2;B1;A2;1;9;255\t", r);
    ASSERT_EQ(units.size(), 2u);
    // Joining the four texts checks their order in one comparison: a type stored as a bus, for
    // example, would change the result.
    EXPECT_EQ(S(units[0].name) + S(units[0].type) + S(units[0].bus) + S(units[0].address),
              "U1T1B1A1");
    EXPECT_EQ(units[0].logicalState, IOUnitLogicalState_Enabled);
    EXPECT_EQ(units[0].physicalState, IOUnitPhysicalState_Running);
    EXPECT_EQ(units[0].accessLevel, ZelIOAccessLevel_Tervo | ZelIOAccessLevel_LocalManual);
    EXPECT_EQ(S(units[1].name) + S(units[1].type) + S(units[1].bus) + S(units[1].address),
              "U2T2B1A2");
    EXPECT_EQ(units[1].logicalState, IOUnitLogicalState_Disabled);
    // The physical state 9 in the second record is outside the table and gives Unknown, without
    // failing the record or disturbing the access level behind it.
    EXPECT_EQ(units[1].physicalState, IOUnitPhysicalState_Unknown);
    // The field says 255, and units keep only the low five bits of it, as extended signals do.
    EXPECT_EQ(units[1].accessLevel, 31);
    EXPECT_EQ(r.mark, 9u);
    EXPECT_EQ(r.noOfElts, 2);
    EXPECT_EQ(r.bLast, 1);
    EXPECT_EQ(r.cursor[0], 4u);

    r = Retrieval();
    auto buses =
        Records<ZelIOBusObject>(Op::Buses, "-noelts,all,mark,cc 1,0,3,0\tB1;T1;2;4;16\t", r);
    ASSERT_EQ(buses.size(), 1u);
    EXPECT_EQ(S(buses[0].name) + S(buses[0].type), "B1T1");
    EXPECT_EQ(buses[0].logicalState, IOBusLogicalState_Started);
    EXPECT_EQ(buses[0].physicalState, IOBusPhysicalState_Startup);
    EXPECT_EQ(buses[0].accessLevel, ZelIOAccessLevel_RemoteAuto);
    EXPECT_EQ(r.bLast, 0);
}

TEST_F(Decode, StateTablesWithTheirUnknownFallbacks) {
    // Every number from -1 to 9 through each table: members by number, everything else Unknown.
    for (int n = -1; n <= 9; ++n) {
        SCOPED_TRACE(n);
        const std::string s = std::to_string(n);
        ZelRetrievalParams r = Retrieval();
        // The same number is used for the logical and the physical state, although their tables
        // differ in length. For n = 6 the unit's physical state is 6, its logical state is
        // Unknown, and both states of the bus below are Unknown.
        auto unit = Records<ZelIOUnitObject>(
            Op::Units, "-noelts,all,mark,cc 1,1,0,0\tU;T;B;A;" + s + ";" + s + ";0", r);
        ASSERT_EQ(unit.size(), 1u);
        EXPECT_EQ(unit[0].logicalState, n >= 1 && n <= 2 ? n : IOUnitLogicalState_Unknown);
        EXPECT_EQ(unit[0].physicalState, n >= 1 && n <= 7 ? n : IOUnitPhysicalState_Unknown);
        r = Retrieval();
        auto bus = Records<ZelIOBusObject>(
            Op::Buses, "-noelts,all,mark,cc 1,1,0,0\tB;T;" + s + ";" + s + ";0", r);
        ASSERT_EQ(bus.size(), 1u);
        EXPECT_EQ(bus[0].logicalState, n >= 1 && n <= 2 ? n : IOBusLogicalState_Unknown);
        EXPECT_EQ(bus[0].physicalState, n >= 1 && n <= 5 ? n : IOBusPhysicalState_Unknown);
    }
}

// Every field of a record, floats by their bits, for comparing two decodes.
std::string Fields(const ZelIOSignalValue& v) {
    uint32_t bits;
    // The first four bytes of the value are copied whether it is digital or analog, so floats are
    // compared bit for bit. Printing them as decimals would round to six places and could hide a
    // small difference.
    std::memcpy(&bits, &v.value, sizeof bits);
    return std::to_string(v.time) + "/" + std::to_string(v.bIsDigital) + "/" +
           std::to_string(bits) + "/" + std::to_string(v.quality);
}
std::string Fields(const ZelIOSignalObject& r) {
    return S(r.name) + " " + std::to_string(r.type) + " " + Fields(r.signalValue);
}
std::string Fields(const ZelIOSignalObjectEx& r) {
    return S(r.name) + " " + std::to_string(r.type) + " " + std::to_string(r.logicalState) + " " +
           Fields(r.logicalValue) + " " + Fields(r.physicalValue) + " " + S(r.unit) + " " +
           std::to_string(r.accessLevel);
}
// Covers the members that unit and bus records have in common; the overload for units adds the two
// that only they have.
template <class Record>
std::string UnitOrBusFields(const Record& r) {
    return S(r.name) + " " + S(r.type) + " " + std::to_string(r.logicalState) + " " +
           std::to_string(r.physicalState) + " " + std::to_string(r.accessLevel);
}
std::string Fields(const ZelIOUnitObject& r) {
    return UnitOrBusFields(r) + " " + S(r.bus) + " " + S(r.address);
}
std::string Fields(const ZelIOBusObject& r) {
    return UnitOrBusFields(r);
}

// The matching overload of Fields is chosen by the record type. Each record adds one line, so two
// results are equal only if the number and order of records agree too. The caller must pass a real
// enumerator.
template <class Record>
std::string FieldsOf(IUnknown* e) {
    std::string out;
    for (const Record& r : Held<Record>(e)) out += Fields(r) + "\n";
    return out;
}

// The decoders read the usual record in one pass and any other form through the record's scan
// pattern: the same record in other forms sscanf reads alike (white space before numbers,
// signs, 0x, exponents, long floats and numbers) decodes to the same fields, and the record
// behind it is found where the pattern ends.
TEST_F(Decode, RecordsOutsideTheUsualFormDecodeAlike) {
    struct Case {
        Op op;
        const char* usual;
        const char* other;
    } cases[] = {
        {Op::Plain, "a;IOSigDI;1F;3E8;7;1\t", "a;IOSigDI; 0x1F;+3E8;\t7; 1 \t"},
        {Op::Plain, "a;IOSigGI;1;2;7;2\t", "a;IOSigGI;1;2;0000000000000000007;2\t"},
        {Op::Plain, "b;IOSigAI;1;2;1.5;2\t", "b;IOSigAI;1;2;15e-1;2\t"},
        {Op::Plain, "b;IOSigAO;1;2;1.5;2\t", "b;IOSigAO;1;2;1.50000000;2\n"},
        {Op::Extended, "s;IOSigDO;b;1;10;0;1;10;0;0;;31\t",
         "s;IOSigDO;b; 1;0x10;0;+1;10;0;0;; 31\t"},
        {Op::Extended, "s;IOSigAO;u;2;10;1F4;1.5;10;1F4;1.25;bar;3\t",
         "s;IOSigAO;u;2;10;1F4;0.15e1;10;1F4;125e-2;bar;+3\t"},
        {Op::Extended, "s;IOSigAI;u;2;10;1F4;1.5;10;1F4;1.25;;3\t",
         "s;IOSigAI;u;2; 10;1F4;1.5;10;1F4;1.2500000;;3\t"},
        {Op::Units, "u1;T;b1;a1;2;3;255\t", "u1;T;b1;a1; 2;+3; 255\t"},
        {Op::Buses, "b1;T;2;4;31\t", "b1;T;+2; 4;31\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Name(c.op)) + ": " + c.other);
        // The record is placed in the answer twice and two are announced, so the second copy
        // decodes only if reading the first one stopped at the right character.
        auto decode = [&](const char* record) {
            ZelRetrievalParams r = Retrieval();
            EXPECT_EQ(Run(c.op, std::string("-noelts,all,mark,cc 2,1,0,0\t") + record + record, r),
                      S_OK)
                << ErrorText(io.get()).value_or("");
            // A failed decode gives an empty string, which the assertion on the usual form
            // catches; otherwise two failures would compare as equal.
            if (!enumerator) return std::string();
            switch (c.op) {
                case Op::Plain:
                    return FieldsOf<ZelIOSignalObject>(enumerator.get());
                case Op::Extended:
                    return FieldsOf<ZelIOSignalObjectEx>(enumerator.get());
                case Op::Units:
                    return FieldsOf<ZelIOUnitObject>(enumerator.get());
                case Op::Buses:
                    return FieldsOf<ZelIOBusObject>(enumerator.get());
            }
            return std::string();
        };
        // The text is built before the second decode replaces the enumerator. In the first case 1F
        // and 0x1F are both 31 and 3E8 and +3E8 both 1000, so either form has the time 31 * 1000 +
        // 1000 = 32000.
        const std::string usual = decode(c.usual);
        ASSERT_FALSE(usual.empty());
        EXPECT_EQ(decode(c.other), usual);
    }
}

template <class Record>
std::vector<std::string> Names(IUnknown* e) {
    std::vector<std::string> names;
    // S makes copies, so the names stay usable after the enumerator is gone.
    for (const Record& r : Held<Record>(e)) names.push_back(S(r.name));
    return names;
}

// Selects the record type that fits the operation. Reading an enumerator as another kind of record
// would misinterpret its memory, so op must be the one that produced e.
std::vector<std::string> NamesOf(Op op, IUnknown* e) {
    switch (op) {
        case Op::Plain:
            return Names<ZelIOSignalObject>(e);
        case Op::Extended:
            return Names<ZelIOSignalObjectEx>(e);
        case Op::Units:
            return Names<ZelIOUnitObject>(e);
        case Op::Buses:
            return Names<ZelIOBusObject>(e);
    }
    return {};
}

// Separators between records: any run of white space, a carriage return and line feed included;
// the next record starts at its first character.
TEST_F(Decode, RecordsSeparatedByAnyWhiteSpace) {
    struct Case {
        Op op;
        const char* first;
        const char* second;
    } cases[] = {
        {Op::Plain, "a;IOSigDI;0;0;1;1", "b;IOSigDO;0;0;0;1"},
        {Op::Extended, "a;IOSigDI;b;1;0;0;1;0;0;1;u;1", "b;IOSigAI;u;1;0;0;1.5;0;0;2;;1"},
        {Op::Units, "a;T;B;A;1;1;1", "b;T;B;A;1;1;1"},
        {Op::Buses, "a;T;1;1;1", "b;T;1;1;1"},
    };
    for (const Case& c : cases) {
        for (const char* sep : {"\t", "\r\n", " \t\n "}) {
            // The separators are 1, 2 and 4 characters long, so the length identifies them in the
            // trace without printing raw line breaks.
            SCOPED_TRACE(std::string(Name(c.op)) + " / " + std::to_string(std::strlen(sep)));
            ZelRetrievalParams r = Retrieval();
            // The separator also follows the second record, so white space at the end of the text
            // must not be taken for a further record. The assertion is needed because the next
            // check uses the enumerator.
            ASSERT_EQ(
                Run(c.op,
                    std::string("-noelts,all,mark,cc 2,1,0,0\t") + c.first + sep + c.second + sep,
                    r),
                S_OK)
                << ErrorText(io.get()).value_or("");
            EXPECT_EQ(NamesOf(c.op, enumerator.get()), (std::vector<std::string>{"a", "b"}));
        }
    }
}

// ---- the header ----

TEST_F(Decode, HeaderAndWriteBack) {
    struct Case {
        const char* name;
        std::string text;
        // RetrieveNoElts asks for the count alone: the header is still read and written back, but
        // the text behind the tab is not looked at.
        LONG noOfElts;  // asked for
        // With an empty text there is no mark to read, and the poisoned 77 stays in place; in the
        // other rows the header's third number replaces it.
        ULONG mark;
        LONG count;
        LONG all;
        ULONG cursor;
    } cases[] = {
        {"empty text", "", RetrieveOptimal, 77, 0, 1, 0},
        {"no tab, count 0", "-noelts,all,mark,cc 0,1,5,0", RetrieveOptimal, 5, 0, 1, 0},
        {"negative count needs no tab", "-noelts,all,mark,cc -5,0,6,7", RetrieveOptimal, 6, -5, 0,
         7},
        {"count only, malformed records unread", "-noelts,all,mark,cc 12,1,2,3\tgarbage",
         RetrieveNoElts, 2, 12, 1, 3},
        {"blanks after the keyword", "-noelts,all,mark,cc    0,1,5,1", 10, 5, 0, 1, 1},
    };
    for (Op op : kOps) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(Name(op)) + ": " + c.name);
            ZelRetrievalParams r = Poisoned();
            r.noOfElts = c.noOfElts;
            ASSERT_EQ(Run(op, c.text, r), S_OK) << ErrorText(io.get()).value_or("");
            EXPECT_EQ(r.mark, c.mark);
            // The announced count is written back as it stands, even -5, or 12 when no record was
            // decoded. It therefore does not tell how many records the enumerator holds.
            EXPECT_EQ(r.noOfElts, c.count);
            EXPECT_EQ(r.bLast, c.all);
            EXPECT_EQ(r.cursor[0], c.cursor);
            EXPECT_EQ(r.cursor[1], 0xDEADBEEFu);
            // Starts at a value other than the expected one, so that a call that writes nothing is
            // noticed. An enumerator exists in each of these cases, and it must be empty whatever
            // count was reported.
            ULONG held = 99;
            Query<IZelEnumInternal>(enumerator.get(), IID_IZelEnumInternal)
                ->GetElements(&held, nullptr);
            EXPECT_EQ(held, 0u);
        }
    }
}

TEST_F(Decode, NullStringIsAnEmptyAnswer) {
    for (Op op : kOps) {
        SCOPED_TRACE(Name(op));
        // By COM convention a null BSTR stands for a string of length zero, so the variant is of
        // the right type and must be accepted, unlike the null VARIANT pointer in ArgumentChecks.
        // Unpack is called directly because Run builds its variant from a text.
        zel::Variant v = zel::Variant::FromBstr(nullptr);
        ZelRetrievalParams r = Poisoned();
        IUnknown* out = nullptr;
        ASSERT_EQ(Unpack(op, io.get(), v.get(), &r, &out), S_OK);
        enumerator = zel::ComPtr<IUnknown>::Attach(out);
        // The mark keeps its poisoned value while the count, the flag and the cursor are written,
        // the same outcome as for an empty text.
        EXPECT_EQ(r.mark, 77u);
        EXPECT_EQ(r.noOfElts, 0);
        EXPECT_EQ(r.bLast, 1);
        EXPECT_EQ(r.cursor[0], 0u);
    }
}

TEST_F(Decode, AnnouncedCountBeyondTheRecordsPresent) {
    // One more record is decoded only when it is announced.
    ZelRetrievalParams r = Retrieval();
    // The header announces one record and the text holds two; the second is ignored without an
    // error.
    EXPECT_EQ(
        Records<ZelIOBusObject>(Op::Buses, "-noelts,all,mark,cc 1,1,0,0\tB1;T;1;1;1\tB2;T;1;1;1", r)
            .size(),
        1u);
    // A huge count with one record fails where the full array would have failed, without trying
    // to allocate for records the text cannot hold.
    const std::string huge = "-noelts,all,mark,cc 2147483647,1,0,0\t";
    // The count is the largest a LONG can hold. The entries are those of the plain case with its
    // second record missing, so decoding got past the first record, and the result is E_FAIL, not
    // E_OUTOFMEMORY.
    ExpectFailure(Op::Plain, huge + "a;IOSigDI;0;0;1;1\t", E_FAIL,
                  "createObjectArray. Invalid format:" + Entry(1000) + Entry(561));
    ExpectFailure(Op::Extended, huge + "a;IOSigDI;b;1;0;0;1;0;0;1;u;1\t", E_FAIL,
                  "createSignalArrayEx. Invalid format:" + Entry(1100) + Entry(792));
    ExpectFailure(Op::Units, huge + "U1;T;B;A;1;1;1\t", E_FAIL,
                  "createObjectArray. Invalid format:" + Entry(1612) + Entry(1467));
    ExpectFailure(Op::Buses, huge + "B1;T;1;1;1\t", E_FAIL,
                  "createObjectArray. Invalid format:" + Entry(1999) + Entry(1867));
}

// ---- failures ----

struct FailureCase {
    const char* name;
    Op op;
    std::string text;
    HRESULT hr;
    // The complete text expected. Where a record fails, the entry for the place in the record
    // decoder comes first and the entry for its caller second, as in Entry(1000) + Entry(561).
    std::string error;
    // Only a case that depends on the requested count has to give it; the rest ask for
    // RetrieveOptimal.
    LONG noOfElts = RetrieveOptimal;
};

std::vector<FailureCase> FailureCases() {
    // A valid header with its tab, announcing one record, so the cases built on it fail in the
    // record and not before.
    const std::string one = "-noelts,all,mark,cc 1,1,0,0\t";
    const std::string fmt = "createObjectArray. Invalid format:";
    const std::string ex = "createSignalArrayEx. Invalid format:";
    // A text that does not begin with the exact keyword gives E_FAIL, while a correct keyword with
    // too few numbers gives E_INVALIDARG. For units the missing tab is reported even when only the
    // count is wanted, so that check comes before the shortcut. Under the undefined type, 2.5 is
    // read as a whole number and the point then stands where a semicolon must be.
    return {
        {"plain: header after a blank", Op::Plain, " -noelts,all,mark,cc 0,1,0,0", E_FAIL,
         Reported("UnpackSearchSignals. Invalid data format", 533)},
        {"extended: header with three numbers", Op::Extended, "-noelts,all,mark,cc 0,1,0",
         E_INVALIDARG, Reported("UnpackSearchSignals. Invalid variant", 764)},
        {"units: other keyword", Op::Units, "-noelts,all,mark 0,1,0,0", E_FAIL,
         Reported("UnpackSearchUnits. Invalid data format", 1439)},
        {"buses: header after a blank", Op::Buses, " -noelts,all,mark,cc 0,1,0,0", E_FAIL,
         Reported("UnpackSearchBuses. Invalid data format", 1839)},
        {"plain: no tab", Op::Plain, "-noelts,all,mark,cc 1,1,0,0 a;IOSigDI;0;0;1;1", E_FAIL,
         Reported("UnpackSearchSignals. Invalid format of controller response", 542)},
        {"extended: no tab", Op::Extended, "-noelts,all,mark,cc 1,1,0,0", E_FAIL,
         Reported("UnpackSearchSignals. Invalid format of controller response", 773)},
        {"units: no tab even with RetrieveNoElts", Op::Units, "-noelts,all,mark,cc 12,1,0,0",
         E_FAIL, Reported("UnpackSearchUnits. Invalid format of controller response", 1448),
         RetrieveNoElts},
        {"buses: no tab", Op::Buses, "-noelts,all,mark,cc 1,1,0,0\r\nB1;T;1;1;1", E_FAIL,
         Reported("UnpackSearchBuses. Invalid format of controller response", 1848)},

        {"plain: second record missing", Op::Plain,
         "-noelts,all,mark,cc 2,1,0,0\ta;IOSigDI;0;0;1;1\t", E_FAIL,
         fmt + Entry(1000) + Entry(561)},
        {"plain: no type end", Op::Plain, one + "a;IOSigDI", E_FAIL,
         fmt + Entry(1013) + Entry(561)},
        {"plain: analog value under an undefined type", Op::Plain, one + "a;IOSigXX;0;0;2.5;1",
         E_FAIL, fmt + Entry(1041) + Entry(561)},
        {"plain: three numbers", Op::Plain, one + "a;IOSigDI;0;0;1", E_FAIL,
         fmt + Entry(1041) + Entry(561)},
        {"plain: analog three numbers", Op::Plain, one + "a;IOSigAI;0;0;x;1", E_FAIL,
         fmt + Entry(1053) + Entry(561)},
        {"extended: no name end", Op::Extended, one + "a", E_FAIL, ex + Entry(1100) + Entry(792)},
        {"extended: no type end", Op::Extended, one + "a;IOSigDO", E_FAIL,
         ex + Entry(1113) + Entry(792)},
        {"extended: analog number under an undefined type", Op::Extended,
         one + "a;IOSigXX;b;1;0;0;2.5;0;0;1;;1", E_FAIL, ex + Entry(1157) + Entry(792)},
        {"extended: unit of 100 characters", Op::Extended,
         one + "a;IOSigDI;b;1;0;0;1;0;0;1;" + std::string(100, 'k') + ";1", E_FAIL,
         ex + Entry(1157) + Entry(792)},
        {"extended: analog unit of 100 characters", Op::Extended,
         one + "a;IOSigAO;b;1;0;0;1;0;0;1;" + std::string(100, 'k') + ";1", E_FAIL,
         ex + Entry(1184) + Entry(792)},
        {"units: empty field", Op::Units, one + "U1;;B1;A1;2;2;3", E_FAIL,
         fmt + Entry(1616) + Entry(1467)},
        {"units: third record missing", Op::Units,
         "-noelts,all,mark,cc 3,1,0,0\tU1;T;B;A;1;1;1\tU2;T;B;A;1;1;1\t", E_FAIL,
         fmt + Entry(1612) + Entry(1467)},
        {"units: name of 100 characters", Op::Units, one + std::string(100, 'n') + ";T;B;A;1;1;1",
         E_FAIL, fmt + Entry(1616) + Entry(1467)},
        {"buses: name of 100 characters", Op::Buses, one + std::string(100, 'n') + ";T;1;1;1",
         E_FAIL, fmt + Entry(2003) + Entry(1867)},
        {"buses: no separator", Op::Buses, one + "B1", E_FAIL, fmt + Entry(1999) + Entry(1867)},
    };
}

TEST_F(Decode, FailuresLeaveTheirTextAndNothingElse) {
    for (const FailureCase& c : FailureCases()) {
        SCOPED_TRACE(c.name);
        // The cases run on the same object one after another, so comparing the full text also
        // shows that no entry of the previous failure is left in it.
        ExpectFailure(c.op, c.text, c.hr, c.error, c.noOfElts);
    }
}

TEST_F(Decode, NinetyNineCharacterFieldsAreTakenWhole) {
    // The longest text a unit or bus field may have; FailureCases shows a name of 100 characters
    // being refused.
    const std::string f99(99, 'f');
    ZelRetrievalParams r = Retrieval();
    auto units = Records<ZelIOUnitObject>(
        Op::Units,
        "-noelts,all,mark,cc 1,1,0,0\t" + f99 + ";" + f99 + ";" + f99 + ";" + f99 + ";1;1;1", r);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(S(units[0].name), f99);
    EXPECT_EQ(S(units[0].address), f99);
    r = Retrieval();
    auto buses =
        Records<ZelIOBusObject>(Op::Buses, "-noelts,all,mark,cc 1,1,0,0\t" + f99 + "; t ;1;1;1", r);
    ASSERT_EQ(buses.size(), 1u);
    EXPECT_EQ(S(buses[0].name), f99);
    EXPECT_EQ(S(buses[0].type), " t ") << "text fields keep their blanks";
}

TEST_F(Decode, ArgumentChecks) {
    struct Sites {
        int pointer, notInit, nullVariant, nonBstr;
        const char* prefix;  // of the operation's messages
    };
    // One row for each kind, in the order of Op, because the loop picks the row by the numeric
    // value. Both signal operations use the same prefix and are told apart only by their sites.
    const Sites sites[] = {{503, 510, 515, 520, "UnpackSearchSignals"},
                           {734, 741, 746, 751, "UnpackSearchSignals"},
                           {1409, 1416, 1421, 1426, "UnpackSearchUnits"},
                           {1809, 1816, 1821, 1826, "UnpackSearchBuses"}};
    for (Op op : kOps) {
        SCOPED_TRACE(Name(op));
        const Sites& s = sites[static_cast<int>(op)];
        const std::string prefix = s.prefix;
        zel::Variant good = Answer("");
        ZelRetrievalParams r = Poisoned();
        IUnknown* out = reinterpret_cast<IUnknown*>(0x1234);

        EXPECT_EQ(Unpack(op, io.get(), good.get(), nullptr, &out), E_POINTER);
        // A null retrieval record is refused before the output is touched, so the marker survives.
        // In the later checks the output is cleared.
        EXPECT_EQ(out, reinterpret_cast<IUnknown*>(0x1234));
        EXPECT_EQ(ErrorText(io.get()), Reported("", s.pointer));
        EXPECT_EQ(Unpack(op, io.get(), good.get(), &r, nullptr), E_POINTER);

        // An object that was never initialized. Its error text is read from itself, since each
        // object keeps its own, and the good variant shows that nothing but the missing
        // initialization is at fault.
        auto fresh = NewObject();
        EXPECT_EQ(Unpack(op, fresh.get(), good.get(), &r, &out), E_ABORT);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(ErrorText(fresh.get()),
                  Reported("ZelIOSystem used before Initialized", s.notInit));

        // The previous call cleared the output, so the marker is set again to make the next null
        // check mean something.
        out = reinterpret_cast<IUnknown*>(0x1234);
        EXPECT_EQ(Unpack(op, io.get(), nullptr, &r, &out), E_INVALIDARG);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(ErrorText(io.get()), Reported(prefix + ". VARIANT NULL", s.nullVariant));

        // Only a plain VT_BSTR is accepted; a string passed by reference is refused like an empty
        // variant or a number.
        for (VARTYPE vt : {VARTYPE(VT_BSTR | VT_BYREF), VARTYPE(VT_EMPTY), VARTYPE(VT_I4)}) {
            VARIANT v;
            VariantInit(&v);
            v.vt = vt;
            BSTR text = nullptr;
            // Points at a real BSTR variable, which makes the by-reference variant well formed: it
            // is refused for its type and not for a bad pointer. The variant owns nothing, so it
            // is not cleared.
            v.pbstrVal = &text;
            EXPECT_EQ(Unpack(op, io.get(), &v, &r, &out), E_FAIL);
            EXPECT_EQ(ErrorText(io.get()), Reported(prefix + ". Non-BSTR VARIANT.", s.nonBstr));
        }
        // One check for all the refused calls above: none of them may have written to the
        // retrieval record.
        EXPECT_TRUE(Same(r, Poisoned()));
    }
}

// ---- allocation failures ----

TEST_F(Decode, RecordArrayAllocationFailure) {
    const int lines[] = {556, 787, 1462, 1862};
    for (Op op : kOps) {
        SCOPED_TRACE(Name(op));
        // Armed again for each kind. The answer is empty, so the expected failure also shows that
        // the record array is allocated even when there are no records.
        zel::testing::FailRecordAllocation(1);
        ExpectFailure(op, "", E_OUTOFMEMORY, Reported("", lines[static_cast<int>(op)]));
    }
}

// Without an enumerator the records are freed; the extended decoder tells the debugger instead of
// the error text.
TEST_F(Decode, EnumeratorCreationFailure) {
    const std::string answer = "-noelts,all,mark,cc 1,1,0,0\t";
    struct Case {
        Op op;
        std::string record;
        const char* message;
        int line;
    } cases[] = {
        {Op::Plain, "a;IOSigDI;0;0;1;1", "UnpackSearchSignals. Failed to create enumerator", 574},
        {Op::Extended, "a;IOSigDI;b;1;0;0;1;0;0;1;kg;1", nullptr, 0},
        {Op::Units, "U;T;B;A;1;1;1", "UnpackSearchUnits. Failed to create enumerator", 1480},
        {Op::Buses, "B;T;1;1;1", "UnpackSearchBuses. Failed to create enumerator", 1880},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Name(c.op));
        ZelRetrievalParams unused = Retrieval();
        // A lone blank is not a valid header, so this fails and leaves a known error text on the
        // object. The extended case, which must not set one, is expected to leave exactly that
        // text.
        ASSERT_EQ(Run(Op::Plain, " ", unused), E_FAIL);
        const auto before = ErrorText(io.get());
        zel::testing::ClearDebugOutput();
        // Set as late as possible, because the first nothrow allocation after this point takes the
        // failure, and it is meant for the enumerator.
        g_failNextObject = true;
        ExpectFailure(c.op, answer + c.record, E_OUTOFMEMORY,
                      c.message ? Reported(c.message, c.line) : before.value_or(""));
        // If the decode never got as far as the enumerator, the flag would still be set and would
        // fail an unrelated object later.
        g_failNextObject = false;
        // The debugger text can be read back only where the platform hooks exist; elsewhere the
        // unchanged error text is all that is checked.
        if (!c.message && zel::testing::kPlatformHooks) {
            EXPECT_EQ(Utf8(zel::testing::DebugOutput().c_str(), zel::testing::DebugOutput().size()),
                      "ReleaseErrorTrace: \nFile: ZelIOSystemImpl\nError: "
                      "CZelIOSystem::UnpackSearchSignals. Failed to create enumerator\n");
        }
    }
}

// Every allocation of a decode fails in turn (the record array first, then each string): the
// failure's site, the retrieval record untouched, nothing leaked.
TEST_F(Decode, EveryAllocationFailure) {
    if (!zel::testing::kPlatformHooks) GTEST_SKIP() << "no allocation switch on this lane";
    struct Case {
        Op op;
        std::string records;
        // The sites reported for the record array and for the caller of the record decoder; the
        // second is added behind the string's own site.
        int array, decoder;
        std::vector<int> strings;  // sites of the string allocations, in the order they are made
    } cases[] = {
        {Op::Plain, "a;IOSigDI;0;0;1;1\tb;IOSigAI;0;0;1;1", 556, 561, {1006, 1006}},
        {Op::Extended,
         "a;IOSigDI;b;1;0;0;1;0;0;1;kg;1\tb;IOSigAI;u;1;0;0;1;0;0;1;;1",
         787,
         792,
         {1106, 1241, 1106}},
        {Op::Units,
         "U1;T1;B1;A1;1;1;1\tU2;T2;B2;A2;1;1;1",
         1462,
         1467,
         {1621, 1626, 1630, 1634, 1621}},
        {Op::Buses, "B1;T1;1;1;1\tB2;T2;1;1;1", 1862, 1867, {2008, 2013, 2008}},
    };
    // The object's error text exists from here on, so string counts compare like with like.
    ZelRetrievalParams unused = Retrieval();
    ASSERT_EQ(Run(Op::Plain, " ", unused), E_FAIL);
    for (const Case& c : cases) {
        // Step 0 fails the array and step n the nth string, hence one step more than there are
        // strings. Empty fields that become null take no allocation: the second extended record
        // has no unit, so its list ends with the name.
        for (size_t n = 0; n <= c.strings.size(); ++n) {
            SCOPED_TRACE(std::string(Name(c.op)) + " allocation " + std::to_string(n + 1));
            // Built before the live count is taken and before the failure is armed, so the
            // answer's own string is neither counted as a leak nor hit by the failure.
            zel::Variant v = Answer("-noelts,all,mark,cc 2,1,0,0\t" + c.records);
            ZelRetrievalParams r = Poisoned();
            IUnknown* out = nullptr;
            const LONG live = zel::testing::LiveBstrCount();
            zel::testing::FailAllocation(static_cast<ULONG>(n + 1));
            EXPECT_EQ(Unpack(c.op, io.get(), v.get(), &r, &out), E_OUTOFMEMORY);
            // Switched off before the error text is fetched, as reading it may itself allocate
            // strings.
            zel::testing::FailAllocation(0);
            EXPECT_EQ(out, nullptr);
            EXPECT_TRUE(Same(r, Poisoned()));
            // For units with n = 3 the fourth allocation fails, which is the third string, so the
            // text is an empty message with the entries 1630 and 1467. A failed array has only its
            // own entry.
            EXPECT_EQ(ErrorText(io.get()), n == 0
                                               ? ":" + Entry(c.array)
                                               : ":" + Entry(c.strings[n - 1]) + Entry(c.decoder));
            // Strings already stored in the first record, and in the part of the second that was
            // done, must have been freed when the decode gave up.
            EXPECT_EQ(zel::testing::LiveBstrCount(), live);
        }
    }
}

}  // namespace
