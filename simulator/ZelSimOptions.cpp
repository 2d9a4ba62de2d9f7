/*
 * Turns the option texts of search and simulator commands into structs and values, and matches
 * wildcard patterns. Each parser walks its text once with a Reader, whose read calls are chained
 * so that the first failure stops the parse and leaves one message in the caller's error string.
 * Search filters are table-driven: the method number read from a group selects rows of a piece
 * table, ReadGroup fills slots in that table's order, and the search parsers copy the slots into
 * named fields. Text results are views into the option text, so that text must outlive them.
 * Outputs count only when a parser returns true, since some are written before a later check
 * fails.
 */
#include "simulator/ZelSimOptions.h"

#include "simulator/ZelSimCell.h"

#include <cstddef>

namespace zel::sim {

namespace {

enum class Kind : uint8_t { Text, Unsigned, Signed };

struct Piece {
    // Also the stop mark for a text value in front of it, because no separator stands between two
    // pieces.
    std::string_view keyword;  // with the blank that follows it
    uint32_t bits;             // any of these method bits selects the piece
    Kind kind;
};

// The length of the longest piece table. It sizes the slot arrays in Fields and the selection in
// ReadGroup, so a table with more rows needs a larger value here.
constexpr size_t kMaxPieces = 6;

// What one filter group carried, slot by slot in the order of its piece table.
struct Fields {
    int32_t method = 0;
    int32_t invert = 0;
    int32_t extended = 0;
    // Tells a piece that was selected with the value 0 or an empty text from one that was not
    // selected at all.
    bool present[kMaxPieces] = {};
    std::string_view text[kMaxPieces];
    int64_t number[kMaxPieces] = {};
};

struct GroupForm {
    std::string_view method, invert, extended;  // extended empty: the group has no flag
    const Piece* pieces;
    size_t count;
    // A method with a bit outside this mask is refused, so a new piece needs its bit here as well
    // as a row in the table.
    uint32_t knownMethods;
};

// Row order matters twice: it is the order in which the pieces must appear in the text, and
// ParseSignalSearch picks the values by slot number (0 name, 1 type, 2 unit, 3 bus, 4 category, 5
// blocked). Moving a row means changing both groups and those numbers.
constexpr Piece kSignalPieces[2][kMaxPieces] = {
    {{"-Name ", kSignalByName, Kind::Text},
     {"-Type ", kSignalByType, Kind::Unsigned},
     {"-Unit ", kSignalByUnit, Kind::Text},
     {"-Bus ", kSignalByBus, Kind::Text},
     {"-Category ", kSignalByCategory | kSignalByCategoryAnyCase, Kind::Text},
     {"-Blocked ", kSignalByBlocked, Kind::Signed}},
    {{"-Name2 ", kSignalByName, Kind::Text},
     {"-Type2 ", kSignalByType, Kind::Unsigned},
     {"-Unit2 ", kSignalByUnit, Kind::Text},
     {"-Bus2 ", kSignalByBus, Kind::Text},
     {"-Category2 ", kSignalByCategory | kSignalByCategoryAnyCase, Kind::Text},
     {"-Blocked2 ", kSignalByBlocked, Kind::Signed}},
};
constexpr GroupForm kSignalGroups[2] = {
    {"-Method ", " -Invert ", " -Ex ", kSignalPieces[0], kMaxPieces, kSignalMethods},
    {"-Method2 ", " -Invert2 ", " -Ex2 ", kSignalPieces[1], kMaxPieces, kSignalMethods},
};
// ReadPartSearch relies on name in slot 0, type in slot 1 and blocked in the last slot for units
// and buses alike. Unlike in a signal filter, the type is a text here.
constexpr Piece kUnitPieces[] = {{"-Name ", kUnitByName, Kind::Text},
                                 {"-Type ", kUnitByType, Kind::Text},
                                 {"-Bus ", kUnitByBus, Kind::Text},
                                 {"-Blocked ", kUnitByDisabled, Kind::Signed}};
constexpr Piece kBusPieces[] = {{"-Name ", kBusByName, Kind::Text},
                                {"-Type ", kBusByType, Kind::Text},
                                {"-Blocked ", kBusByStopped, Kind::Signed}};
// The piece count doubles as the mark of the unit form: ReadPartSearch takes a group of 4 pieces
// to have a bus in slot 2.
constexpr GroupForm kUnitGroup = {"-Method ", " -Invert ", {}, kUnitPieces, 4, kUnitMethods};
constexpr GroupForm kBusGroup = {"-Method ", " -Invert ", {}, kBusPieces, 3, kBusMethods};

// The second signal group begins behind the one blank that follows the first.
constexpr std::string_view kSecondGroup = " -Method2 ";

// For messages only; matching uses the keyword with its blanks.
std::string_view Trimmed(std::string_view keyword) {
    while (!keyword.empty() && keyword.front() == ' ') keyword.remove_prefix(1);
    while (!keyword.empty() && keyword.back() == ' ') keyword.remove_suffix(1);
    return keyword;
}

// A position in the option text with a limit (the end of the current group). Failures say what
// was expected and where, as an offset into the whole option text.
class Reader {
  public:
    Reader(std::string_view text, std::string& error)
        : text_(text), end_(text.size()), error_(error) {}

