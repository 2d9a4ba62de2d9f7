// The client layer over the real modules and the embedded controller's sample cell: ranges that
// page by themselves, records in both string types, errors with their texts, asynchronous pages.
#include "client/ZelClient.h"
#include "platform/ZelPlatformTesting.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <type_traits>
#include <vector>

namespace {

namespace zc = zel::client;

// Checks the client layer on a cell with known contents, so tests can compare with exact names,
// counts and times. Most tests take the IOSystem the fixture opened, build a filter and compare
// what a range, a count or an asynchronous page brings. The record readers are also tested without
// a controller, on enumerators made here whose strings are counted to show who frees them. A test
// that changes the cell puts it back, since the other tests expect it as loaded.
constexpr const char* kSample = "/sim/IOSYSTEM";
constexpr size_t kSampleSignals = 36;

class ClientTest : public ::testing::Test {
  protected:
    // Must stay above io_: members are built in this order and destroyed in reverse, so the
    // runtime spans the whole life of the connection. If the open fails, value() throws and the
    // test body does not run.
    zc::Runtime runtime_;
    zc::IOSystem io_ = zc::IOSystem::Open(kSample).value();
};

// Keeps the order of arrival and any duplicates, so comparing two results also checks those. A
// failed fetch throws out of the loop.
template <class Record>
std::vector<std::string> Names(zc::SearchRange<Record> range) {
    std::vector<std::string> names;
    for (const Record& r : range) names.push_back(r.name);
    return names;
}

TEST_F(ClientTest, RangeBringsEveryRecordOnceWhateverThePageSize) {
    const std::vector<std::string> all = Names(io_.Signals());
    // Checked first, so the comparisons below are not made against an empty or short list.
    ASSERT_EQ(kSampleSignals, all.size());
    // Chosen around the 36 signals: 7 gives five full pages and one record more, 35 leaves a
    // single record, 36 fills one page exactly and 1000 asks for more than there is.
    const LONG kPageSizes[] = {1, 7, 35, 36, 1000, RetrieveOptimal};
    for (const LONG pageSize : kPageSizes) {
        SCOPED_TRACE(pageSize);
        EXPECT_EQ(all, Names(io_.Signals({}, {}, {pageSize, {}})));
    }
}

TEST_F(ClientTest, FiltersReachTheController) {
    zc::SignalFilter digitalInputs;
    digitalInputs.name = "di_*";
    // rfind from position 0 can match only at the start, so a result of 0 means the name begins
    // with di_.
    for (const std::string& name : Names(io_.Signals(digitalInputs)))
        EXPECT_EQ(0u, name.rfind("di_", 0)) << name;

    zc::UnitFilter onCellNet;
    onCellNet.bus = "CellNet";
    EXPECT_EQ((std::vector<std::string>{"Gripper", "Welder", "Fixture"}),
              Names(io_.Units(onCellNet)));

    zc::BusFilter stopped;
    stopped.stopped = true;
    const std::vector<zc::Bus> buses = io_.Buses(stopped).All();
    ASSERT_EQ(1u, buses.size());
    EXPECT_EQ("Conveyor", buses[0].name);
    EXPECT_EQ(IOBusLogicalState_Stopped, buses[0].logical);

    zc::SignalFilter gripper;
    gripper.unit = "Gripper";
    const std::vector<zc::SignalEx> ex = io_.SignalsEx(gripper).All();
    ASSERT_EQ(8u, ex.size());
    for (const zc::SignalEx& s : ex) {
        EXPECT_EQ("Gripper", s.unit);
        EXPECT_EQ(s.logical.time, s.physical.time);
    }
    // The last three digits, 750, are a part of a second, so a time cut to whole seconds would
    // fail here.
    EXPECT_EQ(1766448008750ull, ex[0].logical.time);  // milliseconds since 1970-01-01 UTC
}

TEST_F(ClientTest, Utf16RecordsHoldTheSameTextAsUtf8Ones) {
    const std::vector<zc::Unit> narrow = io_.Units().All();
    // The template argument alone picks the record type; the request is otherwise the same.
    const std::vector<zc::Unit16> wide = io_.Units<zc::Unit16>().All();
    // Must stop the test when it fails, as the loop indexes both lists with one counter.
    ASSERT_EQ(narrow.size(), wide.size());
    for (size_t i = 0; i < narrow.size(); ++i) {
        EXPECT_EQ(narrow[i].name, zel::utf8::FromUtf16(wide[i].name.data(), wide[i].name.size()));
        EXPECT_EQ(narrow[i].address,
                  zel::utf8::FromUtf16(wide[i].address.data(), wide[i].address.size()));
    }
}

TEST_F(ClientTest, CountIsTheNumberOfRecordsTheRangeBrings) {
    zc::SignalFilter outputs;
    outputs.types = ZelIOSignalType_DO | ZelIOSignalType_AO;
    // Counts by fetching everything and compares that with the figure CountSignals gives for the
    // same filter.
    EXPECT_EQ(static_cast<LONG>(Names(io_.Signals(outputs)).size()),
              io_.CountSignals(outputs).value());
    EXPECT_EQ(static_cast<LONG>(kSampleSignals), io_.CountSignals().value());
}

TEST(ClientErrors, FailedInitCarriesResultTextAndTheConnectionsReason) {
    // This test opens its own connections and does without the fixture, so it needs a runtime of
    // its own.
    zc::Runtime runtime;
    const struct {
        const char* url;
        HRESULT hr;
        const char* text;
        const char* reason;  // "" for none
    } kCases[] = {
        {"/nosuch/IOSYSTEM", HRESULT_FROM_WIN32(1168L), "Init", "No controller named \"nosuch\""},
        {"/sim/iosystem", E_INVALIDARG, "Init. Invalid url specified: /sim/iosystem", ""},
    };
    // The two cases fail at different points. An unknown controller leaves a reason from the
    // connection, while a URL with the wrong letter case is refused as such, and its reason must
    // be empty.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.url);
        zc::Result<zc::IOSystem> io = zc::IOSystem::Open(c.url);
        ASSERT_FALSE(io.ok());
        EXPECT_EQ(c.hr, io.hr());
        EXPECT_NE(std::string::npos, io.error().text.find(c.text)) << io.error().text;
        if (*c.reason)
            EXPECT_NE(std::string::npos, io.error().reason.find(c.reason)) << io.error().reason;
        else
            EXPECT_EQ("", io.error().reason);
        try {
            // The same failure taken through value(): it must throw with the code the result held.
            io.value();
            ADD_FAILURE() << "no exception";
        } catch (const zc::Error& e) {
            EXPECT_EQ(c.hr, e.hr());
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.text));
        }
    }
}

