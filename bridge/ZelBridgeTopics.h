// Where the bridge publishes, in plain JSON mode:
//
//   ROOT/CONTROLLER/state                 the controller's link state (retained)
//   ROOT/CONTROLLER/signals/NAME          each signal's state (retained)
//   ROOT/CONTROLLER/units/NAME            each unit (retained)
//   ROOT/CONTROLLER/buses/NAME            each bus (retained)
//   ROOT/CONTROLLER/write/NAME            commands to the bridge (when writes are allowed)
//   ROOT/CONTROLLER/reply/NAME            the replies, for clients without a response topic
//   ROOT/$bridge/NODE                     the bridge process itself: its last will (retained)
//
// and in Sparkplug B mode spBv1.0/GROUP/{NBIRTH,NDEATH,NCMD}/NODE and
// spBv1.0/GROUP/{DBIRTH,DDATA,DDEATH,DCMD}/NODE/CONTROLLER.
//
// A name is one topic level. Those MQTT cannot carry as one (with '/', '+', '#', empty) are
// escaped as percent-encoded UTF-8, reversibly: '%' itself, '/', '+', '#', '$' and control
// characters become %XX; the empty name becomes a lone "%", which no other name produces.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zel::bridge {

std::string EscapeLevel(std::string_view name);
// The name again; nullopt for a level no name escapes to (a bad %XX, a wildcard, a '/').
std::optional<std::string> UnescapeLevel(std::string_view level);

class TopicLayout {
  public:
    // root: one or more levels without wildcards ("zelio", "plant/line1/zelio").
    TopicLayout(std::string root, std::string_view controller);

    std::string State() const { return base_ + "state"; }
    std::string Signal(std::string_view name) const { return Under("signals/", name); }
    std::string Unit(std::string_view name) const { return Under("units/", name); }
    std::string Bus(std::string_view name) const { return Under("buses/", name); }
    std::string Write(std::string_view name) const { return Under("write/", name); }
    std::string Reply(std::string_view name) const { return ReplyLevel(EscapeLevel(name)); }
    // The reply topic for a command topic's level as it came, whether it unescapes or not.
    std::string ReplyLevel(std::string_view level) const {
        return base_ + "reply/" + std::string(level);
    }
    // What the bridge subscribes to for this controller's commands.
    std::string WriteFilter() const { return base_ + "write/+"; }
    // The level of a command topic of this controller, as it came (UnescapeLevel gives its
    // signal); nullopt for another topic.
    std::optional<std::string> WrittenLevel(std::string_view topic) const;

    // The bridge process's own state topic.
    static std::string BridgeState(std::string_view root, std::string_view node);

  private:
    std::string Under(std::string_view kind, std::string_view name) const;
    std::string base_;  // ROOT/CONTROLLER/
};

// A root given by the user: false (why says so) for an empty root, a wildcard, an empty level.
bool ValidRoot(std::string_view root, std::string* why);

}  // namespace zel::bridge
