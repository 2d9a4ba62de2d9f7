// Searches through our own connection component, which lends an ASCII answer to the server as the
// bytes the controller sent (IZelConnectionText): every answer must give the records, results and
// error texts that the same answer gives through the interfaces' path, its BSTR to an Unpack
// operation, whatever it holds and however it arrives.
#include "ConnTestSupport.h"
#include "TestEnv.h"

#include "com/ZelServerModule.h"
#include "connector/ZelConnectionObjects.h"
#include "connector/ZelText.h"
#include "platform/ZelPlatformTesting.h"
#include "search/ZelRecordDecoders.h"
#include "service/ZelIOSystemImpl.h"
#include "tests/support/TestText.h"
#include "wire/ZelWire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using namespace zel::conntest;
using namespace std::chrono_literals;
using zel::ComPtr;

// Our connection seen only through the interfaces a third party's offers: IZelConnection and
// IZelBase, the answer always in a BSTR.
class FrozenOnly : public IZelConnection, public IZelBase {
  public:
    explicit FrozenOnly(ComPtr<IZelConnection> inner) : inner_(std::move(inner)) {}
    virtual ~FrozenOnly() = default;
    // The table names just IZelConnection and IZelBase, so a query for IZelConnectionText finds no
    // entry. That is what makes the server take the answer through Execute; adding the interface
    // here would leave the tests comparing the lending path with itself.
    IUnknown* LookupInterface(REFIID riid) noexcept {
        static const zel::InterfaceEntry<FrozenOnly> kMap[] = {
            {&IID_IZelConnection, zel::CastTo<FrozenOnly, IZelConnection>},
            {&IID_IZelBase, zel::CastTo<FrozenOnly, IZelBase>}};
        return zel::FindInterface(this, kMap, riid);
    }
    HRESULT STDMETHODCALLTYPE Execute(ZelInParams* pRip, ZelOutParams* pOut, BSTR access, BSTR url,
                                      BSTR command, BSTR options) override {
        return inner_->Execute(pRip, pOut, access, url, command, options);
    }
    HRESULT STDMETHODCALLTYPE Subscribe(ZelInParams* pRip, ZelOutParams* pOut, ZelEventParams* pRep,
                                        ULONG* pCookie) override {
        return inner_->Subscribe(pRip, pOut, pRep, pCookie);
    }
    HRESULT STDMETHODCALLTYPE Unsubscribe(ZelInParams* pRip, ZelOutParams* pOut,
                                          ULONG cookie) override {
        return inner_->Unsubscribe(pRip, pOut, cookie);
    }
    // The error text is the inner connection's own, so a difference in Outcome comes from the way
    // the answer travelled and not from the wrapper.
    HRESULT STDMETHODCALLTYPE GetErrorText(BSTR* text) override {
        return zeltest::Query<IZelBase>(inner_.get(), IID_IZelBase)->GetErrorText(text);
    }

  private:
    const ComPtr<IZelConnection> inner_;
};

// The connection component's factory, or with g_frozenOnly the same connections through
// FrozenOnly.
bool g_frozenOnly = false;

class Factory : public IZelConnectionFactory {
  public:
    virtual ~Factory() = default;
    IUnknown* LookupInterface(REFIID riid) noexcept {
        static const zel::InterfaceEntry<Factory> kMap[] = {
            {&IID_IZelConnectionFactory, zel::CastTo<Factory, IZelConnectionFactory>}};
        return zel::FindInterface(this, kMap, riid);
    }
    HRESULT STDMETHODCALLTYPE CreateConnection(ZelInParams* pRip, ZelOutParams* pOut, BSTR url,
                                               REFIID riid, void** pp) override {
        // The component's class is created by its type, not looked up by CLSID, because SetUp
        // registers that CLSID for this Factory.
        ComPtr<IZelConnectionFactory> real;
        ComPtr<IZelConnection> made;
        HRESULT hr = zel::CreateComObject<zel::conn::CZelConnectionFactory>(
            IID_IZelConnectionFactory, real.put_void());
        if (SUCCEEDED(hr))
            hr = real->CreateConnection(pRip, pOut, url, IID_IZelConnection, made.put_void());
        if (FAILED(hr)) return hr;
        // The flag is read for each connection, not when the factory is made, so one registered
        // factory serves both kinds. QueryInterface gives the caller a reference of its own, and
        // made drops its reference on return.
        if (!g_frozenOnly) return made->QueryInterface(riid, pp);
        // The wrapper takes over the reference in made, and riid is asked of the wrapper, so the
        // caller gets no direct pointer to the inner connection.
        return zel::CreateComObject<FrozenOnly>(riid, pp, std::move(made));
    }
};

