// The whole path: the ZelIOSystem module and the ZelConnection module, loaded through the
// registry as an application would, against zelio-sim processes on loopback. Search results
// are checked against the same filters applied here to the cell's own file.
#include "SimProcess.h"
#include "tests/connector/ConnTestSupport.h"
#include "tests/module/ModuleExports.h"

#include "wire/ZelWire.h"
#include "service/types/ZelIOSystem.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>

namespace zel::e2e {
namespace {

using namespace std::chrono_literals;
using conntest::B;
using conntest::RecordingCallback;
using conntest::U;

// Large enough to force paging: the search for everything, at 1000 records a page, needs at least
// 12 pages.
constexpr std::size_t kCellSignals = 12000;

#ifdef _WIN32
const std::string kSep = "\\", kServerModule = "ZelIOSystem.dll", kConnModule = "ZelConnection.dll";
#else
const std::string kSep = "/", kServerModule = "libZelIOSystem.so",
                  kConnModule = "libZelConnection.so";
#endif

// ---- the reference: filters applied to the cell file ----

bool Wildcard(std::string_view pattern, std::string_view text) {
    // An empty pattern fits only an empty text, which ends the recursion and makes the match cover
    // the whole text.
    if (pattern.empty()) return text.empty();
    // A star either matches nothing, and the rest of the pattern goes on, or swallows one
    // character and is tried again. So "sig_0?1*" fits "sig_0213": '?' takes the 2, '1' the 1 and
    // '*' the 3.
    if (pattern[0] == '*')
        return Wildcard(pattern.substr(1), text) ||
               (!text.empty() && Wildcard(pattern, text.substr(1)));
    // The emptiness check comes first because text[0] and text.substr(1) need a character to be
    // left.
    return !text.empty() && (pattern[0] == '?' || pattern[0] == text[0]) &&
           Wildcard(pattern.substr(1), text.substr(1));
}

// One set of criteria for both sides: Cell::Passes applies it to the file, and Props turns it into
// arguments for the real search. method is a bit mask saying which fields count: 1 name, 2 type, 4
// unit, 8 bus, 0x20 blocked. Passes ignores a field whose bit is not set, so the default with
// method 0 lets every signal through.
struct SignalFilter {
    ULONG method = 0;
    bool invert = false;
    std::string name, unit, bus;
    ULONG type = 0;
    bool blocked = false;
};

SignalFilter ByName(std::string pattern, bool invert = false) {
    SignalFilter f;
    f.method = 1;
    f.invert = invert;
    f.name = std::move(pattern);
    return f;
}
SignalFilter ByType(ULONG bits, bool invert = false) {
    SignalFilter f;
    f.method = 2;
    f.invert = invert;
    f.type = bits;
    return f;
}
SignalFilter ByUnit(std::string pattern) {
    SignalFilter f;
    f.method = 4;
    f.unit = std::move(pattern);
    return f;
}
// Adds the bus bit to a name filter: method becomes 1 | 8 = 9, and a signal has to meet both
// patterns.
SignalFilter ByBusAndName(std::string bus, std::string name) {
    SignalFilter f = ByName(std::move(name));
    f.method |= 8;
    f.bus = std::move(bus);
    return f;
}
SignalFilter ByBlocked(bool blocked) {
    SignalFilter f;
    f.method = 0x20;
    f.blocked = blocked;
    return f;
}

// Turns the file's type word into the bit that SignalFilter::type is masked with. A word outside
// the table throws from at() instead of quietly matching nothing.
ULONG TypeBit(const std::string& word) {
    static const std::map<std::string, ULONG> bits = {
        {"DI", ZelIOSignalType_DI}, {"DO", ZelIOSignalType_DO}, {"GI", ZelIOSignalType_GI},
        {"GO", ZelIOSignalType_GO}, {"AI", ZelIOSignalType_AI}, {"AO", ZelIOSignalType_AO}};
    return bits.at(word);
}

// Computes the expected results from the cell's JSON. Results keep the order of the file, and most
// tests compare whole vectors, so a search must deliver its hits in that order too.
class Cell {
  public:
    explicit Cell(const std::string& json) : j_(nlohmann::json::parse(json)) {
        // Signals name only their unit, so a filter on the bus has to go through this map.
        for (const auto& u : j_["units"]) unitBus_[u["name"]] = u["bus"];
    }
    std::vector<std::string> Signals(const SignalFilter& a, const SignalFilter& b) const {
        std::vector<std::string> out;
        for (const auto& s : j_["signals"])
            if (Passes(a, s) && Passes(b, s)) out.push_back(s["name"]);
        return out;
    }
    std::vector<std::string> Units(const std::string& namePattern,
                                   const std::string& busPattern) const {
        std::vector<std::string> out;
        for (const auto& u : j_["units"])
            if (Wildcard(namePattern, u["name"].get<std::string>()) &&
                Wildcard(busPattern, u["bus"].get<std::string>()))
                out.push_back(u["name"]);
        return out;
    }
    std::vector<std::string> Buses(const std::string& typePattern) const {
        std::vector<std::string> out;
        for (const auto& b : j_["buses"])
            if (Wildcard(typePattern, b["type"].get<std::string>())) out.push_back(b["name"]);
        return out;
    }
    std::string FirstUnit() const { return j_["units"][0]["name"]; }
    std::string FirstBus() const { return j_["buses"][0]["name"]; }

