#include "bridge/ZelBridge.h"

#include "bridge/ZelBridgeJson.h"
#include "bridge/ZelBridgeTopics.h"
#include "bridge/ZelSparkplug.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

namespace zel::bridge {
namespace {

namespace zc = zel::client;
using Clock = std::chrono::steady_clock;

std::uint64_t NowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// A write command, from the network thread to the request thread.
struct Command {
    size_t controller;
    std::string signal;
    std::string payload;                  // plain JSON: the command's text
    std::optional<double> value;          // Sparkplug B: the metric's value, decoded
    std::string replyTopic, correlation;  // plain JSON: where the reply goes
    bool sparkplug = false;
    bool badLevel = false;  // the topic's level is no escaped name: signal holds it as it came
};

}  // namespace

struct Bridge::Impl {
    // One controller. The objects are the request thread's; the rest is guarded by the
    // bridge's lock.
    struct Controller {
        ControllerSpec spec;
        TopicLayout topics;

        // The request thread's.
        std::optional<zc::IOSystem> io;
        zc::Watch watch;
        Clock::time_point nextAttempt{};
        std::chrono::milliseconds wait{0};

        // Guarded by the bridge's lock.
        SignalStore store;
        bool up = false;
        std::string reason = "not yet connected";
        bool stateDirty = true;    // the state topic is to be published
        bool unitsWanted = false;  // the request thread is to read units and buses
        bool unitsDirty = false;   // units and buses read and not yet published
        std::vector<zc::Unit> units;
        std::vector<zc::Bus> buses;
        bool born = false;  // Sparkplug: DBIRTH sent in this session

        Controller(const std::string& root, ControllerSpec s)
            : spec(std::move(s)), topics(root, spec.name) {}
    };

    BridgeOptions options;
    bool sparkplug;
    std::optional<sparkplug::Topics> spTopics;
    std::vector<std::unique_ptr<Controller>> controllers;
    std::unique_ptr<MqttClient> mqtt;

    mutable std::mutex m;
    std::condition_variable publishWake, requestWake;
    bool stopping = false;
    bool connected = false;
    bool newSession = false;  // a session began or a rebirth was asked for: births, resends
    std::uint64_t sessions = 0, messages = 0, commandCount = 0, refused = 0;
    std::string refusedBy;
    std::deque<Command> commands;
    std::atomic<size_t> inFlight{0};
    // The QoS 1 messages not yet acknowledged, by message id, and those of them that the last
    // session left (see StaleGone).
    std::mutex acks;
    std::unordered_set<int> unacked, stale, early;
    bool sendingQos1 = false;  // Sends are one at a time: under the bridge's lock
    Clock::time_point staleUntil;
    std::atomic<std::uint8_t> bdSeq{0};  // of the session the will is set for
    sparkplug::Sequence seq;             // the publisher thread's

    std::thread publisher, requests;

    Impl(BridgeOptions o, std::vector<ControllerSpec> specs)
        : options(std::move(o)), sparkplug(!options.group.empty()) {
        if (sparkplug) spTopics.emplace(options.group, options.node);
        for (ControllerSpec& s : specs)
            controllers.push_back(std::make_unique<Controller>(options.root, std::move(s)));
    }

    // --- the watch sinks (the connection component's threads)

    void Fold(Controller& c, const zc::WatchBatch& batch) {
        using Kind = zc::WatchBatch::Kind;
        std::lock_guard hold(m);
        if (batch.kind == Kind::Interrupted) {
            if (c.up || c.reason.empty()) c.stateDirty = true;
            c.up = false;
            c.reason =
                batch.error.text.empty() ? zc::DescribeResult(batch.error.hr) : batch.error.text;
            if (!sparkplug) c.store.MarkUnknown();
        } else if (batch.kind == Kind::Change) {
            for (size_t i = 0; i < batch.signals.size(); ++i)
                c.store.Change(SignalState::From(batch.signals[i]), i == 0 ? batch.coalesced : 0);
            // Published right here when the broker has room and no session work waits: a hand-
            // over to the publisher thread would add its wake-up to every change's latency.
            if (connected && !newSession && !stopping && Room() > 0 && PublishOne(c)) return;
        } else {
            std::vector<SignalState> all;
            all.reserve(batch.signals.size());
            for (const zc::SignalEx& s : batch.signals) all.push_back(SignalState::From(s));
            c.store.Full(std::move(all));
            if (!c.up) c.stateDirty = true;
            c.up = true;
            c.reason.clear();
            c.born = false;  // a fresh DBIRTH carries the full set
            c.unitsWanted = !sparkplug;
            requestWake.notify_one();
        }
        publishWake.notify_one();
    }