enum class Kind { Plain, Extended, Units, Buses };

// A string as its UTF-16 units: ASCII as it is, any other unit in hexadecimal.
std::string Units(BSTR s) {
    // A null BSTR is kept apart from an empty one, so a path that gives null where the other gives
    // "" fails the comparison.
    if (!s) return "(null)";
    std::string out;
    // The length comes from SysStringLen, not from a terminator, so a zero unit inside the string
    // shows as <0000> and the rest still follows.
    for (UINT i = 0; i < SysStringLen(s); ++i) {
        // The mask leaves 16 bits, so every unit prints as exactly four digits. U+00FC gives
        // <00fc>, and U+1F600, a surrogate pair in UTF-16, gives <d83d><de00>.
        const unsigned u = static_cast<unsigned>(s[i]) & 0xFFFF;
        char hex[16];
        std::snprintf(hex, sizeof hex, "<%04x>", u);
        // Control characters are escaped too, so a tab or line feed in a name cannot break the
        // layout of one record per line.
        out += u >= 0x20 && u < 0x7F ? std::string(1, static_cast<char>(u)) : hex;
    }
    return out;
}

std::string Value(const ZelIOSignalValue& v) {
    char text[96];
    // Both value.analog and value.digital are printed whatever bIsDigital says, so the paths must
    // also agree on the one that does not apply.
    std::snprintf(text, sizeof text, "%llu %d %g %u %d", static_cast<unsigned long long>(v.time),
                  static_cast<int>(v.bIsDigital), static_cast<double>(v.value.analog),
                  static_cast<unsigned>(v.value.digital), static_cast<int>(v.quality));
    return text;
}

std::string Render(const ZelIOSignalObject& r) {
    return Units(r.name) + " " + std::to_string(r.type) + " " + Value(r.signalValue);
}
std::string Render(const ZelIOSignalObjectEx& r) {
    return Units(r.name) + " " + std::to_string(r.type) + " " + Value(r.logicalValue) + " " +
           Value(r.physicalValue) + " " + std::to_string(r.logicalState) + " " +
           std::to_string(r.accessLevel) + " " + Units(r.unit);
}
std::string Render(const ZelIOUnitObject& r) {
    return Units(r.name) + " " + Units(r.type) + " " + Units(r.bus) + " " + Units(r.address) + " " +
           std::to_string(r.logicalState) + " " + std::to_string(r.physicalState) + " " +
           std::to_string(r.accessLevel);
}
std::string Render(const ZelIOBusObject& r) {
    return Units(r.name) + " " + Units(r.type) + " " + std::to_string(r.logicalState) + " " +
           std::to_string(r.physicalState) + " " + std::to_string(r.accessLevel);
}

// Every record of the enumerator, rendered, each freed again.
template <class Record, class Enum>
std::string Fetch(Enum* e) {
    std::string out;
    Record r;
    // A null enumerator, as a failed search leaves it, gives an empty string. Records are taken
    // one at a time, and any result but S_OK ends the loop, so r is read and destroyed only after
    // it was filled.
    while (e && e->RemNext(1, &r, nullptr) == S_OK) {
        out += Render(r) + "\n";
        // The strings of each record are released before r is filled again. Without this the count
        // of live strings in the allocation test would grow with every record fetched.
        zel::RecordKind<Record>::Policy::destroy(&r);
    }
    return out;
}

// What a search or an Unpack gave: its result, the object's error text, the retrieval figures
// and the records.
std::string Outcome(IUnknown* io, HRESULT hr, const ZelRetrievalParams& rp,
                    const std::string& records) {
    char figures[96];
    std::snprintf(figures, sizeof figures, "hr %08x mark %u count %d last %d cursor %u\n",
                  static_cast<unsigned>(hr), static_cast<unsigned>(rp.mark),
                  static_cast<int>(rp.noOfElts), static_cast<int>(rp.bLast),
                  static_cast<unsigned>(rp.cursor[0]));
    // An absent error text is written out as such, so it differs from an empty one. The records
    // come last, each starting a line, which the split-answer test relies on when it looks for a
    // name after a line feed.
    return figures + zeltest::ErrorText(io).value_or("(no error text)") + "\n" + records;
}