  private:
    // The criteria are joined with AND. A bus filter looks the unit up with at(), which throws if
    // the file's units do not list it. A signal without a "blocked" entry counts as not blocked.
    bool Passes(const SignalFilter& f, const nlohmann::json& s) const {
        const std::string unit = s["unit"];
        const bool all = (!(f.method & 1) || Wildcard(f.name, s["name"].get<std::string>())) &&
                         (!(f.method & 2) || (TypeBit(s["type"]) & f.type)) &&
                         (!(f.method & 4) || Wildcard(f.unit, unit)) &&
                         (!(f.method & 8) || Wildcard(f.bus, unitBus_.at(unit))) &&
                         (!(f.method & 0x20) || s.value("blocked", false) == f.blocked);
        // Inversion applies to the joined result, not to each criterion: ByName("sig_1*", true)
        // drops the names that start with sig_1 and keeps the others.
        return all != f.invert;
    }
    nlohmann::json j_;
    std::map<std::string, std::string> unitBus_;
};

// ---- the fixture: one generated cell, one zelio-sim, both modules registered ----

class EndToEnd : public ::testing::Test {
  public:
    // Runs once per test suite, and so again for EndToEndOwnSim, which inherits it; the static
    // members then point to a new cell and process. Both modules have to be registered before a
    // test can create their classes by CLSID.
    static void SetUpTestSuite() {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        for (const std::string& m : {kServerModule, kConnModule}) {
            const auto exports = zeltest::LoadModuleExports((ProgramDir() + kSep + m).c_str());
            ASSERT_TRUE(exports.DllRegisterServer);
            ASSERT_EQ(S_OK, exports.DllRegisterServer()) << m;
        }
        // One JSON text feeds both sides: zelio-sim reads it from the file and Cell parses it for
        // the expected results, so the two cannot describe different cells.
        const std::string json = sim::Controller::Generate(kCellSignals, 7)->ToJson();
        cellFile_ = conntest::TempPath("cell.json");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // zelio-sim is started on it. Binary mode keeps the bytes unchanged on Windows.
        std::ofstream(cellFile_, std::ios::binary) << json;
        cell_ = new Cell(json);
        sim_ = new SimProcess();
        std::string why;
        ASSERT_TRUE(sim_->Start({"--cell", cellFile_}, 0, &why)) << why;
    }
    static void TearDownTestSuite() {
        delete sim_;
        delete cell_;
        std::remove(cellFile_.c_str());
    }

  protected:
    // The variable is set before Bind so that Init can resolve the name "e2e" in the URL.
    void SetUp() override {
        conntest::SetEnv("ZELIO_CONTROLLERS", ("e2e=" + sim_->Endpoint()).c_str());
        system_ = Bind("/e2e/IOSYSTEM");
        ASSERT_TRUE(system_);
    }
    void TearDown() override { conntest::SetEnv("ZELIO_CONTROLLERS", nullptr); }

    // Uses EXPECT because ASSERT cannot stand in a function that returns a value. A failed
    // creation gives back null; a failed Init is recorded as a test failure, but the object is
    // still returned.
    static ComPtr<IZelIOSystem> Bind(const std::string& url) {
        ComPtr<IZelIOSystem> s;
        EXPECT_EQ(S_OK, CoCreateInstance(CLSID_ZelIOSystem2, nullptr, CLSCTX_ALL, IID_IZelIOSystem,
                                         s.put_void()));
        if (!s) return s;
        Bstr u = B(url);
        EXPECT_EQ(S_OK, s->Init(u.get()));
        return s;
    }
    template <class I>
    static ComPtr<I> As(IUnknown* o, REFIID iid) {
        ComPtr<I> p;
        EXPECT_EQ(S_OK, o->QueryInterface(iid, p.put_void()));
        return p;
    }
    static std::string LastError(IUnknown* o) {
        Bstr text;
        As<IZelHelperBase>(o, IID_IZelHelperBase)->GetLastErrorInfo(text.put());
        return U(text.get());
    }