    // --- the broker's events (libmosquitto's network thread)

    void Connected() {
        {
            std::lock_guard hold(acks);
            stale = unacked;
            staleUntil = Clock::now() + std::chrono::seconds(5);
        }
        std::lock_guard hold(m);
        connected = true;
        refusedBy.clear();
        newSession = true;
        ++sessions;
        inFlight = 0;  // what the last session had in flight is gone or resent by the client
        publishWake.notify_one();
    }

    void Refused(const std::string& why) {
        std::lock_guard hold(m);
        refusedBy = why;
    }

    void Disconnected(int rc) {
        std::lock_guard hold(m);
        if (connected && rc != 0) ++bdSeq;  // the next session's NBIRTH and will
        connected = false;
    }

    Will NextWill() {
        if (sparkplug)
            return {spTopics->Node("NDEATH"), sparkplug::NodeDeath(bdSeq, NowMs()), 1, false};
        return {TopicLayout::BridgeState(options.root, options.node),
                BridgeStateJson(false, options.node), 1, true};
    }

    void Published(int mid) {
        size_t n = inFlight.load();
        while (n > 0 && !inFlight.compare_exchange_weak(n, n - 1)) {
        }
        {
            std::lock_guard hold(acks);
            // An acknowledgement can come before Send has noted the message it acknowledges;
            // an unknown id while no QoS 1 message is being sent is a QoS 0 message's.
            if (!unacked.erase(mid) && sendingQos1) early.insert(mid);
            if (stale.erase(mid) && stale.empty()) publishWake.notify_one();
        }
        publishWake.notify_one();
    }

    // Whether the last session's QoS 1 messages, which the client sends again in the new one,
    // are all through: a state sent afresh before them would be overwritten by its older self.
    // Those the client drops never come: after a few seconds the bridge goes on without them.
    bool StaleGone() {
        std::lock_guard hold(acks);
        if (!stale.empty() && Clock::now() > staleUntil) {
            for (const int mid : stale) unacked.erase(mid);
            stale.clear();
        }
        return stale.empty();
    }

    void Received(const Message& msg) {
        if (sparkplug) return ReceivedSparkplug(msg);
        for (size_t i = 0; i < controllers.size(); ++i) {
            const auto level = controllers[i]->topics.WrittenLevel(msg.topic);
            if (!level) continue;
            const auto name = UnescapeLevel(*level);
            Queue({i, name.value_or(*level), msg.payload, std::nullopt,
                   msg.responseTopic.empty() ? controllers[i]->topics.ReplyLevel(*level)
                                             : msg.responseTopic,
                   msg.correlation, false, !name});
            return;
        }
    }

    void ReceivedSparkplug(const Message& msg) {
        std::vector<sparkplug::CommandMetric> metrics;
        std::string why;
        if (msg.topic == spTopics->Node("NCMD")) {
            if (!sparkplug::DecodeCommand(msg.payload, &metrics, &why)) return Refuse("NCMD", why);
            for (const auto& metric : metrics)
                if (metric.name == sparkplug::kRebirth && metric.value.value_or(0) != 0) {
                    std::lock_guard hold(m);
                    newSession = true;
                    publishWake.notify_one();
                }
            return;
        }
        const auto device = spTopics->CommandedDevice(msg.topic);
        if (!device) return;
        for (size_t i = 0; i < controllers.size(); ++i) {
            if (controllers[i]->spec.name != *device) continue;
            if (!sparkplug::DecodeCommand(msg.payload, &metrics, &why))
                return Refuse(controllers[i]->spec.name, why);
            for (auto& metric : metrics)
                Queue({i, std::move(metric.name), {}, metric.value, {}, {}, true});
            return;
        }
    }

    void Queue(Command c) {
        std::lock_guard hold(m);
        ++commandCount;
        commands.push_back(std::move(c));
        requestWake.notify_one();
    }

    void Refuse(const std::string& where, const std::string& why) {
        {
            std::lock_guard hold(m);
            ++commandCount;
            ++refused;
        }
        std::fprintf(stderr, "zelio: bridge: %s: command refused: %s\n", where.c_str(),
                     why.c_str());
    }

    // --- publishing (the lock held)

