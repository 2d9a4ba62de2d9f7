#include "bridge/ZelBridgeJson.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace zel::bridge {
namespace {

using nlohmann::json;

const char* TypeName(ZelIOSignalType t) {
    switch (t) {
        case ZelIOSignalType_DI:
            return "DI";
        case ZelIOSignalType_DO:
            return "DO";
        case ZelIOSignalType_GI:
            return "GI";
        case ZelIOSignalType_GO:
            return "GO";
        case ZelIOSignalType_AI:
            return "AI";
        case ZelIOSignalType_AO:
            return "AO";
        default:
            return "-";
    }
}

// Text that is not UTF-8 (a broken name) is replaced, never a reason to throw.
std::string Dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

const char* QualityName(ZelIOSignalValueQuality q) {
    return q == IOSignalValueQuality_Good  ? "good"
           : q == IOSignalValueQuality_Bad ? "bad"
                                           : "unknown";
}

const char* UnitLogicalName(ZelIOUnitLogicalState s) {
    return s == IOUnitLogicalState_Enabled    ? "enabled"
           : s == IOUnitLogicalState_Disabled ? "disabled"
                                              : "unknown";
}

const char* UnitPhysicalName(ZelIOUnitPhysicalState s) {
    static const char* const kNames[] = {"unknown",     "deactivated",  "running", "error",
                                         "unconnected", "unconfigured", "startup", "init"};
    return s >= 0 && s <= IOUnitPhysicalState_Init ? kNames[s] : "unknown";
}

const char* BusLogicalName(ZelIOBusLogicalState s) {
    return s == IOBusLogicalState_Started   ? "started"
           : s == IOBusLogicalState_Stopped ? "stopped"
                                            : "unknown";
}

const char* BusPhysicalName(ZelIOBusPhysicalState s) {
    static const char* const kNames[] = {"unknown", "halted",  "running",
                                         "error",   "startup", "init"};
    return s >= 0 && s <= IOBusPhysicalState_Init ? kNames[s] : "unknown";
}

// The double whose shortest text is the float's (22.525, not 22.524999618530273), as the tool
// writes an analog value.
double FloatAsDouble(float f) {
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text, f);
    double d = 0;
    std::from_chars(text, r.ptr, d);
    return d;
}

json SignalObject(const SignalState& s) {
    json j;
    j["name"] = s.name;
    j["type"] = TypeName(s.type);
    if (s.value.digital)
        j["value"] = s.value.digitalValue;
    else if (std::isfinite(s.value.analogValue))
        j["value"] = FloatAsDouble(s.value.analogValue);
    else
        j["value"] = nullptr;
    j["time"] = UtcText(s.value.time);
    j["quality"] = QualityName(s.value.quality);
    j["blocked"] = s.blocked;
    return j;
}

// Days since 1970-01-01 to the civil date (the proleptic Gregorian calendar).
void CivilFromDays(long long z, int* y, unsigned* m, unsigned* d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int>(yoe + era * 400 + (*m <= 2));
}

}  // namespace

std::string UtcText(ULONGLONG ms) {
    const ULONGLONG seconds = ms / 1000;
    int y = 0;
    unsigned mo = 0, d = 0;
    CivilFromDays(static_cast<long long>(seconds / 86400), &y, &mo, &d);
    const unsigned daySeconds = static_cast<unsigned>(seconds % 86400);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02u:%02u:%02u.%03uZ", y, mo, d,
                  daySeconds / 3600, daySeconds / 60 % 60, daySeconds % 60,
                  static_cast<unsigned>(ms % 1000));
    return text;
}

std::string SignalJson(const SignalState& s) {
    return Dump(SignalObject(s));
}

std::string UnitJson(const zel::client::Unit& u) {
    return Dump(json{{"name", u.name},
                     {"type", u.type},
                     {"bus", u.bus},
                     {"address", u.address},
                     {"logical", UnitLogicalName(u.logical)},
                     {"physical", UnitPhysicalName(u.physical)}});
}

std::string BusJson(const zel::client::Bus& b) {
    return Dump(json{{"name", b.name},
                     {"type", b.type},
                     {"logical", BusLogicalName(b.logical)},
                     {"physical", BusPhysicalName(b.physical)}});
}

std::string ControllerStateJson(bool up, std::string_view reason, std::string_view node) {
    json j{{"state", up ? "up" : "down"}, {"bridge", node}};
    if (!up && !reason.empty()) j["reason"] = reason;
    return Dump(j);
}

std::string BridgeStateJson(bool online, std::string_view node) {
    return Dump(json{{"state", online ? "online" : "offline"}, {"node", node}});
}

std::optional<WriteCommand> ParseWriteCommand(std::string_view payload, std::string* why) {
    const json j = json::parse(payload.begin(), payload.end(), nullptr, false);
    WriteCommand c;
    const json* value = &j;
    if (j.is_object()) {
        const auto v = j.find("value");
        if (v == j.end()) {
            *why = "the command has no \"value\"";
            return std::nullopt;
        }
        value = &*v;
        if (const auto id = j.find("id"); id != j.end()) {
            if (!id->is_string()) {
                *why = "the command's \"id\" is not a string";
                return std::nullopt;
            }
            c.id = id->get<std::string>();
        }
    }
    if (value->is_boolean()) {
        c.value = value->get<bool>() ? 1 : 0;
    } else if (value->is_number()) {
        c.value = value->get<double>();
    } else {
        *why = j.is_discarded() ? "the command is not JSON: a number, true, false or an object"
                                : "the command's value is not a number";
        return std::nullopt;
    }
    return c;
}

std::string WriteDoneJson(const SignalState& after, std::string_view id) {
    json j{{"name", after.name}, {"ok", true}, {"signal", SignalObject(after)}};
    if (!id.empty()) j["id"] = id;
    return Dump(j);
}

std::string WriteRefusedJson(std::string_view name, std::string_view id, std::string_view reason,
                             HRESULT hr) {
    json j{{"name", name}, {"ok", false}, {"error", reason}};
    if (FAILED(hr)) j["result"] = zel::client::DescribeResult(hr);
    if (!id.empty()) j["id"] = id;
    return Dump(j);
}

}  // namespace zel::bridge
