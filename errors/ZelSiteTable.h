// A unit's table of reporting sites, made from its rows X(name, line, message): an enumeration
// whose values are the trace lines, and the three answers the error base asks of a site (the
// unit's name, the line, the message of a ReportError site or nullptr). A line written twice in
// one table is two equal case labels and fails to compile.
#pragma once

#include "platform/ZelPlatform.h"

#define ZEL_SITE_ENUM_ROW(name, line, message) name = line,
#define ZEL_SITE_MESSAGE_ROW(name, line, message) \
    case decltype(s)::name:                       \
        return message;
#define ZEL_SITE_LINE_CASE(name, line, message) case line:

// clang-format off
#define ZEL_SITE_TABLE(Enum, ROWS, unit)                                                    \
    enum class Enum : int { ROWS(ZEL_SITE_ENUM_ROW) };                                      \
    constexpr const OLECHAR* SiteUnit(Enum) noexcept { return unit; }                      \
    constexpr int SiteLine(Enum s) noexcept { return static_cast<int>(s); }                \
    constexpr const OLECHAR* SiteMessage(Enum s) noexcept {                                \
        switch (s) { ROWS(ZEL_SITE_MESSAGE_ROW) }                                           \
        return nullptr;                                                                     \
    }
// clang-format on
