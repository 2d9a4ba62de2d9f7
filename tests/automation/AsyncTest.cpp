// Asynchronous searches through the vtable half, over the real connection component and the
// embedded controller: each callback runs exactly once, on the thread that waits, inside Wait;
// results of many pages, failures, several requests at once.
#include "automation/ZelAutoSystem.h"
#include "com/ZelComObject.h"
#include "com/ZelModuleLock.h"
#include "com/ZelServerModule.h"
#include "connector/ZelConnectionObjects.h"
#include "simulator/ZelSimCell.h"
#include "tests/automation/AutomationSupport.h"
#include "tests/connector/ConnTestSupport.h"
#include "tests/support/TestText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace {

using zeltest::Bstr;
using zeltest::Utf8;
using namespace zeltest::automation;

constexpr std::size_t kSignals = 2500;  // 25 pages of the cell's optimal 100

// Counts its calls and remembers the last.
class Callback final : public TestCallback {
  public:
    HRESULT STDMETHODCALLTYPE OnResult(VARIANT result, LONG code, BSTR text) override {
        // The counter is atomic so that a call from a wrong thread would still be counted properly
        // and show up as a failed check.
        ++calls;
        thread = std::this_thread::get_id();
        this->code = code;
        this->text = Utf8(text);
        // Stays -1 when the result is neither a number nor a collection, which no real count can
        // be mistaken for.
        count = -1;
        // Tells an object result with a null pointer from one that holds something; a failed
        // request is expected to deliver the former.
        isNothing = (result.vt == zel::kVtObject || result.vt == VT_UNKNOWN) && !result.punkVal;
        if (result.vt == VT_I4) count = result.lVal;
        if ((result.vt == zel::kVtObject || result.vt == VT_UNKNOWN) && result.punkVal) {
            auto c = zeltest::Query<IZelAutoCollection>(result.punkVal, IID_IZelAutoCollection);
            if (c) c->get_Count(&count);
            names = c ? Names(c.get()) : std::vector<std::string>{};
        }
        return S_OK;
    }

    std::atomic<int> calls{0};
    std::thread::id thread;
    LONG code = -1;
    std::string text;
    LONG count = -1;
    bool isNothing = false;
    std::vector<std::string> names;
};

// The cell and the connector are set up once for the whole suite, because a cell of 2500 signals
// is written to a file and loaded from there. "big" is that simulated cell, "down" a controller
// that is expected not to answer.
class Async : public ConnectorSuite {
  protected:
    static void SetUpTestSuite() {
        // COM has to be up on this thread before the class object can be registered, and is closed
        // last in TearDownTestSuite for the same reason.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        zel::sim::Cell cell = zel::sim::GenerateCell(kSignals, 7);
        std::ofstream(CellFile(), std::ios::binary) << zel::sim::CellToJson(cell);
        RegisterConnector("big=sim:" + CellFile() + ";down=tcp://127.0.0.1:1");
        // Taken after the registration, so that whatever the registered connector itself holds is
        // part of the baseline and does not look like a leak.
        baseline_ = zel::ModuleLockCount();
    }
    static void TearDownTestSuite() {
        RevokeConnector();
        std::remove(CellFile().c_str());
        CoUninitialize();
    }
    static std::string CellFile() { return zel::conntest::TempPath("automation-async-cell.json"); }
    static zel::ComPtr<IZelAutoSystem> Bound(const char* url = "/big/IOSYSTEM") {
        return ConnectorSuite::Bound(url);
    }

    static inline LONG baseline_ = 0;  // the lock count without any object of the tests
};

// The sleep gives a wrongly early callback time to show itself. After Wait the test checks the
// thread, the number of records against all 25 pages, and the order against a synchronous search.
TEST_F(Async, TheCallbackRunsOnceInsideWaitOnTheWaitingThread) {
    auto io = Bound();
    Callback cb;
    LONG request = 0;
    ASSERT_EQ(S_OK, io->SignalsAsync(Object(&cb), Missing(), Missing(), &request));
    EXPECT_GT(request, 0);
    // Every page has long arrived; nothing is delivered outside Wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(cb.calls, 0);
    EXPECT_EQ(Wait(io.get(), 20000), VARIANT_TRUE);
    ASSERT_EQ(cb.calls, 1);
    EXPECT_EQ(cb.thread, std::this_thread::get_id());
    EXPECT_EQ(cb.code, 0);
    EXPECT_EQ(cb.text, "");
    EXPECT_EQ(cb.count, static_cast<LONG>(kSignals)) << "every page of the search";

    // The same search made synchronously gives the same records in the same order.
    zel::ComPtr<IZelAutoCollection> sync;
    ASSERT_EQ(S_OK, io->Signals(Missing(), Missing(), sync.put()));
    EXPECT_EQ(Names(sync.get()), cb.names);

    // A wait of 0 returns true at once when nothing is outstanding, and must not deliver the
    // finished request a second time.
    EXPECT_EQ(Wait(io.get(), 0), VARIANT_TRUE) << "nothing outstanding";
    EXPECT_EQ(cb.calls, 1) << "exactly once";
    // Back to the test's own reference. The callback lives on the stack, so a reference kept by
    // the request would outlast the object.
    EXPECT_EQ(cb.refs, 1u) << "the request let go of the callback";
}

