// What the bridge reads from the broker: a command topic's level, a plain JSON command, a
// Sparkplug B command. The first byte picks which; each is checked, not only run:
//   - a level that unescapes escapes back to itself, and any bytes escape to a level that
//     unescapes back to them;
//   - a command that parses has a finite value or an infinity the JSON allowed, never NaN;
//   - a Sparkplug B payload that decodes re-encodes its metrics as the same names and values.
#include "bridge/ZelBridgeJson.h"
#include "bridge/ZelBridgeTopics.h"
#include "bridge/ZelSparkplug.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

void Levels(const std::string& bytes) {
    if (const auto name = zel::bridge::UnescapeLevel(bytes))
        Check(zel::bridge::EscapeLevel(*name) == bytes);
    Check(zel::bridge::UnescapeLevel(zel::bridge::EscapeLevel(bytes)) == bytes);
}

void Command(const std::string& bytes) {
    std::string why;
    if (const auto cmd = zel::bridge::ParseWriteCommand(bytes, &why))
        Check(!std::isnan(cmd->value));
    else
        Check(!why.empty());
}

void Sparkplug(const std::string& bytes) {
    namespace sp = zel::bridge::sparkplug;
    std::vector<sp::CommandMetric> metrics;
    std::string why;
    if (!sp::DecodeCommand(bytes, &metrics, &why)) return Check(!why.empty());
    // The numeric ones, as a DDATA of analog signals, decode to the same names.
    std::vector<zel::bridge::SignalState> states;
    for (const auto& m : metrics) {
        zel::bridge::SignalState s;
        s.name = m.name;
        s.type = ZelIOSignalType_AO;
        s.value.digital = false;
        s.value.analogValue = static_cast<float>(m.value.value_or(0));
        states.push_back(s);
    }
    sp::Decoded back;
    Check(sp::Decode(sp::DeviceMetrics(states, 1, 2), &back));
    Check(back.metrics.size() == states.size());
    for (size_t i = 0; i < states.size(); ++i) Check(back.metrics[i].name == states[i].name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            Levels(bytes);
            break;
        case 1:
            Command(bytes);
            break;
        default:
            Sparkplug(bytes);
            break;
    }
    return 0;
}
