// IZelIOWatch in the server: its checks and sites, the option text of a watch, the relay of
// pushed batches into decoded records, and the end of every watch by StopWatch and by the last
// Release, against a connection that watches as scripted here.
#include "client/ZelClient.h"
#include "com/ZelComObject.h"
#include "connection/ZelConnectionWatch.h"
#include "service/types/ZelIOWriteWatch.h"
#include "tests/module/ComChecks.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/WatchingConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using zeltest::Bstr;
using zeltest::ErrorText;

// What the watching connection saw and holds; one per test.
struct Script {
    // Held while the connection's start and stop methods touch the fields below, and while Push
    // looks up a sink.
    std::mutex m;
    // The sinks of the running watches by cookie; an entry stays until StopWatch erases it.
    std::map<ULONG, zel::ComPtr<IZelConnectionWatchSink>> sinks;
    // One option text for each accepted start, in order. A refused start adds nothing, so an empty
    // list shows that no start got through.
    std::vector<std::string> options;
    // Cookies in the order StopWatch received them, known or not.
    std::vector<ULONG> stopped;
    // How each start came in: "StartWatch", or StartWatch2 with its timeout ("null": no pRip).
    std::vector<std::string> starts;
    // Cookies count up from here: the first watch of a test gets 41, the next 42. None of them can
    // be mistaken for the 0 of a failed start or the 7 the tests preset.
    ULONG next = 41;
    // What the next starts answer. A failure is returned before any cookie is handed out or sink
    // kept.
    HRESULT startResult = S_OK;

    // Plays the controller sending a batch to one watch. The sink is copied under the lock and
    // called after it is released: a sink that stops its watch from inside the call would
    // otherwise wait for a mutex its own thread holds, and the copy keeps the sink alive if the
    // entry goes meanwhile.
    void Push(ULONG cookie, HRESULT status, LONG full, const char* records, ULONGLONG coalesced) {
        zel::ComPtr<IZelConnectionWatchSink> sink;
        {
            std::lock_guard guard(m);
            sink = sinks[cookie];
        }
        // A fatal assertion leaves only Push; the calling test goes on.
        ASSERT_TRUE(sink) << "no watch " << cookie;
        sink->OnWatch(cookie, status, full, Bstr(records).get(), coalesced);
    }
};
// The connections are created by a class factory, which has no way to pass them the test's script,
// so they reach it through this pointer. It must be set before the first start.
Script* g_script = nullptr;

// Shared by both kinds of connection; Watch is the interface the connection offers, with or
// without StartWatch2.
template <class Watch>
class CScriptedConnection : public zeltest::WatchingConnectionOf<Watch> {
  public:
    HRESULT STDMETHODCALLTYPE StartWatch(BSTR url, BSTR options, IZelConnectionWatchSink* sink,
                                         ULONG* cookie) override {
        return Start("StartWatch", url, options, sink, cookie);
    }
    // Both ways to start end here. The way in is noted before the scripted failure is returned, so
    // a refused start still shows in starts but leaves no options, no cookie and no sink.
    HRESULT Start(const std::string& how, BSTR, BSTR options, IZelConnectionWatchSink* sink,
                  ULONG* cookie) {
        std::lock_guard guard(g_script->m);
        g_script->starts.push_back(how);
        if (FAILED(g_script->startResult)) return g_script->startResult;
        g_script->options.push_back(zeltest::Utf8(options));
        *cookie = g_script->next++;
        g_script->sinks[*cookie] = zel::ComPtr<IZelConnectionWatchSink>(sink);
        return S_OK;
    }
    // Notes the cookie before looking it up, so the tests can also see that a stop which the
    // service refused by itself never came this far.
    HRESULT STDMETHODCALLTYPE StopWatch(ULONG cookie) override {
        zel::ComPtr<IZelConnectionWatchSink> ending;
        std::lock_guard guard(g_script->m);
        g_script->stopped.push_back(cookie);
        auto it = g_script->sinks.find(cookie);
        if (it == g_script->sinks.end()) return E_INVALIDARG;
        g_script->sinks.erase(it);
        return S_OK;
    }
};
using CWatchingConnection = CScriptedConnection<IZelConnectionWatch>;

// Still answers StartWatch by inheritance, so a test can tell which of the two methods the service
// chose.
class CWatchingConnection2 : public CScriptedConnection<IZelConnectionWatch2> {
  public:
    HRESULT STDMETHODCALLTYPE StartWatch2(ZelInParams* pRip, BSTR url, BSTR options,
                                          IZelConnectionWatchSink* sink, ULONG* cookie) override {
        // The timeout is noted as decimal text, 250 as "250"; a null pRip stays distinct from a
        // timeout of 0.
        return Start(pRip ? std::to_string(pRip->timeOut) : "null", url, options, sink, cookie);
    }
};

