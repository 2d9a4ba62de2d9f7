#include "simulator/ZelSimCell.h"

#include "platform/ZelQuote.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

namespace zel::sim {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using text::Quote;

struct Name {
    std::string_view text;
    int32_t value;
};

constexpr Name kTypes[] = {{"DI", kDI}, {"DO", kDO}, {"GI", kGI},
                           {"GO", kGO}, {"AI", kAI}, {"AO", kAO}};
constexpr Name kQualities[] = {
    {"unknown", kQualityUnknown}, {"good", kQualityGood}, {"bad", kQualityBad}};
constexpr Name kUnitStates[] = {{"disabled", kUnitDisabled}, {"enabled", kUnitEnabled}};
constexpr Name kUnitPhysical[] = {{"deactivated", 1}, {"running", 2},      {"error", 3},
                                  {"unconnected", 4}, {"unconfigured", 5}, {"startup", 6},
                                  {"init", 7}};
constexpr Name kBusStates[] = {{"stopped", kBusStopped}, {"started", kBusStarted}};
constexpr Name kBusPhysical[] = {
    {"halted", 1}, {"running", 2}, {"error", 3}, {"startup", 4}, {"init", 5}};

template <size_t N>
std::string_view NameOf(const Name (&table)[N], int32_t value) {
    for (const Name& n : table)
        if (n.value == value) return n.text;
    return {};
}

template <size_t N>
std::string NameList(const Name (&table)[N]) {
    std::string list;
    for (const Name& n : table) {
        if (!list.empty()) list += ", ";
        list += n.text;
    }
    return list;
}

// Reads one entry (a bus, unit or signal) and says which entry and field a problem is in.
class Entry {
  public:
    Entry(const Json& json, std::string where, std::string& error)
        : json_(json), where_(std::move(where)), error_(error) {}

    bool Fail(std::string_view field, std::string_view what) {
        error_ = where_;
        if (!field.empty()) {
            error_ += ": ";
            error_ += Quote(field);
        }
        error_ += ' ';
        error_ += what;
        return false;
    }

    // Also checks that the entry names no field outside `known`.
    bool Object(std::initializer_list<std::string_view> known) {
        if (!json_.is_object()) return Fail({}, "is not an object");
        for (const auto& item : json_.items()) {
            bool found = false;
            for (std::string_view k : known) found = found || k == item.key();
            if (!found) return Fail(item.key(), "is not a field of this entry");
        }
        return true;
    }

    const Json* Find(std::string_view field) const {
        auto it = json_.find(field);
        return it == json_.end() ? nullptr : &*it;
    }

    // A text that can stand in an answer record: no ";" (the field separator), no control
    // character (the record end is white space), no blank at either end, at most 99 bytes.
    bool Text(std::string_view field, std::string& out, bool required, bool mayBeEmpty = false) {
        const Json* v = Find(field);
        if (!v) return !required || Fail(field, "is missing");
        if (!v->is_string()) return Fail(field, "must be a string");
        const std::string& s = v->get_ref<const std::string&>();
        if (s.empty() && !mayBeEmpty) return Fail(field, "must not be empty");
        if (s.size() > kMaxTextField) return Fail(field, "is longer than 99 bytes");
        for (unsigned char c : s)
            if (c == ';' || c < 0x20 || c == 0x7F)
                return Fail(field, "must not contain \";\" or control characters");
        if (!s.empty() && (s.front() == ' ' || s.back() == ' '))
            return Fail(field, "must not begin or end with a blank");
        out = s;
        return true;
    }

    bool Unsigned(std::string_view field, uint64_t min, uint64_t max, uint64_t& out) {
        const Json* v = Find(field);
        if (!v) return true;
        if (!v->is_number_unsigned() || v->get<uint64_t>() < min || v->get<uint64_t>() > max)
            return Fail(field, "must be a whole number from " + std::to_string(min) + " to " +
                                   std::to_string(max));
        out = v->get<uint64_t>();
        return true;
    }

