/*
 * Runs the commands of a simulated I/O controller against a cell of signals, units and buses held
 * in memory. Controller::Execute goes to State::Run, or through RunKept when a state file is kept,
 * which first takes in a changed file and saves after a successful change. Searches hold the state
 * lock shared and build their answer in Page; changes to signals hold it exclusively, raise the
 * generation that dates cached match lists, and call Touch. Locks are taken in the order kept->m,
 * file lock, state lock. Animation moves signals from its own thread and needs the controller to
 * outlive it.
 */
#include "simulator/ZelSimulator.h"

#include "simulator/ZelSimState.h"
#include "service/types/ZelIOWriteWatch.h"
#include "simulator/ZelSimCell.h"
#include "simulator/ZelSimOptions.h"
#include "simulator/ZelSimStateFile.h"
#include "platform/ZelCopy.h"
#include "platform/ZelFiles.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zel::sim {

// Sample turns this into a string_view, so the text must end with a null character.
extern const char kSampleCellJson[];

namespace {

// Writes answer fields into a buffer that the caller has sized for them (see Page); numbers
// are formatted in place, never through streams.
class Writer {
  public:
    explicit Writer(char* p) : p_(p) {}
    char* End() const { return p_; }

    // Names and type words are short: a call to the C library's copy for each showed as a tenth
    // of a search's time.
    Writer& Text(std::string_view s) {
        p_ = zel::CopyShort(p_, s.data(), s.size());
        return *this;
    }
    Writer& Char(char c) {
        *p_++ = c;
        return *this;
    }
    Writer& Dec(int64_t v) {
        // At most 11 bytes are offered, which -2147483648 fills exactly; a number needing more
        // characters cannot be written here.
        p_ = std::to_chars(p_, p_ + kMaxDecimal, v).ptr;
        return *this;
    }
    // Upper-case hexadecimal, as the controller writes time stamps.
    // The digit count comes from the highest set bit and the digits go two at a time: every
    // extended record writes four of these.
    Writer& Hex(uint64_t v) {
        static constexpr char kPairs[] =
            "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"
            "202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F"
            "404142434445464748494A4B4C4D4E4F505152535455565758595A5B5C5D5E5F"
            "606162636465666768696A6B6C6D6E6F707172737475767778797A7B7C7D7E7F"
            "808182838485868788898A8B8C8D8E8F909192939495969798999A9B9C9D9E9F"
            "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF"
            "C0C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF"
            "E0E1E2E3E4E5E6E7E8E9EAEBECEDEEEFF0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF";
        // The count is known first so that digits can be filled in from the right. For 0x1A5 the
        // bit width is 9, so 3 digits: the loop writes "A5" at the end, and the remaining 1 goes
        // in front as a single digit. The `| 1` gives zero one digit instead of none.
        const int digits = (std::bit_width(v | 1) + 3) / 4;
        char* d = p_ + digits;
        p_ = d;
        for (; v > 0xFF; v >>= 8) {
            d -= 2;
            std::memcpy(d, kPairs + 2 * (v & 0xFF), 2);
        }
        // At most two digits are left here. A pair is written only if the high one is not zero,
        // since the digit count left no room for a leading zero.
        if (v > 0xF) {
            std::memcpy(d - 2, kPairs + 2 * v, 2);
        } else {
            d[-1] = "0123456789ABCDEF"[v];
        }
        return *this;
    }
    // The shortest text that reads back as the same float.
    Writer& Float(float v) {
        p_ = std::to_chars(p_, p_ + kMaxFloat, v).ptr;
        return *this;
    }
    // Seconds and the remaining milliseconds are separate hexadecimal numbers without padding:
    // 1700005 ms gives 1700 and 5, written "6A4;5".
    Writer& Time(uint64_t ms) { return Hex(ms / 1000).Char(';').Hex(ms % 1000); }
    Writer& Value(uint32_t type, const sim::Value& v) {
        return IsDigital(type) ? Dec(v.digital) : Float(v.analog);
    }

    // Room the fields take at most: a 32-bit decimal with its sign, a shortest float
    // ("-1.17549435e-38"), a time stamp (32-bit seconds, milliseconds below 1000).
    static constexpr size_t kMaxDecimal = 11;
    static constexpr size_t kMaxFloat = 15;
    static constexpr size_t kMaxTime = 8 + 1 + 3;