    // Declared before system_ and therefore destroyed after it: the object is released before this
    // destructor runs.
    conntest::CleanSettings clean_;
    ComPtr<IZelIOSystem> system_;
    static inline std::string cellFile_;
    static inline Cell* cell_ = nullptr;
    static inline SimProcess* sim_ = nullptr;
};

// A filter in the form the search calls take. p only borrows its strings from the Bstr members, so
// a Props has to outlive the calls that use its p.
struct Props {
    Bstr name, unit, bus, category;
    ZelIOSignalSearchProperties p{};
    explicit Props(const SignalFilter& f)
        : name(B(f.name)), unit(B(f.unit)), bus(B(f.bus)), category(B("")) {
        p.method = f.method;
        p.bInvertedSearch = f.invert;
        p.name = name.get();
        p.type = f.type;
        p.unit = unit.get();
        p.bus = bus.get();
        p.category = category.get();
        p.blocked = f.blocked;
    }
};

// The names of every record left in e; the records' strings are freed.
template <class Enum, class Record>
std::vector<std::string> DrainNames(Enum* e, void (*release)(Record&)) {
    std::vector<std::string> names;
    Record rec[64];
    ULONG got = 0;
    do {
        // Reset before each call, so that a call which fails without setting got ends the loop. A
        // batch below 64 is the last: 130 records come as 64, 64 and 2, while exactly 64 need one
        // more call that yields none.
        got = 0;
        e->RemNext(64, rec, &got);
        for (ULONG i = 0; i < got; ++i) {
            names.push_back(U(rec[i].name));
            release(rec[i]);
        }
    } while (got == 64);
    return names;
}

// The template arguments are spelled out because Record cannot be deduced from a lambda; once they
// are given, the lambda converts to the function pointer.
std::vector<std::string> Drain(IEnumZelIOSignal* e) {
    return DrainNames<IEnumZelIOSignal, ZelIOSignalObject>(
        e, [](ZelIOSignalObject& r) { SysFreeString(r.name); });
}

// The extended record carries a second string, the unit, which has to be freed along with the
// name.
std::vector<std::string> DrainEx(IEnumZelIOSignalEx* e) {
    return DrainNames<IEnumZelIOSignalEx, ZelIOSignalObjectEx>(e, [](ZelIOSignalObjectEx& r) {
        SysFreeString(r.name);
        SysFreeString(r.unit);
    });
}

TEST_F(EndToEnd, SignalSearchesPageThroughTheCellAsItsFileSays) {
    const std::string unit = cell_->FirstUnit(), bus = cell_->FirstBus();
    // A signal has to pass both a and b. extended selects SearchSignalsEx2 instead of
    // SearchSignals2, and page is the number of records asked for per call.
    struct Case {
        const char* label;
        SignalFilter a, b;
        bool extended;
        LONG page;
    } cases[] = {
        {"everything", {}, {}, false, 1000},
        {"name pattern", ByName("sig_0?1*"), {}, false, 250},
        {"analog types", ByType(ZelIOSignalType_AI | ZelIOSignalType_AO), {}, true, 700},
        {"inverted name", ByName("sig_1*", true), {}, false, 3000},
        {"unit and not DI", ByUnit(unit), ByType(ZelIOSignalType_DI, true), true, 40},
        {"bus and name", ByBusAndName(bus, "*5"), {}, false, 90},
        {"blocked", ByBlocked(true), {}, false, 10},
        {"nothing", ByName("no_such_*"), {}, false, 10},
    };
    auto search = As<IZelIOSignalSearch2>(system_.get(), IID_IZelIOSignalSearch2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<std::string> expected = cell_->Signals(c.a, c.b);
        Props a(c.a), b(c.b);
        std::vector<std::string> got;
        ZelRetrievalParams rp{};
        // One rp serves all pages of a case, and its mark carries the position from call to call.
        // The limit of 400 ends a search that never reports bLast.
        for (int pages = 0;; ++pages) {
            ASSERT_LT(pages, 400) << "paging does not end";
            // noOfElts goes in as the page size and comes back as the number of records delivered,
            // so it is set anew for each page. mark is copied because the call moves it on.
            rp.noOfElts = c.page;
            const ULONG mark = rp.mark;
            std::vector<std::string> page;
            if (c.extended) {
                ComPtr<IEnumZelIOSignalEx> e;
                ASSERT_EQ(S_OK, search->SearchSignalsEx2(nullptr, a.p, b.p, &rp, e.put()))
                    << LastError(system_.get());
                page = DrainEx(e.get());
            } else {
                ComPtr<IEnumZelIOSignal> e;
                ASSERT_EQ(S_OK, search->SearchSignals2(nullptr, a.p, b.p, &rp, e.put()))
                    << LastError(system_.get());
                page = Drain(e.get());
            }
            EXPECT_EQ(static_cast<LONG>(page.size()), rp.noOfElts);
            EXPECT_EQ(mark + page.size(), rp.mark);
            got.insert(got.end(), page.begin(), page.end());
            // The last page leaves before the size check, since it may be short. An empty page
            // without bLast fails that check, so the case without matches has to finish on its
            // first page.
            if (rp.bLast) break;
            EXPECT_EQ(static_cast<std::size_t>(c.page), page.size())
                << "only the last page is short";
        }
        EXPECT_EQ(expected, got);

        // Only the count: no records, the number of matches from the mark on.
        ZelRetrievalParams count{};
        count.mark = 5;
        count.noOfElts = RetrieveNoElts;
        ComPtr<IEnumZelIOSignal> none;
        ASSERT_EQ(S_OK, search->SearchSignals2(nullptr, a.p, b.p, &count, none.put()));
        EXPECT_TRUE(Drain(none.get()).empty());
        // Counting starts at the mark: 12 matches leave 7, and 3 leave 0. The comparison guards
        // the unsigned subtraction, which would otherwise wrap.
        EXPECT_EQ(expected.size() > 5 ? expected.size() - 5 : 0,
                  static_cast<std::size_t>(count.noOfElts));
    }
}

TEST_F(EndToEnd, UnitAndBusSearchesAsTheFileSays) {
    const std::string bus = cell_->FirstBus();
    Bstr name = B("*"), busText = B(bus), none = B(""), fieldbus = B("F*");
    ZelIOUnitSearchProperties up{};
    // Unit searches have method bits of their own: 4 goes with the bus here, while in SignalFilter
    // it selects the unit.
    up.method = 1 | 4;
    up.name = name.get();
    up.type = none.get();
    up.bus = busText.get();
    ZelRetrievalParams rp{};
    rp.noOfElts = RetrieveOptimal;
    auto units = As<IZelIOUnitSearch>(system_.get(), IID_IZelIOUnitSearch);
    std::vector<std::string> gotUnits;
    for (int pages = 0; pages < 100; ++pages) {
        ComPtr<IEnumZelIOUnit> e;
        ASSERT_EQ(S_OK, units->SearchUnits(nullptr, up, &rp, e.put())) << LastError(system_.get());
        ZelIOUnitObject rec{};
        ULONG got = 0;
        // Reads single records until the enumerator returns something other than S_OK. The strings
        // belong to the caller, so all four are freed before rec is filled again.
        while (e->RemNext(1, &rec, &got) == S_OK && got == 1) {
            gotUnits.push_back(U(rec.name));
            for (BSTR s : {rec.name, rec.type, rec.bus, rec.address}) SysFreeString(s);
        }
        if (rp.bLast) break;
        rp.noOfElts = RetrieveOptimal;
    }
    EXPECT_EQ(cell_->Units("*", bus), gotUnits);

    ZelIOBusSearchProperties bp{};
    bp.method = 2;
    bp.name = none.get();
    bp.type = fieldbus.get();
    ZelRetrievalParams brp{};
    // Only one call is made for the buses, so the whole result has to fit in this page; the check
    // of bLast at the end confirms it.
    brp.noOfElts = 1000;
    auto buses = As<IZelIOBusSearch>(system_.get(), IID_IZelIOBusSearch);
    ComPtr<IEnumZelIOBus> e;
    ASSERT_EQ(S_OK, buses->SearchBuses(nullptr, bp, &brp, e.put())) << LastError(system_.get());
    std::vector<std::string> gotBuses;
    ZelIOBusObject rec{};
    ULONG got = 0;
    while (e->RemNext(1, &rec, &got) == S_OK && got == 1) {
        gotBuses.push_back(U(rec.name));
        SysFreeString(rec.name);
        SysFreeString(rec.type);
    }
    EXPECT_EQ(cell_->Buses("F*"), gotBuses);
    EXPECT_TRUE(brp.bLast);
}

TEST_F(EndToEnd, AsynchronousSearchThroughTheCallbackAndUnpack) {
    auto search = As<IZelIOSignalSearch2>(system_.get(), IID_IZelIOSignalSearch2);
    const SignalFilter f = ByName("sig_00*");
    Props a(f), b(SignalFilter{});
    // The callback keeps the answer itself: the record it is given is cleared after OnResult.
    auto cb = RecordingCallback::Make();
    // The fifth value, 77, comes back as userDef in the callback. The call itself only starts the
    // search and leaves the enumerator null.
    ZelInParams in{&IID_IZelCallback, cb.get(), Async, 0, 77, 0, 0};
    ZelRetrievalParams rp{};
    rp.noOfElts = 1000;
    ComPtr<IEnumZelIOSignal> none;
    ASSERT_EQ(S_OK, search->SearchSignals2(&in, a.p, b.p, &rp, none.put()));
    EXPECT_FALSE(none);
    ASSERT_TRUE(cb->WaitFor(1));
    const auto call = cb->Calls().at(0);
    ASSERT_EQ(S_OK, call.status) << call.text;
    EXPECT_EQ(77u, call.userDef);
    // release() passes ownership of the string to the Variant. UnpackSearchSignals then turns the
    // answer's text into the kind of enumerator a synchronous search returns, and sets bLast in
    // rp.
    Variant data = Variant::FromBstr(B(call.text).release());
    ComPtr<IEnumZelIOSignal> e;
    ASSERT_EQ(S_OK, search->UnpackSearchSignals(data.get(), &rp, e.put()))
        << LastError(system_.get());
    EXPECT_EQ(cell_->Signals(f, SignalFilter{}), Drain(e.get()));
    EXPECT_TRUE(rp.bLast);
}

TEST_F(EndToEnd, ManyThreadsOnOneObject) {
    auto search = As<IZelIOSignalSearch2>(system_.get(), IID_IZelIOSignalSearch2);
    // Failures are counted here and checked once after the join. Each thread searches its own
    // pattern, sig_00* to sig_07*, so an answer handed to the wrong thread shows up as a wrong
    // list. The COM objects and the read-only cell_ are shared; filters and strings are not.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            const SignalFilter f = ByName("sig_0" + std::to_string(t) + "*");
            const auto expected = cell_->Signals(f, SignalFilter{});
            Props a(f), b(SignalFilter{});
            for (int i = 0; i < 15; ++i) {
                ZelRetrievalParams rp{};
                rp.noOfElts = 5000;
                ComPtr<IEnumZelIOSignal> e;
                if (search->SearchSignals2(nullptr, a.p, b.p, &rp, e.put()) != S_OK ||
                    Drain(e.get()) != expected)
                    ++wrong;
                LONG blocked = -1;
                if (FAILED(system_->IsAnySignalBlocked(nullptr, &blocked)) || blocked < 0) ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, wrong);
}

TEST_F(EndToEnd, SynchronousRequestFromInsideTheCallback) {
    auto cb = RecordingCallback::Make();
    // Starting values that count as failures: if the callback never makes the inner call, or the
    // call leaves the flag alone, the checks at the end notice.
    HRESULT inner = E_FAIL;
    LONG blocked = -1;
    IZelIOSystem* s = system_.get();
    // Set before the request is sent. The handler blocks on a second request while the first one's
    // callback is still running, so that second answer must be able to arrive while this thread
    // waits.
    cb->onResult = [&](const RecordingCallback::Call&) {
        inner = s->IsAnySignalBlocked(nullptr, &blocked);
    };
    ZelInParams in{&IID_IZelCallback, cb.get(), Async, 0, 1, 0, 0};
    ASSERT_EQ(S_OK, system_->Reconfigure(&in));
    ASSERT_TRUE(cb->WaitFor(1));
    EXPECT_EQ(S_OK, inner) << LastError(s);
    EXPECT_TRUE(blocked == 0 || blocked == 1) << "blocked flag " << blocked;
}

TEST_F(EndToEnd, UnknownControllerFailsInit) {
    // Created by hand because Bind expects Init to succeed. The fixture's variable names only
    // "e2e", so creation works and Init has to report the unknown name.
    ComPtr<IZelIOSystem> s;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_ZelIOSystem2, nullptr, CLSCTX_ALL, IID_IZelIOSystem,
                                     s.put_void()));
    Bstr url = B("/nowhere/IOSYSTEM");
    EXPECT_EQ(conn::kUnknownController, s->Init(url.get()));
}