// A search of kind through the object.
std::string Search(IZelIOSystem* io, Kind kind) {
    // Asks for up to 100 records, more than any answer in kAnswers holds or announces. The search
    // gets rp by pointer, so Outcome prints what it left there.
    ZelRetrievalParams rp{};
    rp.noOfElts = 100;
    HRESULT hr = E_UNEXPECTED;
    std::string records;
    // Record and Search cannot be deduced from the arguments, so the calls below name the template
    // arguments through go.operator(). The records are fetched inside, while e still holds the
    // enumerator; hr and records carry the result out.
    auto go = [&]<class Record, class Search, class Enum>(REFIID iid, auto call) {
        ComPtr<Search> s = zeltest::Query<Search>(io, iid);
        ComPtr<Enum> e;
        hr = call(s.get(), e.put());
        records = Fetch<Record>(e.get());
    };
    ZelIOSignalSearchProperties none{};
    switch (kind) {
        case Kind::Plain:
            go.operator()<ZelIOSignalObject, IZelIOSignalSearch2, IEnumZelIOSignal>(
                IID_IZelIOSignalSearch2,
                [&](auto* s, auto** e) { return s->SearchSignals2(nullptr, none, none, &rp, e); });
            break;
        case Kind::Extended:
            go.operator()<ZelIOSignalObjectEx, IZelIOSignalSearch2, IEnumZelIOSignalEx>(
                IID_IZelIOSignalSearch2, [&](auto* s, auto** e) {
                    return s->SearchSignalsEx2(nullptr, none, none, &rp, e);
                });
            break;
        case Kind::Units:
            go.operator()<ZelIOUnitObject, IZelIOUnitSearch, IEnumZelIOUnit>(
                IID_IZelIOUnitSearch, [&](auto* s, auto** e) {
                    ZelIOUnitSearchProperties all{};
                    return s->SearchUnits(nullptr, all, &rp, e);
                });
            break;
        case Kind::Buses:
            go.operator()<ZelIOBusObject, IZelIOBusSearch, IEnumZelIOBus>(
                IID_IZelIOBusSearch, [&](auto* s, auto** e) {
                    ZelIOBusSearchProperties all{};
                    return s->SearchBuses(nullptr, all, &rp, e);
                });
            break;
    }
    return Outcome(io, hr, rp, records);
}

// An object bound to url; frozenOnly: through FrozenOnly.
ComPtr<IZelIOSystem> Bind(const char* url, bool frozenOnly = false) {
    // Factory::CreateConnection reads the flag, so it has to be set before Init and is put back
    // afterwards for connections made later.
    g_frozenOnly = frozenOnly;
    ComPtr<IZelIOSystem> io;
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. The tests check the
    // returned pointers themselves.
    EXPECT_EQ(S_OK, zel::CreateComObject<CZelIOSystem2>(IID_IZelIOSystem, io.put_void()));
    zel::Bstr u = zeltest::Bstr(url);
    EXPECT_EQ(S_OK, io->Init(u.get()));
    g_frozenOnly = false;
    return io;
}

struct AnswerCase {
    const char* label;
    Kind kind;
    std::string answer;  // as the controller sends it
};

