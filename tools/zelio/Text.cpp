/*
 * Converts between the platform's wide strings and UTF-8 and puts result codes into words for
 * messages. DescribeResult prints the number and adds the name that ResultName finds in its fixed
 * table.
 */
#include "tools/zelio/Text.h"

#include "platform/ZelUtf8.h"

#include <cstdio>

namespace zelio {

// Null gives an empty string. Other text must end in a zero character, since the length is counted
// up to it.
std::string ToUtf8(const OLECHAR* text) {
    if (!text) return {};
    size_t n = 0;
    while (text[n]) ++n;
    return zel::utf8::FromUtf16(text, n);
}

OleString FromUtf8(std::string_view text) {
    return zel::utf8::ToUtf16<OLECHAR>(text);
}

const char* ResultName(HRESULT hr) {
    struct Named {
        HRESULT hr;
        const char* name;
    };
    static const Named kNames[] = {
        {S_OK, "S_OK"},
        {S_FALSE, "S_FALSE"},
        {E_NOTIMPL, "E_NOTIMPL"},
        {E_NOINTERFACE, "E_NOINTERFACE"},
        {E_POINTER, "E_POINTER"},
        {E_ABORT, "E_ABORT"},
        {E_FAIL, "E_FAIL"},
        {E_UNEXPECTED, "E_UNEXPECTED"},
        {E_ACCESSDENIED, "E_ACCESSDENIED"},
        {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
        {E_INVALIDARG, "E_INVALIDARG"},
        {CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION"},
        {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE"},
        {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG"},
        // What the connection component reports for its own failures.
        {HRESULT_FROM_WIN32(13L), "HRESULT_FROM_WIN32(ERROR_INVALID_DATA)"},
        {HRESULT_FROM_WIN32(1168L), "HRESULT_FROM_WIN32(ERROR_NOT_FOUND)"},
        {HRESULT_FROM_WIN32(1225L), "HRESULT_FROM_WIN32(ERROR_CONNECTION_REFUSED)"},
        {HRESULT_FROM_WIN32(1236L), "HRESULT_FROM_WIN32(ERROR_CONNECTION_ABORTED)"},
        {HRESULT_FROM_WIN32(1460L), "HRESULT_FROM_WIN32(ERROR_TIMEOUT)"},
        {HRESULT_FROM_WIN32(1610L), "HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION)"},
    };
    // A code outside the table gives "" and not null, so callers can test the first character
    // without a null check.
    for (const Named& n : kNames)
        if (n.hr == hr) return n.name;
    return "";
}

std::string DescribeResult(HRESULT hr) {
    char buf[16];
    // The text takes 11 bytes with its terminator, so it fits buf. HRESULT is signed, and the cast
    // gives %X the unsigned value it expects.
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    std::string out = buf;
    if (const char* name = ResultName(hr); *name) {
        out += " (";
        out += name;
        out += ')';
    }
    return out;
}

}  // namespace zelio