// ---- with a zelio-sim of the test's own, which it delays, stops and starts ----

class EndToEndOwnSim : public EndToEnd {
  protected:
    // Replaces the base version without calling it, so ZELIO_CONTROLLERS names only "own" here;
    // TearDown is inherited.
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(own_.Start({}, 0, &why)) << why;
        conntest::SetEnv("ZELIO_CONTROLLERS", ("own=" + own_.Endpoint()).c_str());
        system_ = Bind("/own/IOSYSTEM");
        ASSERT_TRUE(system_);
    }
    // Later answers of the controller wait delayMs, through a connection of the test's own.
    void Delay(int delayMs, int count) {
        // The controller keeps the delay, not this connection, so it also holds for system_ after
        // c is released. A failed ASSERT leaves only this helper, and the calling test goes on.
        ComPtr<IZelConnectionFactory> factory;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_ZelConnectionFactory, nullptr, CLSCTX_ALL,
                                         IID_IZelConnectionFactory, factory.put_void()));
        ZelOutParams out{};
        ComPtr<IZelConnection> c;
        Bstr url = B("/own/IOSYSTEM");
        ASSERT_EQ(S_OK, factory->CreateConnection(nullptr, &out, url.get(), IID_IZelConnection,
                                                  c.put_void()));
        const auto r = conntest::ExecuteSync(
            c.get(), "Set", "SimDelay",
            "-Delay " + std::to_string(delayMs) + " -Count " + std::to_string(count));
        ASSERT_EQ(S_OK, r.hr);
        ASSERT_EQ(S_OK, r.status) << r.text;
    }
    // A member of the derived class, so it is destroyed before system_, which belongs to the base.
    SimProcess own_;
};

