// Random answers for the decoders, through a bound service object. Checks what every answer must
// give. A search: on failure a null enumerator and the retrieval record untouched; on success an
// enumerator holding exactly the records asked for, which it and a clone hand out, and the
// header's figures written back. The read-one record: on failure a zeroed record; on success one
// whose strings are the caller's. The block status: 0 on failure. A watch's batch: once to the
// sink, with a record per tab or as a failure batch without records. And nothing left allocated
// either way. An ASCII answer of a search decodes from its bytes as from its UTF-16 text.
//
// Input: byte 0 picks the decoder (its value modulo 7: the signal, extended signal, unit and bus
// searches, the read-one record, the block status, a watch's batch); byte 1 the retrieval mode
// (bit 0: RetrieveNoElts; for a batch, full), whether the keyword of a search header is put in
// front (bit 1) and an allocation to fail (bits 4-7: odd values the next record array, even ones
// the n-th platform allocation); the rest is the answer, one character per byte, with 0xFF followed
// by two bytes giving any UTF-16 unit.
#include "client/ZelClient.h"
#include "enum/ZelEnum.h"
#include "enum/ZelRecordArray.h"
#include "com/ZelComObject.h"
#include "connection/ZelConnectionWatch.h"
#include "platform/ZelPlatformTesting.h"
#include "search/ZelRecordDecoders.h"
#include "service/ZelIOSystemImpl.h"
#include "service/types/ZelIOWriteWatch.h"
#include "tests/support/FakeConnection.h"
#include "tests/support/WatchingConnection.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

zeltest::FakeConnection* g_fake = nullptr;
IZelIOSystem* g_io = nullptr;
// The server's relay of a watch, which decodes a pushed batch for the caller's sink: kept by the
// watching connection below when the watch starts.
IZelConnectionWatchSink* g_relay = nullptr;
IZelIOWatch* g_watching = nullptr;  // the object whose watch it is

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "decoder fuzz: %s\n", what);
        std::abort();
    }
}

std::basic_string<OLECHAR> Text(const uint8_t* p, size_t n, bool keyword) {
    std::basic_string<OLECHAR> t;
    if (keyword) t = OLESTR("-noelts,all,mark,cc ");
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == 0xFF && i + 2 < n) {
            t.push_back(static_cast<OLECHAR>(p[i + 1] | (p[i + 2] << 8)));
            i += 2;
        } else {
            t.push_back(static_cast<OLECHAR>(p[i]));
        }
    }
    return t;
}

template <class Search, class Enum, class Call>
HRESULT Through(REFIID iid, IUnknown** out, Call&& call) {
    Search* s = nullptr;
    g_io->QueryInterface(iid, reinterpret_cast<void**>(&s));
    const HRESULT hr = call(s, reinterpret_cast<Enum**>(out));
    s->Release();
    return hr;
}

HRESULT Unpack(int op, VARIANT* v, ZelRetrievalParams* r, IUnknown** out) {
    switch (op) {
        case 0:
            return Through<IZelIOSignalSearch, IEnumZelIOSignal>(
                IID_IZelIOSignalSearch, out,
                [&](auto* s, auto** e) { return s->UnpackSearchSignals(v, r, e); });
        case 1:
            return Through<IZelIOSignalSearch, IEnumZelIOSignalEx>(
                IID_IZelIOSignalSearch, out,
                [&](auto* s, auto** e) { return s->UnpackSearchSignalsEx(v, r, e); });
        case 2:
            return Through<IZelIOUnitSearch, IEnumZelIOUnit>(
                IID_IZelIOUnitSearch, out,
                [&](auto* s, auto** e) { return s->UnpackSearchUnits(v, r, e); });
        default:
            return Through<IZelIOBusSearch, IEnumZelIOBus>(
                IID_IZelIOBusSearch, out,
                [&](auto* s, auto** e) { return s->UnpackSearchBuses(v, r, e); });
    }
}

// A watch's batches as the caller's sink sees them.
struct BatchSink final : zel::client::Object<IZelIOWatchSink> {
    HRESULT STDMETHODCALLTYPE OnSignals(ZelIOWatchBatch* batch) override {
        ++calls;
        last = *batch;
        for (ULONG i = 0; i < batch->count; ++i)
            lengths += SysStringLen(batch->signals[i].name) + SysStringLen(batch->signals[i].unit);
        return S_OK;
    }
    int calls = 0;
    ZelIOWatchBatch last{};
    size_t lengths = 0;  // reads every string handed over, for the sanitizer to see
};
const zel::ComPtr<BatchSink> g_sinkHeld = zel::client::Make<BatchSink>();
BatchSink& g_sink = *g_sinkHeld.get();