// The order matters: two tests below take entry 2, the extended answer with the records ai and do,
// by its index. Add new cases at the end, or adjust those tests.
const AnswerCase kAnswers[] = {
    {"plain, digital and analog", Kind::Plain,
     "-noelts,all,mark,cc 2,1,7,9\tdi_a;IOSigDI;5F000001;3E8;1;1\tai_b;IOSigAI;5F000002;0;2.5;2\t"},
    {"plain, the forms only the pattern reads", Kind::Plain,
     "-noelts,all,mark,cc 2,1,0,0\tx;IOSigDO; 0x1F;-1;+7;1 \t y ;IOSigAO;1;2;1e3;0\n"},
    {"extended, a unit and none", Kind::Extended,
     "-noelts,all,mark,cc 2,1,0,0\tai;IOSigAI;u;1;A;B;1.5;C;D;2.75;V;31\t"
     "do;IOSigDO;b;2;1;2;1;3;4;0;;3\t"},
    {"units", Kind::Units, "-noelts,all,mark,cc 1,1,0,0\tu1;DNet;bus1;addr 4;2;3;7\t"},
    {"buses", Kind::Buses, "-noelts,all,mark,cc 1,1,0,0\tb1;DeviceNet;2;1;3\t"},
    {"an empty answer", Kind::Plain, ""},
    {"no records", Kind::Plain, "-noelts,all,mark,cc 0,1,4,0\t"},
    {"names beyond ASCII", Kind::Plain,
     "-noelts,all,mark,cc 2,1,0,0\tVentil_\xc3\xbc;IOSigDI;1;2;1;1\t\xe6\xb8\xa9\xe5\xba\xa6;"
     "IOSigAI;1;2;3.5;1\t"},
    {"a name with a surrogate pair", Kind::Extended,
     "-noelts,all,mark,cc "
     "1,1,0,0\t\xf0\x9f\x98\x80sig;IOSigDI;u;1;1;2;1;3;4;0;\xf0\x9f\x98\x80;3\t"},
    {"a state character beyond ASCII", Kind::Extended,
     "-noelts,all,mark,cc 1,1,0,0\ts;IOSigDI;\xc3\xa9;1;1;2;1;3;4;0;;3\t"},
    {"a unit field of 99 characters and one of 100", Kind::Units,
     "-noelts,all,mark,cc 2,1,0,0\t" + std::string(99, 'n') + ";t;b;a;1;1;1\t" +
         std::string(100, 'n') + ";t;b;a;1;1;1\t"},
    {"the answer truncated in a record", Kind::Plain,
     "-noelts,all,mark,cc 3,1,0,0\ta;IOSigDI;1;2;1;1\tb;IOSigDI;1;2"},
    {"the answer truncated in a name", Kind::Extended,
     "-noelts,all,mark,cc 2,1,0,0\ta;IOSigDI;u;1;1;2;1;3;4;0;;3\tsig_\xc3\xa4"},
    {"more records announced than sent", Kind::Buses,
     "-noelts,all,mark,cc 4,1,0,0\tb1;DeviceNet;2;1;3\t"},
    {"no header", Kind::Units, "units follow\t"},
};

// Registers Factory for the test, as Init finds it.
class AnswerText : public ::testing::Test {
  protected:
    void SetUp() override {
        // COM has to be initialised before the class object is registered, and TearDown undoes the
        // steps in reverse order.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        factory_ = zel::ClassFactory::Make(&zel::CreateInstance<Factory>);
        ASSERT_TRUE(factory_);
        ASSERT_EQ(S_OK, CoRegisterClassObject(CLSID_ZelConnectionFactory, factory_,
                                              CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_));
    }
    void TearDown() override {
        CoRevokeClassObject(cookie_);
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the factory may be null
        // here. This drops the fixture's own reference; the one COM took at registration goes with
        // the revocation above.
        if (factory_) factory_->Release();
        CoUninitialize();
    }

    CleanSettings clean_;
    IClassFactory* factory_ = nullptr;
    DWORD cookie_ = 0;
};

// Each answer from a controller over TCP, searched through our connection and through the same
// connection seen as a third party's, which gives the answer to the server as a BSTR.
TEST_F(AnswerText, EveryAnswerGivesWhatItsBstrGives) {
    // The handler reads current when a request arrives. It is null while the objects are bound, so
    // binding must not send a command, and it changes only between searches.
    const AnswerCase* current = nullptr;
    TestServer server([&](std::string_view, std::string_view, std::string_view) {
        return zel::sim::Answer{S_OK, current->answer, 0};
    });
    // The port is known only once the server is up, and the setting must be in place before Bind.
    // The name cell is the first part of the url bound below.
    SetEnv("ZELIO_CONTROLLERS", ("cell=" + server.Endpoint()).c_str());
    const ComPtr<IZelIOSystem> lent = Bind("/cell/IOSYSTEM"), frozen = Bind("/cell/IOSYSTEM", true);
    ASSERT_TRUE(lent && frozen);
    for (const AnswerCase& c : kAnswers) {
        SCOPED_TRACE(c.label);
        current = &c;
        // The BSTR path serves as the reference: the whole rendering must match, result and error
        // text included. Both objects stay bound through all cases, so a malformed answer must not
        // upset the search after it.
        EXPECT_EQ(Search(frozen.get(), c.kind), Search(lent.get(), c.kind));
    }
}