TEST_F(EndToEndOwnSim, TimeoutOfOneRequest) {
    Delay(3000, 1);
    // The timeout of 200 ms is far below the 3000 ms the answer is held. The bound of 2500 ms
    // leaves a slow machine room but still fails a call that waits for the answer.
    ZelInParams in{nullptr, nullptr, Sync, 200, 0, 0, 0};
    LONG blocked = -1;
    const auto start = conntest::Clock::now();
    EXPECT_EQ(conn::kTimedOut, system_->IsAnySignalBlocked(&in, &blocked));
    EXPECT_LT(conntest::Clock::now() - start, 2500ms);
    const std::string text = LastError(system_.get());
    EXPECT_NE(std::string::npos, text.find("Request \"BlockStatus\" got no answer within 200 ms: "
                                           "controller \"own\" at " +
                                           own_.Endpoint()))
        << text;
    // Only one answer was to be held, so this request has to succeed on the same object that has
    // just timed out.
    EXPECT_EQ(S_OK, system_->IsAnySignalBlocked(nullptr, &blocked)) << LastError(system_.get());
}

TEST_F(EndToEndOwnSim, ControllerStoppedMidRequestsAndStartedAgain) {
    Delay(10000, 8);
    auto cb = RecordingCallback::Make();
    for (ULONG i = 0; i < 8; ++i) {
        // in lasts for one iteration while its request stays open, so nothing may depend on it
        // once Reconfigure has returned. i comes back as userDef and tells the requests apart.
        ZelInParams in{&IID_IZelCallback, cb.get(), Async, 0, i, 0, 0};
        ASSERT_EQ(S_OK, system_->Reconfigure(&in));
    }
    // Gives the requests time to reach the controller, so that Stop hits them while they wait for
    // an answer.
    std::this_thread::sleep_for(200ms);
    // Read before Stop: the new process has to listen where the name "own" still points.
    const std::uint16_t port = own_.Port();
    own_.Stop();
    // The 5 s allowed are less than the 10 s delay, so the callbacks cannot come from the held
    // answers.
    ASSERT_TRUE(cb->WaitFor(8, 5s)) << "every request fails once, none hangs";
    std::set<ULONG> seen;
    for (const auto& call : cb->Calls()) {
        EXPECT_EQ(conn::kConnectionLost, call.status);
        EXPECT_NE(std::string::npos, call.text.find("Request \"ReCfg\" lost its connection"))
            << call.text;
        seen.insert(call.userDef);
    }
    // If one request completed twice and another never, the set would hold fewer than 8.
    EXPECT_EQ(8u, seen.size());
    LONG blocked = -1;
    EXPECT_EQ(conn::kCannotConnect, system_->IsAnySignalBlocked(nullptr, &blocked));
    EXPECT_NE(std::string::npos, LastError(system_.get()).find("could not reach the controller"));

    std::string why;
    bool started = false;
    // Up to 50 attempts with 200 ms after each failure, at least 10 s in all, because the port may
    // not be free again at once.
    for (int i = 0; i < 50 && !started; ++i) {
        started = own_.Start({}, port, &why);
        if (!started) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(started) << why;
    // No new Init is made: the same object has to connect again by itself. The count after it
    // shows that no request was reported a second time.
    EXPECT_EQ(S_OK, system_->IsAnySignalBlocked(nullptr, &blocked)) << LastError(system_.get());
    EXPECT_EQ(8u, cb->Count());
}

TEST_F(EndToEndOwnSim, ReleasingTheObjectWithRequestsOpen) {
    Delay(10000, 5);
    auto cb = RecordingCallback::Make();
    for (ULONG i = 0; i < 5; ++i) {
        ZelInParams in{&IID_IZelCallback, cb.get(), Async, 0, i, 0, 0};
        ASSERT_EQ(S_OK, system_->UnblockAllSignals(&in));
    }
    // Drops the test's reference while five answers are held for 10 s. The callbacks have to
    // arrive with E_ABORT during this call, which is why the count is checked without waiting.
    system_.reset();
    EXPECT_EQ(5u, cb->Count()) << "completed before the last Release returned";
    for (const auto& call : cb->Calls()) EXPECT_EQ(E_ABORT, call.status);
    // Leaves time for a stray late callback to show up before the second count.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(5u, cb->Count());
}

// ---- zelio-sim itself against a raw socket ----

class SimProtocol : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(sim_.Start({}, 0, &why)) << why;
    }
    net::Socket Open() {
        std::string why;
        net::Socket s = net::Connect("127.0.0.1", sim_.Port(), 5000, nullptr, &why);
        EXPECT_TRUE(s.Valid()) << why;
        return s;
    }
    static void Send(net::Socket& s, const std::string& bytes) {
        std::string why;
        ASSERT_TRUE(s.SendAll(bytes.data(), bytes.size(), &why)) << why;
    }
    wire::Frame Read(net::Socket& s) {
        std::string body, why;
        wire::Frame f;
        // When no frame arrives the type stays 0 and nothing fails here, so callers have to check
        // the type.
        f.type = static_cast<wire::FrameType>(0);
        if (conntest::ReadFrame(s, &body, 5000, &pending_[&s])) wire::DecodeBody(body, &f, &why);
        return f;
    }
    static bool Closed(net::Socket& s) {
        std::string body;
        // True when no further whole frame can be read; pending_ is not consulted.
        return !conntest::ReadFrame(s, &body, 5000);
    }
    SimProcess sim_;
    std::map<net::Socket*, std::string> pending_;  // bytes read beyond a frame, per socket
};