    bool Access(uint32_t& out) {
        uint64_t v = out;
        if (!Unsigned("access", 0, 31, v)) return false;
        out = static_cast<uint32_t>(v);
        return true;
    }

    bool Bool(std::string_view field, bool& out) {
        const Json* v = Find(field);
        if (!v) return true;
        if (!v->is_boolean()) return Fail(field, "must be true or false");
        out = v->get<bool>();
        return true;
    }

    template <size_t N>
    bool Choice(std::string_view field, const Name (&table)[N], int32_t& out, bool required) {
        const Json* v = Find(field);
        if (!v) return !required || Fail(field, "is missing");
        if (v->is_string()) {
            for (const Name& n : table)
                if (n.text == v->get_ref<const std::string&>()) {
                    out = n.value;
                    return true;
                }
        }
        return Fail(field, "must be one of " + NameList(table));
    }

    // The value of a signal of the given kind (and a group's width); analog values are finite
    // floats.
    bool SignalValue(std::string_view field, uint32_t type, uint32_t width, Value& out) {
        const Json* v = Find(field);
        if (!v) return true;
        if (IsDigital(type)) {
            if (!v->is_number_unsigned()) return Fail(field, "must be a whole number");
            if (const std::string why = CheckDigital(type, width, v->get<uint64_t>()); !why.empty())
                return Fail(field, why);
            out.digital = static_cast<uint32_t>(v->get<uint64_t>());
            return true;
        }
        if (!v->is_number()) return Fail(field, "must be a number");
        double d = v->get<double>();
        if (!std::isfinite(static_cast<float>(d)))
            return Fail(field, "must be a number within the range of a 32-bit float");
        out.analog = static_cast<float>(d);
        return true;
    }

  private:
    const Json& json_;
    std::string where_;
    std::string& error_;
};

std::string Where(std::string_view list, size_t i, const Json& entry) {
    std::string where(list);
    where += '[';
    where += std::to_string(i);
    where += ']';
    if (entry.is_object()) {
        auto it = entry.find("name");
        if (it != entry.end() && it->is_string()) {
            where += ' ';
            where += Quote(it->get_ref<const std::string&>());
        }
    }
    return where;
}

using Index = std::map<std::string, uint32_t, std::less<>>;

// Adds a name to the index of its kind; names are unique within a kind.
bool Register(Index& index, const std::string& name, size_t i, Entry& entry) {
    if (!index.emplace(name, static_cast<uint32_t>(i)).second)
        return entry.Fail("name", "is used by an earlier entry of the same kind");
    return true;
}

bool Reference(const Index& index, Entry& entry, std::string_view field, const char* kind,
               uint32_t& out) {
    std::string name;
    if (!entry.Text(field, name, true)) return false;
    auto it = index.find(name);
    if (it == index.end())
        return entry.Fail(field, std::string("names no ") + kind + " of the cell");
    out = it->second;
    return true;
}

const Json* List(const Json& root, std::string_view key, std::string& error) {
    auto it = root.find(key);
    if (it == root.end() || !it->is_array()) {
        error = "the cell has no " + Quote(key) + " array";
        return nullptr;
    }
    return &*it;
}

// Builds the document as the library's own parser does, except that an object naming a key
// twice (which that parser resolves silently by keeping the last) is refused, saying where.
class CellDocument {
  public:
    // what: the document in messages ("the cell", "the state file").
    explicit CellDocument(Json& root, std::string what = "the cell")
        : root_(root), what_(std::move(what)) {}
    const std::string& error() const { return error_; }

