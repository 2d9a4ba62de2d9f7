// The bits of a search filter's `method` field: each selects one field of the filter record
// that takes part in the search. A field whose bit is clear is never read.
#pragma once

#include "service/types/ZelIOSystem.h"

namespace zel {

// ZelIOSignalSearchProperties
inline constexpr ULONG kSignalByName = 0x01;  // the name matches the pattern in `name`
// The type is one of the ZelIOSignalType bits in `type`.
inline constexpr ULONG kSignalByType = 0x02;
inline constexpr ULONG kSignalByUnit = 0x04;      // the signal is on the unit named `unit`
inline constexpr ULONG kSignalByBus = 0x08;       // the signal's unit is on the bus named `bus`
inline constexpr ULONG kSignalByCategory = 0x10;  // the category matches `category`
inline constexpr ULONG kSignalByBlocked = 0x20;   // the blocked state is `blocked` (0 or 1)
// The category matches `category` whatever the case; ZelIOSystem2 objects only.
inline constexpr ULONG kSignalByCategoryAnyCase = 0x40;
// Every bit a signal filter has.
inline constexpr ULONG kSignalMethods = 0x7F;

// ZelIOUnitSearchProperties
inline constexpr ULONG kUnitByName = 0x01;      // the name matches the pattern in `name`
inline constexpr ULONG kUnitByType = 0x02;      // the type is `type`
inline constexpr ULONG kUnitByBus = 0x04;       // the unit is on the bus named `bus`
inline constexpr ULONG kUnitByDisabled = 0x08;  // the disabled state is `disabled` (0 or 1)
inline constexpr ULONG kUnitMethods = 0x0F;

// ZelIOBusSearchProperties
inline constexpr ULONG kBusByName = 0x01;     // the name matches the pattern in `name`
inline constexpr ULONG kBusByType = 0x02;     // the type is `type`
inline constexpr ULONG kBusByStopped = 0x04;  // the stopped state is `stopped` (0 or 1)
inline constexpr ULONG kBusMethods = 0x07;

}  // namespace zel
