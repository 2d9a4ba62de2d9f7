#include "search/ZelSearchOptions.h"

namespace {

// The value of one piece: a string for "%s" pieces, a 32-bit number for the others.
struct PieceArg {
    const OLECHAR* text;
    LONG number;
};

PieceArg Number(LONG n) noexcept {
    return {nullptr, n};
}
// A selected string field that is null travels as an empty text.
PieceArg Text(BSTR s) noexcept {
    return {s ? s : OLESTR(""), 0};
}

// One keyword-and-value piece of a filter group: its format in the first and in the second group
// (units and buses have one group), the method bits that select it (0: always written) and its
// value.
template <class Filter>
struct Piece {
    const OLECHAR* format[2];
    ULONG bits;
    PieceArg (*value)(const Filter& filter, LONG extended) noexcept;
};

using SignalPiece = Piece<ZelIOSignalSearchProperties>;
using UnitPiece = Piece<ZelIOUnitSearchProperties>;
using BusPiece = Piece<ZelIOBusSearchProperties>;

// clang-format off
constexpr SignalPiece kSignalPieces[] = {
    {{OLESTR("-Method %d "),  OLESTR("-Method2 %d ")},   0,    [](auto& f, LONG) noexcept { return Number(static_cast<LONG>(f.method)); }},
    {{OLESTR("-Invert %d "),  OLESTR("-Invert2 %d ")},   0,    [](auto& f, LONG) noexcept { return Number(f.bInvertedSearch); }},
    {{OLESTR("-Ex %d "),      OLESTR("-Ex2 %d ")},       0,    [](auto&, LONG ex) noexcept { return Number(ex); }},
    {{OLESTR("-Name %s"),     OLESTR("-Name2 %s")},      zel::kSignalByName, [](auto& f, LONG) noexcept { return Text(f.name); }},
    {{OLESTR("-Type %lu"),    OLESTR("-Type2 %lu")},     zel::kSignalByType, [](auto& f, LONG) noexcept { return Number(static_cast<LONG>(f.type)); }},
    {{OLESTR("-Unit %s"),     OLESTR("-Unit2 %s")},      zel::kSignalByUnit, [](auto& f, LONG) noexcept { return Text(f.unit); }},
    {{OLESTR("-Bus %s"),      OLESTR("-Bus2 %s")},       zel::kSignalByBus, [](auto& f, LONG) noexcept { return Text(f.bus); }},
    {{OLESTR("-Category %s"), OLESTR("-Category2 %s")},  zel::kSignalByCategory | zel::kSignalByCategoryAnyCase, [](auto& f, LONG) noexcept { return Text(f.category); }},
    {{OLESTR("-Blocked %d"),  OLESTR("-Blocked2 %d")},   zel::kSignalByBlocked, [](auto& f, LONG) noexcept { return Number(f.blocked); }},
};

constexpr UnitPiece kUnitPieces[] = {
    {{OLESTR("-Method %d ")}, 0,    [](auto& f, LONG) noexcept { return Number(static_cast<LONG>(f.method)); }},
    {{OLESTR("-Invert %d ")}, 0,    [](auto& f, LONG) noexcept { return Number(f.bInvertedSearch); }},
    {{OLESTR("-Name %s")},    zel::kUnitByName, [](auto& f, LONG) noexcept { return Text(f.name); }},
    {{OLESTR("-Type %s")},    zel::kUnitByType, [](auto& f, LONG) noexcept { return Text(f.type); }},
    {{OLESTR("-Bus %s")},     zel::kUnitByBus, [](auto& f, LONG) noexcept { return Text(f.bus); }},
    {{OLESTR("-Blocked %d")}, zel::kUnitByDisabled, [](auto& f, LONG) noexcept { return Number(f.disabled); }},
};

constexpr BusPiece kBusPieces[] = {
    {{OLESTR("-Method %d ")}, 0,    [](auto& f, LONG) noexcept { return Number(static_cast<LONG>(f.method)); }},
    {{OLESTR("-Invert %d ")}, 0,    [](auto& f, LONG) noexcept { return Number(f.bInvertedSearch); }},
    {{OLESTR("-Name %s")},    zel::kBusByName, [](auto& f, LONG) noexcept { return Text(f.name); }},
    {{OLESTR("-Type %s")},    zel::kBusByType, [](auto& f, LONG) noexcept { return Text(f.type); }},
    {{OLESTR("-Blocked %d")}, zel::kBusByStopped, [](auto& f, LONG) noexcept { return Number(f.stopped); }},
};
// clang-format on

template <class Filter>
bool Selected(const Piece<Filter>& piece, const Filter& filter) noexcept {
    return piece.bits == 0 || (filter.method & piece.bits) != 0;
}

// Writes the pieces of one group while they fit: a piece goes in only when, after it, more than
// one character of the group's room is left. The first piece that does not fit ends the group.
template <class Filter, size_t N>
size_t WriteGroup(const Piece<Filter> (&pieces)[N], int group, const Filter& filter, LONG extended,
                  OLECHAR* pos, size_t room) noexcept {
    // wsprintfW writes at most 1024 characters; a longer piece cannot fit the room anyway.
    OLECHAR piece[1024];
    size_t used = 0;
    for (const Piece<Filter>& p : pieces) {
        if (!Selected(p, filter)) continue;
        const PieceArg arg = p.value(filter, extended);
        const int n = arg.text ? wsprintfW(piece, p.format[group], arg.text)
                               : wsprintfW(piece, p.format[group], arg.number);
        const size_t len = n > 0 ? static_cast<size_t>(n) : 0;
        if (used + len + 2 > room) break;
        for (size_t i = 0; i < len; ++i) pos[used + i] = piece[i];
        used += len;
    }
    pos[used] = 0;
    return used;
}

size_t WritePrefix(const ZelRetrievalParams& retrieval, OLECHAR* pos) noexcept {
    return static_cast<size_t>(
        wsprintfW(pos, OLESTR("-mark %lu -noelts %d -cc 0\t"), retrieval.mark, retrieval.noOfElts));
}

template <class Filter, size_t N>
bool SelectedTextsClean(const Piece<Filter> (&pieces)[N], const Filter& filter) noexcept {
    for (const Piece<Filter>& p : pieces) {
        if (!Selected(p, filter)) continue;
        const PieceArg arg = p.value(filter, 0);
        if (arg.text && zel::HasControlCharacter(arg.text)) return false;
    }
    return true;
}

// The prefix, then the single group of a unit or bus search.
template <class Filter, size_t N>
void BuildSingleGroup(const Piece<Filter> (&pieces)[N], const ZelRetrievalParams& retrieval,
                      const Filter& filter, OLECHAR (&buffer)[zel::kOptionChars]) noexcept {
    const size_t prefix = WritePrefix(retrieval, buffer);
    WriteGroup(pieces, 0, filter, 0, buffer + prefix, zel::kOptionChars - prefix);
}

}  // namespace