TEST_F(SimProtocol, BadFramesAreRefusedAndCloseThatClientOnly) {
    const std::string hello = wire::EncodeHello();
    struct Case {
        const char* label;
        // Cases about later frames have to greet first, or they would be refused for the missing
        // hello instead of for their own reason.
        bool greet;  // send a proper hello first
        // Literals with zero bytes need an explicit length, or the string would end at the first
        // zero: "bad magic" is a 4-byte length plus a body of 9, so 13. "oversized" sends the
        // length alone, so the refusal cannot wait for a body.
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"request before hello", false, wire::EncodeRequest(1, "Get", "/u", "BlockStatus", ""),
         "the first frame must be a hello"},
        {"hello for another protocol", false, wire::EncodeHello(100, 105), "not spoken here"},
        {"bad magic", false, std::string("\0\0\0\x09\x01ZELX\0\x01\0\x01", 13), "magic"},
        {"oversized", true, std::string("\x01\0\0\x01", 4), "exceeds the limit"},
        {"empty frame", true, std::string("\0\0\0\0", 4), "empty frame"},
        {"unknown type", true, std::string("\0\0\0\x01\x2a", 5), "unknown frame type 42"},
        {"answer from a client", true, wire::EncodeAnswer(1, 0, "x"), "is not a request"},
        {"invalid UTF-8", true, wire::EncodeRequest(1, "Get", "/u", "Block\xff", ""),
         "invalid UTF-8 in request command"},
    };
    net::Socket bystander = Open();
    Send(bystander, hello);
    ASSERT_EQ(wire::FrameType::Welcome, Read(bystander).type);
    // Raised before each use, so the eight cases ask with 101 to 108 and an answer to an earlier
    // case cannot pass for the current one.
    std::uint32_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        net::Socket s = Open();
        if (c.greet) {
            Send(s, hello);
            ASSERT_EQ(wire::FrameType::Welcome, Read(s).type);
        }
        Send(s, c.bytes);
        const wire::Frame refusal = Read(s);
        EXPECT_EQ(wire::FrameType::Refuse, refusal.type);
        EXPECT_NE(std::string::npos, refusal.text.find(c.reason)) << refusal.text;
        EXPECT_TRUE(Closed(s));
        // The next iteration's socket may get the same stack address, and bytes left under this
        // key would then be read as its own.
        pending_.erase(&s);
        // The other client is served as before.
        Send(bystander, wire::EncodeRequest(++id, "Get", "/u", "BlockStatus", ""));
        const wire::Frame answer = Read(bystander);
        EXPECT_EQ(wire::FrameType::Answer, answer.type);
        EXPECT_EQ(id, answer.id);
        EXPECT_EQ(S_OK, answer.status);
    }
}