// A frame that comes in pieces, cut inside the length, the header and a record.
TEST_F(AnswerText, AnAnswerSplitAcrossReadsIsDecodedWhole) {
    const std::string answer = kAnswers[2].answer;
    // The script runs once for each accepted client, on a thread of its own, and two connections
    // are made below. All it shares is the constant answer, which is declared first so that it
    // outlives the controller.
    RawController controller([&](zel::net::Socket& s) {
        std::string body, why;
        // The client's first frame is its greeting, and it is answered with a welcome before any
        // request is read.
        if (!ReadFrame(s, &body)) return;
        const std::string welcome = zel::wire::EncodeWelcome(zel::wire::kVersion, "pieces");
        s.SendAll(welcome.data(), welcome.size(), &why);
        while (ReadFrame(s, &body)) {
            zel::wire::Frame request;
            zel::wire::DecodeBody(body, &request, &why);
            // The answer carries the id of the request it belongs to.
            const std::string frame = zel::wire::EncodeAnswer(request.id, S_OK, answer);
            size_t at = 0;
            // The cuts are offsets from the start of the frame, giving pieces of 2, 11, 27 and 1
            // bytes and then the rest. They must ascend, and the frame must be longer than 41
            // bytes, or cut - at would wrap around; this answer alone is longer than that.
            for (const size_t cut : {size_t{2}, size_t{13}, size_t{40}, size_t{41}, frame.size()}) {
                s.SendAll(frame.data() + at, cut - at, &why);
                at = cut;
                // The pause gives the reader time to take each piece by itself; sent back to back,
                // TCP could deliver them joined.
                std::this_thread::sleep_for(5ms);
            }
        }
    });
    SetEnv("ZELIO_CONTROLLERS", ("cell=" + controller.Endpoint()).c_str());
    const ComPtr<IZelIOSystem> lent = Bind("/cell/IOSYSTEM"), frozen = Bind("/cell/IOSYSTEM", true);
    ASSERT_TRUE(lent && frozen);
    const std::string searched = Search(lent.get(), Kind::Extended);
    EXPECT_EQ(Search(frozen.get(), Kind::Extended), searched);
    // Two equal failures would pass the comparison above, so this makes sure that the record ai
    // was really decoded.
    EXPECT_NE(std::string::npos, searched.find("\nai ")) << searched;
}

// Whichever allocation fails, the search fails as an allocation failure or succeeds with every
// record, and leaves nothing allocated but the object's error text. Through our connection it
// needs one allocation fewer than through the BSTR: the answer's.
TEST_F(AnswerText, AnAllocationFailureAnywhereLeavesNothingBehind) {
    if (!zel::testing::kPlatformHooks) GTEST_SKIP() << "needs the allocation-failure switch";
    const std::string answer = kAnswers[2].answer;
    TestServer server([&](std::string_view, std::string_view, std::string_view) {
        return zel::sim::Answer{S_OK, answer, 0};
    });
    SetEnv("ZELIO_CONTROLLERS", ("cell=" + server.Endpoint()).c_str());
    // The first allocation whose failure the search survives.
    auto walk = [&](IZelIOSystem* io) {
        // The interface is queried once, ahead of the counted part, so the query adds nothing to
        // the allocations being walked.
        const ComPtr<IZelIOSignalSearch2> search =
            zeltest::Query<IZelIOSignalSearch2>(io, IID_IZelIOSignalSearch2);
        auto once = [&](ULONG failing, HRESULT* hr) {
            ZelRetrievalParams rp{};
            rp.noOfElts = 100;
            ZelIOSignalSearchProperties none{};
            ComPtr<IEnumZelIOSignalEx> e;
            // The switch is armed right before the search and disarmed right after it, so the
            // fetching and the test's own strings cannot be hit.
            zel::testing::FailAllocation(failing);
            *hr = search->SearchSignalsEx2(nullptr, none, none, &rp, e.put());
            zel::testing::FailAllocation(0);
            // A failed search must leave the enumerator null and a successful one must set it.
            EXPECT_EQ(FAILED(*hr), !e);
            // Fetch frees the records and e is released on return, so whatever is still alive
            // afterwards was left by the search.
            return Fetch<ZelIOSignalObjectEx>(e.get());
        };
        // The strings alive but the object's error text, which a failure may set.
        auto live = [&] {
            // If a failed search sets an error text where there was none, the raw count rises by
            // one and so does the deduction, so the two readings in the loop stay equal.
            return zel::testing::LiveBstrCount() - (zeltest::ErrorText(io) ? 1 : 0);
        };
        HRESULT hr;
        // A run without a failure gives the records that a surviving run must match.
        const std::string whole = once(0, &hr);
        EXPECT_EQ(S_OK, hr);
        // Each turn fails one allocation further on. If a search makes five allocations and needs
        // them all, turns 1 to 5 fail and turn 6 succeeds, so the walk returns 6.
        for (ULONG n = 1; n < 200; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            const LONG strings = live();
            const std::string records = once(n, &hr);
            EXPECT_EQ(strings, live());
            if (hr == S_OK) {
                EXPECT_EQ(whole, records);
                return n;
            }
            EXPECT_EQ(E_OUTOFMEMORY, hr);
        }
        // Zero means that no turn succeeded within the limit.
        return ULONG{0};
    };
    const ComPtr<IZelIOSystem> lent = Bind("/cell/IOSYSTEM"), frozen = Bind("/cell/IOSYSTEM", true);
    ASSERT_TRUE(lent && frozen);
    const ULONG throughBstr = walk(frozen.get());
    // This rules out the zero of an unfinished walk, and also 1, from which the subtraction below
    // would give a zero that an unfinished second walk could match.
    ASSERT_GT(throughBstr, 1u);
    EXPECT_EQ(throughBstr - 1, walk(lent.get()));
}