    bool null() { return Put(nullptr); }
    bool boolean(bool v) { return Put(v); }
    bool number_integer(Json::number_integer_t v) { return Put(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return Put(v); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return Put(v); }
    bool string(Json::string_t& v) { return Put(std::move(v)); }
    bool binary(Json::binary_t& v) { return Put(Json::binary(std::move(v))); }
    bool start_object(std::size_t) { return Open(Json::value_t::object); }
    bool start_array(std::size_t) { return Open(Json::value_t::array); }
    bool end_object() { return Close(); }
    bool end_array() { return Close(); }

    bool key(Json::string_t& key) {
        Level& level = levels_.back();
        auto& members = level.value->get_ref<Json::object_t&>();
        const auto [it, added] = members.emplace(std::move(key), nullptr);
        if (!added) {
            error_ = Where() + " has the key " + Quote(it->first) + " more than once";
            return false;
        }
        level.key = &*it;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        // The library's text ends with the token it stopped at, which may be a megabyte long.
        error_ = what_ + " is not valid JSON: " + text::Excerpt(e.what(), 160);
        return false;
    }

  private:
    struct Level {
        Json* value;
        std::pair<const std::string, Json>* key = nullptr;  // objects: the member being read
    };

    Json* Slot() {
        if (levels_.empty()) return &root_;
        Level& level = levels_.back();
        if (level.key) return &level.key->second;
        level.value->get_ref<Json::array_t&>().emplace_back();
        return &level.value->get_ref<Json::array_t&>().back();
    }
    bool Put(Json&& v) {
        *Slot() = std::move(v);
        return true;
    }
    bool Open(Json::value_t type) {
        Json* slot = Slot();
        *slot = Json(type);
        levels_.push_back({slot});
        return true;
    }
    bool Close() {
        levels_.pop_back();
        return true;
    }

    // The object being read, the way the other cell messages name entries: signals[3].
    std::string Where() const {
        std::string where;
        for (size_t d = 0; d + 1 < levels_.size(); ++d) {
            const Level& level = levels_[d];
            if (level.key) {
                if (!where.empty()) where += '.';
                where += text::Excerpt(level.key->first);
            } else {
                where += '[' + std::to_string(level.value->size() - 1) + ']';
            }
        }
        // Only hostile input nests deeper than an entry's fields: its path is cut short.
        return where.empty() ? what_ : text::Excerpt(where, 80);
    }

    Json& root_;
    const std::string what_;
    std::vector<Level> levels_;
    std::string error_;
};

bool ParseTree(const Json& root, Cell& cell, std::string& error) {
    Entry top(root, "the cell", error);
    if (!top.Object({"settings", "buses", "units", "signals"})) return false;
    if (const Json* settings = top.Find("settings")) {
        Entry s(*settings, "settings", error);
        uint64_t page = static_cast<uint64_t>(cell.pageSize);
        if (!s.Object({"pageSize"}) || !s.Unsigned("pageSize", 1, 0x7FFFFFFF, page)) return false;
        cell.pageSize = static_cast<int32_t>(page);
    }
    const Json* buses = List(root, "buses", error);
    const Json* units = buses ? List(root, "units", error) : nullptr;
    const Json* signals = units ? List(root, "signals", error) : nullptr;
    if (!signals) return false;
    if (signals->size() > 0x7FFFFFFF) {
        error = "the cell has more signals than an answer can count";
        return false;
    }

    Index busIndex, unitIndex, signalIndex;
    for (size_t i = 0; i < buses->size(); ++i) {
        const Json& j = (*buses)[i];
        Entry e(j, Where("buses", i, j), error);
        Bus& b = cell.buses.emplace_back();
        if (!e.Object({"name", "type", "state", "physicalState", "access"}) ||
            !e.Text("name", b.name, true) || !Register(busIndex, b.name, i, e) ||
            !e.Text("type", b.type, true) ||
            !e.Choice("state", kBusStates, b.logicalState, false) ||
            !e.Choice("physicalState", kBusPhysical, b.physicalState, false) || !e.Access(b.access))
            return false;
    }
    for (size_t i = 0; i < units->size(); ++i) {
        const Json& j = (*units)[i];
        Entry e(j, Where("units", i, j), error);
        Unit& u = cell.units.emplace_back();
        if (!e.Object({"name", "type", "bus", "address", "state", "physicalState", "access"}) ||
            !e.Text("name", u.name, true) || !Register(unitIndex, u.name, i, e) ||
            !e.Text("type", u.type, true) || !Reference(busIndex, e, "bus", "bus", u.bus) ||
            !e.Text("address", u.address, true) ||
            !e.Choice("state", kUnitStates, u.logicalState, false) ||
            !e.Choice("physicalState", kUnitPhysical, u.physicalState, false) ||
            !e.Access(u.access))
            return false;
    }
    for (size_t i = 0; i < signals->size(); ++i) {
        const Json& j = (*signals)[i];
        Entry e(j, Where("signals", i, j), error);
        Signal& s = cell.signals.emplace_back();
        int32_t type = 0;
        uint64_t time = 0, physicalTime = 0;
        uint64_t width = kMaxGroupWidth;
        if (!e.Object({"name", "type", "unit", "category", "blocked", "access", "quality", "width",
                       "value", "physical", "time", "physicalTime"}) ||
            !e.Text("name", s.name, true) || !Register(signalIndex, s.name, i, e) ||
            !e.Choice("type", kTypes, type, true) ||
            !Reference(unitIndex, e, "unit", "unit", s.unit) ||
            !e.Text("category", s.category, false, true) || !e.Bool("blocked", s.blocked) ||
            !e.Access(s.access) || !e.Choice("quality", kQualities, s.quality, false))
            return false;
        s.type = static_cast<uint32_t>(type);
        if (e.Find("width") && s.type != kGI && s.type != kGO)
            return e.Fail("width", "is given for group signals (GI, GO) only");
        if (!e.Unsigned("width", 1, kMaxGroupWidth, width)) return false;
        s.width = static_cast<uint32_t>(width);
        if (!e.SignalValue("value", s.type, s.width, s.logical)) return false;
        s.physical = s.logical;
        if (!e.SignalValue("physical", s.type, s.width, s.physical) ||
            !e.Unsigned("time", 0, kMaxTimeMs, time))
            return false;
        physicalTime = time;
        if (!e.Unsigned("physicalTime", 0, kMaxTimeMs, physicalTime)) return false;
        s.logical.timeMs = time;
        s.physical.timeMs = physicalTime;
    }
    return true;
}

// Analog values go out as the double nearest to the float's shortest text (0.1, not
// 0.100000001490116), which reads back as the same float.
void PutValue(OrderedJson& out, const char* field, uint32_t type, const Value& v) {
    if (IsDigital(type)) {
        out[field] = v.digital;
        return;
    }
    char text[32];
    const char* end = std::to_chars(text, text + sizeof text, v.analog).ptr;
    double shortest = 0;
    std::from_chars(text, end, shortest);
    out[field] = shortest;
}

// A small deterministic generator (xorshift32): the same seed gives the same cell everywhere.
class Random {
  public:
    explicit Random(uint32_t seed) : state_(seed ? seed : 0x9E3779B9u) {}
    uint32_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    uint32_t Below(uint32_t n) { return Next() % n; }

