// The unit and bus searches: one request routine and one decoder over two filters and two record
// shapes.
#include "search/ZelSearchOptions.h"
#include "service/ZelSearchUnpack.h"

namespace {

using zel::Site;

// A template because the unit and bus filters are separate types; the parameter ties the builder
// to the filter it reads, so pairing a unit spec with a bus filter does not compile.
template <class Filter>
struct ObjectSearchSpec {
    // One filter and one bound for both class versions, so a single filter site is enough; only
    // the retrieval mode is judged by class.
    Site inParams, pointer, notInit, filter;
    Site mode[2];  // by class
    ULONG methodBound;
    // Takes the buffer as a reference to an array of exactly kOptionChars, so a shorter buffer is
    // rejected at compile time. The noexcept is part of the pointer type and keeps out builders
    // that may throw.
    void (*build)(const ZelRetrievalParams&, const Filter&,
                  OLECHAR (&)[zel::kOptionChars]) noexcept;
    ZelRequestSpec request;
};

// The builder, method bound and request name must all belong to units; the compiler checks only
// the builder's filter type.
constexpr ObjectSearchSpec<ZelIOUnitSearchProperties> kUnitSearch{
    Site::UnitsInParams,
    Site::UnitsPointer,
    Site::UnitsNotInit,
    Site::UnitsFilter,
    {Site::UnitsMode1, Site::UnitsMode2},
    zel::kUnitMethodBound,
    BuildUnitSearchOptions,
    {OLESTR("Get"), OLESTR("UnitSearch"), Site::UnitsRequest, Site::UnitsDecode,
     Site::UnitsController}};

// Same layout as kUnitSearch; a new check needs a field in the template and a value in both
// constants.
constexpr ObjectSearchSpec<ZelIOBusSearchProperties> kBusSearch{
    Site::BusesInParams,
    Site::BusesPointer,
    Site::BusesNotInit,
    Site::BusesFilter,
    {Site::BusesMode1, Site::BusesMode2},
    zel::kBusMethodBound,
    BuildBusSearchOptions,
    {OLESTR("Get"), OLESTR("BusSearch"), Site::BusesRequest, Site::BusesDecode,
     Site::BusesController}};

// Used by UnpackSearchUnits and by the byte decoder in SearchObjects, so both kinds of answer
// report alike. The entries are positional, and swapped sites would compile unnoticed.
constexpr zel::UnpackSpec kUnitUnpack{Site::UnpackUnitsPointer,     Site::UnpackUnitsNotInit,
                                      Site::UnpackUnitsNullVariant, Site::UnpackUnitsNonBstr,
                                      Site::UnpackUnitsHeader,      Site::UnpackUnitsNoTab,
                                      Site::UnpackUnitsAlloc,       Site::UnpackUnitsRecords,
                                      Site::UnpackUnitsCreate,      Site::UnpackUnitsInitRange,
                                      Site::UnpackUnitsQuery,       E_FAIL,
                                      zel::CreateFailure::Report,   false};

// Apart from the sites it equals kUnitUnpack: E_FAIL as the failure code and a reported enumerator
// creation failure.
constexpr zel::UnpackSpec kBusUnpack{Site::UnpackBusesPointer,     Site::UnpackBusesNotInit,
                                     Site::UnpackBusesNullVariant, Site::UnpackBusesNonBstr,
                                     Site::UnpackBusesHeader,      Site::UnpackBusesNoTab,
                                     Site::UnpackBusesAlloc,       Site::UnpackBusesRecords,
                                     Site::UnpackBusesCreate,      Site::UnpackBusesInitRange,
                                     Site::UnpackBusesQuery,       E_FAIL,
                                     zel::CreateFailure::Report,   false};

// The checks in their order (the filter before the retrieval mode), the option text, then the
// request; unpack decodes a synchronous answer in a BSTR, and unpackSpec's steps one lent as its
// bytes.
template <class Record, class Filter, class Interface, class Unpack>
HRESULT SearchObjects(CZelIOSystemImpl& self, const ObjectSearchSpec<Filter>& spec,
                      const zel::UnpackSpec& unpackSpec, ZelInParams* pRip, const Filter& filter,
                      ZelRetrievalParams* pRetPar, Interface** pp, Unpack&& unpack) noexcept {
    // A failure here returns directly, because pRip itself is what was refused; the later checks
    // hand pRip on.
    HRESULT hr = self.CheckInParams(pRip, spec.inParams);
    if (FAILED(hr)) return hr;
    // Checked before *pp is cleared and before the mode is read from pRetPar. Once cleared, the
    // enumerator pointer stays null for every check that fails below.
    if (!pRetPar || !pp) return self.FailAndNotify(pRip, E_POINTER, spec.pointer);
    *pp = nullptr;
    hr = self.CheckInitialized(pRip, spec.notInit);
    if (FAILED(hr)) return hr;
    // Tested ahead of the mode, the reverse of the signal searches: with both wrong, the caller
    // gets the filter site here but the mode site there. Reordering would change the reported
    // error.
    if (filter.method > spec.methodBound || !zel::IsSendable(filter))
        return self.FailAndNotify(pRip, E_INVALIDARG, spec.filter);
    const int cls = zel::ClassIndex(self.ClassVersion());
    // The accepted modes depend on the class version, so the same value may pass on one class and
    // be refused on the other; the site names which class refused it.
    if (!zel::RetrievalModeAccepted(pRetPar->noOfElts, cls))
        return self.FailAndNotify(pRip, E_INVALIDARG, spec.mode[cls]);
    OLECHAR options[zel::kOptionChars];
    // Relies on the checks above: the builder returns nothing, so it has no way to refuse a
    // filter.
    spec.build(*pRetPar, filter, options);
    // The two lambdas cover the two forms of a synchronous answer and fill the same pRetPar and
    // pp. They hold references to this frame and must not be kept after Request returns.
    return self.Request(
        pRip, spec.request, options,
        [&](VARIANT* answer) noexcept { return unpack(answer, pRetPar, pp); },
        [&](const char* text, ULONG length) noexcept {
            // The byte form skips the VARIANT checks of the public unpack method and needs the
            // record type spelled out, since no argument reveals it.
            return zel::UnpackText<Record>(self, unpackSpec, text, length, pRetPar, pp);
        });
}

}  // namespace