    bool Send(const std::string& topic, std::string_view payload, int qos, bool retain,
              std::string_view correlation = {}) {
        int mid = 0;
        if (qos > 0) {
            std::lock_guard hold(acks);
            sendingQos1 = true;
        }
        const bool sent = mqtt->Publish(topic, payload, qos, retain, correlation, &mid);
        if (qos > 0) {
            std::lock_guard hold(acks);
            if (sent && !early.erase(mid)) unacked.insert(mid);
            early.clear();  // what is left were QoS 0 messages' ids
            sendingQos1 = false;
        }
        if (!sent) return false;
        ++inFlight;
        ++messages;
        return true;
    }

    size_t Room() const {
        const size_t n = inFlight.load();
        return n < options.window ? options.window - n : 0;
    }

    // Begins a session: the bridge's own state, the subscriptions, every state again.
    // Stays to do when the client refuses the first message, so that the next pass begins again.
    bool BeginSession() {
        if (sparkplug) {
            const std::uint64_t s = seq.Birth();
            if (!Send(spTopics->Node("NBIRTH"), sparkplug::NodeBirth(bdSeq, s, NowMs()), 0, false))
                return false;
            newSession = false;
            mqtt->Subscribe(spTopics->Node("NCMD"), 1);
            if (options.mayWrite) mqtt->Subscribe(spTopics->DeviceCommandFilter(), 1);
            for (auto& c : controllers) c->born = false;
            return true;
        }
        if (!Send(TopicLayout::BridgeState(options.root, options.node),
                  BridgeStateJson(true, options.node), options.qos, true))
            return false;
        newSession = false;
        for (auto& c : controllers) {
            if (options.mayWrite) mqtt->Subscribe(c->topics.WriteFilter(), options.qos);
            c->stateDirty = true;
            c->unitsDirty = !c->units.empty() || !c->buses.empty();
            c->store.ResendAll();
        }
        return true;
    }

    bool PublishJson(Controller& c) {
        if (c.stateDirty) {
            if (!Send(c.topics.State(), ControllerStateJson(c.up, c.reason, options.node),
                      options.qos, true))
                return false;
            c.stateDirty = false;
        }
        if (c.unitsDirty && Room() > 0) {
            for (const zc::Unit& u : c.units)
                if (!Send(c.topics.Unit(u.name), UnitJson(u), options.qos, true)) return false;
            for (const zc::Bus& b : c.buses)
                if (!Send(c.topics.Bus(b.name), BusJson(b), options.qos, true)) return false;
            c.unitsDirty = false;
        }
        std::vector<SignalState> batch;
        c.store.Take(Room(), &batch);
        for (const SignalState& s : batch)
            if (!Send(c.topics.Signal(s.name), SignalJson(s), options.qos, true)) return false;
        return true;
    }

    bool PublishSparkplug(Controller& c) {
        const std::uint64_t now = NowMs();
        if (!c.up) {
            if (!c.born) return true;
            c.born = false;
            return Send(spTopics->Device("DDEATH", c.spec.name),
                        sparkplug::DeviceDeath(seq.Next(), now), 0, false);
        }
        if (!c.born) {
            c.store.ClearMarks();
            c.born = true;
            return Send(spTopics->Device("DBIRTH", c.spec.name),
                        sparkplug::DeviceMetrics(c.store.All(), seq.Next(), now), 0, false);
        }
        if (!c.store.HasPending() || Room() == 0) return true;
        // One DDATA carries many metrics: the window counts messages, so take a bounded set.
        std::vector<SignalState> batch;
        c.store.Take(1024, &batch);
        return Send(spTopics->Device("DDATA", c.spec.name),
                    sparkplug::DeviceMetrics(batch, seq.Next(), now), 0, false);
    }

    bool PublishOne(Controller& c) { return sparkplug ? PublishSparkplug(c) : PublishJson(c); }

    bool Work() const {
        if (!connected) return false;
        if (newSession) return true;
        if (Room() == 0) return false;
        for (const auto& c : controllers) {
            if (c->store.HasPending()) return true;
            if (sparkplug ? c->born != c->up : c->stateDirty || c->unitsDirty) return true;
        }
        return false;
    }

    void PublishLoop() {
        std::unique_lock hold(m);
        while (!stopping) {
            publishWake.wait_for(hold, std::chrono::milliseconds(200),
                                 [&] { return stopping || Work(); });
            if (stopping || !Work()) continue;
            if (newSession && !StaleGone()) {
                publishWake.wait_for(hold, std::chrono::milliseconds(20));
                continue;
            }
            bool sent = !newSession || BeginSession();
            for (size_t i = 0; sent && i < controllers.size() && Room() > 0; ++i)
                sent = PublishOne(*controllers[i]);
            // The client refused: the session is ending, and its end is reported soon.
            if (!sent) publishWake.wait_for(hold, std::chrono::milliseconds(50));
        }
    }