  private:
    uint32_t state_;
};

std::string Numbered(const char* prefix, size_t n, int width) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%s%0*zu", prefix, width, n);
    return buffer;
}

}  // namespace

std::string CheckDigital(uint32_t type, uint32_t width, uint64_t value) {
    if ((type == kDI || type == kDO) && value > 1) return "must be 0 or 1 for a DI or DO signal";
    if (value > GroupMax(width))
        return "must fit in " + Bits(width) + " (at most " + std::to_string(GroupMax(width)) + ")";
    return {};
}

bool ParseCell(std::string_view json, Cell& cell, std::string& error) {
    cell = Cell{};
    Json root;
    CellDocument document(root);
    if (!Json::sax_parse(json.begin(), json.end(), &document)) {
        error = document.error();
        return false;
    }
    return ParseTree(root, cell, error);
}

std::string CellToJson(const Cell& cell) {
    OrderedJson root;
    root["settings"]["pageSize"] = cell.pageSize;
    OrderedJson& buses = root["buses"] = OrderedJson::array();
    for (const Bus& b : cell.buses)
        buses.push_back({{"name", b.name},
                         {"type", b.type},
                         {"state", NameOf(kBusStates, b.logicalState)},
                         {"physicalState", NameOf(kBusPhysical, b.physicalState)},
                         {"access", b.access}});
    OrderedJson& units = root["units"] = OrderedJson::array();
    for (const Unit& u : cell.units)
        units.push_back({{"name", u.name},
                         {"type", u.type},
                         {"bus", cell.buses[u.bus].name},
                         {"address", u.address},
                         {"state", NameOf(kUnitStates, u.logicalState)},
                         {"physicalState", NameOf(kUnitPhysical, u.physicalState)},
                         {"access", u.access}});
    OrderedJson& signals = root["signals"] = OrderedJson::array();
    for (const Signal& s : cell.signals) {
        OrderedJson j = {{"name", s.name},
                         {"type", NameOf(kTypes, static_cast<int32_t>(s.type))},
                         {"unit", cell.units[s.unit].name},
                         {"category", s.category},
                         {"blocked", s.blocked},
                         {"access", s.access},
                         {"quality", NameOf(kQualities, s.quality)}};
        if (s.type == kGI || s.type == kGO) j["width"] = s.width;
        PutValue(j, "value", s.type, s.logical);
        PutValue(j, "physical", s.type, s.physical);
        j["time"] = s.logical.timeMs;
        j["physicalTime"] = s.physical.timeMs;
        signals.push_back(std::move(j));
    }
    return root.dump(2) + "\n";
}

