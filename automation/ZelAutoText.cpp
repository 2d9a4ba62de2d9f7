/*
 * Converts between the service's values and what a script reads: enumerations to words, signal
 * type lists to bits and back, times to automation dates, and VARIANTs and strings to plain
 * copies. The functions keep no state. The signal type functions share kTypes, so they agree on
 * the words. Words returned as const OLECHAR* are literals that nobody frees, while a BSTR belongs
 * to the caller.
 */
#include "automation/ZelAutoText.h"

#include <string_view>

namespace zel::automation {
namespace {

using Text = std::basic_string_view<OLECHAR>;

struct TypeWord {
    ZelIOSignalType type;
    const OLECHAR* word;
};
// Each word must have two letters, as SignalTypesText copies exactly two. Each type must be a
// non-zero bit of its own, since the values are ORed together.
constexpr TypeWord kTypes[] = {
    {ZelIOSignalType_DI, OLESTR("DI")}, {ZelIOSignalType_DO, OLESTR("DO")},
    {ZelIOSignalType_GI, OLESTR("GI")}, {ZelIOSignalType_GO, OLESTR("GO")},
    {ZelIOSignalType_AI, OLESTR("AI")}, {ZelIOSignalType_AO, OLESTR("AO")},
};

// The value is the index, so words must stand in the order of the enumeration's values. A value
// outside the array, negative included, gives the first word.
template <std::size_t N>
const OLECHAR* Lookup(const OLECHAR* const (&words)[N], int value) noexcept {
    return value >= 0 && static_cast<std::size_t>(value) < N ? words[value] : words[0];
}

OLECHAR Upper(OLECHAR c) noexcept {
    return c >= u'a' && c <= u'z' ? static_cast<OLECHAR>(c - u'a' + u'A') : c;
}

bool SameWord(Text a, Text b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

bool IsBlank(OLECHAR c) noexcept {
    return c == u' ' || c == u'\t';
}

}  // namespace

const OLECHAR* SignalTypeText(ZelIOSignalType type) noexcept {
    for (const TypeWord& t : kTypes)
        if (t.type == type) return t.word;
    return OLESTR("");
}

const OLECHAR* QualityText(ZelIOSignalValueQuality quality) noexcept {
    static const OLECHAR* const kWords[] = {OLESTR("Unknown"), OLESTR("Good"), OLESTR("Bad")};
    return Lookup(kWords, quality);
}

const OLECHAR* UnitLogicalText(ZelIOUnitLogicalState state) noexcept {
    static const OLECHAR* const kWords[] = {OLESTR("Unknown"), OLESTR("Disabled"),
                                            OLESTR("Enabled")};
    return Lookup(kWords, state);
}

const OLECHAR* UnitPhysicalText(ZelIOUnitPhysicalState state) noexcept {
    static const OLECHAR* const kWords[] = {
        OLESTR("Unknown"),     OLESTR("Deactivated"),  OLESTR("Running"), OLESTR("Error"),
        OLESTR("Unconnected"), OLESTR("Unconfigured"), OLESTR("Startup"), OLESTR("Init")};
    return Lookup(kWords, state);
}

const OLECHAR* BusLogicalText(ZelIOBusLogicalState state) noexcept {
    static const OLECHAR* const kWords[] = {OLESTR("Unknown"), OLESTR("Stopped"),
                                            OLESTR("Started")};
    return Lookup(kWords, state);
}

const OLECHAR* BusPhysicalText(ZelIOBusPhysicalState state) noexcept {
    static const OLECHAR* const kWords[] = {OLESTR("Unknown"), OLESTR("Halted"),  OLESTR("Running"),
                                            OLESTR("Error"),   OLESTR("Startup"), OLESTR("Init")};
    return Lookup(kWords, state);
}

// Words are separated by commas, in either case and with blanks allowed: "DI, do" gives the bits
// of DI and DO. An empty word is an error, so "" and "DI," fail. On failure bits keeps the types
// read before the bad word.
bool ParseSignalTypes(const OLECHAR* text, ULONG* bits, const OLECHAR** badAt) noexcept {
    *bits = 0;
    *badAt = text;
    if (!text) return false;
    const OLECHAR* p = text;
    for (;;) {
        while (IsBlank(*p)) ++p;
        const OLECHAR* start = p;
        while (*p && *p != u',' && !IsBlank(*p)) ++p;
        const Text word(start, static_cast<std::size_t>(p - start));
        while (IsBlank(*p)) ++p;
        ULONG bit = 0;
        for (const TypeWord& t : kTypes)
            if (SameWord(word, t.word)) bit = static_cast<ULONG>(t.type);
        // The second test catches a missing comma: in "DI DO" the first word is known, but p
        // stands at the second, so badAt points to DI.
        if (!bit || (*p && *p != u',')) {
            *badAt = start;
            return false;
        }
        *bits |= bit;
        if (!*p) return true;
        ++p;  // the comma
    }
}

BSTR SignalTypesText(ULONG bits) noexcept {
    // 3 * 6 + 1 = 19 places, while all six types take 17. No terminator is needed, as the length
    // is passed on.
    OLECHAR buffer[3 * std::size(kTypes) + 1];
    std::size_t n = 0;
    for (const TypeWord& t : kTypes) {
        if (!(bits & static_cast<ULONG>(t.type))) continue;
        if (n) buffer[n++] = u',';
        buffer[n++] = t.word[0];
        buffer[n++] = t.word[1];
    }
    return SysAllocStringLen(buffer, static_cast<UINT>(n));
}

// 129600000 ms is 1.5 days, giving 25570.5: noon on 1970-01-02.
DATE DateFromMs(ULONGLONG ms) noexcept {
    constexpr double kUnixEpochDays = 25569.0;  // 1970-01-01 as an automation date
    constexpr double kMsPerDay = 86400000.0;
    return kUnixEpochDays + static_cast<double>(ms) / kMsPerDay;
}

// Converts nothing but these numeric types. Strings, VT_BOOL and VT_BYREF values give false and
// leave *out alone, so callers dereference first.
bool NumberIn(const VARIANT& v, double* out) noexcept {
    switch (v.vt) {
        case VT_I2:
            *out = v.iVal;
            return true;
        case VT_I4:
            *out = v.lVal;
            return true;
        case VT_UI4:
            *out = v.ulVal;
            return true;
        case VT_R4:
            *out = v.fltVal;
            return true;
        case VT_R8:
            *out = v.dblVal;
            return true;
        default:
            return false;
    }
}

// The length is taken from the BSTR, so embedded zeros survive. A null text is a success with a
// null result.
HRESULT CopyBstr(BSTR text, BSTR* out) noexcept {
    if (!out) return E_POINTER;
    *out = text ? SysAllocStringLen(text, SysStringLen(text)) : nullptr;
    return text && !*out ? E_OUTOFMEMORY : S_OK;
}

HRESULT CopyText(const OLECHAR* text, BSTR* out) noexcept {
    if (!out) return E_POINTER;
    *out = SysAllocString(text);
    return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace zel::automation
