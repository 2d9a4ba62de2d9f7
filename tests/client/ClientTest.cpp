// The client layer over the real modules and the embedded controller's sample cell: ranges that
// page by themselves, records in both string types, errors with their texts, asynchronous pages.
#include "client/ZelClient.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace {

namespace zc = zel::client;

// The sample cell holds 36 signals; the paging figures below, such as 35 and the remainder of 26,
// are chosen around that number.
constexpr const char* kSample = "/sim/IOSYSTEM";
constexpr size_t kSampleSignals = 36;

// Each test gets its own runtime and its own opened system, because GoogleTest builds the fixture
// anew per test. value() throws when Open failed, so a broken setup ends the test before its body
// runs.
class ClientTest : public ::testing::Test {
  protected:
    // Declared before io_, so it is built first and destroyed last; io_ lives wholly within its
    // lifetime.
    zc::Runtime runtime_;
    zc::IOSystem io_ = zc::IOSystem::Open(kSample).value();
};

template <class Record>
std::vector<std::string> Names(zc::SearchRange<Record> range) {
    // Iterating the range is what fetches the pages. Names are kept in arrival order, so comparing
    // two results also checks order, gaps and duplicates.
    std::vector<std::string> names;
    for (const Record& r : range) names.push_back(r.name);
    return names;
}

TEST_F(ClientTest, RangeBringsEveryRecordOnceWhateverThePageSize) {
    const std::vector<std::string> all = Names(io_.Signals());
    ASSERT_EQ(kSampleSignals, all.size());
    // With 36 signals, 1 needs a page per record, 35 leaves a single record for the second page,
    // 36 fits exactly and 1000 exceeds the total. These are the edges where a record could be lost
    // or repeated.
    const LONG kPageSizes[] = {1, 7, 35, 36, 1000, RetrieveOptimal};
    for (const LONG pageSize : kPageSizes) {
        SCOPED_TRACE(pageSize);
        EXPECT_EQ(all, Names(io_.Signals({}, {}, {pageSize, {}})));
    }
}

TEST_F(ClientTest, FiltersReachTheController) {
    zc::SignalFilter digitalInputs;
    digitalInputs.name = "di_*";
    // rfind with position 0 can match only at the start, so a result of 0 means the name begins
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
        // Both values of one signal are expected to carry the same time stamp.
        EXPECT_EQ(s.logical.time, s.physical.time);
    }
    EXPECT_EQ(1766448008750ull, ex[0].logical.time);  // milliseconds since 1970-01-01 UTC
}

TEST_F(ClientTest, Utf16RecordsHoldTheSameTextAsUtf8Ones) {
    const std::vector<zc::Unit> narrow = io_.Units().All();
    const std::vector<zc::Unit16> wide = io_.Units<zc::Unit16>().All();
    // Must stop the test on a mismatch, since the loop uses one index for both vectors.
    ASSERT_EQ(narrow.size(), wide.size());
    for (size_t i = 0; i < narrow.size(); ++i) {
        EXPECT_EQ(narrow[i].name, zel::utf8::FromUtf16(wide[i].name.data(), wide[i].name.size()));
        EXPECT_EQ(narrow[i].address,
                  zel::utf8::FromUtf16(wide[i].address.data(), wide[i].address.size()));
    }
}

TEST_F(ClientTest, CountIsTheNumberOfRecordsTheRangeBrings) {
    zc::SignalFilter outputs;
    // The types form a bit mask: a signal of either kind passes.
    outputs.types = ZelIOSignalType_DO | ZelIOSignalType_AO;
    // Counting and listing use the same filter, so the two figures must agree whatever the cell
    // holds.
    EXPECT_EQ(static_cast<LONG>(Names(io_.Signals(outputs)).size()),
              io_.CountSignals(outputs).value());
    EXPECT_EQ(static_cast<LONG>(kSampleSignals), io_.CountSignals().value());
}

TEST(ClientErrors, FailedInitCarriesResultTextAndTheConnectionsReason) {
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
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.url);
        zc::Result<zc::IOSystem> io = zc::IOSystem::Open(c.url);
        ASSERT_FALSE(io.ok());
        EXPECT_EQ(c.hr, io.hr());
        EXPECT_NE(std::string::npos, io.error().text.find(c.text)) << io.error().text;
        // An empty reason is a demand too: the error must then have no reason at all.
        if (*c.reason)
            EXPECT_NE(std::string::npos, io.error().reason.find(c.reason)) << io.error().reason;
        else
            EXPECT_EQ("", io.error().reason);
        // Asking a failed result for its value throws, and the exception must repeat the code and
        // text already read from the result. ADD_FAILURE is reached only if nothing was thrown.
        try {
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
    // Building the range stands outside the try block: the refusal is expected from begin(), which
    // makes the first request.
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
    // Zeroed parameters start at the first record; only the page length is set.
    ZelRetrievalParams first{};
    first.noOfElts = 10;
    zc::Page<zc::Signal> page = io_.SignalsAsync({}, first).get().value();
    const std::vector<std::string> all = Names(io_.Signals());
    ASSERT_EQ(10u, page.records.size());
    EXPECT_FALSE(page.next.bLast);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(all[i], page.records[i].name);

    // The next page from the figures the first one brought, to a callable on the connection's
    // thread.
    std::promise<zc::Result<zc::Page<zc::Signal16>>> done;
    // The position in next is left as the first page returned it. 1000 is more than the 26 records
    // still to come, so this page must be the last.
    page.next.noOfElts = 1000;
    ASSERT_TRUE(io_.SignalsAsync<zc::Signal16>(
                       {}, page.next,
                       [&](zc::Result<zc::Page<zc::Signal16>> r) { done.set_value(std::move(r)); })
                    .ok());
    // Waits for the callable, which holds done by reference; the wait keeps done alive until the
    // result has been stored.
    zc::Page<zc::Signal16> rest = done.get_future().get().value();
    EXPECT_EQ(kSampleSignals - 10, rest.records.size());
    EXPECT_TRUE(rest.next.bLast);

    // Refused before it was sent: the future holds the error at once.
    zc::SignalFilter bad;
    bad.unit = "a\nb";
    // The error comes through the future, not as an exception from SignalsAsync.
    zc::Result<zc::Page<zc::Signal>> refused = io_.SignalsAsync(bad).get();
    EXPECT_EQ(E_INVALIDARG, refused.hr());
}

TEST_F(ClientTest, CommandsChangeTheBlockStatus) {
    // The order matters: the sample starts with a blocked signal, unblocking clears it, and
    // reconfiguring brings it back. value() on a command makes its failure throw instead of
    // passing unnoticed.
    EXPECT_TRUE(io_.IsAnySignalBlocked().value());
    io_.UnblockAllSignals().value();
    EXPECT_FALSE(io_.IsAnySignalBlocked().value());
    io_.Reconfigure().value();  // back to the cell as loaded
    EXPECT_TRUE(io_.IsAnySignalBlocked().value());
}

}  // namespace