TEST_F(ClientTest, ARefusedSearchThrowsWithTheObjectsText) {
    zc::SignalFilter bad;
    bad.name = "a\tb";  // a control character would change the request's structure
    // Outside the try block on purpose: making the range must not throw, as the refusal is
    // expected only from begin().
    zc::SearchRange<zc::Signal> range = io_.Signals(bad);
    try {
        range.begin();
        ADD_FAILURE() << "no exception";
    } catch (const zc::Error& e) {
        EXPECT_EQ(E_INVALIDARG, e.hr());
        EXPECT_NE(std::string::npos, e.text().find("Invalid search filter")) << e.text();
    }
}

TEST_F(ClientTest, AsynchronousPagesComeToAFutureOrACallable) {
    // The braces zero the other fields, so the retrieval starts at the first record.
    ZelRetrievalParams first{};
    first.noOfElts = 10;
    zc::Page<zc::Signal> page = io_.SignalsAsync({}, first).get().value();
    const std::vector<std::string> all = Names(io_.Signals());
    ASSERT_EQ(10u, page.records.size());
    // 26 of the 36 signals are still to come.
    EXPECT_FALSE(page.next.bLast);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(all[i], page.records[i].name);

    // The next page from the figures the first one brought, to a callable on the connection's
    // thread.
    std::promise<zc::Result<zc::Page<zc::Signal16>>> done;
    // Only the count is changed; the position stays as the first page left it. Asking for 1000
    // brings the remaining 36 - 10 = 26 and marks the page as the last.
    page.next.noOfElts = 1000;
    ASSERT_TRUE(io_.SignalsAsync<zc::Signal16>(
                       {}, page.next,
                       [&](zc::Result<zc::Page<zc::Signal16>> r) { done.set_value(std::move(r)); })
                    .ok());
    // Blocks until the callable has run. This also keeps done, which the callable captured by
    // reference, alive long enough.
    zc::Page<zc::Signal16> rest = done.get_future().get().value();
    EXPECT_EQ(kSampleSignals - 10, rest.records.size());
    EXPECT_TRUE(rest.next.bLast);

    // Refused before it was sent: the future holds the error at once.
    zc::SignalFilter bad;
    bad.unit = "a\nb";
    // get() does not throw here: the error is inside the result, and only value() would raise it.
    zc::Result<zc::Page<zc::Signal>> refused = io_.SignalsAsync(bad).get();
    EXPECT_EQ(E_INVALIDARG, refused.hr());
}

}  // namespace

