// Random answers for the decoders, through a bound service object. Checks what every answer must
// give. A search: on failure a null enumerator and the retrieval record untouched; on success an
// enumerator holding exactly the records asked for, which it and a clone hand out, and the
// header's figures written back. The read-one record: on failure a zeroed record; on success one
// whose strings are the caller's. The block status: 0 on failure. And nothing left allocated
// either way.
//
// Input: byte 0 picks the decoder (its value modulo 6: the signal, extended signal, unit and bus
// searches, the read-one record, the block status); byte 1 the retrieval mode (bit 0:
// RetrieveNoElts), whether the keyword of a search header is put in front (bit 1) and an
// allocation to fail (bits 4-7: odd values the next record array, even ones the n-th platform
// allocation); the rest is the answer, one character per byte, with 0xFF followed by two bytes
// giving any UTF-16 unit.
#include "enum/ZelEnum.h"
#include "enum/ZelRecordArray.h"
#include "com/ZelComObject.h"
#include "platform/ZelPlatformTesting.h"
#include "service/ZelIOSystemImpl.h"
#include "service/types/ZelIOWriteWatch.h"
#include "tests/support/FakeConnection.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

zeltest::FakeConnection* g_fake = nullptr;
IZelIOSystem* g_io = nullptr;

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

// Gives the object an error text, so that string counts before and after a decode compare like
// with like.
void Prime() {
    ZelRetrievalParams r{};
    IUnknown* out = nullptr;
    Check(Unpack(0, nullptr, &r, &out) == E_INVALIDARG, "a null answer");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    g_fake = new zeltest::FakeConnection();
    Check(g_fake->Register() == S_OK, "registering the fake connection");
    Check(zel::CreateComObject<CZelIOSystem2>(IID_IZelIOSystem, reinterpret_cast<void**>(&g_io)) ==
              S_OK,
          "creating the service object");
    BSTR url = SysAllocString(OLESTR("/ctrl/IOSYSTEM"));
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

void CheckBlocked(VARIANT* v) {
    LONG blocked = 0x5A5A5A5A;
    const HRESULT hr = g_io->UnpackIsAnySignalBlocked(v, &blocked);
    zel::testing::FailRecordAllocation(0);
    zel::testing::FailAllocation(0);
    Check(SUCCEEDED(hr) || blocked == 0, "failure left a block status");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int op = data[0] % 6;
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
    else
        CheckBlocked(&v);

    // The error text is replaced, never added to; everything else the decode made is gone. A
    // failed platform allocation may have hit the new error text itself, leaving none.
    const LONG after = zel::testing::LiveBstrCount();
    Check(after == live || (failPlatform && after == live - 1), "strings left allocated");
    if (after != live) Prime();
    VariantClear(&v);
    return 0;
}
