/*
 * Turns option texts into filter values, with an empty optional standing for a word that is not
 * understood.
 */
#include "tools/zelio/SignalFilter.h"

#include <algorithm>
#include <cctype>

namespace zelio {

std::optional<bool> ParseYesNo(const std::string& s) {
    if (s == "yes" || s == "1" || s == "true") return true;
    if (s == "no" || s == "0" || s == "false") return false;
    return std::nullopt;
}

// On an unknown word *out is overwritten with nullopt, so a caller must look at the result, not at
// *out, to tell "not given" from "bad".
bool TakeYesNo(const std::optional<std::string>& given, std::optional<bool>* out) {
    if (!given) return true;
    *out = ParseYesNo(*given);
    return out->has_value();
}

std::optional<ULONG> ParseSignalTypes(const std::string& s) {
    static const std::pair<const char*, ULONG> kTypes[] = {
        {"di", ZelIOSignalType_DI}, {"do", ZelIOSignalType_DO}, {"gi", ZelIOSignalType_GI},
        {"go", ZelIOSignalType_GO}, {"ai", ZelIOSignalType_AI}, {"ao", ZelIOSignalType_AO}};
    // Nine digits at most, so even 999999999 fits a ULONG and stoul cannot throw.
    if (!s.empty() && s.size() < 10 && s.find_first_not_of("0123456789") == std::string::npos)
        return std::stoul(s);
    ULONG bits = 0;
    size_t start = 0;
    // The bound is <= so that an empty last word is looked at too: "di," has size 3, start becomes
    // 3, and the empty word gives nullopt.
    while (start <= s.size()) {
        const size_t comma = std::min(s.find(',', start), s.size());
        std::string word = s.substr(start, comma - start);
        for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        bool known = false;
        for (const auto& [name, bit] : kTypes)
            if (word == name) bits |= bit, known = true;
        if (!known) return std::nullopt;
        start = comma + 1;
    }
    return bits;
}

}  // namespace zelio
