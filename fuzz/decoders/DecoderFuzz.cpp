// Random answers for the four decoders, through a bound service object. Checks what every
// answer must give: on failure a null enumerator and the retrieval record untouched; on success
// an enumerator holding exactly the records asked for and the header's figures written back; and
// nothing left allocated either way.
//
// Input: byte 0 picks the decoder (bits 0-1), the retrieval mode (bit 2: RetrieveNoElts),
// whether the keyword of the header is put in front (bit 3) and an allocation to fail (bits
// 4-7: odd values the next record array, even ones the n-th platform allocation); the rest is
// the answer, one character per byte, with 0xFF followed by two bytes giving any UTF-16 unit.
#include "enum/ZelRecordArray.h"
#include "com/ZelComObject.h"
#include "platform/ZelPlatformTesting.h"
#include "service/ZelIOSystemImpl.h"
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int op = data[0] & 3;
    const bool noElts = data[0] & 4;
    const int failAt = data[0] >> 4;
    const std::basic_string<OLECHAR> text = Text(data + 1, size - 1, data[0] & 8);

    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    const LONG live = zel::testing::LiveBstrCount();

    ZelRetrievalParams r{};
    r.mark = 0xA5A5A5A5;
    for (ULONG& c : r.cursor) c = 0x5A5A5A5A;
    r.noOfElts = noElts ? RetrieveNoElts : RetrieveOptimal;
    r.bLast = 0x77;
    const ZelRetrievalParams before = r;

    const bool failPlatform = failAt != 0 && (failAt & 1) == 0;
    if (failAt & 1) zel::testing::FailRecordAllocation(1);
    if (failPlatform) zel::testing::FailAllocation(static_cast<ULONG>(failAt / 2));
    IUnknown* out = reinterpret_cast<IUnknown*>(0x1);
    const HRESULT hr = Unpack(op, &v, &r, &out);
    zel::testing::FailRecordAllocation(0);
    zel::testing::FailAllocation(0);

    if (FAILED(hr)) {
        Check(out == nullptr, "failure with an enumerator");
        Check(std::memcmp(&r, &before, sizeof r) == 0, "failure changed the retrieval record");
    } else {
        Check(out != nullptr, "success without an enumerator");
        Check(r.cursor[1] == before.cursor[1] && r.cursor[2] == before.cursor[2] &&
                  r.cursor[3] == before.cursor[3],
              "cursor words 1-3 written");
        IZelEnumInternal* internal = nullptr;
        Check(
            out->QueryInterface(IID_IZelEnumInternal, reinterpret_cast<void**>(&internal)) == S_OK,
            "enumerator without IZelEnumInternal");
        ULONG held = 0;
        internal->GetElements(&held, nullptr);
        internal->Release();
        const ULONG expected = (noElts || r.noOfElts <= 0) ? 0u : static_cast<ULONG>(r.noOfElts);
        Check(held == expected, "the enumerator holds other than the records asked for");
        out->Release();
    }
    // The error text is replaced, never added to; everything else the decode made is gone. A
    // failed platform allocation may have hit the new error text itself, leaving none.
    const LONG after = zel::testing::LiveBstrCount();
    Check(after == live || (failPlatform && after == live - 1), "strings left allocated");
    if (after != live) Prime();
    VariantClear(&v);
    return 0;
}
