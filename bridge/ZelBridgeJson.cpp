/*
 * Turns signal, unit, bus, controller and bridge states into JSON text, and turns the text of a
 * write command back into a value and an optional id. Each builder assembles a json object and
 * passes it through Dump, so they share one rule for broken text. A signal has a single form,
 * SignalObject, used both alone and inside the reply to a completed write. The id taken from a
 * command is meant to come back in either reply, which leaves it out when empty. Nothing here
 * keeps state between calls.
 */
#include "bridge/ZelBridgeJson.h"

#include "client/ZelRecordWords.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace zel::bridge {
namespace {

using nlohmann::json;
using zel::client::BusLogicalName;
using zel::client::BusPhysicalName;
using zel::client::QualityName;
using zel::client::UnitLogicalName;
using zel::client::UnitPhysicalName;

// Text that is not UTF-8 (a broken name) is replaced, never a reason to throw.
std::string Dump(const json& j) {
    // The indent of -1 keeps the whole object on one line.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The double whose shortest text is the float's (22.525, not 22.524999618530273), as the tool
// writes an analog value.
double FloatAsDouble(float f) {
    char text[32];
    // to_chars writes no terminating zero, so r.ptr is what marks the end of the text for
    // from_chars.
    const auto r = std::to_chars(text, text + sizeof text, f);
    double d = 0;
    std::from_chars(text, r.ptr, d);
    return d;
}

json SignalObject(const SignalState& s) {
    json j;
    j["name"] = s.name;
    j["type"] = zel::client::SignalTypeName(s.type);
    // JSON has no NaN or infinity, so a non-finite analog value goes out as null while the key
    // stays present.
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

}  // namespace

// Takes milliseconds; 3723004 gives second 3723 of day 0, hence 01:02:03.004 as the time part.
std::string UtcText(ULONGLONG ms) {
    const ULONGLONG seconds = ms / 1000;
    long long y = 0;
    unsigned mo = 0, d = 0;
    zel::client::CivilFromDays(static_cast<long long>(seconds / 86400), &y, &mo, &d);
    const unsigned daySeconds = static_cast<unsigned>(seconds % 86400);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02u:%02u:%02u.%03uZ", static_cast<int>(y), mo,
                  d, daySeconds / 3600, daySeconds / 60 % 60, daySeconds % 60,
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
    // A reason is dropped when the controller is up, even if the caller passes one.
    if (!up && !reason.empty()) j["reason"] = reason;
    return Dump(j);
}

std::string BridgeStateJson(bool online, std::string_view node) {
    return Dump(json{{"state", online ? "online" : "offline"}, {"node", node}});
}

std::optional<WriteCommand> ParseWriteCommand(std::string_view payload, std::string* why) {
    // With exceptions off, bad input yields a discarded value, which is neither object, boolean
    // nor number and so ends in the last branch below.
    const json j = json::parse(payload.begin(), payload.end(), nullptr, false);
    WriteCommand c;
    // A bare payload such as 21.5 is itself the value; an object redirects this pointer into j,
    // which must outlive it.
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
    // The library doesn't count booleans as numbers, so they need their own branch: true becomes
    // 1, false 0.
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
    // Nests the object itself; SignalJson's text would end up as a quoted string.
    json j{{"name", after.name}, {"ok", true}, {"signal", SignalObject(after)}};
    if (!id.empty()) j["id"] = id;
    return Dump(j);
}

std::string WriteRefusedJson(std::string_view name, std::string_view id, std::string_view reason,
                             HRESULT hr) {
    json j{{"name", name}, {"ok", false}, {"error", reason}};
    // A success code adds no "result", so a refusal without a failing HRESULT carries the reason
    // alone.
    if (FAILED(hr)) j["result"] = zel::client::DescribeResult(hr);
    if (!id.empty()) j["id"] = id;
    return Dump(j);
}

}  // namespace zel::bridge