namespace {

// FNV-1a over the fields, each ended so that "ab"+"c" and "a"+"bc" differ.
class Hash {
  public:
    Hash& Text(std::string_view s) {
        for (unsigned char c : s) Byte(c);
        Byte(0xFF);
        return *this;
    }
    Hash& Number(uint64_t v) {
        for (int i = 0; i < 8; ++i, v >>= 8) Byte(static_cast<unsigned char>(v));
        return *this;
    }
    Hash& Value(const sim::Value& v) {
        uint32_t bits = 0;
        std::memcpy(&bits, &v.analog, sizeof bits);
        return Number(v.timeMs).Number(v.digital).Number(bits);
    }
    uint64_t Get() const { return h_; }

  private:
    void Byte(unsigned char c) { h_ = (h_ ^ c) * 0x100000001B3ull; }
    uint64_t h_ = 0xCBF29CE484222325ull;
};

constexpr int kStateVersion = 1;
constexpr std::string_view kStateKey = "zelioCellState";

std::string FingerprintText(const Cell& cell) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx",
                  static_cast<unsigned long long>(CellFingerprint(cell)));
    return text;
}

}  // namespace

bool SameValue(const Value& a, const Value& b) {
    return a.timeMs == b.timeMs && a.digital == b.digital &&
           std::memcmp(&a.analog, &b.analog, sizeof(float)) == 0;
}

bool SameState(const Signal& a, const Signal& b) {
    return a.blocked == b.blocked && SameValue(a.logical, b.logical) &&
           SameValue(a.physical, b.physical);
}

