// The signal searches: four request forms over one two-filter routine, and the plain and extended
// decoders of their answers.
#include "search/ZelSearchOptions.h"
#include "service/ZelSearchUnpack.h"

namespace {

using zel::Site;

// Everything in which the plain and extended searches differ before decoding, so that
// SearchSignalsCore needs no branch on the form. The sites let an error tell which check refused
// the call.
struct SignalSearchSpec {
    Site inParams, pointer, notInit;
    // Indexed by zel::ClassIndex of the object's class version: index 0 takes the Mode1 site,
    // index 1 the Mode2 site.
    Site mode[2];       // by class
    Site filter[2][2];  // by filter, then by class
    ZelRequestSpec request;
    LONG extended;  // tells the controller which record form to answer with
};

// Names the same controller request as kExSearch; on the wire the two forms are told apart by the
// last field, 0 here and 1 there, which ends up in the option text.
constexpr SignalSearchSpec kPlainSearch{
    Site::SignalsInParams,
    Site::SignalsPointer,
    Site::SignalsNotInit,
    {Site::SignalsMode1, Site::SignalsMode2},
    {{Site::SignalsFilter1Class1, Site::SignalsFilter1Class2},
     {Site::SignalsFilter2Class1, Site::SignalsFilter2Class2}},
    {OLESTR("Get"), OLESTR("SignalSearch"), Site::SignalsRequest, Site::SignalsDecode,
     Site::SignalsController},
    0};

// The initializers are matched by position and nearly all are of type Site, so two swapped entries
// would still compile and only show up as a wrong error site.
constexpr SignalSearchSpec kExSearch{Site::SignalsExInParams,
                                     Site::SignalsExPointer,
                                     Site::SignalsExNotInit,
                                     {Site::SignalsExMode1, Site::SignalsExMode2},
                                     {{Site::SignalsExFilter1Class1, Site::SignalsExFilter1Class2},
                                      {Site::SignalsExFilter2Class1, Site::SignalsExFilter2Class2}},
                                     {OLESTR("Get"), OLESTR("SignalSearch"), Site::SignalsExRequest,
                                      Site::SignalsExDecode, Site::SignalsExController},
                                     1};

// Shared by UnpackSearchSignals and the byte decoder in SearchSignalsCore, so a plain answer
// reports the same sites whichever way it arrives. The failure code is E_FAIL here and
// E_INVALIDARG in kExUnpack, a difference callers can observe.
constexpr zel::UnpackSpec kPlainUnpack{Site::UnpackSignalsPointer,     Site::UnpackSignalsNotInit,
                                       Site::UnpackSignalsNullVariant, Site::UnpackSignalsNonBstr,
                                       Site::UnpackSignalsHeader,      Site::UnpackSignalsNoTab,
                                       Site::UnpackSignalsAlloc,       Site::UnpackSignalsRecords,
                                       Site::UnpackSignalsCreate,      Site::UnpackSignalsInitRange,
                                       Site::UnpackSignalsQuery,       E_FAIL,
                                       zel::CreateFailure::Report,     false};

// A failed enumerator creation leaves the error text alone and tells the debugger instead; the
// create site is not used.
constexpr zel::UnpackSpec kExUnpack{Site::UnpackSignalsExPointer,
                                    Site::UnpackSignalsExNotInit,
                                    Site::UnpackSignalsExNullVariant,
                                    Site::UnpackSignalsExNonBstr,
                                    Site::UnpackSignalsExHeader,
                                    Site::UnpackSignalsExNoTab,
                                    Site::UnpackSignalsExAlloc,
                                    Site::UnpackSignalsExRecords,
                                    Site::UnpackSignalsExRecords,
                                    Site::UnpackSignalsExInitRange,
                                    Site::UnpackSignalsExQuery,
                                    E_INVALIDARG,
                                    zel::CreateFailure::DebuggerDiagnostic,
                                    true};

// The second filter of the one-filter forms: no method bit set, so nothing of it is read.
constexpr ZelIOSignalSearchProperties kNoFilter{};

// The checks in their order (the retrieval mode before the filters, the first filter before the
// second), the option text, then the request; unpack decodes a synchronous answer in a BSTR, and
// unpackSpec's steps one lent as its bytes.
template <class Record, class Interface, class Unpack>
HRESULT SearchSignalsCore(CZelIOSystemImpl& self, const SignalSearchSpec& spec,
                          const zel::UnpackSpec& unpackSpec, ZelInParams* pRip,
                          const ZelIOSignalSearchProperties& first,
                          const ZelIOSignalSearchProperties& second, ZelRetrievalParams* pRetPar,
                          Interface** pp, Unpack&& unpack) noexcept {
    // Returned as it is, without FailAndNotify: pRip has just failed its own check, while the
    // later failures in this function pass it on.
    HRESULT hr = self.CheckInParams(pRip, spec.inParams);
    if (FAILED(hr)) return hr;
    // Both pointers are needed further down: pRetPar is read for the mode check and *pp is cleared
    // next. From that point a refused search leaves the caller a null enumerator, not an old
    // pointer.
    if (!pRetPar || !pp) return self.FailAndNotify(pRip, E_POINTER, spec.pointer);
    *pp = nullptr;
    hr = self.CheckInitialized(pRip, spec.notInit);
    if (FAILED(hr)) return hr;
    // Selects the mode rule, the method bound and the error sites together. With index 1, a bad
    // second filter reports filter[1][1], which is SignalsFilter2Class2 in the plain search.
    const int cls = zel::ClassIndex(self.ClassVersion());
    if (!zel::RetrievalModeAccepted(pRetPar->noOfElts, cls))
        return self.FailAndNotify(pRip, E_INVALIDARG, spec.mode[cls]);
    const ZelIOSignalSearchProperties* filters[] = {&first, &second};
    // Stops at the first filter refused, so when both are bad only the first one's site is
    // reported.
    for (int i = 0; i < 2; ++i) {
        // The method bits are compared as one number: a bit above the bound's highest makes the
        // value larger and is refused, while a value equal to the bound passes. The zero method of
        // kNoFilter can never exceed it.
        if (filters[i]->method > zel::kSignalMethodBound[cls] || !zel::IsSendable(*filters[i]))
            return self.FailAndNotify(pRip, E_INVALIDARG, spec.filter[i][cls]);
    }
    OLECHAR options[zel::kOptionChars];
    // Runs only after both filters have passed IsSendable; the extended flag goes into the text
    // along with the paging values and filters.
    BuildSignalSearchOptions(*pRetPar, first, second, spec.extended, options);
    // Both decoders capture this frame by reference, so they may run only while Request is on the
    // stack. An answer delivered later to a callback has to be decoded through the public unpack
    // methods instead.
    return self.Request(
        pRip, spec.request, options,
        [&](VARIANT* answer) noexcept { return unpack(answer, pRetPar, pp); },
        [&](const char* text, ULONG length) noexcept {
            // Record is named explicitly because no argument carries it; it must be the record
            // type that the enumerator behind pp hands out.
            return zel::UnpackText<Record>(self, unpackSpec, text, length, pRetPar, pp);
        });
}

}  // namespace