// Record type, both specs and the unpack method have to be the unit ones together; the filter
// arrives by value, so the caller's copy is never touched.
HRESULT CZelIOSystemImpl::SearchUnits(ZelInParams* pRip, ZelIOUnitSearchProperties SearchProps,
                                      ZelRetrievalParams* pRetPar, IEnumZelIOUnit** ppEnumUnits) {
    return zel::Guard([&] {
        return SearchObjects<ZelIOUnitObject>(
            *this, kUnitSearch, kUnitUnpack, pRip, SearchProps, pRetPar, ppEnumUnits,
            [this](VARIANT* a, ZelRetrievalParams* r, IEnumZelIOUnit** p) {
                IZelIOUnitSearch& self = *this;
                // Sends a BSTR answer through the public decoder, so synchronous and callback
                // answers are read by the same code.
                return self.UnpackSearchUnits(a, r, p);
            });
    });
}

// Also meant for direct use on a callback's answer, hence its own guard and its own full set of
// sites in kUnitUnpack.
HRESULT CZelIOSystemImpl::UnpackSearchUnits(VARIANT* pData, ZelRetrievalParams* pRetPar,
                                            IEnumZelIOUnit** ppEnumUnits) {
    return zel::Guard([&] {
        return zel::UnpackRecords<ZelIOUnitObject>(*this, kUnitUnpack, pData, pRetPar, ppEnumUnits);
    });
}

// Mirrors SearchUnits with the bus types; a change to the shared order of checks belongs in
// SearchObjects, where it affects both.
HRESULT CZelIOSystemImpl::SearchBuses(ZelInParams* pRip, ZelIOBusSearchProperties SearchProps,
                                      ZelRetrievalParams* pRetPar, IEnumZelIOBus** ppEnumBuses) {
    return zel::Guard([&] {
        return SearchObjects<ZelIOBusObject>(
            *this, kBusSearch, kBusUnpack, pRip, SearchProps, pRetPar, ppEnumBuses,
            [this](VARIANT* a, ZelRetrievalParams* r, IEnumZelIOBus** p) {
                IZelIOBusSearch& self = *this;
                return self.UnpackSearchBuses(a, r, p);
            });
    });
}

// Failures carry the UnpackBuses sites, which tells a decoding error apart from a refused search,
// reported under the Buses sites.
HRESULT CZelIOSystemImpl::UnpackSearchBuses(VARIANT* pData, ZelRetrievalParams* pRetPar,
                                            IEnumZelIOBus** ppEnumBuses) {
    return zel::Guard([&] {
        return zel::UnpackRecords<ZelIOBusObject>(*this, kBusUnpack, pData, pRetPar, ppEnumBuses);
    });
}
