// One bridge process's engine: it watches its controllers and keeps the broker's view of them
// current, in plain JSON (ZelBridgeTopics.h) or Sparkplug B (ZelSparkplug.h).
//
// Threads and hand-overs:
//   - the connection component's threads deliver each controller's watch batches, which are
//     folded into that controller's store under the bridge's lock; a change is published there
//     and then when the broker client has room and no session work waits;
//   - the publisher thread does the rest under the same lock (so that Sparkplug's seq is one
//     counter): sessions, births, deaths, and whatever waited for room, never more than
//     `window` messages the broker client has not yet sent;
//   - the request thread opens the controllers (and again, with a growing wait, while one
//     cannot be reached), reads their units and buses, and carries out write commands, whose
//     replies it publishes itself;
//   - libmosquitto's network thread reports sessions and delivers commands, which it queues for
//     the request thread.
#pragma once

#include "bridge/ZelMqtt.h"
#include "bridge/ZelSignalStore.h"
#include "client/ZelClient.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zel::bridge {

struct ControllerSpec {
    std::string name;  // its topic level (escaped when published)
    std::string url;   // what Init is given: /NAME/IOSYSTEM
};

struct BridgeOptions {
    BrokerOptions broker;
    int qos = 1;                 // of states and replies (births and deaths: as Sparkplug says)
    std::string root = "zelio";  // plain JSON mode's topic root
    std::string group;           // Sparkplug B mode's group; empty: plain JSON
    std::string node;            // this bridge: the edge node id, the $bridge topic's level
    // Which signals a command may write; empty: none.
    std::function<bool(std::string_view)> mayWrite;
    zel::client::CreateOptions create;
    std::chrono::milliseconds requestTimeout{5000};
    size_t window = 512;  // messages handed to the broker client and not yet sent
    // The wait before opening a controller again, doubling up to the last.
    std::chrono::milliseconds firstRetry{500}, lastRetry{30000};
};

struct BridgeCounters {
    size_t controllers = 0, up = 0;
    StoreCounts signals;         // summed over the controllers
    std::uint64_t messages = 0;  // every message published
    std::uint64_t sessions = 0;  // broker sessions begun; reconnects are all but the first
    std::uint64_t commands = 0;  // write commands received
    std::uint64_t refused = 0;   // of them, refused (malformed, not allowed, or by the controller)
    bool connected = false;
    std::string refusedBy;  // why the broker refused the last session, if it did
    std::uint64_t reconnects() const { return sessions > 0 ? sessions - 1 : 0; }
};

class Bridge {
  public:
    Bridge(BridgeOptions options, std::vector<ControllerSpec> controllers);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Starts the threads; false (why says so) for options the broker client refuses.
    bool Start(std::string* why);
    // Stops the watches, says goodbye on the broker (offline, NDEATH) and ends the threads.
    void Stop();

    BridgeCounters Counters() const;
    // A line for standard error: what is up, what went out.
    static std::string StatusText(const BridgeCounters& c);
    static std::string StatusJson(const BridgeCounters& c);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zel::bridge