uint64_t CellFingerprint(const Cell& cell) {
    Hash h;
    h.Number(static_cast<uint64_t>(cell.pageSize));
    for (const Bus& b : cell.buses)
        h.Text(b.name)
            .Text(b.type)
            .Number(static_cast<uint32_t>(b.logicalState))
            .Number(static_cast<uint32_t>(b.physicalState))
            .Number(b.access);
    for (const Unit& u : cell.units)
        h.Text(u.name)
            .Text(u.type)
            .Text(u.address)
            .Number(u.bus)
            .Number(static_cast<uint32_t>(u.logicalState))
            .Number(static_cast<uint32_t>(u.physicalState))
            .Number(u.access);
    for (const Signal& s : cell.signals)
        h.Text(s.name)
            .Number(s.type)
            .Number(s.unit)
            .Text(s.category)
            .Number(s.blocked)
            .Number(s.access)
            .Number(static_cast<uint32_t>(s.quality))
            .Number(s.width)
            .Value(s.logical)
            .Value(s.physical);
    return h.Get();
}

size_t MaxStateBytes(const Cell& cell) {
    // An entry of every signal, each at most its name and fields with their indentation.
    return 64 * 1024 + cell.signals.size() * (kMaxTextField + 256);
}

std::string StateToJson(const Cell& loaded, const Cell& now, bool manual) {
    OrderedJson root;
    root[std::string(kStateKey)] = kStateVersion;
    root["cell"] = FingerprintText(loaded);
    root["mode"] = manual ? "manual" : "auto";
    OrderedJson& signals = root["signals"] = OrderedJson::array();
    for (size_t i = 0; i < now.signals.size(); ++i) {
        const Signal& s = now.signals[i];
        if (SameState(s, loaded.signals[i])) continue;
        OrderedJson j = {{"name", s.name}, {"blocked", s.blocked}};
        PutValue(j, "value", s.type, s.logical);
        PutValue(j, "physical", s.type, s.physical);
        j["time"] = s.logical.timeMs;
        j["physicalTime"] = s.physical.timeMs;
        signals.push_back(std::move(j));
    }
    return root.dump(2) + "\n";
}

bool ParseState(std::string_view json, const Cell& loaded, CellState& state, std::string& error) {
    state = CellState{};
    Json root;
    CellDocument document(root, "the state file");
    if (!Json::sax_parse(json.begin(), json.end(), &document)) {
        error = document.error();
        return false;
    }
    Entry top(root, "the state file", error);
    if (!root.is_object() || !root.contains(kStateKey)) {
        error = "it is no state file of an embedded cell (it has no \"zelioCellState\" member)";
        return false;
    }
    if (!top.Object({kStateKey, "cell", "mode", "signals"})) return false;
    const Json& version = root[std::string(kStateKey)];
    if (!version.is_number_unsigned() || version.get<uint64_t>() != kStateVersion) {
        error = "it is a state file of another version (this program reads version " +
                std::to_string(kStateVersion) + ")";
        return false;
    }
    const Json* cell = top.Find("cell");
    if (!cell || !cell->is_string() ||
        cell->get_ref<const std::string&>() != FingerprintText(loaded)) {
        error =
            "it holds the state of another cell, or of this cell before its file changed "
            "(remove it to start from the cell file)";
        return false;
    }
    int32_t mode = 0;
    static constexpr Name kModes[] = {{"auto", 0}, {"manual", 1}};
    if (!top.Choice("mode", kModes, mode, true)) return false;
    state.manual = mode == 1;
    const Json* signals = top.Find("signals");
    if (!signals || !signals->is_array()) return top.Fail("signals", "must be an array");
    Index byName;
    for (size_t i = 0; i < loaded.signals.size(); ++i)
        byName.emplace(loaded.signals[i].name, static_cast<uint32_t>(i));
    std::vector<uint8_t> given(loaded.signals.size(), 0);
    for (size_t i = 0; i < signals->size(); ++i) {
        const Json& j = (*signals)[i];
        Entry e(j, Where("signals", i, j), error);
        std::string name;
        if (!e.Object({"name", "blocked", "value", "physical", "time", "physicalTime"}) ||
            !e.Text("name", name, true))
            return false;
        for (std::string_view field : {"blocked", "value", "physical", "time", "physicalTime"})
            if (!e.Find(field)) return e.Fail(field, "is missing");
        auto it = byName.find(name);
        if (it == byName.end()) return e.Fail("name", "names no signal of the cell");
        if (given[it->second]++) return e.Fail("name", "is given by an earlier entry too");
        CellState::Changed& c = state.signals.emplace_back();
        c.index = it->second;
        const uint32_t type = loaded.signals[c.index].type;
        const uint32_t width = loaded.signals[c.index].width;
        if (!e.Bool("blocked", c.blocked) || !e.SignalValue("value", type, width, c.logical) ||
            !e.SignalValue("physical", type, width, c.physical) ||
            !e.Unsigned("time", 0, kMaxTimeMs, c.logical.timeMs) ||
            !e.Unsigned("physicalTime", 0, kMaxTimeMs, c.physical.timeMs))
            return false;
    }
    return true;
}