// A connection whose one watch keeps the server's relay, so that the target pushes its own text.
class CRelayKeeper : public zeltest::WatchingConnection {
  public:
    HRESULT STDMETHODCALLTYPE StartWatch(BSTR, BSTR, IZelConnectionWatchSink* sink,
                                         ULONG* cookie) override {
        sink->AddRef();
        g_relay = sink;
        *cookie = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE StopWatch(ULONG) override { return S_OK; }
};

// A second object, bound through the watching connection, with its watch started. The object
// is kept for the process's life, and so is the relay.
void StartRelay(BSTR url) {
    IClassFactory* factory = nullptr;
    Check(zel::CreateComObject<zeltest::WatchingFactory<CRelayKeeper>>(
              IID_IClassFactory, reinterpret_cast<void**>(&factory)) == S_OK,
          "creating the watching factory");
    DWORD cookie = 0;
    Check(CoRegisterClassObject(CLSID_ZelConnectionFactory, factory, CLSCTX_INPROC_SERVER,
                                REGCLS_MULTIPLEUSE, &cookie) == S_OK,
          "registering the watching factory");
    Check(zel::CreateComObject<CZelIOSystem2>(IID_IZelIOWatch,
                                              reinterpret_cast<void**>(&g_watching)) == S_OK,
          "creating the watching object");
    IZelIOSystem* io = nullptr;
    g_watching->QueryInterface(IID_IZelIOSystem, reinterpret_cast<void**>(&io));
    Check(io->Init(url) == S_OK, "binding the watching object");
    io->Release();
    CoRevokeClassObject(cookie);
    factory->Release();
    ULONG watchCookie = 0;
    Check(g_watching->StartWatch({}, {}, &g_sink, &watchCookie) == S_OK && g_relay,
          "starting the watch");
}

// Gives the objects an error text, so that string counts before and after a decode compare like
// with like.
void Prime() {
    ZelRetrievalParams r{};
    IUnknown* out = nullptr;
    Check(Unpack(0, nullptr, &r, &out) == E_INVALIDARG, "a null answer");
    BSTR bad = SysAllocString(OLESTR("x\t"));
    Check(FAILED(g_relay->OnWatch(1, S_OK, 0, bad, 0)), "a batch of one bad record");
    SysFreeString(bad);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    BSTR url = SysAllocString(OLESTR("/ctrl/IOSYSTEM"));
    StartRelay(url);
    g_fake = new zeltest::FakeConnection();
    Check(g_fake->Register() == S_OK, "registering the fake connection");
    Check(zel::CreateComObject<CZelIOSystem2>(IID_IZelIOSystem, reinterpret_cast<void**>(&g_io)) ==
              S_OK,
          "creating the service object");
    Check(g_io->Init(url) == S_OK, "binding the service object");
    SysFreeString(url);
    Prime();
    return 0;
}

namespace {

// Every record of a decoded result, a few at a time, from the enumerator and from a clone that
// skipped the first: each gives exactly its share, and S_OK only for a full batch.
template <class Enum, class Copy, class Record>
void Drain(IUnknown* out, ULONG held) {
    auto* e = reinterpret_cast<Enum*>(out);
    Enum* clone = nullptr;
    Check(e->Clone(&clone) == S_OK && clone, "no clone of a decoded result");
    clone->Skip(1);
    ULONG counts[2] = {};
    Enum* const each[2] = {e, clone};
    for (int i = 0; i < 2; ++i) {
        for (;;) {
            Record batch[3];
            ULONG got = 0;
            const HRESULT hr = each[i]->RemNext(3, batch, &got);
            for (ULONG k = 0; k < got; ++k) Copy::destroy(&batch[k]);
            counts[i] += got;
            Check(hr == (got == 3 ? S_OK : S_FALSE), "RemNext's result and count disagree");
            if (hr != S_OK) break;
        }
    }
    clone->Release();
    Check(counts[0] == held, "the enumerator gave other than it holds");
    Check(counts[1] == (held ? held - 1 : 0), "the clone gave other than it holds after Skip");
}

void DrainAs(int op, IUnknown* out, ULONG held) {
    switch (op) {
        case 0:
            return Drain<IEnumZelIOSignal, _ZelCopyZelIOSignalObject, ZelIOSignalObject>(out, held);
        case 1:
            return Drain<IEnumZelIOSignalEx, _ZelCopyZelIOSignalObjectEx, ZelIOSignalObjectEx>(
                out, held);
        case 2:
            return Drain<IEnumZelIOUnit, _ZelCopyZelIOUnitObject, ZelIOUnitObject>(out, held);
        default:
            return Drain<IEnumZelIOBus, _ZelCopyZelIOBusObject, ZelIOBusObject>(out, held);
    }
}

// The search decoders: the enumerator and the retrieval record.
void CheckSearch(int op, bool noElts, VARIANT* v) {
    ZelRetrievalParams r{};
    r.mark = 0xA5A5A5A5;
    for (ULONG& c : r.cursor) c = 0x5A5A5A5A;
    r.noOfElts = noElts ? RetrieveNoElts : RetrieveOptimal;
    r.bLast = 0x77;
    const ZelRetrievalParams before = r;

    IUnknown* out = reinterpret_cast<IUnknown*>(0x1);
    const HRESULT hr = Unpack(op, v, &r, &out);
    zel::testing::FailRecordAllocation(0);
    zel::testing::FailAllocation(0);

    if (FAILED(hr)) {
        Check(out == nullptr, "failure with an enumerator");
        Check(std::memcmp(&r, &before, sizeof r) == 0, "failure changed the retrieval record");
        return;
    }
    Check(out != nullptr, "success without an enumerator");
    Check(r.cursor[1] == before.cursor[1] && r.cursor[2] == before.cursor[2] &&
              r.cursor[3] == before.cursor[3],
          "cursor words 1-3 written");
    IZelEnumInternal* internal = nullptr;
    Check(out->QueryInterface(IID_IZelEnumInternal, reinterpret_cast<void**>(&internal)) == S_OK,
          "enumerator without IZelEnumInternal");
    ULONG held = 0;
    internal->GetElements(&held, nullptr);
    internal->Release();
    const ULONG expected = (noElts || r.noOfElts <= 0) ? 0u : static_cast<ULONG>(r.noOfElts);
    Check(held == expected, "the enumerator holds other than the records asked for");
    DrainAs(op, out, held);
    out->Release();
}

// The read-one record: zeroed on failure (the caller frees nothing); on success its strings are
// the caller's (the live count shows any other).
void CheckReadOne(VARIANT* v) {
    IZelIOSignalAccess* access = nullptr;
    g_io->QueryInterface(IID_IZelIOSignalAccess, reinterpret_cast<void**>(&access));
    ZelIOSignalObjectEx record;
    std::memset(&record, 0x5A, sizeof record);
    const HRESULT hr = access->UnpackReadSignal(v, &record);
    access->Release();
    zel::testing::FailRecordAllocation(0);
    zel::testing::FailAllocation(0);
    if (FAILED(hr)) {
        const ZelIOSignalObjectEx zero{};
        Check(std::memcmp(&record, &zero, sizeof record) == 0, "failure left a record");
        return;
    }
    _ZelCopyZelIOSignalObjectEx::destroy(&record);
}

// A pushed batch through the server's relay: it reaches the sink once, with a record for each tab
// of the text, or as a failure batch with none, and the relay says which.
void CheckWatchBatch(bool full, VARIANT* v) {
    g_sink.calls = 0;
    const HRESULT hr = g_relay->OnWatch(1, S_OK, full ? 1 : 0, v->bstrVal, 0);
    zel::testing::FailRecordAllocation(0);
    zel::testing::FailAllocation(0);
    Check(g_sink.calls == 1, "a batch reached the sink other than once");
    const ZelIOWatchBatch& b = g_sink.last;
    if (FAILED(b.status)) {
        Check(FAILED(hr), "a failure batch the relay calls delivered");
        Check(b.count == 0 && b.signals == nullptr, "a failure batch with records");
        return;
    }
    Check(hr == S_OK, "a batch delivered that the relay calls failed");
    ULONG tabs = 0;
    for (UINT i = 0; i < SysStringLen(v->bstrVal); ++i) tabs += v->bstrVal[i] == OLESTR('\t');
    Check(b.count == tabs && (b.count == 0 || b.signals), "a batch of other than its records");
    Check(b.full == (full ? 1 : 0), "a batch that changed its kind");
}

void CheckBlocked(VARIANT* v) {
    LONG blocked = 0x5A5A5A5A;
    const HRESULT hr = g_io->UnpackIsAnySignalBlocked(v, &blocked);
    zel::testing::FailRecordAllocation(0);
    zel::testing::FailAllocation(0);
    Check(SUCCEEDED(hr) || blocked == 0, "failure left a block status");
}

// The string members of each record kind, for comparing records by their text.
template <class Record>
constexpr auto kStrings = nullptr;
template <>
constexpr BSTR ZelIOSignalObject::*kStrings<ZelIOSignalObject>[] = {&ZelIOSignalObject::name};
template <>
constexpr BSTR ZelIOSignalObjectEx::*kStrings<ZelIOSignalObjectEx>[] = {&ZelIOSignalObjectEx::name,
                                                                        &ZelIOSignalObjectEx::unit};
template <>
constexpr BSTR ZelIOUnitObject::*kStrings<ZelIOUnitObject>[] = {
    &ZelIOUnitObject::name, &ZelIOUnitObject::type, &ZelIOUnitObject::bus,
    &ZelIOUnitObject::address};
template <>
constexpr BSTR ZelIOBusObject::*kStrings<ZelIOBusObject>[] = {&ZelIOBusObject::name,
                                                              &ZelIOBusObject::type};

bool SameText(BSTR a, BSTR b) {
    if (!a || !b) return a == b;
    return SysStringLen(a) == SysStringLen(b) &&
           std::memcmp(a, b, SysStringLen(a) * sizeof(OLECHAR)) == 0;
}

// Whether two records hold the same values and texts.
template <class Record>
bool Same(Record a, Record b) {
    for (BSTR Record::*s : kStrings<Record>) {
        if (!SameText(a.*s, b.*s)) return false;
        a.*s = b.*s = nullptr;
    }
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// An ASCII answer read from its bytes, as a search reads an answer its connection lends, as from
// its UTF-16 text: the same result, error text and records.
template <class Record>
void SameFromBytes(const std::basic_string<OLECHAR>& text) {
    std::string bytes;
    for (OLECHAR c : text) {
        if (c >= 0x80) return;
        bytes.push_back(static_cast<char>(c));
    }
    constexpr LONG kCount = 8;
    CZelObjectBase wide, narrow;
    Record* fromText = zel::AllocRecordArray<Record>(kCount);
    Record* fromBytes = zel::AllocRecordArray<Record>(kCount);
    Check(fromText && fromBytes, "no record arrays");
    const HRESULT a = zel::RecordKind<Record>::Decode(wide, text.data(), text.data() + text.size(),
                                                      kCount, fromText);
    const HRESULT b = zel::RecordKind<Record>::Decode(
        narrow, bytes.data(), bytes.data() + bytes.size(), kCount, fromBytes);
    Check(a == b, "the bytes decode to another result than the text");
    BSTR wideText = nullptr, narrowText = nullptr;
    wide.GetErrorText(&wideText);
    narrow.GetErrorText(&narrowText);
    Check(SameText(wideText, narrowText), "the bytes decode to another error text");
    SysFreeString(wideText);
    SysFreeString(narrowText);
    for (LONG i = 0; i < kCount; ++i)
        Check(Same(fromText[i], fromBytes[i]), "the bytes decode to other records");
    FreeRecordArray(fromText, kCount);
    FreeRecordArray(fromBytes, kCount);
}

void SameFromBytesAs(int op, const std::basic_string<OLECHAR>& text) {
    switch (op) {
        case 0:
            return SameFromBytes<ZelIOSignalObject>(text);
        case 1:
            return SameFromBytes<ZelIOSignalObjectEx>(text);
        case 2:
            return SameFromBytes<ZelIOUnitObject>(text);
        default:
            return SameFromBytes<ZelIOBusObject>(text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int op = data[0] % 7;
    const bool noElts = data[1] & 1;
    const int failAt = data[1] >> 4;
    const std::basic_string<OLECHAR> text = Text(data + 2, size - 2, data[1] & 2);

    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    const LONG live = zel::testing::LiveBstrCount();

    const bool failPlatform = failAt != 0 && (failAt & 1) == 0;
    if (failAt & 1) zel::testing::FailRecordAllocation(1);
    if (failPlatform) zel::testing::FailAllocation(static_cast<ULONG>(failAt / 2));
    if (op < 4)
        CheckSearch(op, noElts, &v);
    else if (op == 4)
        CheckReadOne(&v);
    else if (op == 5)
        CheckBlocked(&v);
    else
        CheckWatchBatch(noElts, &v);

    // The error text is replaced, never added to; everything else the decode made is gone. A
    // failed platform allocation may have hit the new error text itself, leaving none.
    const LONG after = zel::testing::LiveBstrCount();
    Check(after == live || (failPlatform && after == live - 1), "strings left allocated");
    if (after != live) Prime();
    if (op < 4 && failAt == 0) SameFromBytesAs(op, text);
    VariantClear(&v);
    return 0;
}