    size_t Pos() const { return pos_; }
    bool AtEnd() const { return pos_ == end_; }
    // The limit must not lie before the position when something is read, since the remaining
    // length is an unsigned difference of the two.
    void Limit(size_t end) { end_ = end; }
    void Seek(size_t pos) { pos_ = pos; }

    // Returns false in every case, so a caller can report and leave in one statement. The offset
    // is the current position, which a failed Literal or Number has not moved.
    bool Fail(std::string_view what) {
        error_.assign(what);
        error_ += " (at offset ";
        error_ += std::to_string(pos_);
        error_ += " of the option text)";
        return false;
    }

    bool Literal(std::string_view literal) {
        if (text_.substr(pos_, end_ - pos_).starts_with(literal)) {
            pos_ += literal.size();
            return true;
        }
        std::string what = AtEnd() ? "the option text ends where \"" : "expected \"";
        what += Trimmed(literal);
        what += AtEnd() ? "\" belongs" : "\"";
        return Fail(what);
    }

    // Reads decimal digits, with a minus sign only where min allows negatives. Position and value
    // change only on success, so a range error points at the start of the number. Reading stops at
    // the first other character, which is how "1-Unit x" gives 1 and leaves "-Unit x" for the next
    // piece.
    bool Number(int64_t min, int64_t max, int64_t& value) {
        bool negative = pos_ < end_ && text_[pos_] == '-' && min < 0;
        size_t p = pos_ + (negative ? 1 : 0);
        size_t digits = p;
        uint64_t magnitude = 0;
        bool overflow = false;
        for (; p < end_ && text_[p] >= '0' && text_[p] <= '9'; ++p) {
            // Tested before the multiplication: at most 99999999999999999 here gives at most
            // 999999999999999999 after it, which fits int64_t with either sign. Once set, the flag
            // stays set, and the magnitude, which may wrap from then on, is no longer used.
            overflow = overflow || magnitude > 99999999999999999ull;
            magnitude = magnitude * 10 + static_cast<uint64_t>(text_[p] - '0');
        }
        if (p == digits) return Fail("expected a decimal number");
        int64_t v = overflow   ? 0
                    : negative ? -static_cast<int64_t>(magnitude)
                               : static_cast<int64_t>(magnitude);
        if (overflow || v < min || v > max) {
            return Fail("the number must be from " + std::to_string(min) + " to " +
                        std::to_string(max));
        }
        pos_ = p;
        value = v;
        return true;
    }

    // Unlike Literal, a missing keyword is no failure: neither the position nor the error text is
    // touched, so the caller can try the next keyword at the same place.
    bool Optional(std::string_view literal) {
        if (!text_.substr(pos_, end_ - pos_).starts_with(literal)) return false;
        pos_ += literal.size();
        return true;
    }

    bool Signed(int32_t& value) {
        int64_t v = 0;
        if (!Number(INT32_MIN, INT32_MAX, v)) return false;
        value = static_cast<int32_t>(v);
        return true;
    }

    bool Unsigned(uint32_t& value) {
        int64_t v = 0;
        if (!Number(0, UINT32_MAX, v)) return false;
        value = static_cast<uint32_t>(v);
        return true;
    }

