// The IO model of a virtual controller: buses, units on buses, signals on units.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zel::sim {

// A group signal is at most as wide as the value a record carries.
constexpr uint32_t kMaxGroupWidth = 32;

// Signal kinds as the type bits of the search filter.
enum : uint32_t { kDI = 1, kDO = 2, kGI = 4, kGO = 8, kAI = 16, kAO = 32 };
inline bool IsDigital(uint32_t type) {
    return type < kAI;
}

// State numbers as the answer records carry them.
enum : int32_t { kUnitDisabled = 1, kUnitEnabled = 2 };
enum : int32_t { kBusStopped = 1, kBusStarted = 2 };
enum : int32_t { kQualityUnknown = 0, kQualityGood = 1, kQualityBad = 2 };

struct Bus {
    std::string name;
    std::string type;
    int32_t logicalState = kBusStarted;
    int32_t physicalState = 2;  // running
    uint32_t access = 31;
};

struct Unit {
    std::string name;
    std::string type;
    std::string address;
    uint32_t bus = 0;  // index into Cell::buses
    int32_t logicalState = kUnitEnabled;
    int32_t physicalState = 2;  // running
    uint32_t access = 31;
};

struct Value {
    uint64_t timeMs = 0;
    uint32_t digital = 0;  // valid for the digital kinds
    float analog = 0;      // valid for the analog kinds
};

struct Signal {
    std::string name;
    uint32_t type = kDI;
    uint32_t unit = 0;  // index into Cell::units
    std::string category;
    bool blocked = false;
    uint32_t access = 31;
    int32_t quality = kQualityGood;
    uint32_t width = kMaxGroupWidth;  // GI, GO: the bits of the group, which its values fit in
    Value logical;
    Value physical;
};

struct Cell {
    int32_t pageSize = 100;  // the page that RetrieveOptimal (-1) gets
    std::vector<Bus> buses;
    std::vector<Unit> units;
    std::vector<Signal> signals;
};

// Text limits that keep every record readable by the decoders: their text fields hold 99
// characters, and seconds travel as a 32-bit hexadecimal number.
constexpr size_t kMaxTextField = 99;
constexpr uint64_t kMaxTimeMs = 0xFFFFFFFFull * 1000 + 999;

// A cell file larger than this is refused before it is read: about 1.5 million signals, which
// is far more than a controller has, and its parse takes several times its size in memory.
constexpr size_t kMaxCellFileBytes = size_t{512} << 20;

bool ParseCell(std::string_view json, Cell& cell, std::string& error);
std::string CellToJson(const Cell& cell);
Cell GenerateCell(size_t signals, uint32_t seed);
// What a kept cell holds beyond its cell file: the operating mode, and every signal whose blocked
// state, values or time stamps differ from the file's, with its whole state.
struct CellState {
    bool manual = false;
    struct Changed {
        uint32_t index = 0;  // into Cell::signals
        bool blocked = false;
        Value logical, physical;
    };
    std::vector<Changed> signals;
};
// Whether two values and their time stamps are the same (an analog value bit for bit), and two
// forms of one signal have the same blocked state and values.
bool SameValue(const Value& a, const Value& b);
bool SameState(const Signal& a, const Signal& b);
// Tells cells apart: every field of every entry, values and states as loaded included.
uint64_t CellFingerprint(const Cell& cell);
// The state of `now`, a run-time form of `loaded`, in the state file's format.
std::string StateToJson(const Cell& loaded, const Cell& now, bool manual);
// A state file's text, refused unless it is a state of `loaded` (its fingerprint) in every entry.
bool ParseState(std::string_view json, const Cell& loaded, CellState& state, std::string& error);
// The largest state file that `cell` can have; anything larger is not one.
size_t MaxStateBytes(const Cell& cell);

// The type word of the answer records ("IOSigDI" ...); inline, since every record writes one.
inline std::string_view TypeWord(uint32_t type) {
    static constexpr std::string_view kWords[] = {"IOSigDI", "IOSigDO", "IOSigGI",
                                                  "IOSigGO", "IOSigAI", "IOSigAO"};
    const int bit = std::countr_zero(type);
    return bit < 5 && type == 1u << bit ? kWords[bit] : kWords[5];
}
// Why a digital value does not suit the kind (and a group's width), or empty when it does.
std::string CheckDigital(uint32_t type, uint32_t width, uint64_t value);
// "1 bit", "8 bits".
inline std::string Bits(uint32_t width) {
    return std::to_string(width) + (width == 1 ? " bit" : " bits");
}
// The largest value a group of `width` bits holds.
inline uint64_t GroupMax(uint32_t width) {
    return (uint64_t{1} << width) - 1;
}

}  // namespace zel::sim
