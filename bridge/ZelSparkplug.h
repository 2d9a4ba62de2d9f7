// Sparkplug B 3.0 for the bridge: the bridge process is an edge node, each controller one of its
// devices, each signal a metric named as the signal.
//
//   NBIRTH  on every new session: bdSeq, "Node Control/Rebirth", seq 0
//   DBIRTH  each controller that is up, with every signal (again when it comes back)
//   DDATA   the signals that changed
//   DDEATH  a controller whose link is lost
//   NDEATH  the last will: the bdSeq of the NBIRTH of that session, no seq
//   NCMD    "Node Control/Rebirth" = true: every birth again
//   DCMD    writes, under the same allow list as plain JSON mode
//
// seq runs 0..255 over every message of a session but NDEATH, and starts again at 0 with each
// NBIRTH; bdSeq runs 0..255 from session to session. Digital signals are Boolean metrics, groups
// UInt32, analog ones Float; each metric's timestamp is its value's time, and its properties
// hold "Quality" (Int32: 192 good, 0 bad, 500 unknown) and "Blocked" (Boolean).
#pragma once

#include "bridge/ZelBridgeState.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel::bridge::sparkplug {

inline constexpr const char* kRebirth = "Node Control/Rebirth";

class Topics {
  public:
    Topics(std::string group, std::string node);
    std::string Node(std::string_view type) const;  // NBIRTH, NDEATH, NCMD
    std::string Device(std::string_view type, std::string_view device) const;
    std::string DeviceCommandFilter() const { return Device("DCMD", "+"); }
    // The controller a DCMD topic names; nullopt for another topic.
    std::optional<std::string> CommandedDevice(std::string_view topic) const;

  private:
    std::string prefix_;  // spBv1.0/GROUP/
    std::string node_;    // the escaped node id
};

// The message counter of one session.
class Sequence {
  public:
    std::uint64_t Birth() {
        next_ = 1;
        return 0;
    }
    std::uint64_t Next() { return next_++; }  // wraps after 255

  private:
    std::uint8_t next_ = 0;
};

std::string NodeBirth(std::uint64_t bdSeq, std::uint64_t seq, std::uint64_t nowMs);
std::string NodeDeath(std::uint64_t bdSeq, std::uint64_t nowMs);
// DBIRTH and DDATA: the metrics of the signals given.
std::string DeviceMetrics(const std::vector<SignalState>& signals, std::uint64_t seq,
                          std::uint64_t nowMs);
std::string DeviceDeath(std::uint64_t seq, std::uint64_t nowMs);

struct CommandMetric {
    std::string name;
    std::optional<double> value;  // nullopt: a type no signal takes (a string, a null)
};

// An NCMD's or DCMD's metrics; false (why says so) for a payload that does not decode.
bool DecodeCommand(std::string_view payload, std::vector<CommandMetric>* out, std::string* why);

// Decoded, for the tests: seq (nullopt when absent), timestamp and each metric's name and value.
struct Decoded {
    std::optional<std::uint64_t> seq;
    std::uint64_t timestamp = 0;
    struct Metric {
        std::string name;
        std::uint32_t datatype = 0;
        std::optional<double> value;
        std::uint64_t timestamp = 0;
        std::vector<std::pair<std::string, double>> properties;
    };
    std::vector<Metric> metrics;
};
bool Decode(std::string_view payload, Decoded* out);

}  // namespace zel::bridge::sparkplug