    // A string value runs up to the first occurrence of `next` within the group, or to its end.
    std::string_view TextUpTo(std::string_view next) {
        std::string_view rest = text_.substr(pos_, end_ - pos_);
        // The stop mark itself is not consumed; the caller reads it with Literal or Optional. When
        // it is missing, the value takes all the rest and that next read notices the absence.
        size_t stop = next.empty() ? rest.npos : rest.find(next);
        if (stop == rest.npos) stop = rest.size();
        pos_ += stop;
        return rest.substr(0, stop);
    }

  private:
    std::string_view text_;
    size_t pos_ = 0;
    size_t end_;
    std::string& error_;
};

// Reads the prefix shared by all searches, such as "-mark 0 -noelts 20 -cc 0" and a tab. The -cc
// number must be valid but is then dropped. The reader is left on the first character of the
// filter.
bool ReadRetrieval(Reader& r, Retrieval& retrieval) {
    uint32_t cursor = 0;
    return r.Literal("-mark ") && r.Unsigned(retrieval.mark) && r.Literal(" -noelts ") &&
           r.Signed(retrieval.noOfElts) && r.Literal(" -cc ") && r.Unsigned(cursor) &&
           r.Literal("\t");
}

// Reads one group from the reader's position up to its limit. Pieces the method selects come in
// the table's order; the server leaves out the first piece that does not fit in its 200
// characters and all after it, and such a shortened filter is refused rather than widened.
bool ReadGroup(Reader& r, const GroupForm& form, Fields& fields) {
    if (!r.Literal(form.method) || !r.Signed(fields.method) || !r.Literal(form.invert) ||
        !r.Signed(fields.invert))
        return false;
    if (!form.extended.empty() && (!r.Literal(form.extended) || !r.Signed(fields.extended)))
        return false;
    // This blank is required even when the method selects no piece. A first signal group without
    // pieces is therefore followed by two blanks: this one and the one that opens the second
    // group.
    if (!r.Literal(" ")) return false;
    uint32_t method = static_cast<uint32_t>(fields.method);
    // The keyword of an unknown bit could not be recognised and would end up inside the text value
    // before it. A negative method is tested by its bit pattern, so its top bit has to be in the
    // mask too.
    if (method & ~form.knownMethods) {
        return r.Fail(std::string(Trimmed(form.method)) + " " + std::to_string(fields.method) +
                      " selects bits this controller does not know (it knows up to " +
                      std::to_string(form.knownMethods) + ")");
    }
    // The selection is collected first because reading a text value needs the keyword of the next
    // selected piece, not of the next row in the table.
    size_t selected[kMaxPieces];
    size_t count = 0;
    for (size_t i = 0; i < form.count; ++i)
        if (method & form.pieces[i].bits) selected[count++] = i;
    for (size_t k = 0; k < count; ++k) {
        const Piece& piece = form.pieces[selected[k]];
        // Tested ahead of the keyword so that a shortened filter gets its own message. If name and
        // type are selected but the group ends after "-Name di1", the name takes "di1" up to the
        // limit and the missing "-Type" is reported here.
        if (r.AtEnd()) {
            return r.Fail("the option text lacks \"" + std::string(Trimmed(piece.keyword)) +
                          "\", which " + std::string(Trimmed(form.method)) + " " +
                          std::to_string(fields.method) +
                          " selects (the request left out what did not fit in 200 characters)");
        }
        if (!r.Literal(piece.keyword)) return false;
        size_t slot = selected[k];
        fields.present[slot] = true;
        if (piece.kind == Kind::Text) {
            // With name and type selected, "-Name di1-Type 1" stops the name at "-Type ", giving
            // "di1", and the next round reads the 1. The last piece has no stop mark and runs to
            // the group's limit.
            std::string_view next = k + 1 < count ? form.pieces[selected[k + 1]].keyword : "";
            fields.text[slot] = r.TextUpTo(next);
        } else if (!r.Number(piece.kind == Kind::Signed ? INT32_MIN : 0,
                             piece.kind == Kind::Signed ? INT32_MAX : UINT32_MAX,
                             fields.number[slot])) {
            return false;
        }
    }
    // Text can be left over only after a number or when no piece was selected, as a final text
    // value takes everything up to the limit.
    return r.AtEnd() || r.Fail("unexpected text after the last piece of the filter");
}

bool ReadPartSearch(std::string_view text, const GroupForm& form, Retrieval& retrieval,
                    PartFilter& filter, std::string& error) {
    Reader r(text, error);
    Fields f;
    if (!ReadRetrieval(r, retrieval) || !ReadGroup(r, form, f)) return false;
    // The filter is replaced only once the whole text has been accepted; the retrieval may already
    // have been written when a later part fails.
    filter = PartFilter{};
    filter.method = static_cast<uint32_t>(f.method);
    filter.inverted = f.invert != 0;
    filter.byName = f.present[0];
    filter.name = f.text[0];
    filter.byType = f.present[1];
    filter.type = f.text[1];
    // Slot 3 for units and slot 2 for buses, so slot 2 may be read as a bus only in the four-piece
    // form.
    size_t blocked = form.count - 1;
    if (form.count == 4) {
        filter.byBus = f.present[2];
        filter.bus = f.text[2];
    }
    filter.byBlocked = f.present[blocked];
    filter.blocked = static_cast<int32_t>(f.number[blocked]);
    return true;
}

}  // namespace

bool ParseSignalSearch(std::string_view text, SignalQuery& query, std::string& error) {
    Reader r(text, error);
    // Cleared before anything is read, so a failed parse does not leave values of an earlier query
    // behind.
    query = SignalQuery{};
    if (!ReadRetrieval(r, query.retrieval)) return false;
    // The groups are split before either is read, because the last text value of the first group
    // has no other end mark. The search starts behind the retrieval prefix, and the first
    // occurrence counts.
    size_t second = text.find(kSecondGroup, r.Pos());
    if (second == text.npos)
        return r.Fail("the option text has no second filter group (\"-Method2\")");
    Fields fields[2];
    r.Limit(second);
    if (!ReadGroup(r, kSignalGroups[0], fields[0])) return false;
    // Skips the blank, as the second group's form starts at "-Method2 ". The position is now one
    // past the old limit, so the limit has to be raised before the next read.
    r.Seek(second + 1);
    r.Limit(text.size());
    if (!ReadGroup(r, kSignalGroups[1], fields[1])) return false;
    // Checked after both groups are read, so the offset in these two messages is the end of the
    // text rather than the place of the flag.
    if (fields[0].extended != 0 && fields[0].extended != 1)
        return r.Fail("-Ex must be 0 (plain records) or 1 (extended records)");
    if (fields[1].extended != fields[0].extended) return r.Fail("-Ex2 must equal -Ex");
    query.extended = fields[0].extended == 1;
    for (int g = 0; g < 2; ++g) {
        const Fields& f = fields[g];
        SignalFilter& s = query.groups[g];
        // No presence flags are passed on here: slots that were not selected stay empty or 0, and
        // only the method bits tell them from values that were given.
        s.method = static_cast<uint32_t>(f.method);
        s.inverted = f.invert != 0;
        s.name = f.text[0];
        s.type = static_cast<uint32_t>(f.number[1]);
        s.unit = f.text[2];
        s.bus = f.text[3];
        s.category = f.text[4];
        s.blocked = static_cast<int32_t>(f.number[5]);
    }
    return true;
}

bool ParseUnitSearch(std::string_view text, Retrieval& retrieval, PartFilter& filter,
                     std::string& error) {
    return ReadPartSearch(text, kUnitGroup, retrieval, filter, error);
}

bool ParseBusSearch(std::string_view text, Retrieval& retrieval, PartFilter& filter,
                    std::string& error) {
    return ReadPartSearch(text, kBusGroup, retrieval, filter, error);
}

// The optional parts have a fixed order, physical before time. In "-Name ao1 -Value 5 -Time 100"
// the value ends at the blank, the physical keyword is not found and moves nothing, and the time
// is read as 100.
bool ParseSetValue(std::string_view text, SetValue& set, std::string& error) {
    Reader r(text, error);
    set = SetValue{};
    int64_t time = 0;
    if (!r.Literal("-Name ")) return false;
    set.name = r.TextUpTo(" -Value ");
    if (!r.Literal(" -Value ")) return false;
    // Value and physical value end at the first blank, so neither can contain one; the name may,
    // since it ends only at " -Value ".
    set.value = r.TextUpTo(" ");
    if (r.Optional(" -Physical ")) set.physical = r.TextUpTo(" ");
    if (r.Optional(" -Time ")) {
        if (!r.Number(0, static_cast<int64_t>(kMaxTimeMs), time)) return false;
        // Keeps an explicit time of 0 apart from no time given.
        set.hasTime = true;
        set.timeMs = static_cast<uint64_t>(time);
    }
    return r.AtEnd() || r.Fail("expected \"-Physical\", \"-Time\" or the end");
}

bool ParseSetBlocked(std::string_view text, std::string_view& name, bool& blocked,
                     std::string& error) {
    Reader r(text, error);
    int64_t value = 0;
    if (!r.Literal("-Name ")) return false;
    name = r.TextUpTo(" -Blocked ");
    if (!r.Literal(" -Blocked ") || !r.Number(0, 1, value)) return false;
    blocked = value == 1;
    return r.AtEnd() || r.Fail("unexpected text after the blocked state");
}

bool ParseDelay(std::string_view text, uint32_t& delayMs, int64_t& count, std::string& error) {
    Reader r(text, error);
    int64_t ms = 0;
    // Stays -1 unless a count is given, and a given count must be at least 1, so -1 cannot come
    // from the text. "-Delay 250 -Count 3" gives 250 and 3.
    count = -1;
    if (!r.Literal("-Delay ") || !r.Number(0, kMaxDelayMs, ms)) return false;
    delayMs = static_cast<uint32_t>(ms);
    if (r.Optional(" -Count ") && !r.Number(1, INT32_MAX, count)) return false;
    return r.AtEnd() || r.Fail("expected \"-Count\" or the end");
}

bool ParseSignalName(std::string_view text, std::string_view& name, std::string& error) {
    Reader r(text, error);
    if (!r.Literal("-Name ")) return false;
    name = r.TextUpTo("");
    return !name.empty() || r.Fail("expected the signal's name");
}

bool ParseSignalWrite(std::string_view text, std::string_view& name, std::string_view& value,
                      std::string& error) {
    Reader r(text, error);
    if (!r.Literal("-Name ")) return false;
    // The name ends at the first " -Value ", and everything behind it is the value, blanks
    // included, unlike in ParseSetValue.
    name = r.TextUpTo(" -Value ");
    if (!r.Literal(" -Value ")) return false;
    value = r.TextUpTo("");
    return !value.empty() || r.Fail("expected the value");
}

bool ParseMode(std::string_view text, bool& manual, std::string& error) {
    Reader r(text, error);
    if (!r.Literal("-Mode ")) return false;
    std::string_view word = r.TextUpTo("");
    // Any other word leaves manual false, so only the return value tells "auto" from a refused
    // mode. The comparison is exact, including case and trailing blanks.
    manual = word == "manual";
    return manual || word == "auto" || r.Fail("the mode must be \"auto\" or \"manual\"");
}

bool ParseCookie(std::string_view text, uint32_t& cookie, std::string& error) {
    Reader r(text, error);
    return r.Literal("-cookie ") && r.Unsigned(cookie) &&
           (r.AtEnd() || r.Fail("unexpected text after the cookie"));
}

// The pattern has to cover the whole text, not just a part of it. Comparison is byte by byte, and
// ignoring case folds only the letters A to Z.
bool MatchPattern(std::string_view pattern, std::string_view text, bool ignoreCase) {
    auto same = [ignoreCase](char a, char b) {
        if (ignoreCase) {
            if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
            if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        }
        return a == b;
    };
    // Greedy with one backtrack point: the latest `*` is the only one that ever needs to take
    // more characters, so this is linear in practice and never recursive.
    size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        // A star in the pattern is kept out of the plain comparison; otherwise a star in the text
        // would use it up as an ordinary character.
        if (p < pattern.size() &&
            (pattern[p] == '?' || (pattern[p] != '*' && same(pattern[p], text[t])))) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            // Lets the latest star take one more character and retries behind it. For "*i2" on
            // "di1i2", the "i" at index 1 matches but "1" is not "2", so matching resumes at index
            // 2, then at 3, where "i2" fits. resume grows each time, which ends the loop.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars have matched nothing by now; whatever else is left of the pattern means the
    // text was too short. An empty text thus matches "" and "*" but not "?".
    return p == pattern.size();
}

}  // namespace zel::sim