// The connection's side: what it lends, and what it puts in the record as Execute does.
TEST_F(AnswerText, OnlyASuccessfulAsciiAnswerIsLent) {
    // Lives on the stack and just notes what it is given. The bytes are lent, so they are copied
    // within the call, by length and not up to a terminator.
    struct Lent final : IZelAnswerSink {
        void STDMETHODCALLTYPE OnAnswer(const char* text, ULONG length) override {
            got.assign(text, length);
            // The count tells an empty answer that was lent from one that was not lent at all, and
            // would show a second call.
            ++calls;
        }
        std::string got;
        int calls = 0;
    };
    struct Case {
        const char* label;
        HRESULT status;
        std::string answer;
        bool lent;
    } cases[] = {
        {"ASCII", S_OK, "-noelts,all,mark,cc 0,1,0,0\t", true},
        {"empty", S_OK, "", true},
        {"beyond ASCII", S_OK, "n\xc3\xa4me", false},
        {"a failure status", E_FAIL, "no such signal", false},
    };
    const Case* current = nullptr;
    TestServer server([&](std::string_view, std::string_view, std::string_view) {
        return zel::sim::Answer{current->status, current->answer, 0};
    });
    SetEnv("ZELIO_CONTROLLERS", ("cell=" + server.Endpoint()).c_str());
    // The connection is made directly, with no server object in between, so the sink and the
    // result record can be looked at themselves.
    Created made = CreateConnection("/cell/IOSYSTEM");
    ASSERT_EQ(S_OK, made.hr) << made.text;
    const ComPtr<IZelConnectionText> text =
        zeltest::Query<IZelConnectionText>(made.connection.get(), IID_IZelConnectionText);
    ASSERT_TRUE(text);
    const zel::Bstr get = zeltest::Bstr("Get"), command = zeltest::Bstr("SignalSearch"),
                    options = zeltest::Bstr("");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        current = &c;
        Lent sink;
        ZelOutParams out{};
        VariantInit(&out.data);
        // S_OK is expected for the E_FAIL case as well: the return value tells that the exchange
        // worked, while the controller's status arrives in out.status.
        ASSERT_EQ(S_OK, text->ExecuteText(nullptr, &out, get.get(), nullptr, command.get(),
                                          options.get(), &sink));
        EXPECT_EQ(c.status, out.status);
        EXPECT_EQ(c.lent ? 1 : 0, sink.calls);
        if (c.lent) {
            EXPECT_EQ(c.answer, sink.got);
            // An answer goes one way only: once lent, it must not be in the record too.
            EXPECT_EQ(VT_EMPTY, out.data.vt);
        } else {
            // Fatal, because bstrVal is read next and means something only for VT_BSTR. The text
            // must survive the way to UTF-16 and back, which the name with a two-byte character
            // puts to the test.
            ASSERT_EQ(VT_BSTR, out.data.vt);
            EXPECT_EQ(c.answer, zel::conn::BstrToUtf8(out.data.bstrVal));
        }
        // The record belongs to the caller, so its BSTR is freed on every turn; for a lent answer
        // the variant is empty and this does nothing.
        VariantClear(&out.data);
    }
    // Lending is for a caller that waits: an asynchronous request is refused before it is sent.
    ZelInParams async{};
    async.callType = Async;
    Lent sink;
    ZelOutParams out{};
    VariantInit(&out.data);
    EXPECT_EQ(E_INVALIDARG, text->ExecuteText(&async, &out, get.get(), nullptr, command.get(),
                                              options.get(), &sink));
    // A refused request must leave the sink untouched.
    EXPECT_EQ(0, sink.calls);
}

}  // namespace