namespace zel {

bool HasControlCharacter(const OLECHAR* s) noexcept {
    for (; *s; ++s)
        if (*s < 0x20 || *s == 0x7F) return true;
    return false;
}

bool IsSendable(const ZelIOSignalSearchProperties& filter) noexcept {
    return SelectedTextsClean(kSignalPieces, filter);
}
bool IsSendable(const ZelIOUnitSearchProperties& filter) noexcept {
    return SelectedTextsClean(kUnitPieces, filter);
}
bool IsSendable(const ZelIOBusSearchProperties& filter) noexcept {
    return SelectedTextsClean(kBusPieces, filter);
}

}  // namespace zel

size_t BuildSignalSearchOptions(const ZelRetrievalParams& retrieval,
                                const ZelIOSignalSearchProperties& filter, OLECHAR* pos,
                                size_t room, LONG extended, bool firstGroup) noexcept {
    const size_t prefix = firstGroup ? WritePrefix(retrieval, pos) : 0;
    return prefix + WriteGroup(kSignalPieces, firstGroup ? 0 : 1, filter, extended, pos + prefix,
                               room - prefix);
}

void BuildSignalSearchOptions(const ZelRetrievalParams& retrieval,
                              const ZelIOSignalSearchProperties& first,
                              const ZelIOSignalSearchProperties& second, LONG extended,
                              OLECHAR (&buffer)[zel::kOptionChars]) noexcept {
    size_t len =
        BuildSignalSearchOptions(retrieval, first, buffer, zel::kOptionChars, extended, true);
    // Every group leaves at least two characters free, so the blank always fits.
    buffer[len++] = OLESTR(' ');
    BuildSignalSearchOptions(retrieval, second, buffer + len, zel::kOptionChars - len, extended,
                             false);
}

void BuildUnitSearchOptions(const ZelRetrievalParams& retrieval,
                            const ZelIOUnitSearchProperties& filter,
                            OLECHAR (&buffer)[zel::kOptionChars]) noexcept {
    BuildSingleGroup(kUnitPieces, retrieval, filter, buffer);
}

void BuildBusSearchOptions(const ZelRetrievalParams& retrieval,
                           const ZelIOBusSearchProperties& filter,
                           OLECHAR (&buffer)[zel::kOptionChars]) noexcept {
    BuildSingleGroup(kBusPieces, retrieval, filter, buffer);
}