  private:
    // The next free byte. Each call moves it past what it wrote, so End() less the start of the
    // buffer is the length to cut the text to.
    char* p_;
};

// The most a record takes besides its texts: separators, the tab, the type word and numbers.
constexpr size_t kPlainFixed = 6 + 7 + Writer::kMaxTime + Writer::kMaxFloat + Writer::kMaxDecimal;
// These sums must grow with the record functions below: Writer checks no room, so a field added to
// ExtendedRecord without its share here could run past the buffer. The terms are separators, type
// word, the b/u flag, quality, two time and value pairs, and access.
constexpr size_t kExtendedFixed = 12 + 7 + 1 + Writer::kMaxDecimal +
                                  2 * (Writer::kMaxTime + Writer::kMaxFloat) + Writer::kMaxDecimal;
constexpr size_t kUnitFixed = 7 + 3 * Writer::kMaxDecimal;
constexpr size_t kBusFixed = 5 + 3 * Writer::kMaxDecimal;
// The fixed lead "-noelts,all,mark,cc " is 20 characters; the rest leaves room for the count, the
// last flag, the next mark, the total and their separators.
constexpr size_t kHeaderSize = 20 + 2 * Writer::kMaxDecimal + 2 + 2 * 20 + 1;

Answer Ok(std::string text = {}) {
    return Answer{S_OK, std::move(text), 0};
}

// A refusal ends as a sentence: the service joins its trace right after the controller's text.
Answer Failure(HRESULT status, std::string_view command, std::string_view what) {
    // The command leads the sentence, so Failure(E_INVALIDARG, "ReCfg", "takes no options") reads
    // "ReCfg: takes no options. ".
    std::string text(command);
    text += ": ";
    text += what;
    text += ". ";
    return Answer{status, std::move(text), 0};
}

// The selected criteria are joined by "and", and inversion applies to the whole result, not to
// each criterion. An inverted filter on name and type therefore finds a signal as soon as either
// one fails. Type matches when any bit is shared, so one filter can ask for several types.
bool SignalMatches(const SignalFilter& f, const Signal& s, const Cell& cell) {
    const uint32_t m = f.method;
    const bool hit = !f.inverted;
    if ((m & kSignalByName) && !MatchPattern(f.name, s.name)) return !hit;
    if ((m & kSignalByType) && !(s.type & f.type)) return !hit;
    if ((m & kSignalByUnit) && !MatchPattern(f.unit, cell.units[s.unit].name)) return !hit;
    // A signal has no bus of its own: it is reached through its unit, so s.unit and the unit's bus
    // must both be valid indices into the cell.
    if ((m & kSignalByBus) && !MatchPattern(f.bus, cell.buses[cell.units[s.unit].bus].name))
        return !hit;
    if ((m & kSignalByCategory) && !MatchPattern(f.category, s.category)) return !hit;
    if ((m & kSignalByCategoryAnyCase) && !MatchPattern(f.category, s.category, true)) return !hit;
    if ((m & kSignalByBlocked) && s.blocked != (f.blocked != 0)) return !hit;
    return hit;
}

// Whether a filter finds every signal: it selects by nothing and is not inverted.
bool MatchesAll(const SignalFilter& f) {
    constexpr uint32_t kSelecting = kSignalByName | kSignalByType | kSignalByUnit | kSignalByBus |
                                    kSignalByCategory | kSignalByCategoryAnyCase | kSignalByBlocked;
    // An inverted filter without criteria finds nothing, so it must not take the shortcut that
    // Page uses for a full result.
    return !f.inverted && (f.method & kSelecting) == 0;
}

// Follows the same rule as SignalMatches, for units and buses alike. Whoever calls it decides what
// counts as blocked: a disabled unit or a stopped bus. BusSearch passes an empty bus name, as a
// bus sits on no other.
bool PartMatches(const PartFilter& f, std::string_view name, std::string_view type,
                 std::string_view bus, bool blocked) {
    const bool hit = !f.inverted;
    if (f.byName && !MatchPattern(f.name, name)) return !hit;
    if (f.byType && !MatchPattern(f.type, type)) return !hit;
    if (f.byBus && !MatchPattern(f.bus, bus)) return !hit;
    if (f.byBlocked && blocked != (f.blocked != 0)) return !hit;
    return hit;
}

void PlainRecord(Writer& w, const Signal& s) {
    w.Text(s.name).Char(';').Text(TypeWord(s.type)).Char(';').Time(s.logical.timeMs).Char(';');
    w.Value(s.type, s.logical).Char(';').Dec(s.quality).Char('\t');
}

// Gives the logical time and value before the physical ones, while the plain record has the
// logical pair alone. The closing tab is what separates records, both in a page and in the output
// of Records.
void ExtendedRecord(Writer& w, const Signal& s, const Cell& cell) {
    w.Text(s.name).Char(';').Text(TypeWord(s.type)).Char(';').Char(s.blocked ? 'b' : 'u');
    w.Char(';').Dec(s.quality).Char(';').Time(s.logical.timeMs).Char(';');
    w.Value(s.type, s.logical).Char(';').Time(s.physical.timeMs).Char(';');
    w.Value(s.type, s.physical).Char(';').Text(cell.units[s.unit].name).Char(';');
    w.Dec(s.access).Char('\t');
}

void UnitRecord(Writer& w, const Unit& u, const Cell& cell) {
    w.Text(u.name).Char(';').Text(u.type).Char(';').Text(cell.buses[u.bus].name).Char(';');
    w.Text(u.address).Char(';').Dec(u.logicalState).Char(';').Dec(u.physicalState).Char(';');
    w.Dec(u.access).Char('\t');
}

void BusRecord(Writer& w, const Bus& b) {
    w.Text(b.name).Char(';').Text(b.type).Char(';').Dec(b.logicalState).Char(';');
    w.Dec(b.physicalState).Char(';').Dec(b.access).Char('\t');
}

// Asks for every cache line of an item, without waiting for any.
template <class Item>
void Prefetch(const Item& item) {
    const char* p = reinterpret_cast<const char*>(&item);
    constexpr size_t kLine = 64;
    for (size_t at = 0; at < sizeof(Item); at += kLine) __builtin_prefetch(p + at);
    // The item need not start on a line boundary, so its last byte may lie one line beyond the
    // steps above. An item of 100 bytes starting 40 bytes into a line is asked for at 0 and 64,
    // yet its last byte falls in a third line.
    __builtin_prefetch(p + sizeof(Item) - 1);
}

// The option text that says what is searched, without where the page starts and how long it is.
std::string_view FilterKey(std::string_view options) {
    // Requests that differ only in the text before the first tab share a key, which lets a later
    // page reuse the matches of the one before. Without a tab the whole text is the key.
    const size_t tab = options.find('\t');
    return tab == std::string_view::npos ? options : options.substr(tab);
}

bool MatchesAll(const PartFilter& f) {
    return !f.inverted && !f.byName && !f.byType && !f.byBus && !f.byBlocked;
}

// Answers one page of a search: the header "-noelts,all,mark,cc count,last,next mark,total",
// a tab, and the page's records, each ended by a tab. `match(i)` tells whether item i is found
// (every item is, where `everything` says so), `record(w, i)` writes it in at most `bound(i)`
// bytes. With -3 (RetrieveNoElts) only the count of found items from the mark on is answered.
template <class Item, class Match, class Bound, class Record>
Answer Page(std::string_view command, const Retrieval& r, int32_t optimal,
            const std::vector<Item>& items, bool everything, Match match, Bound bound,
            Record record, MatchCache& cache, std::string_view key, uint64_t generation) {
    constexpr int32_t kOptimal = -1, kNoElts = -3;
    // Refused before the mode is turned into a size_t, where another negative number would become
    // a huge page size.
    if (r.noOfElts < 0 && r.noOfElts != kOptimal && r.noOfElts != kNoElts) {
        return Failure(E_INVALIDARG, command,
                       "-noelts " + std::to_string(r.noOfElts) +
                           " is no retrieval mode (a page size of 0 or more, -1 or -3)");
    }
    const bool countOnly = r.noOfElts == kNoElts;
    // The caller's `optimal`, the cell's own page size, stands in for -1. For a count the page is
    // empty, so no record is sized or written.
    const size_t page =
        countOnly ? 0 : static_cast<size_t>(r.noOfElts == kOptimal ? optimal : r.noOfElts);

    // A filter that finds everything finds item k at k: no scan, nothing kept.
    std::shared_ptr<const std::vector<uint32_t>> all;
    if (!everything) {
        std::lock_guard guard(cache.m);
        // The kept list serves only a continued search, with the mark above 0, over the same
        // filter and the same generation. A search from mark 0 scans anew. Any change to a signal
        // raises the generation, so a list of matches that may no longer hold is not used.
        if (r.mark > 0 && cache.matches && cache.generation == generation && cache.key == key)
            all = cache.matches;
    }
    if (!everything && !all) {
        // The scan runs without cache.m, so other searches are not held up by it. Two searches may
        // scan at once and the later one replaces the kept list; the shared_ptr keeps the earlier
        // list alive for the page still reading it.
        auto fresh = std::make_shared<std::vector<uint32_t>>();
        for (size_t i = 0; i < items.size(); ++i)
            if (match(i)) fresh->push_back(static_cast<uint32_t>(i));
        all = fresh;
        std::lock_guard guard(cache.m);
        cache.key.assign(key);
        cache.generation = generation;
        cache.matches = all;
    }
    // The page is picked first so that the header can lead without moving the records.
    const uint64_t found = everything ? items.size() : all->size();
    // A mark beyond the matches is no error: it is pulled back to the end and gives an empty page.
    // With 10 found and mark 20, `from` is 10, nothing is taken, and the answer says last.
    const uint64_t from = std::min<uint64_t>(r.mark, found);
    const uint64_t taken = std::min<uint64_t>(page, found - from);
    const uint64_t end = from + taken;
    const auto at = [&](uint64_t k) -> size_t { return everything ? k : (*all)[k]; };
    // Subtracting only when found is larger keeps the unsigned difference from wrapping round for
    // a mark past the end.
    const uint64_t after = found > r.mark ? found - r.mark : 0;
    const uint64_t count = countOnly ? after : taken;
    // With 250 found and pages of 100, mark 100 takes 100 of the 150 left: last is 0 and next is
    // 200. Mark 200 takes the remaining 50: last is 1 and next is 250. A page size of 0 takes
    // nothing, so next stays at the mark and last is set only if nothing is left.
    const bool last = countOnly || taken >= after;
    const uint64_t next = countOnly ? r.mark : r.mark + taken;

    // One allocation of the most the page can take, cut to what it took.
    size_t size = kHeaderSize;
    // The bounds must cover all that `record` writes, since the writer goes straight into this
    // buffer. Reading items here is safe against changes because the searches hold the state lock
    // until Page returns.
    for (uint64_t k = from; k < end; ++k) size += bound(at(k));
    std::string text(size, '\0');
    Writer w(text.data());
    w.Text("-noelts,all,mark,cc ").Dec(static_cast<int64_t>(count)).Char(',').Dec(last ? 1 : 0);
    w.Char(',').Dec(static_cast<int64_t>(next)).Char(',').Dec(static_cast<int64_t>(found));
    w.Char('\t');
    // The items of a page are spread over a cell far larger than the caches: each is fetched
    // while the records a few before it are written, instead of being waited for.
    constexpr uint64_t kAhead = 8;
    for (uint64_t k = from; k < end; ++k) {
        // Only while more than eight records remain, so that k + kAhead stays below `end` and `at`
        // is never asked for a match that does not exist.
        if (end - k > kAhead) Prefetch(items[at(k + kAhead)]);
        record(w, at(k));
    }
    text.resize(static_cast<size_t>(w.End() - text.data()));
    return Ok(std::move(text));
}

// Reads a value for SimSetValue. It fills only the digital or the analog field, depending on the
// signal's type, and leaves the time to the caller. On failure v is untouched and `why` holds the
// reason.
bool ReadValue(const Signal& s, std::string_view text, sim::Value& v, std::string& why) {
    const uint32_t type = s.type;
    const char* first = text.data();
    const char* end = first + text.size();
    if (IsDigital(type)) {
        // Parsed in 64 bits and checked before it is narrowed: cast first, 4294967296 would turn
        // into 0 and pass. Comparing r.ptr with the end refuses trailing characters, so "12x" is
        // not read as 12.
        uint64_t digital = 0;
        auto r = std::from_chars(first, end, digital);
        if (r.ec != std::errc() || r.ptr != end || text.empty()) {
            why = "\"" + std::string(text) + "\" is no unsigned decimal value";
            return false;
        }
        if (const std::string bad = CheckDigital(type, s.width, digital); !bad.empty()) {
            why = "the value " + bad;
            return false;
        }
        v.digital = static_cast<uint32_t>(digital);
        return true;
    }
    float analog = 0;
    auto r = std::from_chars(first, end, analog, std::chars_format::general);
    // from_chars also accepts words such as "inf" and "nan", so finiteness needs its own test.
    if (r.ec != std::errc() || r.ptr != end || text.empty() || !std::isfinite(analog)) {
        why = "\"" + std::string(text) + "\" is no finite decimal number";
        return false;
    }
    v.analog = analog;
    return true;
}

// Tests DI, GI and AI as bits. The answer decides which side of a signal leads: the physical one
// for inputs, the logical one for outputs.
bool IsInput(uint32_t type) {
    return (type & (kDI | kGI | kAI)) != 0;
}

// What a remote write may put into a signal of the kind, or why it cannot.
bool ReadWrittenValue(const Signal& s, std::string_view text, sim::Value& v, std::string& why) {
    // Accepts the same numbers as ReadValue, but words its refusals for the signal: they name it,
    // its kind and what it can hold. Write returns them with ZEL_E_SIGNAL_RANGE.
    const char* first = text.data();
    const char* end = first + text.size();
    const std::string kind(TypeWord(s.type).substr(5));  // "IOSigDI" -> "DI"
    if (IsDigital(s.type)) {
        uint64_t digital = 0;
        auto r = std::from_chars(first, end, digital);
        const bool integer = r.ec == std::errc() && r.ptr == end;
        // The range is looked at only once the text proved to be a whole number; otherwise
        // `digital` would not hold what was sent.
        if (!integer || !CheckDigital(s.type, s.width, digital).empty()) {
            why = "\"" + s.name + "\" cannot hold " + std::string(text) + ": a " + kind +
                  ((s.type == kDI || s.type == kDO)
                       ? std::string(" signal holds 0 or 1")
                       : " signal holds an unsigned integer of " + Bits(s.width));
            return false;
        }
        v.digital = static_cast<uint32_t>(digital);
        return true;
    }
    float analog = 0;
    auto r = std::from_chars(first, end, analog, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != end || !std::isfinite(analog)) {
        why = "\"" + s.name + "\" cannot hold " + std::string(text) + ": an " + kind +
              " signal holds a finite number within a 32-bit float";
        return false;
    }
    v.analog = analog;
    return true;
}

// A signal that becomes unblocked is attached to its physical side again: an input's logical
// value is its physical one, an output's physical value its logical one.
void Reattach(Signal& s) {
    // Takes over the whole value with its time stamp. The caller holds the state lock exclusively
    // and clears `blocked` itself.
    if (IsInput(s.type))
        s.logical = s.physical;
    else
        s.physical = s.logical;
}

// A well-mixed 64-bit value of its inputs (the splitmix64 finaliser), the same on every machine.
uint64_t Mix(uint64_t a, uint64_t b, uint64_t c) {
    // Multiplication binds tighter than xor, so a and b are each scaled first and c is mixed in
    // last. Neighbouring steps and counters thus give unrelated results, while equal inputs give
    // equal ones.
    uint64_t z =
        a * 0x9E3779B97F4A7C15ull ^ (b + 0xBF58476D1CE4E5B9ull) * 0x94D049BB133111EBull ^ c;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t NowMs() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which would become an enormous unsigned
    // time; it is answered as 0.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

// `loaded` is copied from `cell`, not from the moved-from argument, so `cell` has to be declared
// before it in the class. The copy is what ReCfg returns to and what the state file is compared
// with.
Controller::State::State(Cell&& c) : cell(std::move(c)), loaded(cell) {
    signalIndex.reserve(cell.signals.size());
    for (const Unit& u : cell.units) longestUnitName = std::max(longestUnitName, u.name.size());
    for (size_t i = 0; i < cell.signals.size(); ++i) {
        longestSignalName = std::max(longestSignalName, cell.signals[i].name.size());
        // Positions are stable afterwards: the cell is only ever replaced by `loaded`, which has
        // the same signals in the same order. That is why commands can look up a name before
        // taking the lock. Of equal names, the first would be kept.
        signalIndex.emplace(cell.signals[i].name, static_cast<uint32_t>(i));
        // Inputs of the three kinds and analog outputs may be moved by Animate; the other output
        // kinds change only by command or from the state file.
        if (IsInput(cell.signals[i].type) || cell.signals[i].type == kAO)
            animated.push_back(static_cast<uint32_t>(i));
    }
}

Answer Controller::State::SignalSearch(std::string_view options) const {
    SignalQuery q;
    std::string error;
    if (!ParseSignalSearch(options, q, error)) return Failure(E_INVALIDARG, "SignalSearch", error);
    // Held until the page is written, so the generation, the matches and the records all describe
    // one state of the cell.
    std::shared_lock guard(lock);
    const Cell& c = cell;
    auto match = [&](size_t i) {
        const Signal& s = c.signals[i];
        // Both filter groups must accept the signal; inversion is settled inside each group before
        // they are joined.
        return SignalMatches(q.groups[0], s, c) && SignalMatches(q.groups[1], s, c);
    };
    const bool everything = MatchesAll(q.groups[0]) && MatchesAll(q.groups[1]);
    // Every record sized by the cell's longest names: sizing each by its own would read every
    // signal of the page once more, from memory.
    if (q.extended) {
        return Page(
            "SignalSearch", q.retrieval, c.pageSize, c.signals, everything, match,
            [&](size_t) { return longestSignalName + longestUnitName + kExtendedFixed; },
            [&](Writer& w, size_t i) { ExtendedRecord(w, c.signals[i], c); }, signalMatches,
            FilterKey(options), generation);
    }
    return Page(
        "SignalSearch", q.retrieval, c.pageSize, c.signals, everything, match,
        [&](size_t) { return longestSignalName + kPlainFixed; },
        [&](Writer& w, size_t i) { PlainRecord(w, c.signals[i]); }, signalMatches,
        FilterKey(options), generation);
}

// Appends to `indices` without clearing it, in cell order. The selection is made once: a signal
// that comes to match later is not added. A null `refusal` is allowed and simply drops the reason;
// in that case `indices` stays as it was.
bool Controller::State::WatchedSignals(std::string_view options, std::vector<uint32_t>& indices,
                                       Answer* refusal) const {
    SignalQuery q;
    std::string error;
    if (!ParseSignalSearch(options, q, error)) {
        if (refusal) *refusal = Failure(E_INVALIDARG, "WatchStart", error);
        return false;
    }
    std::shared_lock guard(lock);
    for (size_t i = 0; i < cell.signals.size(); ++i) {
        const Signal& s = cell.signals[i];
        if (SignalMatches(q.groups[0], s, cell) && SignalMatches(q.groups[1], s, cell))
            indices.push_back(static_cast<uint32_t>(i));
    }
    return true;
}

// Sizes each record by its own texts, where SignalSearch uses the longest names. The key and cache
// work as for signals, with a separate cache so that a unit search does not push out a signal
// search.
Answer Controller::State::UnitSearch(std::string_view options) const {
    Retrieval r;
    PartFilter f;
    std::string error;
    if (!ParseUnitSearch(options, r, f, error)) return Failure(E_INVALIDARG, "UnitSearch", error);
    std::shared_lock guard(lock);
    const Cell& c = cell;
    return Page(
        "UnitSearch", r, c.pageSize, c.units, MatchesAll(f),
        [&](size_t i) {
            const Unit& u = c.units[i];
            return PartMatches(f, u.name, u.type, c.buses[u.bus].name,
                               u.logicalState == kUnitDisabled);
        },
        [&](size_t i) {
            const Unit& u = c.units[i];
            return u.name.size() + u.type.size() + c.buses[u.bus].name.size() + u.address.size() +
                   kUnitFixed;
        },
        [&](Writer& w, size_t i) { UnitRecord(w, c.units[i], c); }, unitMatches, FilterKey(options),
        generation);
}

Answer Controller::State::BusSearch(std::string_view options) const {
    Retrieval r;
    PartFilter f;
    std::string error;
    if (!ParseBusSearch(options, r, f, error)) return Failure(E_INVALIDARG, "BusSearch", error);
    std::shared_lock guard(lock);
    const Cell& c = cell;
    return Page(
        "BusSearch", r, c.pageSize, c.buses, MatchesAll(f),
        [&](size_t i) {
            const Bus& b = c.buses[i];
            return PartMatches(f, b.name, b.type, {}, b.logicalState == kBusStopped);
        },
        [&](size_t i) { return c.buses[i].name.size() + c.buses[i].type.size() + kBusFixed; },
        [&](Writer& w, size_t i) { BusRecord(w, c.buses[i]); }, busMatches, FilterKey(options),
        generation);
}

// Sets both sides of a signal directly, whatever its blocked state, access level or direction; the
// rules for remote writes are in Write.
Answer Controller::State::SetValue(std::string_view options) {
    sim::SetValue set;
    std::string error;
    if (!ParseSetValue(options, set, error)) return Failure(E_INVALIDARG, "SimSetValue", error);
    auto it = signalIndex.find(std::string(set.name));
    if (it == signalIndex.end())
        return Failure(E_INVALIDARG, "SimSetValue", "no signal \"" + std::string(set.name) + "\"");
    std::unique_lock guard(lock);
    Signal& s = cell.signals[it->second];
    sim::Value logical, physical;
    // Both values are read before either is stored, so a bad physical value leaves the signal as
    // it was. Without a physical text the logical one serves for both sides.
    if (!ReadValue(s, set.value, logical, error) ||
        !ReadValue(s, set.physical.empty() ? set.value : set.physical, physical, error))
        return Failure(E_INVALIDARG, "SimSetValue", error);
    logical.timeMs = physical.timeMs = set.hasTime ? set.timeMs : NowMs();
    s.logical = logical;
    s.physical = physical;
    ++generation;
    Touch(it->second);
    return Ok();
}

Answer Controller::State::SetBlocked(std::string_view options) {
    std::string_view name;
    bool blocked = false;
    std::string error;
    if (!ParseSetBlocked(options, name, blocked, error))
        return Failure(E_INVALIDARG, "SimSetBlocked", error);
    auto it = signalIndex.find(std::string(name));
    if (it == signalIndex.end())
        return Failure(E_INVALIDARG, "SimSetBlocked", "no signal \"" + std::string(name) + "\"");
    std::unique_lock guard(lock);
    Signal& s = cell.signals[it->second];
    // Only the step from blocked to unblocked reattaches. Unblocking a signal that is already
    // unblocked must not copy, since SimSetValue may have given its two sides different values.
    if (s.blocked && !blocked) Reattach(s);
    s.blocked = blocked;
    ++generation;
    Touch(it->second);
    return Ok();
}

// Takes no lock. The pointer leads into the live cell, so the caller has to hold the state lock
// for as long as it reads the signal. Null means the name is unknown.
const Signal* Controller::State::Find(std::string_view name) const {
    auto it = signalIndex.find(std::string(name));
    return it == signalIndex.end() ? nullptr : &cell.signals[it->second];
}

// The checks run in a fixed order that decides the error code: unknown name, access level, input
// not blocked, then range. Nothing is stored until all of them pass.
Answer Controller::State::Write(std::string_view options) {
    constexpr std::string_view kCommand = "SignalWrite";
    std::string_view name, text;
    std::string error;
    if (!ParseSignalWrite(options, name, text, error))
        return Failure(E_INVALIDARG, kCommand, error);
    auto it = signalIndex.find(std::string(name));
    if (it == signalIndex.end())
        return Failure(ZEL_E_SIGNAL_UNKNOWN, kCommand, "no signal \"" + std::string(name) + "\"");
    std::unique_lock guard(lock);
    Signal& s = cell.signals[it->second];
    // The mode chooses which access bit counts. A level of 8 allows writes in manual mode only, 16
    // in automatic mode only, and 24 in both. The mode is read under the lock so that SimSetMode
    // cannot change it in between.
    const uint32_t need = manual ? ZelIOAccessLevel_RemoteManual : ZelIOAccessLevel_RemoteAuto;
    if (!(s.access & need)) {
        return Failure(ZEL_E_SIGNAL_ACCESS, kCommand,
                       "\"" + s.name + "\" refuses remote writes in " +
                           (manual ? "manual mode: its access level " + std::to_string(s.access) +
                                         " lacks RemoteManual (8)"
                                   : "automatic mode: its access level " +
                                         std::to_string(s.access) + " lacks RemoteAuto (16)"));
    }
    const bool input = IsInput(s.type);
    if (input && !s.blocked) {
        return Failure(ZEL_E_SIGNAL_NOT_BLOCKED, kCommand,
                       "\"" + s.name +
                           "\" is an input and not blocked: an input is written only while it "
                           "is blocked");
    }
    sim::Value v;
    if (!ReadWrittenValue(s, text, v, error)) return Failure(ZEL_E_SIGNAL_RANGE, kCommand, error);
    v.timeMs = NowMs();
    s.logical = v;
    // A blocked signal takes the value on its logical side alone. When it is unblocked, Reattach
    // drops that value for an input and passes it on to the physical side for an output.
    if (!input && !s.blocked) s.physical = v;
    ++generation;
    Touch(it->second);
    return Ok();
}

Answer Controller::State::Read(std::string_view options) const {
    constexpr std::string_view kCommand = "SignalRead";
    std::string_view name;
    std::string error;
    if (!ParseSignalName(options, name, error)) return Failure(E_INVALIDARG, kCommand, error);
    auto it = signalIndex.find(std::string(name));
    if (it == signalIndex.end())
        return Failure(ZEL_E_SIGNAL_UNKNOWN, kCommand, "no signal \"" + std::string(name) + "\"");
    std::shared_lock guard(lock);
    // Records takes no lock itself, so the shared one above must last until the text is built.
    return Ok(Records({it->second}));
}

Answer Controller::State::SetMode(std::string_view options) {
    bool toManual = false;
    std::string error;
    if (!ParseMode(options, toManual, error)) return Failure(E_INVALIDARG, "SimSetMode", error);
    std::unique_lock guard(lock);
    // The generation stays as it is, because no search filter looks at the mode and kept match
    // lists remain right.
    manual = toManual;
    return Ok();
}

// Writes the extended records of the given signals in the given order, with no header. The caller
// holds the state lock, and the indices must be valid positions. An empty list gives an empty
// text.
std::string Controller::State::Records(const std::vector<uint32_t>& indices) const {
    size_t size = 0;
    for (uint32_t i : indices) {
        const Signal& s = cell.signals[i];
        size += s.name.size() + cell.units[s.unit].name.size() + kExtendedFixed;
    }
    std::string text(size, '\0');
    Writer w(text.data());
    for (uint32_t i : indices) ExtendedRecord(w, cell.signals[i], cell);
    text.resize(static_cast<size_t>(w.End() - text.data()));
    return text;
}

// Sets how many coming answers carry a delay. A count of -1, the default, has no end; 0 ms
// switches the delay off. The setting has its own lock, so it does not wait for searches.
Answer Controller::State::Delay(std::string_view options) {
    uint32_t ms = 0;
    int64_t count = -1;
    std::string error;
    if (!ParseDelay(options, ms, count, error)) return Failure(E_INVALIDARG, "SimDelay", error);
    std::lock_guard guard(delayLock);
    delayMs = ms;
    delayLeft = ms == 0 ? 0 : count;
    // Mirrors whether any delay is left, so that TakeDelay can answer the usual case without a
    // lock.
    delaying.store(delayLeft != 0, std::memory_order_release);
    return Ok();
}

uint32_t Controller::State::TakeDelay() {
    if (!delaying.load(std::memory_order_acquire)) return 0;
    std::lock_guard guard(delayLock);
    // Asked again under the lock, as another thread may have used up the last delay since the flag
    // was read.
    if (delayLeft == 0) return 0;
    // With a count of 2 the first call leaves 1, the second leaves 0 and clears the flag, and both
    // still return the delay; the third returns 0. A negative count is not reduced and goes on
    // until SimDelay is called again.
    if (delayLeft > 0 && --delayLeft == 0) delaying.store(false, std::memory_order_release);
    return delayMs;
}

Answer Controller::State::Run(std::string_view access, std::string_view command,
                              std::string_view options) {
    enum class Need { Get, Set, Either };
    struct Command {
        std::string_view name;
        Need access;
        bool takesOptions;
    };
    // This table is checked before any command runs, for access kind and options. A new command
    // needs a row here and a branch below, and also an entry in ChangesState if the state file
    // should keep its effect.
    static constexpr Command kCommands[] = {
        {"SignalSearch", Need::Get, true},   {"UnitSearch", Need::Get, true},
        {"BusSearch", Need::Get, true},      {"BlockStatus", Need::Get, false},
        {"ReCfg", Need::Set, false},         {"UnBlockAll", Need::Set, false},
        {"Unsubscribe", Need::Either, true}, {"SimSetValue", Need::Set, true},
        {"SimSetBlocked", Need::Set, true},  {"SimDelay", Need::Set, true},
        {"SignalWrite", Need::Set, true},    {"SignalRead", Need::Get, true},
        {"SimSetMode", Need::Set, true},
    };
    const Command* found = nullptr;
    for (const Command& c : kCommands)
        if (c.name == command) found = &c;
    if (!found)
        return Failure(E_NOTIMPL, std::string("\"") + std::string(command) + "\"",
                       "unknown command");
    if (access != "Get" && access != "Set")
        return Failure(E_INVALIDARG, command, "the access kind must be \"Get\" or \"Set\"");
    if ((found->access == Need::Get && access != "Get") ||
        (found->access == Need::Set && access != "Set")) {
        return Failure(
            E_INVALIDARG, command,
            std::string("is a \"") + (found->access == Need::Get ? "Get" : "Set") + "\" command");
    }
    if (!found->takesOptions && !options.empty())
        return Failure(E_INVALIDARG, command, "takes no options");

    if (command == "SignalSearch") return SignalSearch(options);
    if (command == "UnitSearch") return UnitSearch(options);
    if (command == "BusSearch") return BusSearch(options);
    if (command == "BlockStatus") {
        std::shared_lock guard(lock);
        bool any = false;
        for (const Signal& s : cell.signals) any = any || s.blocked;
        return Ok(any ? "-IsBlocked 1" : "-IsBlocked 0");
    }
    if (command == "ReCfg") {
        std::unique_lock guard(lock);
        // Puts back values, blocked flags and the rest of the cell as it was loaded. The mode and
        // a pending delay are not part of the cell and stay as they are.
        cell = loaded;
        ++generation;
        for (size_t i = 0; i < cell.signals.size(); ++i) Touch(static_cast<uint32_t>(i));
        return Ok();
    }
    if (command == "UnBlockAll") {
        std::unique_lock guard(lock);
        for (size_t i = 0; i < cell.signals.size(); ++i) {
            Signal& s = cell.signals[i];
            if (!s.blocked) continue;
            Reattach(s);
            s.blocked = false;
            // Only signals that really were blocked are touched, while the generation goes up once
            // for the whole command, even if there were none.
            Touch(static_cast<uint32_t>(i));
        }
        ++generation;
        return Ok();
    }
    if (command == "Unsubscribe") {
        uint32_t cookie = 0;
        std::string error;
        // Ends in a refusal either way. The cookie is still parsed, so that malformed options get
        // their own message and a well-formed one is named in the answer.
        if (!options.empty() && !ParseCookie(options, cookie, error))
            return Failure(E_INVALIDARG, command, error);
        std::string what = options.empty()
                               ? std::string("no subscription exists")
                               : "no subscription " + std::to_string(cookie) + " exists";
        return Failure(E_INVALIDARG, command, what + "; this controller makes no subscriptions");
    }
    if (command == "SimSetValue") return SetValue(options);
    if (command == "SimSetBlocked") return SetBlocked(options);
    if (command == "SignalWrite") return Write(options);
    if (command == "SignalRead") return Read(options);
    if (command == "SimSetMode") return SetMode(options);
    // Reached only for SimDelay, the one row of the table without a branch above. A new row that
    // gets no branch would end up here too.
    return Delay(options);
}

namespace {

// The commands that change what a state file keeps.
bool ChangesState(std::string_view command) {
    // A command missing from this list runs without the file lock and is not saved. SimDelay is
    // left out, so a delay applies to this process alone.
    static constexpr std::string_view kChanges[] = {"UnBlockAll",    "ReCfg",       "SimSetValue",
                                                    "SimSetBlocked", "SignalWrite", "SimSetMode"};
    return std::find(std::begin(kChanges), std::end(kChanges), command) != std::end(kChanges);
}

}  // namespace

Answer Controller::State::RunKept(std::string_view access, std::string_view command,
                                  std::string_view options) {
    std::string why;
    if (!ChangesState(command)) {
        {
            // The guard ends before Run, so reading commands line up only for the check of the
            // file and then run side by side.
            std::lock_guard guard(kept->m);
            if (!Refresh(why)) return Failure(E_FAIL, command, why);
        }
        return Run(access, command, options);
    }
    std::lock_guard guard(kept->m);
    const auto fileLock = kept->file.Exclusive(&why);
    if (!fileLock) return Failure(E_FAIL, command, why);
    // Refreshed under the file lock, so that the command builds on the latest contents and no
    // other process taking the same lock can write between this read and the save.
    if (!Refresh(why)) return Failure(E_FAIL, command, why);
    Answer answer = Run(access, command, options);
    // A refused command is returned without saving; the commands that change state refuse before
    // they store anything, so there is nothing to keep.
    if (FAILED(answer.status) || Save(why)) return answer;
    // What the file does not hold is taken back, so that this process shows no change that
    // the others cannot see.
    kept->seen.reset();
    std::string ignored;
    Refresh(ignored);
    return Failure(E_FAIL, command, "the change was undone, since it could not be kept: " + why);
}

// Brings the cell in line with the state file if its stamp differs from the last one taken in. The
// caller holds kept->m. On failure the cell and the stamp stay as they were, so the next call
// looks at the file again.
bool Controller::State::Refresh(std::string& why) {
    using Kind = os::FileStamp::Kind;
    const os::FileStamp now = os::StampOf(kept->file.Path());
    // A stamp too recent to vouch for the contents (another write may follow within the file
    // system's time resolution), or one that could not be taken, is read again.
    if (kept->seen && now.kind != Kind::Unknown && !now.recent && now.SameAs(*kept->seen))
        return true;
    // Left as constructed, this lists no changed signals, and Apply then puts the signals back to
    // their loaded values. That is the outcome for a missing file.
    CellState state;
    // What stands at the path is judged by reading it, unless it is known to be missing still.
    if (now.kind != Kind::Missing || !kept->seen) {
        const os::FileText file =
            os::ReadRegularFile(kept->file.Path(), MaxStateBytes(loaded), "the state file");
        if (file.status == os::FileText::Status::Refused) {
            why = file.why;
            return false;
        }
        // A file gone since the stamp is the cell as loaded, as when there was none.
        if (file.status == os::FileText::Status::Read &&
            !ParseState(file.text, loaded, state, why)) {
            why = "the state file \"" + kept->file.Path() + "\" is refused: " + why;
            return false;
        }
    }
    Apply(state);
    // The stamp is the one taken before reading. If the file is replaced between the two steps,
    // the next stamp differs from this one and the file is read again.
    kept->seen = now;
    return true;
}

// The state lists signals by index with their values, and those not listed return to their loaded
// values. The indices must lie within the cell, as they are used here unchecked.
void Controller::State::Apply(const CellState& state) {
    std::unique_lock guard(lock);
    manual = state.manual;
    std::vector<uint8_t> given(cell.signals.size(), 0);
    auto set = [&](uint32_t i, bool blocked, const Value& logical, const Value& physical) {
        Signal& s = cell.signals[i];
        // A signal that already agrees is skipped, so Touch is called for real changes only, even
        // though the whole cell is walked on each reload.
        if (s.blocked == blocked && SameValue(s.logical, logical) &&
            SameValue(s.physical, physical))
            return;
        s.blocked = blocked;
        s.logical = logical;
        s.physical = physical;
        Touch(i);
    };
    for (const CellState::Changed& c : state.signals) {
        given[c.index] = 1;
        set(c.index, c.blocked, c.logical, c.physical);
    }
    for (uint32_t i = 0; i < cell.signals.size(); ++i) {
        if (given[i]) continue;
        const Signal& l = loaded.signals[i];
        set(i, l.blocked, l.logical, l.physical);
    }
    ++generation;
}

// The caller holds kept->m and the file lock. The state lock is held shared just while the text is
// made, so the slower file write holds up neither searches nor changes.
bool Controller::State::Save(std::string& why) {
    std::string text;
    {
        std::shared_lock guard(lock);
        text = StateToJson(loaded, cell, manual);
    }
    if (!kept->file.Replace(text, &why)) return false;
    // Taking the stamp of the file just written lets the next Refresh recognise it as this
    // process's own instead of loading it back. The text also holds what the animation moved, so
    // nothing is left over for the destructor.
    kept->seen = os::StampOf(kept->file.Path());
    kept->dirty = false;
    return true;
}

Controller::Controller(Cell&& cell) : state_(std::make_unique<State>(std::move(cell))) {}

Controller::~Controller() {
    // What the animation moved is written on close, unless another process changed the file
    // meanwhile: its changes win over demonstration values.
    State& st = *state_;
    if (!st.kept || !st.kept->dirty) return;
    try {
        // Taken in the same order as in RunKept. The stamp is compared under the file lock, so the
        // file cannot be replaced between the comparison and the save by a process that takes the
        // same lock.
        std::lock_guard guard(st.kept->m);
        std::string why;
        const auto fileLock = st.kept->file.Exclusive(&why);
        const os::FileStamp now = os::StampOf(st.kept->file.Path());
        if (fileLock && st.kept->seen && now.SameAs(*st.kept->seen)) st.Save(why);
    } catch (...) {
    }
}

// Execute looks at st.kept without a lock, so this has to be called before other threads use the
// controller. On success the cell already shows the file's contents.
bool Controller::KeepState(const std::string& path, std::string* why) {
    State& st = *state_;
    st.kept = std::make_unique<State::Kept>(path);
    std::string reason;
    bool ok = false;
    try {
        std::lock_guard guard(st.kept->m);
        ok = st.Refresh(reason);
    } catch (const std::bad_alloc&) {
        reason = "out of memory while reading the state file";
    }
    if (ok) return true;
    // Without `kept`, the controller goes on working in memory only. The guard above has ended by
    // now, which matters because its mutex is part of what is destroyed here.
    st.kept.reset();
    if (why) *why = std::move(reason);
    return false;
}

// Answers null instead of throwing, both for a refused text and for exceptions raised while
// parsing. `error` may be null and is written only on failure.
std::unique_ptr<Controller> Controller::FromJson(std::string_view json, std::string* error) {
    std::string why;
    try {
        Cell cell;
        if (ParseCell(json, cell, why))
            return std::unique_ptr<Controller>(new Controller(std::move(cell)));
    } catch (const std::bad_alloc&) {
        why = "out of memory while loading the cell";
    } catch (const std::exception& e) {
        why = std::string("the cell cannot be read: ") + e.what();
    }
    if (error) *error = std::move(why);
    return nullptr;
}

std::unique_ptr<Controller> Controller::FromFile(const std::string& path, std::string* error) {
    const os::FileText file = os::ReadRegularFile(path, kMaxCellFileBytes, "the cell file");
    if (file.status != os::FileText::Status::Read) {
        if (error) *error = file.why;
        return nullptr;
    }
    std::string why;
    auto controller = FromJson(file.text, &why);
    // A parse error knows nothing of the file, so the path is put in front; the reason from
    // reading the file is passed on as it is.
    if (!controller && error) *error = path + ": " + why;
    return controller;
}

std::unique_ptr<Controller> Controller::Generate(size_t signals, uint32_t seed) {
    return std::unique_ptr<Controller>(new Controller(GenerateCell(signals, seed)));
}

std::unique_ptr<Controller> Controller::Sample() {
    return FromJson(kSampleCellJson, nullptr);
}

// Gives the cell as it stands now, not as loaded, and does not look at the state file first.
std::string Controller::ToJson() const {
    std::shared_lock guard(state_->lock);
    return CellToJson(state_->cell);
}

Answer Controller::Execute(std::string_view access, std::string_view command,
                           std::string_view options) noexcept {
    try {
        Answer answer = state_->kept ? state_->RunKept(access, command, options)
                                     : state_->Run(access, command, options);
        // The delay is only reported in the answer; nothing waits here. SimDelay itself is left
        // out, or a delay set for one answer would be used up by the command that sets it. Refused
        // commands do use one up.
        if (command != "SimDelay") answer.delayMs = state_->TakeDelay();
        return answer;
    } catch (const std::bad_alloc&) {
        return Answer{E_OUTOFMEMORY, "out of memory", 0};
    } catch (...) {
        return Answer{E_FAIL, "internal error", 0};
    }
}

void Controller::Animate(uint32_t seed, uint64_t step) noexcept {
    State& st = *state_;
    if (st.animated.empty()) return;
    // One change and one more for every 32 animated signals, up to 64: 100 signals give 4 changes
    // a step, 3000 reach the limit.
    const size_t changes = std::min<size_t>(64, 1 + st.animated.size() / 32);
    const uint64_t now = NowMs();
    std::unique_lock guard(st.lock);
    for (size_t j = 0; j < changes; ++j) {
        // The same seed and step pick the same signals and values on each run; only the time
        // stamps differ. A signal can be picked twice in a step, and then the later value stands.
        const uint64_t h = Mix(seed, step, j);
        const uint32_t index = st.animated[h % st.animated.size()];
        Signal& s = st.cell.signals[index];
        sim::Value v;
        v.timeMs = now;
        // The value comes from the upper 32 bits of the number whose remainder picked the signal,
        // so one hash serves both.
        const uint64_t draw = h >> 32;
        if (s.type == kDI)
            v.digital = static_cast<uint32_t>(draw & 1);
        else if (s.type == kGI)
            v.digital =
                static_cast<uint32_t>(draw % std::min<uint64_t>(256, GroupMax(s.width) + 1));
        else
            v.analog = static_cast<float>(draw % 100001) / 1000.0f;
        // Unlike a remote write, this moves the side that leads. A blocked input goes on changing
        // physically while its logical value stands still, and a blocked output does the reverse.
        if (IsInput(s.type)) {
            s.physical = v;
            if (!s.blocked) s.logical = v;
        } else {
            s.logical = v;
            if (!s.blocked) s.physical = v;
        }
        st.Touch(index);
    }
    ++st.generation;
    // Steps are not written to the state file one by one. The next successful save includes them,
    // or else the destructor tries to write them.
    if (st.kept) st.kept->dirty = true;
}

struct Animation::Runner {
    // Guards `stopping` and is what the thread waits with; it is not held while the controller is
    // being animated.
    std::mutex m;
    std::condition_variable stop;
    bool stopping = false;
    std::thread thread;
};

Animation::Animation(Controller& controller, uint32_t seed, uint32_t periodMs)
    : runner_(std::make_unique<Runner>()) {
    Runner& r = *runner_;
    // The thread keeps a reference to the runner, which lives on the heap and is not freed before
    // the destructor has joined the thread. The controller is held by reference too.
    r.thread = std::thread([&r, &controller, seed, periodMs] {
        std::unique_lock guard(r.m);
        for (uint64_t step = 0;; ++step) {
            // The first step comes after one full period, and the predicate keeps a stray wake-up
            // from cutting a wait short. It is also tested before waiting, so a stop requested
            // during Animate is seen at once. A period of 0 steps without a pause.
            if (r.stop.wait_for(guard, std::chrono::milliseconds(periodMs),
                                [&r] { return r.stopping; }))
                return;
            guard.unlock();
            controller.Animate(seed, step);
            guard.lock();
        }
    });
}

Animation::~Animation() {
    {
        std::lock_guard guard(runner_->m);
        // Set under the mutex, or the change could fall between the thread's test and its going to
        // sleep, and the notification would be lost until the period ran out.
        runner_->stopping = true;
    }
    runner_->stop.notify_all();
    // Waits for a step still in progress, so the controller is no longer touched once this
    // returns. A std::thread destroyed without being joined would end the program.
    runner_->thread.join();
}

}  // namespace zel::sim
