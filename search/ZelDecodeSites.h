// The reporting sites of the record decoders. They are lines of the server's one unit,
// ZelIOSystemImpl, numbered apart from the service's own (service/ZelIOSystemSites.h checks that
// no line is taken by both); every one is a ReportError site with its message. The numbers are
// contract values that callers see in error texts; they are not source lines.
#pragma once

#include "errors/ZelSiteTable.h"

// clang-format off
#define ZEL_DECODE_SITES(X) \
    /* createObjectArray (plain signals) */ \
    X(SignalNoNameEnd,         1000, OLESTR("createObjectArray. Invalid format")) \
    X(SignalNameAlloc,         1006, OLESTR("")) \
    X(SignalNoTypeEnd,         1013, OLESTR("createObjectArray. Invalid format")) \
    X(SignalDigitalValues,     1041, OLESTR("createObjectArray. Invalid format")) \
    X(SignalAnalogValues,      1053, OLESTR("createObjectArray. Invalid format")) \
    /* createSignalArrayEx */ \
    X(SignalExNoNameEnd,       1100, OLESTR("createSignalArrayEx. Invalid format")) \
    X(SignalExNameAlloc,       1106, OLESTR("")) \
    X(SignalExNoTypeEnd,       1113, OLESTR("createSignalArrayEx. Invalid format")) \
    X(SignalExDigitalValues,   1157, OLESTR("createSignalArrayEx. Invalid format")) \
    X(SignalExAnalogValues,    1184, OLESTR("createSignalArrayEx. Invalid format")) \
    X(SignalExUnitAlloc,       1241, OLESTR("")) \
    /* createObjectArray (units) */ \
    X(UnitNoSeparator,         1612, OLESTR("createObjectArray. Invalid format")) \
    X(UnitFields,              1616, OLESTR("createObjectArray. Invalid format")) \
    X(UnitNameAlloc,           1621, OLESTR("")) \
    X(UnitTypeAlloc,           1626, OLESTR("")) \
    X(UnitBusAlloc,            1630, OLESTR("")) \
    X(UnitAddressAlloc,        1634, OLESTR("")) \
    /* createObjectArray (buses) */ \
    X(BusNoSeparator,          1999, OLESTR("createObjectArray. Invalid format")) \
    X(BusFields,               2003, OLESTR("createObjectArray. Invalid format")) \
    X(BusNameAlloc,            2008, OLESTR("")) \
    X(BusTypeAlloc,            2013, OLESTR(""))
// clang-format on

namespace zel {

// The unit name every trace entry of the server shows.
inline constexpr const OLECHAR* kUnitName = OLESTR("ZelIOSystemImpl");

ZEL_SITE_TABLE(DecodeSite, ZEL_DECODE_SITES, kUnitName)

}  // namespace zel