// Only adds the empty second filter. Checks, error sites and the guard are those of
// SearchSignals2, so a change there reaches this form too.
HRESULT CZelIOSystemImpl::SearchSignals(ZelInParams* pRip, ZelIOSignalSearchProperties SearchProps,
                                        ZelRetrievalParams* pRetPar,
                                        IEnumZelIOSignal** ppEnumSignals) {
    IZelIOSignalSearch& self = *this;
    return self.SearchSignals2(pRip, SearchProps, kNoFilter, pRetPar, ppEnumSignals);
}

// The extended counterpart: forwards to SearchSignalsEx2 with kNoFilter, and so reports the
// SignalsEx sites.
HRESULT CZelIOSystemImpl::SearchSignalsEx(ZelInParams* pRip,
                                          ZelIOSignalSearchProperties SearchProps,
                                          ZelRetrievalParams* pRetPar,
                                          IEnumZelIOSignalEx** ppEnumSignals) {
    IZelIOSignalSearch& self = *this;
    return self.SearchSignalsEx2(pRip, SearchProps, kNoFilter, pRetPar, ppEnumSignals);
}

// Ties together the four things that must agree for plain records: the record type, kPlainSearch,
// kPlainUnpack and the unpack method. Mixing in an extended one would ask the controller for one
// record form and decode another.
HRESULT CZelIOSystemImpl::SearchSignals2(ZelInParams* pRip,
                                         ZelIOSignalSearchProperties SearchProps1,
                                         ZelIOSignalSearchProperties SearchProps2,
                                         ZelRetrievalParams* pRetPar,
                                         IEnumZelIOSignal** ppEnumSignals) {
    return zel::Guard([&] {
        return SearchSignalsCore<ZelIOSignalObject>(
            *this, kPlainSearch, kPlainUnpack, pRip, SearchProps1, SearchProps2, pRetPar,
            ppEnumSignals, [this](VARIANT* a, ZelRetrievalParams* r, auto* p) {
                // A BSTR answer takes the public method, the same route as an application decoding
                // a callback's answer.
                IZelIOSignalSearch& self = *this;
                return self.UnpackSearchSignals(a, r, p);
            });
    });
}

// Same pairing for extended records; kExSearch requests the longer form that ZelIOSignalObjectEx
// and kExUnpack expect.
HRESULT CZelIOSystemImpl::SearchSignalsEx2(ZelInParams* pRip,
                                           ZelIOSignalSearchProperties SearchProps1,
                                           ZelIOSignalSearchProperties SearchProps2,
                                           ZelRetrievalParams* pRetPar,
                                           IEnumZelIOSignalEx** ppEnumSignals) {
    return zel::Guard([&] {
        return SearchSignalsCore<ZelIOSignalObjectEx>(
            *this, kExSearch, kExUnpack, pRip, SearchProps1, SearchProps2, pRetPar, ppEnumSignals,
            [this](VARIANT* a, ZelRetrievalParams* r, auto* p) {
                IZelIOSignalSearch& self = *this;
                return self.UnpackSearchSignalsEx(a, r, p);
            });
    });
}

// Takes no ZelInParams, so it has no callback to notify; a failure reaches the caller through the
// result and the object's error text.
HRESULT CZelIOSystemImpl::UnpackSearchSignals(VARIANT* pData, ZelRetrievalParams* pRetPar,
                                              IEnumZelIOSignal** ppEnumSignals) {
    return zel::Guard([&] {
        return zel::UnpackRecords<ZelIOSignalObject>(*this, kPlainUnpack, pData, pRetPar,
                                                     ppEnumSignals);
    });
}

// Differs from the plain decoder through its record type and kExUnpack, including the quieter
// handling of a failed enumerator creation described there.
HRESULT CZelIOSystemImpl::UnpackSearchSignalsEx(VARIANT* pData, ZelRetrievalParams* pRetPar,
                                                IEnumZelIOSignalEx** ppEnumSignals) {
    return zel::Guard([&] {
        return zel::UnpackRecords<ZelIOSignalObjectEx>(*this, kExUnpack, pData, pRetPar,
                                                       ppEnumSignals);
    });
}