namespace zel::client {
// A specialization has to stand in the template's own namespace and before the first use that
// would instantiate it, so the unnamed namespace is closed here and opened again below.
template <>
struct InterfaceId<IEnumZelIOSignal> {
    static const IID& Get() { return IID_IEnumZelIOSignal; }
};
template <>
struct InterfaceId<IEnumZelIOUnit> {
    static const IID& Get() { return IID_IEnumZelIOUnit; }
};
template <>
struct InterfaceId<IZelEnumInternal> {
    static const IID& Get() { return IID_IZelEnumInternal; }
};
}  // namespace zel::client

namespace {

// An enumerator over records it owns, offering them in place (IZelEnumInternal) as ours do, or
// only through RemNext's copies, as a third party's may.
template <class Interface, class Raw, bool kInPlace>
class Records final : public std::conditional_t<kInPlace, zc::Object<Interface, IZelEnumInternal>,
                                                zc::Object<Interface>> {
  public:
    // Takes over the strings in the records; the destructor frees them.
    explicit Records(std::vector<Raw> records) : records_(std::move(records)) {}
    ~Records() {
        for (Raw& r : records_) Strings(r, [](BSTR& s) { SysFreeString(s); });
    }
    HRESULT STDMETHODCALLTYPE RemNext(ULONG n, Raw* out, ULONG* fetched) override {
        ++remNextCalls;
        ULONG i = 0;
        for (; i < n && next_ < records_.size(); ++i, ++next_) {
            // Copies the pointers first, then the next line replaces each with a new string.
            // Without that step the caller and the destructor would free the same string.
            out[i] = records_[next_];
            Strings(out[i], [](BSTR& s) { s = SysAllocString(s); });
        }
        *fetched = i;
        // S_FALSE marks a short batch. With 600 records asked for 256 at a time, the calls bring
        // 256, 256 and 88, and the third returns S_FALSE.
        return i < n ? S_FALSE : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Clone(Interface**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Sort(INT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Filter(INT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnFilter() override { return E_NOTIMPL; }
    // IZelEnumInternal's, when offered.
    HRESULT STDMETHODCALLTYPE GetElements(ULONG* count, void** first) {
        *count = static_cast<ULONG>(records_.size());
        *first = records_.data();
        // The pointer leads into records_, so it is good only while the enumerator lives. The
        // method has no override because the base without IZelEnumInternal does not declare it.
        return S_OK;
    }

    // Lets the test tell which of the two ways the records were read.
    int remNextCalls = 0;

  private:
    // The one list of string fields, used for both copying and freeing. A field missing here would
    // be shared by the copies and never freed. f gets a reference so that it can replace the
    // string.
    template <class F>
    static void Strings(Raw& r, F f) {
        if constexpr (std::is_same_v<Raw, ZelIOUnitObject>)
            f(r.name), f(r.type), f(r.bus), f(r.address);
        else
            f(r.name);
    }
    std::vector<Raw> records_;
    size_t next_ = 0;
};

// More records than one batch of RemNext, with names beyond ASCII.
template <class Raw>
std::vector<Raw> Numbered(size_t n) {
    std::vector<Raw> records(n);
    for (size_t i = 0; i < n; ++i) {
        Raw& r = records[i];
        // The two escaped bytes are one accented letter in UTF-8. The number is appended at run
        // time because digits directly after \xA9 in the literal would be read as part of the
        // escape.
        const zc::OleString name = zc::ToOle("sig_\xC3\xA9" + std::to_string(i));
        r.name = SysAllocString(name.c_str());
        if constexpr (std::is_same_v<Raw, ZelIOUnitObject>) {
            r.type = SysAllocString(OLESTR("DN_Generic"));
            r.bus = SysAllocString(OLESTR("CellNet"));
            r.address = SysAllocString(name.c_str());
        } else {
            r.type = ZelIOSignalType_DO;
            r.signalValue.bIsDigital = 1;
            // Alternates with the index, so neighbours differ: record 255 holds 1 and record 256
            // holds 0.
            r.signalValue.value.digital = static_cast<ULONG>(i % 2);
        }
    }
    return records;
}

// The records come out the same whether they are read in place or fetched through RemNext,
// whose copies are all freed; records read in place stay the enumerator's.
TEST(ClientRecords, InPlaceAndThroughRemNextTheSame) {
    zc::Runtime runtime;
    constexpr size_t kCount = 600;  // RemNext's batches of 256, the last one short
    // The count before any record exists, compared again at the end to show that the enumerators
    // freed their own strings.
    const LONG live = zel::testing::LiveBstrCount();
    // Takes the enumerators by value, so the last references go when the call returns, before the
    // final count.
    auto read = [&](auto signals, auto units, bool inPlace) {
        SCOPED_TRACE(inPlace ? "in place" : "through RemNext");
        // Already includes the enumerators' own strings: 600 signal names and four strings for
        // each of 600 units, 3000 in all.
        const LONG held = zel::testing::LiveBstrCount();
        std::vector<zc::Signal> s;
        std::vector<zc::Unit> u;
        ASSERT_EQ(S_OK, zc::detail::ReadAll(signals.get(), &s));
        ASSERT_EQ(S_OK, zc::detail::ReadAll(units.get(), &u));
        // Checked while the enumerators still live. A higher count would mean copies left unfreed,
        // a lower one that strings of the enumerator were freed.
        EXPECT_EQ(held, zel::testing::LiveBstrCount());
        EXPECT_EQ(inPlace, signals->remNextCalls == 0);
        ASSERT_EQ(kCount, s.size());
        ASSERT_EQ(kCount, u.size());
        // The first record, both sides of the border between the first two batches, and the last
        // record.
        for (size_t i : {size_t(0), size_t(255), size_t(256), kCount - 1}) {
            const std::string name = "sig_\xC3\xA9" + std::to_string(i);
            EXPECT_EQ(name, s[i].name);
            EXPECT_EQ(i % 2 == 1, s[i].value.digitalValue == 1);
            EXPECT_EQ(name, u[i].name);
            EXPECT_EQ(name, u[i].address);
            EXPECT_EQ("CellNet", u[i].bus);
        }
    };
    read(
        zc::Make<Records<IEnumZelIOSignal, ZelIOSignalObject, true>>(
            Numbered<ZelIOSignalObject>(kCount)),
        zc::Make<Records<IEnumZelIOUnit, ZelIOUnitObject, true>>(Numbered<ZelIOUnitObject>(kCount)),
        true);
    read(zc::Make<Records<IEnumZelIOSignal, ZelIOSignalObject, false>>(
             Numbered<ZelIOSignalObject>(kCount)),
         zc::Make<Records<IEnumZelIOUnit, ZelIOUnitObject, false>>(
             Numbered<ZelIOUnitObject>(kCount)),
         false);
    EXPECT_EQ(live, zel::testing::LiveBstrCount());
}

TEST_F(ClientTest, CommandsChangeTheBlockStatus) {
    // The cell as loaded has at least one blocked signal; without it the check after unblocking
    // would prove nothing.
    EXPECT_TRUE(io_.IsAnySignalBlocked().value());
    // value() is called for its exception: a refused command ends the test here.
    io_.UnblockAllSignals().value();
    EXPECT_FALSE(io_.IsAnySignalBlocked().value());
    io_.Reconfigure().value();  // back to the cell as loaded
    EXPECT_TRUE(io_.IsAnySignalBlocked().value());
}

}  // namespace