    // --- requests (the request thread)

    // Opens the controller and starts its watch; on failure the state says why and the next
    // attempt waits longer.
    void Open(Controller& c) {
        std::string why;
        zc::Result<zc::IOSystem> made = zc::IOSystem::Open(c.spec.url, options.create);
        if (made) {
            c.io.emplace(std::move(made.value()));
            zc::Result<zc::Watch> watch =
                c.io->Watch({}, {}, [this, &c](const zc::WatchBatch& b) { Fold(c, b); });
            if (watch)
                c.watch = std::move(watch.value());
            else
                why = "watching: " + watch.error().text;
        } else {
            why = made.error().text;
            if (!made.error().reason.empty()) why += " (" + made.error().reason + ")";
        }
        if (why.empty()) {
            c.wait = std::chrono::milliseconds(0);
            return;
        }
        c.io.reset();
        c.wait = c.wait.count() == 0 ? options.firstRetry : std::min(c.wait * 2, options.lastRetry);
        c.nextAttempt = Clock::now() + c.wait;
        std::lock_guard hold(m);
        if (c.reason != why) c.stateDirty = true;
        c.reason = why;
        publishWake.notify_one();
    }

    void ReadUnits(Controller& c) {
        std::vector<zc::Unit> units;
        std::vector<zc::Bus> buses;
        try {
            for (const zc::Unit& u : c.io->Units()) units.push_back(u);
            for (const zc::Bus& b : c.io->Buses()) buses.push_back(b);
        } catch (const zc::Error&) {
            return;  // the link went again; the next full batch asks once more
        }
        std::lock_guard hold(m);
        c.units = std::move(units);
        c.buses = std::move(buses);
        c.unitsDirty = true;
        publishWake.notify_one();
    }

    // Carries out one command and publishes its reply (plain JSON mode); in Sparkplug B mode
    // the new value goes out as DDATA through the watch, and a refusal is said on stderr.
    void Carry(const Command& cmd) {
        Controller& c = *controllers[cmd.controller];
        std::string why, id;
        HRESULT hr = S_OK;
        double value = 0;
        if (cmd.badLevel) {
            why = "the topic level '" + cmd.signal +
                  "' is no signal name as the bridge escapes them ('/', '+', '#', '$', '%' and "
                  "control characters as %XX)";
        } else if (cmd.sparkplug) {
            if (cmd.value)
                value = *cmd.value;
            else
                why = "the metric has no numeric value";
        } else if (const auto parsed = ParseWriteCommand(cmd.payload, &why)) {
            value = parsed->value;
            id = parsed->id;
        }
        if (why.empty() && !(options.mayWrite && options.mayWrite(cmd.signal)))
            why = "writing " + cmd.signal + " is not allowed (see --allow-write)";
        if (why.empty() && !c.watch.running()) why = "the controller is not connected";
        std::optional<SignalState> after;
        if (why.empty()) {
            const zc::CallOptions call{options.requestTimeout};
            if (zc::Result<void> written = c.io->Write(cmd.signal, value, call); !written) {
                hr = written.hr();
                why = written.error().text;
                if (why.empty()) why = "the controller refused the write";
            } else if (zc::Result<zc::SignalEx> read = c.io->Read(cmd.signal, call); read) {
                after = SignalState::From(read.value());
            } else {
                hr = read.hr();
                why = "written, but reading it back failed: " + read.error().text;
            }
        }
        if (!why.empty()) {
            std::lock_guard hold(m);
            ++refused;
        }
        if (cmd.sparkplug) {
            if (!why.empty())
                std::fprintf(stderr, "zelio: bridge: %s: DCMD %s refused: %s\n",
                             c.spec.name.c_str(), cmd.signal.c_str(), why.c_str());
            return;
        }
        const std::string reply =
            why.empty() ? WriteDoneJson(*after, id) : WriteRefusedJson(cmd.signal, id, why, hr);

        std::lock_guard hold(m);
        Send(cmd.replyTopic, reply, options.qos, false, cmd.correlation);
    }