Cell GenerateCell(size_t signals, uint32_t seed) {
    // Every tenth signal of a decade: three DI, two DO, a GI, a GO, two AI and an AO, so that
    // 70% are digital and 30% analog.
    static constexpr uint32_t kDecade[10] = {kDI, kDI, kDI, kDO, kDO, kGI, kGO, kAI, kAI, kAO};
    static constexpr const char* kCategories[] = {"", "safety", "process", "cell"};
    constexpr size_t kSignalsPerUnit = 32;
    constexpr size_t kUnitsPerBus = 16;
    constexpr size_t kMaxBuses = 8;

    Random random(seed);
    Cell cell;
    size_t unitCount = signals == 0 ? 1 : (signals + kSignalsPerUnit - 1) / kSignalsPerUnit;
    size_t busCount = std::min(kMaxBuses, (unitCount + kUnitsPerBus - 1) / kUnitsPerBus);
    for (size_t b = 0; b < busCount; ++b) {
        Bus& bus = cell.buses.emplace_back();
        bus.name = Numbered("bus_", b, 2);
        bus.type = b == 0 ? "Local" : "Fieldbus";
        if (random.Below(8) == 0) bus.logicalState = kBusStopped, bus.physicalState = 1;
    }
    cell.units.reserve(unitCount);
    for (size_t u = 0; u < unitCount; ++u) {
        Unit& unit = cell.units.emplace_back();
        unit.name = Numbered("unit_", u, 4);
        unit.type = random.Below(2) ? "DIO16" : "AIO8";
        unit.bus = static_cast<uint32_t>(u % busCount);
        unit.address = std::to_string(10 + u % 54);
        if (random.Below(10) == 0) unit.logicalState = kUnitDisabled, unit.physicalState = 1;
        unit.access = 1 + random.Below(31);
    }
    cell.signals.reserve(signals);
    for (size_t i = 0; i < signals; ++i) {
        Signal& s = cell.signals.emplace_back();
        s.name = Numbered("sig_", i, 5);
        s.type = kDecade[i % 10];
        s.unit = static_cast<uint32_t>(i / kSignalsPerUnit);
        s.category = kCategories[random.Below(4)];
        s.blocked = random.Below(50) == 0;
        s.access = random.Below(32);
        s.quality = random.Below(20) == 0 ? kQualityBad : kQualityGood;
        s.logical.timeMs = 1700000000000ull + random.Below(86400000);
        if (s.type == kDI || s.type == kDO)
            s.logical.digital = random.Below(2);
        else if (IsDigital(s.type))
            s.logical.digital = random.Below(256);
        else
            s.logical.analog = static_cast<float>(random.Below(20001)) / 8.0f - 1250.0f;
        // Bytes and words, in turn by decade: every value drawn fits either.
        if (s.type == kGI || s.type == kGO) s.width = (i / 10) % 2 ? 16 : 8;
        s.physical = s.logical;
    }
    return cell;
}

}  // namespace zel::sim