TEST_F(SimProtocol, PipelinedRequestsAreAnsweredByIdentifier) {
    net::Socket s = Open();
    std::string burst = wire::EncodeHello();
    // Identifiers run 3, 6, ... 150, so id / 3 gives the counter back. Odd counters ask for a
    // known command, even ones for an unknown command. All of it goes out behind the hello, before
    // the Welcome is read.
    for (std::uint32_t id = 1; id <= 50; ++id)
        burst += wire::EncodeRequest(id * 3, id % 2 ? "Get" : "Set", "/u",
                                     id % 2 ? "BlockStatus" : "NoSuchCommand", "");
    Send(s, burst);
    ASSERT_EQ(wire::FrameType::Welcome, Read(s).type);
    std::set<std::uint32_t> ids;
    for (int i = 0; i < 50; ++i) {
        const wire::Frame f = Read(s);
        ASSERT_EQ(wire::FrameType::Answer, f.type);
        // Any status but S_OK is folded into E_INVALIDARG, so only success or failure is compared:
        // id 9 gives 3, odd, and must succeed; id 6 gives 2 and must fail. Answers may come in any
        // order, and the set then shows that none came twice.
        EXPECT_EQ(f.id / 3 % 2 ? S_OK : E_INVALIDARG, f.status == S_OK ? S_OK : E_INVALIDARG)
            << f.text;
        ids.insert(f.id);
    }
    EXPECT_EQ(50u, ids.size());
}

#ifndef _WIN32
TEST_F(SimProtocol, StopsCleanlyOnSigterm) {
    net::Socket s = Open();
    Send(s, wire::EncodeHello());
    ASSERT_EQ(wire::FrameType::Welcome, Read(s).type);
    // The client stays connected while the process stops, so the exit code covers a shutdown with
    // an open connection, and the socket must then read as closed.
    EXPECT_EQ(0, sim_.Stop()) << "exit code of a clean shutdown with a client connected";
    EXPECT_NE(std::string::npos, sim_.Output().find("zelio-sim stopped")) << sim_.Output();
    EXPECT_TRUE(Closed(s));
}
#endif

}  // namespace
}  // namespace zel::e2e