    void RequestLoop() {
        const zc::Runtime runtime;
        std::unique_lock hold(m);
        while (!stopping) {
            Clock::time_point next = Clock::now() + std::chrono::seconds(1);
            std::vector<Controller*> toOpen, toRead;
            for (auto& c : controllers) {
                if (!c->watch.running()) {
                    if (c->nextAttempt <= Clock::now())
                        toOpen.push_back(c.get());
                    else
                        next = std::min(next, c->nextAttempt);
                } else if (c->unitsWanted) {
                    c->unitsWanted = false;
                    toRead.push_back(c.get());
                }
            }
            if (toOpen.empty() && toRead.empty() && commands.empty()) {
                requestWake.wait_until(hold, next);
                continue;
            }
            std::deque<Command> todo;
            todo.swap(commands);
            hold.unlock();
            for (Controller* c : toOpen) Open(*c);
            for (Controller* c : toRead) ReadUnits(*c);
            for (const Command& cmd : todo) Carry(cmd);
            hold.lock();
        }
        hold.unlock();
        for (auto& c : controllers) {
            (void)c->watch.Stop();
            c->io.reset();
        }
    }
};

Bridge::Bridge(BridgeOptions options, std::vector<ControllerSpec> controllers)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(controllers))) {}

Bridge::~Bridge() {
    Stop();
}

bool Bridge::Start(std::string* why) {
    Impl& b = *impl_;
    MqttClient::Events events;
    events.connected = [&b] { b.Connected(); };
    events.refused = [&b](const std::string& why) { b.Refused(why); };
    events.disconnected = [&b](int rc) { b.Disconnected(rc); };
    events.nextWill = [&b] { return b.NextWill(); };
    events.message = [&b](const Message& msg) { b.Received(msg); };
    events.published = [&b](int mid) { b.Published(mid); };
    BrokerOptions broker = b.options.broker;
    if (broker.clientId.empty())
        broker.clientId = (b.sparkplug ? "zelio-sp-" : "zelio-bridge-") + b.options.node;
    b.mqtt = std::make_unique<MqttClient>(std::move(broker), std::move(events));
    if (!b.mqtt->Start(why)) return false;
    b.publisher = std::thread([&b] { b.PublishLoop(); });
    b.requests = std::thread([&b] { b.RequestLoop(); });
    return true;
}

void Bridge::Stop() {
    Impl& b = *impl_;
    if (!b.publisher.joinable()) return;
    {
        std::lock_guard hold(b.m);
        b.stopping = true;
        b.requestWake.notify_all();
        b.publishWake.notify_all();
    }
    b.requests.join();
    b.publisher.join();
    {
        // Goodbye, as the will would have said it.
        std::lock_guard hold(b.m);
        if (b.connected) {
            const Will will = b.NextWill();
            b.mqtt->Publish(will.topic, will.payload, will.qos, will.retain);
        }
    }
    b.mqtt->Stop();
}

BridgeCounters Bridge::Counters() const {
    const Impl& b = *impl_;
    std::lock_guard hold(b.m);
    BridgeCounters c;
    c.controllers = b.controllers.size();
    for (const auto& one : b.controllers) {
        c.up += one->up;
        const StoreCounts& s = one->store.counts();
        c.signals.changes += s.changes;
        c.signals.published += s.published;
        c.signals.coalesced += s.coalesced;
        c.signals.pending += s.pending;
    }
    c.messages = b.messages;
    c.sessions = b.sessions;
    c.commands = b.commandCount;
    c.refused = b.refused;
    c.connected = b.connected;
    c.refusedBy = b.refusedBy;
    return c;
}

std::string Bridge::StatusText(const BridgeCounters& c) {
    const std::string broker = c.connected           ? "connected"
                               : c.refusedBy.empty() ? "away"
                                                     : "refuses us (" + c.refusedBy + ")";
    char text[256];
    std::snprintf(
        text, sizeof text,
        "broker %s, controllers %zu/%zu up, changes %llu: published %llu, coalesced %llu, "
        "pending %llu; reconnects %llu",
        broker.c_str(), c.up, c.controllers, static_cast<unsigned long long>(c.signals.changes),
        static_cast<unsigned long long>(c.signals.published),
        static_cast<unsigned long long>(c.signals.coalesced),
        static_cast<unsigned long long>(c.signals.pending),
        static_cast<unsigned long long>(c.reconnects()));
    return text;
}

std::string Bridge::StatusJson(const BridgeCounters& c) {
    return nlohmann::json{{"connected", c.connected},
                          {"controllers", c.controllers},
                          {"up", c.up},
                          {"changes", c.signals.changes},
                          {"published", c.signals.published},
                          {"coalesced", c.signals.coalesced},
                          {"pending", c.signals.pending},
                          {"messages", c.messages},
                          {"reconnects", c.reconnects()},
                          {"commands", c.commands},
                          {"refused", c.refused}}
        .dump();
}

}  // namespace zel::bridge