// Keeps every batch it receives, decoded to plain values.
class RecordingSink final : public zel::client::Object<IZelIOWatchSink> {
  public:
    // Holds copies of strings and numbers, so that nothing points into the batch after OnSignals
    // returns.
    struct Batch {
        ULONG cookie;
        HRESULT status;
        LONG full;
        std::vector<std::string> names;
        // Digital and analog values share one list; a digital 1 is kept as 1.0.
        std::vector<double> logical;
        ULONGLONG coalesced;
        std::string error;
    };
    // Takes no lock: the tests read batches straight after Push, so they rely on the relay calling
    // this on the pushing thread before Push returns.
    HRESULT STDMETHODCALLTYPE OnSignals(ZelIOWatchBatch* b) override {
        Batch got{b->cookie,
                  b->status,
                  b->full,
                  {},
                  {},
                  b->coalesced,
                  b->errorText ? zeltest::Utf8(b->errorText) : ""};
        for (ULONG i = 0; i < b->count; ++i) {
            const ZelIOSignalObjectEx& s = b->signals[i];
            got.names.push_back(zeltest::Utf8(s.name));
            // bIsDigital tells which member of value holds the signal's value.
            got.logical.push_back(s.logicalValue.bIsDigital ? s.logicalValue.value.digital
                                                            : s.logicalValue.value.analog);
        }
        batches.push_back(got);
        return S_OK;
    }
    std::vector<Batch> batches;
};

// Gives each test its own script and puts a scripted connection behind the connection factory's
// class ID.
class WatchService : public ::testing::Test {
  protected:
    // The script comes first because connections use it, and COM must be initialised before a
    // class object can be registered.
    void SetUp() override {
        g_script = &script;
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        Connections<CWatchingConnection>();
    }
    // The connections that objects bound from now on get.
    template <class Connection>
    void Connections() {
        // Zero means nothing is registered yet, as on the call from SetUp. The exchange clears the
        // member before a new registration, so a failure below cannot leave a revoked cookie
        // behind.
        if (cookie_) CoRevokeClassObject(std::exchange(cookie_, 0));
        zel::ComPtr<IClassFactory> factory;
        ASSERT_EQ(zel::CreateComObject<zeltest::WatchingFactory<Connection>>(IID_IClassFactory,
                                                                             factory.put_void()),
                  S_OK);
        // From here a request in this process for the connection factory gets the test's one;
        // REGCLS_MULTIPLEUSE lets one registration serve any number of requests.
        ASSERT_EQ(CoRegisterClassObject(CLSID_ZelConnectionFactory, factory.get(),
                                        CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_),
                  S_OK);
    }
    // Revoking needs COM, so it goes before CoUninitialize. The script pointer is cleared last,
    // since a connection that ends may still use it.
    void TearDown() override {
        CoRevokeClassObject(cookie_);
        CoUninitialize();
        g_script = nullptr;
    }
    // Returns the watch interface as the object's only reference, because io goes at the end of
    // the function. Resetting the result is therefore the object's last Release.
    zel::ComPtr<IZelIOWatch> Watching(int cls = 2, bool bind = true) {
        auto io = zeltest::NewObject(cls);
        if (bind) {
            EXPECT_EQ(io->Init(Bstr("/c/IOSYSTEM").get()), S_OK);
        }
        return zeltest::Query<IZelIOWatch>(io.get(), IID_IZelIOWatch);
    }

    Script script;
    // The class registration's cookie, unrelated to the cookies of watches.
    DWORD cookie_ = 0;
};

// Filters by name only.
ZelIOSignalSearchProperties ByName(const zel::Bstr& pattern) {
    ZelIOSignalSearchProperties f{};
    f.method = 0x01;
    // Borrowed, not copied: the pattern must outlive every use of the filter, which is why the
    // tests keep it in a local variable.
    f.name = pattern.get();
    return f;
}

