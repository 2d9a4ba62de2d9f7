// Option texts of the search requests: the retrieval prefix and the keyword pieces that the bits
// of a filter's method select, held in one buffer of 200 characters.
#pragma once

#include "service/types/ZelIOSystem.h"
#include "service/types/ZelSearchMethods.h"

#include <cstddef>

namespace zel {

// The option text buffer, terminating NUL included.
inline constexpr size_t kOptionChars = 200;

// Signal searches send the whole method and bound it by class; the category in any case belongs
// to the second class.
inline constexpr ULONG kSignalMethodBound[2] = {kSignalMethods & ~kSignalByCategoryAnyCase,
                                                kSignalMethods};
inline constexpr ULONG kUnitMethodBound = kUnitMethods;
inline constexpr ULONG kBusMethodBound = kBusMethods;

// 0 for a ZelIOSystem object, 1 for the second class (any other classVersion).
inline int ClassIndex(LONG classVersion) noexcept {
    return classVersion == 1 ? 0 : 1;
}

// Every class takes a count of 0 or more and RetrieveOptimal; the second class also RetrieveNoElts.
inline bool RetrievalModeAccepted(LONG noOfElts, int classIndex) noexcept {
    return noOfElts >= 0 || noOfElts == RetrieveOptimal ||
           (classIndex == 1 && noOfElts == RetrieveNoElts);
}

// A filter string that method selects and that holds a control character would change the
// structure of the request (a tab ends the retrieval prefix, tabs and line breaks separate
// records): such a filter is refused rather than sent.
bool HasControlCharacter(const OLECHAR* text) noexcept;
bool IsSendable(const ZelIOSignalSearchProperties& filter) noexcept;
bool IsSendable(const ZelIOUnitSearchProperties& filter) noexcept;
bool IsSendable(const ZelIOBusSearchProperties& filter) noexcept;

}  // namespace zel

// Writes one filter group of a signal search at pos, with room characters left in the buffer from
// pos on; the first group starts with the retrieval prefix. Returns the characters written (the
// text is NUL-terminated). Pieces that do not fit are left out with every later piece of the group.
size_t BuildSignalSearchOptions(const ZelRetrievalParams& retrieval,
                                const ZelIOSignalSearchProperties& filter, OLECHAR* pos,
                                size_t room, LONG extended, bool firstGroup) noexcept;

// Both filter groups of a signal search, separated by one blank.
void BuildSignalSearchOptions(const ZelRetrievalParams& retrieval,
                              const ZelIOSignalSearchProperties& first,
                              const ZelIOSignalSearchProperties& second, LONG extended,
                              OLECHAR (&buffer)[zel::kOptionChars]) noexcept;

void BuildUnitSearchOptions(const ZelRetrievalParams& retrieval,
                            const ZelIOUnitSearchProperties& filter,
                            OLECHAR (&buffer)[zel::kOptionChars]) noexcept;

void BuildBusSearchOptions(const ZelRetrievalParams& retrieval,
                           const ZelIOBusSearchProperties& filter,
                           OLECHAR (&buffer)[zel::kOptionChars]) noexcept;