namespace zel::e2e {
namespace {

// A thousand controllers: 800 in one zelio-sim that answer, 100 of them that hold every answer
// far beyond the request's timeout, and 100 addresses where nothing listens. One connection per
// controller, one asynchronous request each, all at once.
TEST(ThousandControllers, TheDownAndTheSilentCostOnlyTheirOwnRequests) {
    constexpr int kUp = 900, kDown = 100, kSilentEvery = 9;  // of the 900, every 9th is silent
    constexpr ULONG kTimeoutMs = 1000;
    conntest::CleanSettings clean;
    // Spreads i + 1 over the last two parts of a loopback address: i = 255 gives 1 and 0, i = 899
    // gives 3 and 132. The second part keeps the listening range apart from the silent one.
    const auto address = [](int net, int i) {
        return "127." + std::to_string(net) + "." + std::to_string((i + 1) / 256) + "." +
               std::to_string((i + 1) % 256);
    };
    // Takes a port from 20000 to 39999 by the clock. It is chosen before the start because one
    // port serves the whole range and also goes into the names of the controllers that are down.
    const std::uint16_t port = static_cast<std::uint16_t>(
        20000 + std::chrono::steady_clock::now().time_since_epoch().count() % 20000);
    SimProcess sim;
    std::string why;
    ASSERT_TRUE(sim.Start(
        {"--listen", address(88, 0) + "-" + address(88, kUp - 1) + ":" + std::to_string(port)}, 0,
        &why, 120000))  // sanitizers and Wine take a while to make 900 cells
        << why;
    std::string controllers;
    for (int i = 0; i < kUp; ++i)
        controllers += "up" + std::to_string(i) + "=tcp://" + address(88, i) + ":" +
                       std::to_string(port) + ";";
    for (int i = 0; i < kDown; ++i)
        controllers += "down" + std::to_string(i) + "=tcp://" + address(89, i) + ":" +
                       std::to_string(port) + ";";
    conntest::SetEnv("ZELIO_CONTROLLERS", controllers.c_str());

    struct Controller {
        std::string name;
        enum { Answers, Silent, Down } kind;
        ComPtr<IZelConnection> connection;
    };
    std::vector<Controller> all;
    for (int i = 0; i < kUp; ++i)
        all.push_back({"up" + std::to_string(i),
                       i % kSilentEvery == 0 ? Controller::Silent : Controller::Answers,
                       {}});
    for (int i = 0; i < kDown; ++i)
        all.push_back({"down" + std::to_string(i), Controller::Down, {}});
    // Creating a connection has to succeed even for a controller that is down; its failure is
    // expected only from the request. For the silent ones the delay holds a single answer, the one
    // to the timed request below.
    for (auto& c : all) {
        conntest::Created made = conntest::CreateConnection("/" + c.name + "/IOSYSTEM");
        ASSERT_EQ(S_OK, made.hr) << made.text;
        c.connection = made.connection;
        if (c.kind == Controller::Silent) {
            const auto r = conntest::ExecuteSync(c.connection.get(), "Set", "SimDelay",
                                                 "-Delay 30000 -Count 1");
            ASSERT_EQ(S_OK, r.hr) << r.text;
        }
    }

    // A reference answer made in this process. Only its first 20 characters are compared, so the
    // rest may differ.
    const std::string blockStatus =
        sim::Controller::Sample()->Execute("Get", "BlockStatus", "").text;
    auto cb = RecordingCallback::Make();
    const auto start = std::chrono::steady_clock::now();
    // The index travels as userDef and leads from a callback back to its controller, so the order
    // of all must not change until the results are checked.
    for (std::size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(S_OK,
                  conntest::ExecuteAsync(all[i].connection.get(), cb.get(), static_cast<ULONG>(i),
                                         "Get", "BlockStatus", "", kTimeoutMs));
    // Allows 3 s for all 1000 requests. Waiting out the 100 silent controllers one after another
    // would take 100 s, so the timeouts have to run side by side.
    ASSERT_TRUE(cb->WaitFor(all.size(), std::chrono::milliseconds(kTimeoutMs) + 2s))
        << "every request ends within its timeout";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kTimeoutMs) + 2s);
    std::map<int, int> kinds;
    for (const auto& call : cb->Calls()) {
        const Controller& c = all.at(call.userDef);
        SCOPED_TRACE(c.name);
        ++kinds[c.kind];
        switch (c.kind) {
            case Controller::Answers:
                EXPECT_EQ(S_OK, call.status) << call.text;
                EXPECT_EQ(blockStatus.substr(0, 20), call.text.substr(0, 20));
                break;
            case Controller::Silent:
                EXPECT_EQ(conn::kTimedOut, call.status) << call.text;
                break;
            case Controller::Down:
                EXPECT_EQ(conn::kCannotConnect, call.status) << call.text;
                break;
        }
    }
    // Silent are i = 0, 9, ... 891, which makes 900 / 9 = 100 and leaves 800 that answer.
    EXPECT_EQ(kUp - kUp / kSilentEvery, kinds[Controller::Answers]) << "each answered once";
    EXPECT_EQ(kUp / kSilentEvery, kinds[Controller::Silent]);
    EXPECT_EQ(kDown, kinds[Controller::Down]);
}

}  // namespace
}  // namespace zel::e2e