// Three kinds of request run on one object with a single Wait for them all. The expected counts
// come from the synchronous methods, except for the last, which is known from the generated cell.
TEST_F(Async, SeveralRequestsEachEndOnce) {
    auto io = Bound();
    Callback signals, units, count;
    LONG ids[3] = {};
    ASSERT_EQ(S_OK, io->SignalsExAsync(Object(&signals), Text("*1*"), Missing(), &ids[0]));
    ASSERT_EQ(S_OK, io->UnitsAsync(Object(&units), Missing(), &ids[1]));
    ASSERT_EQ(S_OK, io->CountSignalsAsync(Object(&count), Missing(), Missing(), &ids[2]));
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    EXPECT_EQ(Wait(io.get(), 20000), VARIANT_TRUE);
    // The sum alone would also accept 2 + 1 + 0. The counts checked below rule that out, since a
    // callback that was never called keeps its count of -1.
    EXPECT_EQ(signals.calls + units.calls + count.calls, 3);
    LONG expected = 0;
    ASSERT_EQ(S_OK, io->CountSignals(Text("*1*"), Missing(), &expected));
    EXPECT_EQ(signals.count, expected);
    ASSERT_EQ(S_OK, io->CountUnits(Missing(), &expected));
    EXPECT_EQ(units.count, expected);
    EXPECT_EQ(count.count, static_cast<LONG>(kSignals)) << "a count arrives as a number";
}

TEST_F(Async, AFailureEndsTheRequestOnceWithItsText) {
    auto io = Bound("/down/IOSYSTEM");
    ASSERT_EQ(S_OK, io->put_Timeout(2000));
    Callback cb;
    LONG request = 0;
    ASSERT_EQ(S_OK, io->BusesAsync(Object(&cb), Missing(), &request));
    // A failed request has ended too, so Wait still reports true; the failure itself reaches the
    // caller through the callback's code and text.
    EXPECT_EQ(Wait(io.get(), 20000), VARIANT_TRUE);
    ASSERT_EQ(cb.calls, 1);
    EXPECT_NE(cb.code, 0);
    EXPECT_FALSE(cb.text.empty());
    EXPECT_TRUE(cb.isNothing) << "no result with a failure";
    zel::Bstr last;
    // The failure is also kept as the object's last error, with the same text the callback
    // received.
    io->get_LastError(last.put());
    EXPECT_EQ(Utf8(last.get()), cb.text);
}

TEST_F(Async, ArgumentsAreCheckedBeforeAnythingStarts) {
    auto io = Bound();
    Callback cb;
    // Starts at 7 so that the 0 checked below proves that a refused call clears the id rather than
    // leaving it alone.
    LONG request = 7;
    EXPECT_EQ(DISP_E_TYPEMISMATCH, io->SignalsAsync(Number(3), Missing(), Missing(), &request));
    EXPECT_NE(RaisedText(IID_IZelAutoSystem).find("Callback must be"), std::string::npos);
    EXPECT_EQ(DISP_E_TYPEMISMATCH, io->UnitsAsync(Object(&cb), Number(3), &request));
    EXPECT_EQ(request, 0);
    zel::ComPtr<IZelAutoSystem> unbound;
    // Made without Init, so it is bound to no controller and the call must end with E_ABORT
    // instead of starting a request.
    ASSERT_EQ(S_OK, zel::CreateComObject<CZelAutoSystem>(IID_IZelAutoSystem, unbound.put_void()));
    EXPECT_EQ(E_ABORT, unbound->CountBusesAsync(Object(&cb), Missing(), &request));
    EXPECT_EQ(Wait(io.get(), 0), VARIANT_TRUE) << "no request was left outstanding";
    EXPECT_EQ(cb.calls, 0);

    // Without a callback the request still ends (for the events).
    ASSERT_EQ(S_OK, io->CountUnitsAsync(Missing(), Missing(), &request));
    EXPECT_EQ(Wait(io.get(), 20000), VARIANT_TRUE);
    VARIANT_BOOL done = VARIANT_TRUE;
    EXPECT_EQ(DISP_E_TYPEMISMATCH, io->Wait(Text("soon"), &done));
}

TEST_F(Async, ReleasingTheRootWithRequestsOutstandingLeavesNothing) {
    // Declared outside the block because requests may still hold the callback after the object
    // that started them is gone.
    Callback cb;
    {
        auto io = Bound();
        for (int i = 0; i < 20; ++i) {
            LONG request = 0;
            ASSERT_EQ(S_OK, io->SignalsAsync(Object(&cb), Missing(), Missing(), &request));
        }
    }
    // The requests end on the connection's thread into a queue nobody reads; the last of
    // them (and those of earlier tests) let go of the service objects there.
    for (int i = 0; i < 500 && zel::ModuleLockCount() != baseline_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop above polls for at most 500 times 20 ms, 10 s, and then lets this check report the
    // difference.
    EXPECT_EQ(zel::ModuleLockCount(), baseline_);
    EXPECT_EQ(cb.calls, 0) << "no one waited";
    EXPECT_EQ(cb.refs, 1u);
}

}  // namespace