// Each row breaks one rule, so the error text and its site number show which check answered.
TEST_F(WatchService, ChecksAndTheirSites) {
    const auto sink = zel::client::Make<RecordingSink>();
    ULONG cookie = 7;
    const ZelIOSignalSearchProperties all{};
    // A tab separates parts of the option text, so a name that contains one must be refused.
    const zel::Bstr tab = Bstr("a\tb");
    ZelIOSignalSearchProperties noCase{};
    noCase.method = 0x40;  // the second class's bit

    struct Case {
        const char* label;
        int cls;
        bool bind;
        ZelIOSignalSearchProperties f1, f2;
        bool nullSink, nullCookie;
        HRESULT hr;
        std::string text;
    };
    const Case cases[] = {
        {"null sink", 2, true, all, all, true, false, E_POINTER,
         "StartWatch: Invalid pointer:ZelIOSystemImpl[3300]; "},
        {"null cookie", 2, true, all, all, false, true, E_POINTER,
         "StartWatch: Invalid pointer:ZelIOSystemImpl[3300]; "},
        {"unbound", 2, false, all, all, false, false, E_ABORT,
         "ZelIOSystem used before Initialized:ZelIOSystemImpl[3305]; "},
        {"first filter", 2, true, ByName(tab), all, false, false, E_INVALIDARG,
         "StartWatch. Invalid search filter:ZelIOSystemImpl[3310]; "},
        {"second filter by class", 1, true, all, noCase, false, false, E_INVALIDARG,
         "StartWatch. Invalid search filter:ZelIOSystemImpl[3315]; "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto watch = Watching(c.cls, c.bind);
        ASSERT_TRUE(watch);
        // Set to a non-zero value for each row, so that the 0 expected below proves the failed
        // start cleared it.
        cookie = 7;
        EXPECT_EQ(watch->StartWatch(c.f1, c.f2, c.nullSink ? nullptr : sink.get(),
                                    c.nullCookie ? nullptr : &cookie),
                  c.hr);
        // The fallback keeps a missing error text apart from an empty one.
        EXPECT_EQ(ErrorText(watch.get()).value_or("<null>"), c.text);
        // With a null cookie pointer the variable was never passed and still holds 7.
        if (!c.nullCookie) {
            EXPECT_EQ(cookie, 0u);
        }
    }
    // The script would have accepted any start here, so no options means that each check answered
    // before the connection was asked.
    EXPECT_TRUE(script.options.empty());
    EXPECT_EQ(zeltest::RefCount(sink.get()), 1u);

    // The connection refuses: its result, its trace site.
    script.startResult = E_ACCESSDENIED;
    auto watch = Watching();
    EXPECT_EQ(watch->StartWatch(all, all, sink.get(), &cookie), E_ACCESSDENIED);
    EXPECT_EQ(ErrorText(watch.get()).value_or(""), "ZelIOSystemImpl[3330]; ");
    EXPECT_EQ(zeltest::RefCount(sink.get()), 1u);

    EXPECT_EQ(watch->StopWatch(99), E_INVALIDARG);
    EXPECT_EQ(ErrorText(watch.get()).value_or(""),
              "StopWatch: No watch 99 of this object:ZelIOSystemImpl[3350]; ");
}

// The caller's timeout reaches a connection that offers IZelConnectionWatch2; one that does not
// is started through IZelConnectionWatch, within its own timeout.
TEST_F(WatchService, StartWatch2HandsTheCallersTimeoutToTheConnection) {
    const auto sink = zel::client::Make<RecordingSink>();
    // The fourth value is the timeout that the connection is expected to note.
    ZelInParams within{nullptr, nullptr, Sync, 250, 0, 0, 0};
    ZelInParams zero{nullptr, nullptr, Sync, 0, 0, 0, 0};
    ZelInParams async{nullptr, nullptr, Async, 250, 0, 0, 0};
    const ZelIOSignalSearchProperties all{};
    // startResult is what the connection answers and hr what the caller must get. An empty starts
    // means the call must not reach the connection at all.
    struct Case {
        const char* label;
        bool offers2;
        int cls;
        bool old;  // IZelIOWatch::StartWatch
        ZelInParams* rip;
        HRESULT startResult;
        HRESULT hr;
        std::vector<std::string> starts;
        std::string text;
    };
    const std::string refused =
        "StartWatch2: Invalid ZelInParams: a watch starts synchronously:"
        "ZelIOSystemImpl[3335]; ";
    const Case cases[] = {
        {"250 ms", true, 2, false, &within, S_OK, S_OK, {"250"}, ""},
        {"250 ms, first class", true, 1, false, &within, S_OK, S_OK, {"250"}, ""},
        {"0: the connection's", true, 2, false, &zero, S_OK, S_OK, {"0"}, ""},
        {"no pRip", true, 2, false, nullptr, S_OK, S_OK, {"null"}, ""},
        {"the old start gives no timeout", true, 2, true, nullptr, S_OK, S_OK, {"null"}, ""},
        {"a connection without IZelConnectionWatch2",
         false,
         2,
         false,
         &within,
         S_OK,
         S_OK,
         {"StartWatch"},
         ""},
        {"asynchronous", true, 2, false, &async, S_OK, E_INVALIDARG, {}, refused},
        {"the connection's timeout",
         true,
         2,
         false,
         &within,
         HRESULT(0x800705B4),
         HRESULT(0x800705B4),
         {"250"},
         "ZelIOSystemImpl[3330]; "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The registration is swapped before the object is made, since an object gets its
        // connection when it is bound.
        if (c.offers2)
            Connections<CWatchingConnection2>();
        else
            Connections<CWatchingConnection>();
        script.starts.clear();
        script.startResult = c.startResult;
        const auto watch = Watching(c.cls);
        const auto watch2 = zeltest::Query<IZelIOWatch2>(watch.get(), IID_IZelIOWatch2);
        ASSERT_TRUE(watch2);
        // Both interfaces must come from the same base of the object; a second IZelIOWatch base
        // would give a different address.
        EXPECT_EQ(static_cast<IZelIOWatch*>(watch2.get()), watch.get()) << "one object, one base";
        ULONG cookie = 7;
        EXPECT_EQ(c.old ? watch->StartWatch(all, all, sink.get(), &cookie)
                        : watch2->StartWatch2(c.rip, all, all, sink.get(), &cookie),
                  c.hr);
        EXPECT_EQ(script.starts, c.starts);
        if (FAILED(c.hr)) {
            EXPECT_EQ(cookie, 0u);
            EXPECT_EQ(ErrorText(watch.get()).value_or(""), c.text);
            EXPECT_EQ(zeltest::RefCount(sink.get()), 1u) << "a failed start keeps no sink";
        } else {
            // All rows share one sink, so a watch left running would spoil the count of one that
            // later failing rows expect.
            EXPECT_EQ(watch->StopWatch(cookie), S_OK);
        }
    }
}

// Uses the plain service fixture, whose connection offers no watching.
class WatchWithoutSupport : public zeltest::ServiceTest {};

TEST_F(WatchWithoutSupport, AConnectionThatCannotWatchIsRefused) {
    auto io = Bound();
    auto watch = zeltest::Query<IZelIOWatch>(io.get(), IID_IZelIOWatch);
    ASSERT_TRUE(watch);
    const auto sink = zel::client::Make<RecordingSink>();
    ULONG cookie = 0;
    EXPECT_EQ(watch->StartWatch({}, {}, sink.get(), &cookie), E_NOTIMPL);
    // Read through io although the call went through watch: both are interfaces of one object and
    // share its error text.
    EXPECT_EQ(ErrorText(io.get()).value_or(""),
              "StartWatch: The connection cannot watch signals:ZelIOSystemImpl[3320]; ");
    EXPECT_EQ(zeltest::RefCount(sink.get()), 1u);
}

// Pushes four batches, a full one, a change, a failure and an unreadable record, and expects one
// call of the sink for each.
TEST_F(WatchService, BatchesReachTheSinkAsDecodedRecords) {
    // Outlives the object, whose last Release ends the watch.
    const auto sink = zel::client::Make<RecordingSink>();
    auto watch = Watching();
    ULONG cookie = 0;
    const zel::Bstr pattern = Bstr("di*");
    ZelIOSignalSearchProperties byType{};
    byType.method = 0x02;
    byType.type = ZelIOSignalType_DI;
    ASSERT_EQ(watch->StartWatch(ByName(pattern), byType, sink.get(), &cookie), S_OK);
    EXPECT_EQ(cookie, 41u);
    ASSERT_EQ(script.options.size(), 1u);
    // The first filter's fields have plain names and the second's end in 2: 0x01 with the pattern
    // gives "-Method 1" and "-Name di*", 0x02 with the type gives "-Method2 2" and "-Type2 1".
    EXPECT_EQ(script.options[0],
              "-mark 0 -noelts -1 -cc 0\t-Method 1 -Invert 0 -Ex 1 -Name di* -Method2 2 -Invert2 0 "
              "-Ex2 1 -Type2 1");

    // Each record ends with a tab, so this text holds two, di1 with logical value 1 and di2 with
    // 0.
    script.Push(cookie, S_OK, 1,
                "di1;IOSigDI;u;1;3E8;1F4;1;3E8;1F4;1;U1;31\tdi2;IOSigDI;b;1;0;0;0;0;0;1;U1;31\t",
                0);
    script.Push(cookie, S_OK, 0, "di2;IOSigDI;b;1;1;0;1;0;0;1;U1;31\t", 12);
    // With a failed status the text is an error message, not records, and must arrive as error
    // with no signals.
    script.Push(cookie, E_ABORT, 0, "the controller went away", 0);
    // The status is good but the record breaks off after three fields, so the failure has to come
    // from decoding.
    script.Push(cookie, S_OK, 0, "di2;IOSigDI;x\t", 0);
    ASSERT_EQ(sink->batches.size(), 4u);
    const auto& full = sink->batches[0];
    EXPECT_EQ(full.cookie, 41u);
    EXPECT_EQ(full.status, S_OK);
    EXPECT_EQ(full.full, 1);
    EXPECT_EQ(full.names, (std::vector<std::string>{"di1", "di2"}));
    EXPECT_EQ(full.logical, (std::vector<double>{1, 0}));
    const auto& change = sink->batches[1];
    EXPECT_EQ(change.full, 0);
    EXPECT_EQ(change.names, (std::vector<std::string>{"di2"}));
    EXPECT_EQ(change.logical, (std::vector<double>{1}));
    EXPECT_EQ(change.coalesced, 12u);
    EXPECT_EQ(sink->batches[2].status, E_ABORT);
    EXPECT_EQ(sink->batches[2].error, "the controller went away");
    EXPECT_TRUE(sink->batches[2].names.empty());
    // A record the decoder cannot read becomes a failure batch with the decoder's text.
    EXPECT_TRUE(FAILED(sink->batches[3].status));
    // Only the recognisable parts are searched for; the rest of the decoder's text is left open.
    EXPECT_NE(sink->batches[3].error.find("createSignalArrayEx. Invalid format"), std::string::npos)
        << sink->batches[3].error;
    EXPECT_NE(sink->batches[3].error.find("ZelIOSystemImpl[3375]; "), std::string::npos);
}

TEST_F(WatchService, StopWatchAndTheLastReleaseEndEveryWatch) {
    const auto sink = zel::client::Make<RecordingSink>();
    // Kept beside watch so that the object has two references and the test decides which Release
    // is the last.
    auto io = zeltest::NewObject(2);
    ASSERT_EQ(io->Init(Bstr("/c/IOSYSTEM").get()), S_OK);
    auto watch = zeltest::Query<IZelIOWatch>(io.get(), IID_IZelIOWatch);
    auto other = Watching();
    ULONG a = 0, b = 0, c = 0, foreign = 0;
    ASSERT_EQ(watch->StartWatch({}, {}, sink.get(), &a), S_OK);
    ASSERT_EQ(watch->StartWatch({}, {}, sink.get(), &b), S_OK);
    ASSERT_EQ(watch->StartWatch({}, {}, sink.get(), &c), S_OK);
    ASSERT_EQ(other->StartWatch({}, {}, sink.get(), &foreign), S_OK);
    // One for the test's own pointer, three for this object's watches and one for the other's.
    EXPECT_EQ(zeltest::RefCount(sink.get()), 5u);  // one relay per watch holds the sink

    // Another object's cookie is not this object's to stop.
    EXPECT_EQ(watch->StopWatch(foreign), E_INVALIDARG);
    EXPECT_EQ(watch->StopWatch(b), S_OK);
    EXPECT_EQ(watch->StopWatch(b), E_INVALIDARG);
    // The foreign cookie and the second stop of b were refused by the object itself, so the
    // connection saw a single stop.
    EXPECT_EQ(script.stopped, (std::vector<ULONG>{b}));
    EXPECT_EQ(zeltest::RefCount(sink.get()), 4u);

    // Ends nothing yet, because io still holds the object.
    watch.reset();
    io.reset();  // the last Release
    // The order in which the last Release ends the watches is not fixed. Cookies rise in order of
    // start, so sorting gives a, b, c, with b from the earlier StopWatch.
    std::sort(script.stopped.begin(), script.stopped.end());
    EXPECT_EQ(script.stopped, (std::vector<ULONG>{a, b, c}));
    // The test's pointer and the other object's watch remain: ending one object leaves another's
    // watches running.
    EXPECT_EQ(zeltest::RefCount(sink.get()), 2u);
    other.reset();
    EXPECT_EQ(zeltest::RefCount(sink.get()), 1u);
}

}  // namespace
