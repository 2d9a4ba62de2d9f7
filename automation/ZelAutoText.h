// The words of the automation object model: signal types, qualities and states as text, the
// signal-type list of a filter, and time stamps as dates.
#pragma once

#include "service/types/ZelIOSystem.h"

namespace zel::automation {

// "DI", "DO", "GI", "GO", "AI", "AO"; "" for a type outside the table.
const OLECHAR* SignalTypeText(ZelIOSignalType type) noexcept;
// "Good", "Bad", "Unknown".
const OLECHAR* QualityText(ZelIOSignalValueQuality quality) noexcept;
// "Enabled", "Disabled", "Unknown".
const OLECHAR* UnitLogicalText(ZelIOUnitLogicalState state) noexcept;
// "Deactivated", "Running", "Error", "Unconnected", "Unconfigured", "Startup", "Init", "Unknown".
const OLECHAR* UnitPhysicalText(ZelIOUnitPhysicalState state) noexcept;
// "Started", "Stopped", "Unknown".
const OLECHAR* BusLogicalText(ZelIOBusLogicalState state) noexcept;
// "Halted", "Running", "Error", "Startup", "Init", "Unknown".
const OLECHAR* BusPhysicalText(ZelIOBusPhysicalState state) noexcept;

// The type bits of a list such as "DI,DO" (blanks around the words allowed, any case). False
// for a word that names no type, or an empty list; *badAt then points at the offending word.
bool ParseSignalTypes(const OLECHAR* text, ULONG* bits, const OLECHAR** badAt) noexcept;
// The list of the bits, in table order ("DI,DO"); null when memory is short.
BSTR SignalTypesText(ULONG bits) noexcept;

// Milliseconds since 1970-01-01 UTC as an automation date (days since 1899-12-30).
DATE DateFromMs(ULONGLONG ms) noexcept;

// The number an automation argument holds (VT_I2, VT_I4, VT_UI4, VT_R4, VT_R8); false for
// anything else.
bool NumberIn(const VARIANT& v, double* out) noexcept;

// A copy of a BSTR (null stays null) into *out: S_OK, or E_OUTOFMEMORY.
HRESULT CopyBstr(BSTR text, BSTR* out) noexcept;
// A copy of a NUL-terminated text into *out.
HRESULT CopyText(const OLECHAR* text, BSTR* out) noexcept;

}  // namespace zel::automation
