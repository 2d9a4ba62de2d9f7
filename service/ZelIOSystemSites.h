// Every reporting site of the service object in the unit ZelIOSystemImpl (the decoders' sites are
// in search/ZelDecodeSites.h): the line number its trace entry shows and, for ReportError sites,
// the message (a wsprintf format). The numbers are contract values that callers see in error
// texts; they are not source lines. Sites reported through ReportConnectionError,
// ReportControllerError or AppendTrace carry no message (nullptr).
#pragma once

#include "search/ZelDecodeSites.h"

// clang-format off
#define ZEL_NOT_INIT  OLESTR("ZelIOSystem used before Initialized")
#define ZEL_CNOT_INIT OLESTR("CZelIOSystem used before Initialized")
#define ZEL_EMPTY     OLESTR("")
#define ZEL_NONE      nullptr

#define ZEL_IOSYSTEM_SITES(X) \
    /* Init */ \
    X(InitInvalidUrl,            67, OLESTR("Init. Invalid url specified: %s")) \
    X(InitOtherUrl,              76, ZEL_EMPTY) \
    X(InitCreateFailed,          84, OLESTR("Init. Failed creating connection")) \
    /* Reconfigure */ \
    X(ReconfigureInParams,      100, OLESTR("Reconfigure: Invalid ZelInParams")) \
    X(ReconfigureNotInit,       106, ZEL_NOT_INIT) \
    X(ReconfigureRequest,       115, ZEL_NONE) \
    X(ReconfigureController,    125, ZEL_NONE) \
    /* IsAnySignalBlocked */ \
    X(BlockedInParams,          138, OLESTR("ZelIOSystem::IsAnySignalBlocked: Invalid ZelInParams")) \
    X(BlockedPointer,           143, OLESTR("IsAnySignalBlocked: Invalid out-pointer")) \
    X(BlockedNotInit,           150, ZEL_NOT_INIT) \
    X(BlockedRequest,           159, ZEL_NONE) \
    X(BlockedDecode,            170, ZEL_NONE) \
    X(BlockedController,        176, ZEL_NONE) \
    /* UnpackIsAnySignalBlocked */ \
    X(UnpackBlockedPointer,     185, ZEL_EMPTY) \
    X(UnpackBlockedNotInit,     191, ZEL_NOT_INIT) \
    X(UnpackBlockedNullVariant, 196, OLESTR("UnpackIsAnySignalBlocked. NULL variant")) \
    X(UnpackBlockedNonBstr,     201, OLESTR("UnpackIsAnySignalBlocked. Non-BSTR variant.")) \
    X(UnpackBlockedNoMatch,     206, OLESTR("UnpackIsAnySignalBlocked failed.")) \
    /* UnblockAllSignals */ \
    X(UnblockInParams,          220, OLESTR("UnblockAllSignals: Invalid ZelInParams")) \
    X(UnblockNotInit,           226, ZEL_NOT_INIT) \
    X(UnblockRequest,           235, ZEL_NONE) \
    X(UnblockController,        244, ZEL_NONE) \
    /* Subscribe, Unsubscribe */ \
    X(SubscribeInParams,        258, OLESTR("Subscribe: Invalid ZelInParams")) \
    X(SubscribeNotInit,         264, ZEL_CNOT_INIT) \
    X(UnsubscribeInParams,      304, OLESTR("Unsubscribe: Invalid ZelInParams")) \
    X(UnsubscribeNotInit,       310, ZEL_CNOT_INIT) \
    X(UnsubscribeRequest,       314, ZEL_NONE) \
    X(UnsubscribeController,    324, ZEL_NONE) \
    /* SearchSignals2 (plain) */ \
    X(SignalsInParams,          400, OLESTR("SearchSignals: Invalid ZelInParams")) \
    X(SignalsPointer,           405, OLESTR(":SearchSignals: Invalid pointer")) \
    X(SignalsNotInit,           413, ZEL_NOT_INIT) \
    X(SignalsMode1,             421, OLESTR("SearchSignals. Only retrieval mode RetrieveOptimal is supported.")) \
    X(SignalsMode2,             429, OLESTR("SearchSignals. RetrieveOptimal and RetrieveNoElts is supported.")) \
    X(SignalsFilter1Class1,     436, OLESTR("SearchSignals. Invalid search filter")) \
    X(SignalsFilter1Class2,     441, OLESTR("SearchSignals. Invalid search filter")) \
    X(SignalsFilter2Class1,     447, OLESTR("SearchSignals. Invalid search filter")) \
    X(SignalsFilter2Class2,     452, OLESTR("SearchSignals. Invalid search filter")) \
    X(SignalsRequest,           468, ZEL_NONE) \
    X(SignalsDecode,            478, ZEL_NONE) \
    X(SignalsController,        484, ZEL_NONE) \
    /* UnpackSearchSignals */ \
    X(UnpackSignalsPointer,     503, ZEL_EMPTY) \
    X(UnpackSignalsNotInit,     510, ZEL_NOT_INIT) \
    X(UnpackSignalsNullVariant, 515, OLESTR("UnpackSearchSignals. VARIANT NULL")) \
    X(UnpackSignalsNonBstr,     520, OLESTR("UnpackSearchSignals. Non-BSTR VARIANT.")) \
    X(UnpackSignalsHeader,      533, OLESTR("UnpackSearchSignals. Invalid data format")) \
    X(UnpackSignalsNoTab,       542, OLESTR("UnpackSearchSignals. Invalid format of controller response")) \
    X(UnpackSignalsAlloc,       556, ZEL_EMPTY) \
    X(UnpackSignalsRecords,     561, ZEL_NONE) \
    X(UnpackSignalsCreate,      574, OLESTR("UnpackSearchSignals. Failed to create enumerator")) \
    X(UnpackSignalsInitRange,   582, OLESTR("UnpackSearchSignals. Failed to init enumerator")) \
    X(UnpackSignalsQuery,       589, ZEL_EMPTY) \
    /* SearchSignalsEx2 (extended) */ \
    X(SignalsExInParams,        631, OLESTR("SearchSignals: Invalid ZelInParams")) \
    X(SignalsExPointer,         636, OLESTR("SearchSignals: Invalid pointer")) \
    X(SignalsExNotInit,         644, ZEL_NOT_INIT) \
    X(SignalsExMode1,           652, OLESTR("SearchSignals. Only retrieval mode RetrieveOptimal is supported.")) \
    X(SignalsExMode2,           660, OLESTR("SearchSignals. Only retrieval mode RetrieveOptimal is supported.")) \
    X(SignalsExFilter1Class1,   667, OLESTR("SearchSignals. Invalid search filter")) \
    X(SignalsExFilter1Class2,   672, OLESTR("SearchSignals. Invalid search filter")) \
    X(SignalsExFilter2Class1,   678, OLESTR("SearchSignals. Invalid search filter")) \
    X(SignalsExFilter2Class2,   683, OLESTR("SearchSignals. Invalid search filter")) \
    X(SignalsExRequest,         699, ZEL_NONE) \
    X(SignalsExDecode,          709, ZEL_NONE) \
    X(SignalsExController,      715, ZEL_NONE) \
    /* UnpackSearchSignalsEx (a failed enumerator creation writes a debugger diagnostic instead) */ \
    X(UnpackSignalsExPointer,     734, ZEL_EMPTY) \
    X(UnpackSignalsExNotInit,     741, ZEL_NOT_INIT) \
    X(UnpackSignalsExNullVariant, 746, OLESTR("UnpackSearchSignals. VARIANT NULL")) \
    X(UnpackSignalsExNonBstr,     751, OLESTR("UnpackSearchSignals. Non-BSTR VARIANT.")) \
    X(UnpackSignalsExHeader,      764, OLESTR("UnpackSearchSignals. Invalid variant")) \
    X(UnpackSignalsExNoTab,       773, OLESTR("UnpackSearchSignals. Invalid format of controller response")) \
    X(UnpackSignalsExAlloc,       787, ZEL_EMPTY) \
    X(UnpackSignalsExRecords,     792, ZEL_NONE) \
    X(UnpackSignalsExInitRange,   814, OLESTR("UnpackSearchSignals. Failed to init enumerator")) \
    X(UnpackSignalsExQuery,       821, ZEL_EMPTY) \
    /* SearchUnits */ \
    X(UnitsInParams,           1326, OLESTR("SearchUnits: Invalid ZelInParams")) \
    X(UnitsPointer,            1331, OLESTR(":SearchUnits: Invalid pointer")) \
    X(UnitsNotInit,            1339, ZEL_NOT_INIT) \
    X(UnitsFilter,             1345, OLESTR("SearchUnits. Invalid search filter")) \
    X(UnitsMode1,              1353, OLESTR("SearchUnits. Only retrieval mode RetrieveOptimal is supported.")) \
    X(UnitsMode2,              1361, OLESTR("SearchUnits. Only retrieval mode RetrieveOptimal is supported.")) \
    X(UnitsRequest,            1374, ZEL_NONE) \
    X(UnitsDecode,             1384, ZEL_NONE) \
    X(UnitsController,         1390, ZEL_NONE) \
    /* UnpackSearchUnits */ \
    X(UnpackUnitsPointer,      1409, ZEL_EMPTY) \
    X(UnpackUnitsNotInit,      1416, ZEL_NOT_INIT) \
    X(UnpackUnitsNullVariant,  1421, OLESTR("UnpackSearchUnits. VARIANT NULL")) \
    X(UnpackUnitsNonBstr,      1426, OLESTR("UnpackSearchUnits. Non-BSTR VARIANT.")) \
    X(UnpackUnitsHeader,       1439, OLESTR("UnpackSearchUnits. Invalid data format")) \
    X(UnpackUnitsNoTab,        1448, OLESTR("UnpackSearchUnits. Invalid format of controller response")) \
    X(UnpackUnitsAlloc,        1462, ZEL_EMPTY) \
    X(UnpackUnitsRecords,      1467, ZEL_NONE) \
    X(UnpackUnitsCreate,       1480, OLESTR("UnpackSearchUnits. Failed to create enumerator")) \
    X(UnpackUnitsInitRange,    1488, OLESTR("UnpackSearchUnits. Failed to init enumerator")) \
    X(UnpackUnitsQuery,        1495, ZEL_EMPTY) \
    /* SearchBuses */ \
    X(BusesInParams,           1726, OLESTR("SearchBuses: Invalid ZelInParams")) \
    X(BusesPointer,            1731, OLESTR(":SearchBuses: Invalid pointer")) \
    X(BusesNotInit,            1739, ZEL_NOT_INIT) \
    X(BusesFilter,             1745, OLESTR("SearchBuses. Invalid search filter")) \
    X(BusesMode1,              1753, OLESTR("SearchBuses. Only retrieval mode RetrieveOptimal is supported.")) \
    X(BusesMode2,              1761, OLESTR("SearchBuses. Only retrieval mode RetrieveOptimal is supported.")) \
    X(BusesRequest,            1774, ZEL_NONE) \
    X(BusesDecode,             1784, ZEL_NONE) \
    X(BusesController,         1790, ZEL_NONE) \
    /* UnpackSearchBuses */ \
    X(UnpackBusesPointer,      1809, ZEL_EMPTY) \
    X(UnpackBusesNotInit,      1816, ZEL_NOT_INIT) \
    X(UnpackBusesNullVariant,  1821, OLESTR("UnpackSearchBuses. VARIANT NULL")) \
    X(UnpackBusesNonBstr,      1826, OLESTR("UnpackSearchBuses. Non-BSTR VARIANT.")) \
    X(UnpackBusesHeader,       1839, OLESTR("UnpackSearchBuses. Invalid data format")) \
    X(UnpackBusesNoTab,        1848, OLESTR("UnpackSearchBuses. Invalid format of controller response")) \
    X(UnpackBusesAlloc,        1862, ZEL_EMPTY) \
    X(UnpackBusesRecords,      1867, ZEL_NONE) \
    X(UnpackBusesCreate,       1880, OLESTR("UnpackSearchBuses. Failed to create enumerator")) \
    X(UnpackBusesInitRange,    1888, OLESTR("UnpackSearchBuses. Failed to init enumerator")) \
    X(UnpackBusesQuery,        1895, ZEL_EMPTY) \
    /* WriteSignal */ \
    X(WriteInParams,           3000, OLESTR("WriteSignal: Invalid ZelInParams")) \
    X(WriteName,               3005, OLESTR("WriteSignal: Invalid signal name")) \
    X(WriteNotInit,            3010, ZEL_NOT_INIT) \
    X(WriteRequest,            3015, ZEL_NONE) \
    X(WriteController,         3020, ZEL_NONE) \
    /* ReadSignal */ \
    X(ReadInParams,            3100, OLESTR("ReadSignal: Invalid ZelInParams")) \
    X(ReadPointer,             3105, OLESTR("ReadSignal: Invalid pointer")) \
    X(ReadName,                3110, OLESTR("ReadSignal: Invalid signal name")) \
    X(ReadNotInit,             3115, ZEL_NOT_INIT) \
    X(ReadRequest,             3120, ZEL_NONE) \
    X(ReadDecode,              3125, ZEL_NONE) \
    X(ReadController,          3130, ZEL_NONE) \
    /* UnpackReadSignal */ \
    X(UnpackReadPointer,       3200, OLESTR("UnpackReadSignal. Invalid pointer")) \
    X(UnpackReadNotInit,       3205, ZEL_NOT_INIT) \
    X(UnpackReadNullVariant,   3210, OLESTR("UnpackReadSignal. VARIANT NULL")) \
    X(UnpackReadNonBstr,       3215, OLESTR("UnpackReadSignal. Non-BSTR VARIANT.")) \
    X(UnpackReadEmpty,         3220, OLESTR("UnpackReadSignal. Invalid format of controller response")) \
    X(UnpackReadRecord,        3225, ZEL_NONE) \
    /* StartWatch, StartWatch2, StopWatch and the batches they relay */ \
    X(WatchPointer,            3300, OLESTR("StartWatch: Invalid pointer")) \
    X(WatchNotInit,            3305, ZEL_NOT_INIT) \
    X(WatchFilter1,            3310, OLESTR("StartWatch. Invalid search filter")) \
    X(WatchFilter2,            3315, OLESTR("StartWatch. Invalid search filter")) \
    X(WatchUnsupported,        3320, OLESTR("StartWatch: The connection cannot watch signals")) \
    X(WatchAlloc,              3325, ZEL_EMPTY) \
    X(WatchRequest,            3330, ZEL_NONE) \
    X(WatchInParams,           3335, OLESTR("StartWatch2: Invalid ZelInParams: a watch starts synchronously")) \
    X(StopWatchUnknown,        3350, OLESTR("StopWatch: No watch %lu of this object")) \
    X(StopWatchRequest,        3355, ZEL_NONE) \
    X(WatchRecords,            3375, ZEL_NONE)
// clang-format on

namespace zel {

ZEL_SITE_TABLE(Site, ZEL_IOSYSTEM_SITES, kUnitName)

// The decoders report as the same unit: a line that both tables take is two equal case labels
// here and fails to compile.
static_assert([](int line) {
    switch (line) {
        ZEL_IOSYSTEM_SITES(ZEL_SITE_LINE_CASE)
        ZEL_DECODE_SITES(ZEL_SITE_LINE_CASE)
        return true;
    }
    return false;
}(SiteLine(Site::WatchRecords)));

// The diagnostic UnpackSearchSignalsEx writes to the debugger output when it cannot create its
// enumerator, in the order it is written.
inline constexpr const OLECHAR* kEnumeratorDiagnostic[] = {
    OLESTR("ReleaseErrorTrace: \nFile: "), kUnitName, OLESTR("\nError: "),
    OLESTR("CZelIOSystem::UnpackSearchSignals. Failed to create enumerator"), OLESTR("\n")};

}  // namespace zel
