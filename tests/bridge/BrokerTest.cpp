// zelio bridge end to end: the tool against Debian's mosquitto and zelio-sim processes on
// loopback, everything started and stopped by process id and bounded in time.
#include "bridge/ZelSparkplug.h"
#include "tests/bridge/BrokerHarness.h"
#include "tests/e2e/SimProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <set>
#include <thread>

namespace zel::bridge::test {
namespace {

using nlohmann::json;

std::string Program(const char* name) {
    return zel::e2e::ProgramDir() + "/" + name;
}

// The names of the cell zelio-sim serves by default, from the simulator itself.
std::set<std::string> CellSignals() {
    std::set<std::string> names;
    // "--write -" makes the simulator print its cell as JSON to standard output; the loop collects
    // it to the end, since it may be longer than one buffer, before it is parsed.
    FILE* p = popen((Program("zelio-sim") + " --write -").c_str(), "r");
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    pclose(p);
    const json cell = json::parse(text);
    for (const json& s : cell["signals"]) names.insert(s["name"].get<std::string>());
    return names;
}

// Text that is not JSON gives a discarded value instead of an exception; is_object() is false for
// it, which StopAndCount relies on.
json Parse(const std::string& payload) {
    return json::parse(payload, nullptr, false);
}

// The signals topics heard under prefix, retained or not, with their latest payload.
std::map<std::string, json> Signals(const std::vector<Heard>& heard, const std::string& prefix) {
    // The key is what follows the prefix, "do_lamp_fault" for "zelio/c1/signals/do_lamp_fault".
    // The list is in order of arrival, so a later message overwrites an earlier one.
    std::map<std::string, json> out;
    for (const Heard& h : heard)
        if (h.topic.starts_with(prefix)) out[h.topic.substr(prefix.size())] = Parse(h.payload);
    return out;
}

// The last JSON status line the bridge wrote.
json LastStatus(const Process& bridge) {
    const std::string out = bridge.Stdout();
    // Skips the newlines at the end, then looks back for the one before the last line: in "A\nB\n"
    // end is 2, the newline is found at 1 and the line starts at 2. Output without any text gives
    // a null value.
    const size_t end = out.find_last_not_of('\n');
    if (end == std::string::npos) return {};
    const size_t start = out.rfind('\n', end);
    return Parse(out.substr(start == std::string::npos ? 0 : start + 1, end + 1));
}

// Gives each test a broker of its own. StartControllers must come before StartBridge, because it
// builds the environment entry that tells the bridge where the controllers are. The bridges are
// locals of the tests, so their destructors kill them before the simulators and the broker go.
class BridgeBrokerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(broker.Start(&why)) << why;
    }

    // zelio-sim processes c1..cN, animated every animateMs (0: still).
    void StartControllers(int n, int animateMs) {
        // Builds the list that names the controllers, "c1=ENDPOINT;c2=ENDPOINT" for two of them,
        // each with the endpoint its simulator reports after its start.
        std::string list;
        for (int i = 0; i < n; ++i) {
            auto sim = std::make_unique<zel::e2e::SimProcess>();
            std::string why;
            std::vector<std::string> args;
            // Each simulator gets a seed of its own, 1 for c1, 2 for c2 and so on.
            if (animateMs > 0)
                args = {"--animate", std::to_string(animateMs), "--animate-seed",
                        std::to_string(i + 1)};
            ASSERT_TRUE(sim->Start(args, 0, &why)) << why;
            list +=
                (list.empty() ? "" : ";") + ("c" + std::to_string(i + 1)) + "=" + sim->Endpoint();
            sims.push_back(std::move(sim));
        }
        controllers = "ZELIO_CONTROLLERS=" + list;
        animate = animateMs;
    }

    // Takes the index into sims, so 0 is c1. The old port is asked for again because a running
    // bridge got the endpoint in its environment at its start and would not learn of a new one.
    void RestartController(int i) {
        std::string why;
        std::vector<std::string> args;
        if (animate > 0) args = {"--animate", std::to_string(animate)};
        const std::uint16_t port = sims[i]->Port();
        ASSERT_TRUE(sims[i]->Start(args, port, &why)) << why;
    }

    // The bridge on this test's broker, unless extra names another.
    void StartBridge(Process& p, const std::string& url, std::vector<std::string> extra,
                     const std::string& node = "n1") {
        std::vector<std::string> args{"--url",  url,  "--json",     "bridge",
                                      "--node", node, "--interval", "0.2"};
        if (std::find(extra.begin(), extra.end(), "--broker") == extra.end())
            args.insert(args.end(), {"--broker", broker.Url()});
        args.insert(args.end(), extra.begin(), extra.end());
        // The node is part of the log name, so two bridges in one test write to separate files,
        // such as bridge-a.out and bridge-b.out.
        ASSERT_TRUE(p.Start(Program("zelio"), args, {controllers}, "bridge-" + node));
    }

    // The bridge's final counters, after a clean stop; each must add up.
    json StopAndCount(Process& p) {
        // Stop sends SIGTERM, and a program that dies of the signal itself gives -1. So 130, which
        // is 128 plus the number of SIGINT, shows that the bridge caught the signal and ended by
        // itself. The status is read after this, when no further line can follow.
        EXPECT_EQ(p.Stop(), 130) << p.Stderr();  // stopped as by Ctrl+C
        const json s = LastStatus(p);
        EXPECT_TRUE(s.is_object()) << p.Stdout();
        if (!s.is_object()) return s;
        // Each change is counted in one of three ways: sent, replaced by a newer one before it was
        // sent, or still waiting. With 10 changes, 7 published and 2 coalesced, 1 must be pending.
        EXPECT_EQ(s["changes"].get<std::uint64_t>(), s["published"].get<std::uint64_t>() +
                                                         s["coalesced"].get<std::uint64_t>() +
                                                         s["pending"].get<std::uint64_t>())
            << s;
        return s;
    }

    // Declared first and therefore destroyed last, after the simulators.
    Broker broker;
    std::vector<std::unique_ptr<zel::e2e::SimProcess>> sims;
    std::string controllers;
    int animate = 0;
};

// seen can hold nothing but members of topics, so the two are equal once each topic was heard at
// least once; repeats and other topics make no difference.
bool HasTopics(const std::vector<Heard>& heard, const std::set<std::string>& topics) {
    std::set<std::string> seen;
    for (const Heard& h : heard)
        if (topics.count(h.topic)) seen.insert(h.topic);
    return seen == topics;
}

// Searches from the newest message back and lets the first match decide: after "up" and then
// "down" the state "up" no longer holds. A topic not heard yet gives false, so the function can
// serve as a wait condition.
bool HasState(const std::vector<Heard>& heard, const std::string& topic, const std::string& state) {
    for (auto it = heard.rbegin(); it != heard.rend(); ++it)
        if (it->topic == topic) return Parse(it->payload)["state"] == state;
    return false;
}

TEST_F(BridgeBrokerTest, ALateSubscriberGetsEveryStateThenTheChanges) {
    StartControllers(1, 100);
    Process bridge;
    StartBridge(bridge, "/c1/IOSYSTEM", {});
    {
        // Everything published once, to nobody yet.
        Subscriber early(broker.port(), {"zelio/c1/signals/#"});
        // Waiting here makes sure the states are at the broker before the late subscriber
        // connects; the early one is gone by then.
        ASSERT_TRUE(early.WaitFor([](const auto& h) { return h.size() >= 36; })) << bridge.Stderr();
    }
    const std::set<std::string> cell = CellSignals();
    // MQTT keeps wildcards from matching a $ in the first level of a topic only, so zelio/# covers
    // zelio/$bridge/n1 too.
    Subscriber late(broker.port(), {"zelio/#"});
    // The broker marks as retained what it had stored before the subscription and sends one such
    // message per topic, so counting them up to the size of the cell covers its signals.
    ASSERT_TRUE(late.WaitFor([&](const auto& heard) {
        size_t retained = 0;
        for (const Heard& h : heard)
            retained += h.retained && h.topic.starts_with("zelio/c1/signals/");
        return retained >= cell.size() &&
               HasTopics(heard, {"zelio/c1/state", "zelio/$bridge/n1", "zelio/c1/units/Panel",
                                 "zelio/c1/buses/Local", "zelio/c1/buses/Conveyor"});
    }));
    const auto signals = Signals(late.All(), "zelio/c1/signals/");
    std::set<std::string> names;
    // The name is taken from the payload, not from the topic level, because the level holds the
    // name in an escaped form.
    for (const auto& [level, state] : signals) {
        names.insert(state["name"].get<std::string>());
        for (const char* field : {"type", "value", "time", "quality", "blocked"})
            EXPECT_TRUE(state.contains(field)) << level << " " << field;
    }
    // Comparing the sets finds a signal that is missing as well as one the cell does not have.
    EXPECT_EQ(names, cell);
    const auto latest = late.Latest();
    EXPECT_EQ(Parse(latest.at("zelio/c1/state"))["state"], "up");
    EXPECT_EQ(Parse(latest.at("zelio/$bridge/n1"))["state"], "online");
    EXPECT_TRUE(latest.count("zelio/c1/units/Panel"));
    EXPECT_TRUE(latest.count("zelio/c1/buses/Local"));
    EXPECT_EQ(Parse(latest.at("zelio/c1/buses/Conveyor"))["logical"], "stopped");
    // The animation moves inputs: a change comes live, not retained.
    ASSERT_TRUE(late.WaitFor([](const auto& heard) {
        for (const Heard& h : heard)
            if (!h.retained && h.topic.starts_with("zelio/c1/signals/")) return true;
        return false;
    }));
    // The subscriber stays connected over the stop, so that it can hear the bridge's last state.
    StopAndCount(bridge);
    // A clean stop says the bridge is gone.
    ASSERT_TRUE(
        late.WaitFor([](const auto& h) { return HasState(h, "zelio/$bridge/n1", "offline"); }));
}

// Sends commands one at a time and waits for the answer to each before the next. An answer goes to
// the response topic of the MQTT 5 message if there is one, else to the reply topic of the signal.
// The cases cover accepted writes, refusals by the bridge itself and refusals by the controller.
TEST_F(BridgeBrokerTest, EveryCommandGetsOneReply) {
    StartControllers(1, 0);
    Process bridge;
    // The patterns decide which cases pass the bridge: go_program_select matches go_* and gets as
    // far as the controller, while di_auto_mode matches neither pattern and is refused before
    // that.
    StartBridge(bridge, "/c1/IOSYSTEM", {"--allow-write", "do_*", "--allow-write", "go_*"});
    Subscriber sub(broker.port(), {"zelio/c1/#", "answers/#"});
    ASSERT_TRUE(sub.WaitFor([](const auto& h) { return HasState(h, "zelio/c1/state", "up"); }))
        << bridge.Stderr();
    struct Case {
        const char* signal;
        const char* payload;
        const char* responseTopic;  // MQTT 5; else the reply topic
        bool ok;
        const char* reason;  // a part of the error text
    } const cases[] = {
        {"do_lamp_fault", R"({"value": 1, "id": "r1"})", "", true, ""},
        {"go_weld_schedule", "7", "answers/1", true, ""},
        {"go_program_select", "7", "", false,
         "RemoteAuto"},  // allowed here, refused by the controller
        {"di_auto_mode", "0", "", false, "not allowed"},
        {"do_lamp_ready", "on", "answers/2", false, "not JSON"},
        {"do_no_such_signal", "1", "", false, "do_no_such_signal"},
        {"do_lamp_ready", "2", "", false,
         ""},  // a digital output holds 0 or 1: the controller says no
        {"do%zz", "1", "", false, "no signal name"},  // a level no name escapes to
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signal + std::string(" ") + c.payload);
        const std::string correlation = "corr-" + std::to_string(++n);
        // An empty responseTopic stands for the default: a write to do_lamp_fault is then answered
        // on zelio/c1/reply/do_lamp_fault.
        const std::string replyTopic =
            *c.responseTopic ? c.responseTopic : std::string("zelio/c1/reply/") + c.signal;
        // Taken before the command is sent, so that the search below starts after older messages
        // and cannot miss a quick reply.
        const size_t before = sub.All().size();
        ASSERT_TRUE(sub.Publish("zelio/c1/write/" + std::string(c.signal), c.payload,
                                c.responseTopic, *c.responseTopic ? correlation : ""));
        // Filled in by the predicate while the list is locked; the reply is a copy and can be used
        // after the wait.
        Heard reply;
        ASSERT_TRUE(sub.WaitFor([&](const auto& heard) {
            for (size_t i = before; i < heard.size(); ++i)
                if (heard[i].topic == replyTopic) {
                    reply = heard[i];
                    return true;
                }
            return false;
        }));
        const json r = Parse(reply.payload);
        // The reply repeats the name from the topic even when there is no such signal, so a sender
        // can tell which command was refused.
        EXPECT_EQ(r["name"], c.signal);
        EXPECT_EQ(r["ok"], c.ok) << r;
        // The correlation was sent just with a response topic, and must come back unchanged.
        if (*c.responseTopic) {
            EXPECT_EQ(reply.correlation, correlation);
        }
        if (c.ok) {
            EXPECT_EQ(r["signal"]["name"], c.signal);
            // A command is either an object with a "value" or the bare value: {"value": 1, "id":
            // "r1"} expects 1, and 7 expects 7.
            EXPECT_EQ(r["signal"]["value"],
                      Parse(c.payload).is_object() ? Parse(c.payload)["value"] : Parse(c.payload));
        } else {
            // An empty reason is found in any text, so such a case asks for an error without
            // fixing its words.
            EXPECT_NE(r["error"].get<std::string>().find(c.reason), std::string::npos) << r;
        }
    }
    // The allowed writes show in the retained states too, and nothing was retried.
    ASSERT_TRUE(sub.WaitFor([](const auto& heard) {
        for (const Heard& h : heard)
            if (h.topic == "zelio/c1/signals/do_lamp_fault" && Parse(h.payload)["value"] == 1)
                return true;
        return false;
    }));
    // A second reply to a command would come late, and there is no event to wait for that proves
    // its absence. The pause gives it time to arrive before the replies are counted.
    std::this_thread::sleep_for(500ms);
    size_t replies = 0;
    for (const Heard& h : sub.All())
        replies += h.topic.starts_with("zelio/c1/reply/") || h.topic.starts_with("answers/");
    EXPECT_EQ(replies, std::size(cases));
    const json s = StopAndCount(bridge);
    EXPECT_EQ(s["commands"], std::size(cases));
    // Two of the eight cases succeed. The other six count as refused whether the bridge or the
    // controller said no.
    EXPECT_EQ(s["refused"], 6);
}

// MQTT 3.1.1 has no message properties, so there is neither a response topic nor correlation data.
// The reply comes on the signal's reply topic, and the id inside the payload is what ties it to
// the command.
TEST_F(BridgeBrokerTest, Mqtt311StatesAndRepliesOnTheReplyTopic) {
    StartControllers(1, 0);
    Process bridge;
    StartBridge(bridge, "/c1/IOSYSTEM", {"--mqtt", "3.1.1", "--qos", "0", "--allow-write", "do_*"});
    Subscriber sub(broker.port(), {"zelio/c1/#"}, 4);
    ASSERT_TRUE(sub.WaitFor([](const auto& h) { return HasState(h, "zelio/c1/state", "up"); }))
        << bridge.Stderr();
    // The value goes out as true and is expected back as the number 1, the form in which the
    // signal's state holds it.
    ASSERT_TRUE(sub.Publish("zelio/c1/write/do_weld_on", R"({"value": true, "id": "w-1"})"));
    ASSERT_TRUE(sub.WaitFor([](const auto& heard) {
        for (const Heard& h : heard)
            if (h.topic == "zelio/c1/reply/do_weld_on")
                return Parse(h.payload)["id"] == "w-1" && Parse(h.payload)["signal"]["value"] == 1;
        return false;
    }));
    StopAndCount(bridge);
}

// Changes made while the broker is away must either be sent later or be counted as coalesced, and
// the newest value of each signal must reach the broker. StopAndCount checks the sum at the end.
TEST_F(BridgeBrokerTest, ABrokerRestartLosesNothingUncounted) {
    StartControllers(1, 20);
    Process bridge;
    StartBridge(bridge, "/c1/IOSYSTEM", {"--qos", "1"});
    {
        // Makes sure the bridge is connected and its controller up before the broker goes, so that
        // what follows is a reconnect and not a first connection.
        Subscriber sub(broker.port(), {"zelio/c1/state"});
        ASSERT_TRUE(sub.WaitFor([](const auto& h) { return HasState(h, "zelio/c1/state", "up"); }))
            << bridge.Stderr();
    }
    broker.Kill();
    // While the broker is away: the animation goes on, and outputs that nothing else moves are
    // written straight to the controller, one of them twice.
    const std::vector<std::pair<std::string, std::string>> writes = {{"do_lamp_fault", "1"},
                                                                     {"do_gripper_close", "1"},
                                                                     {"do_lamp_fault", "0"},
                                                                     {"go_weld_schedule", "9"}};
    // Each write must end with status 0 before the next one starts. That fixes the order, so
    // do_lamp_fault is 1 first and 0 at the end, the value expected below.
    for (const auto& [name, value] : writes) {
        Process write;
        ASSERT_TRUE(write.Start(Program("zelio"), {"--url", "/c1/IOSYSTEM", "write", name, value},
                                {controllers}, "write"));
        ASSERT_EQ(write.Wait(20s), 0) << write.Stderr();
    }
    // With a step every 20 ms this adds about 50 rounds of animation without a broker, enough for
    // newer values to replace waiting ones.
    std::this_thread::sleep_for(1s);
    std::string why;
    ASSERT_TRUE(broker.Start(&why)) << why;  // the same port, empty: no persistence
    // The latest states reach the broker (live to a subscriber there already, after any resent
    // older ones), and stay there retained for the next.
    const std::map<std::string, json> expected = {
        {"do_lamp_fault", 0}, {"do_gripper_close", 1}, {"go_weld_schedule", 9}};
    // Signals keeps the newest payload per topic, so a resent do_lamp_fault of 1 does not end the
    // wait; the 0 after it does.
    auto latestAreIn = [&](const std::vector<Heard>& heard) {
        const auto signals = Signals(heard, "zelio/c1/signals/");
        for (const auto& [name, value] : expected)
            if (!signals.count(name) || signals.at(name)["value"] != value) return false;
        return true;
    };
    Subscriber late(broker.port(), {"zelio/#"});
    ASSERT_TRUE(late.WaitFor(latestAreIn, 30s)) << bridge.Stderr();
    const std::set<std::string> cell = CellSignals();
    // The restarted broker came back without any retained message, so finding the whole cell
    // stored there shows that the bridge published the signals again, including those that did not
    // change during the outage.
    Subscriber later(broker.port(), {"zelio/c1/signals/#"});
    ASSERT_TRUE(later.WaitFor([&](const auto& heard) {
        size_t retained = 0;
        for (const Heard& h : heard) retained += h.retained;
        return retained >= cell.size();
    })) << bridge.Stderr();
    EXPECT_TRUE(latestAreIn(later.All()));
    EXPECT_EQ(Parse(late.Latest().at("zelio/c1/state"))["state"], "up");
    const json s = StopAndCount(bridge);
    // At least one, not exactly one: a bridge may need more than one new connection while the
    // broker comes up.
    EXPECT_GE(s["reconnects"].get<int>(), 1);
    EXPECT_GT(s["coalesced"].get<int>(), 0) << s;  // 20 ms animation, a second and more away
}

// When a controller goes, its signals must not keep looking current: the bridge reports it down
// with a reason and marks each signal's quality unknown. When it returns, the state and the
// original qualities must come back without a restart of the bridge.
TEST_F(BridgeBrokerTest, AControllerThatGoesAndComesBack) {
    StartControllers(1, 0);
    Process bridge;
    StartBridge(bridge, "/c1/IOSYSTEM", {});
    Subscriber sub(broker.port(), {"zelio/c1/#"});
    const std::set<std::string> cell = CellSignals();
    // Waits for the complete cell as well as for "up", since the qualities saved next are the
    // reference for the end of the test.
    ASSERT_TRUE(sub.WaitFor([&](const auto& heard) {
        return HasState(heard, "zelio/c1/state", "up") &&
               Signals(heard, "zelio/c1/signals/").size() == cell.size();
    })) << bridge.Stderr();
    // The qualities the cell gives its signals (some are bad or unknown on purpose).
    std::map<std::string, json> before;
    for (const auto& [name, s] : Signals(sub.All(), "zelio/c1/signals/"))
        before[name] = s["quality"];
    sims[0]->Stop();
    ASSERT_TRUE(
        sub.WaitFor([](const auto& h) { return HasState(h, "zelio/c1/state", "down"); }, 30s));
    EXPECT_TRUE(Parse(sub.Latest().at("zelio/c1/state")).contains("reason"));
    // The retained states must be replaced too, or a later subscriber would take the last values
    // for current ones.
    ASSERT_TRUE(sub.WaitFor([&](const auto& heard) {
        for (const auto& [name, s] : Signals(heard, "zelio/c1/signals/"))
            if (s["quality"] != "unknown") return false;
        return true;
    }));
    RestartController(0);
    ASSERT_TRUE(sub.WaitFor([](const auto& h) { return HasState(h, "zelio/c1/state", "up"); }, 60s))
        << bridge.Stderr();
    ASSERT_TRUE(sub.WaitFor([&](const auto& heard) {
        // A name that was not there before gets a null entry from before[name], which equals no
        // quality, so the wait would go on until its timeout.
        for (const auto& [name, s] : Signals(heard, "zelio/c1/signals/"))
            if (s["quality"] != before[name]) return false;
        return true;
    }));
    StopAndCount(bridge);
}

TEST_F(BridgeBrokerTest, AControllerThatIsNotThereYet) {
    StartControllers(1, 0);
    // The simulator is started and stopped first so that its port is known and stands in the
    // controller list while nothing answers there.
    sims[0]->Stop();
    Process bridge;
    StartBridge(bridge, "/c1/IOSYSTEM", {});
    Subscriber sub(broker.port(), {"zelio/c1/state"});
    ASSERT_TRUE(sub.WaitFor([](const auto& h) { return HasState(h, "zelio/c1/state", "down"); }))
        << bridge.Stderr();
    // value() gives an empty text when the reason is missing, so a missing and an empty reason
    // fail alike.
    EXPECT_FALSE(Parse(sub.Latest().at("zelio/c1/state")).value("reason", "").empty());
    RestartController(0);
    ASSERT_TRUE(sub.WaitFor([](const auto& h) { return HasState(h, "zelio/c1/state", "up"); }, 60s))
        << bridge.Stderr();
    StopAndCount(bridge);
}

// Both bridges get the same list of six controllers and differ in their URL pattern and node name.
// The test shows that the patterns alone divide the work, and that each bridge reports its own
// state.
TEST_F(BridgeBrokerTest, TwoBridgesSplitSixControllers) {
    StartControllers(6, 200);
    Process a, b;
    StartBridge(a, "/c[1-3]/IOSYSTEM", {}, "a");
    StartBridge(b, "/c[4-6]/IOSYSTEM", {}, "b");
    // A + stands for exactly one level, so the first filter takes the state of any controller but
    // none of its signals.
    Subscriber sub(broker.port(), {"zelio/+/state", "zelio/$bridge/+"});
    ASSERT_TRUE(sub.WaitFor([](const auto& heard) {
        // HasState looks at the newest message of each controller, so the six must be up at the
        // same time, not merely one after another.
        int up = 0;
        for (int i = 1; i <= 6; ++i)
            up += HasState(heard, "zelio/c" + std::to_string(i) + "/state", "up");
        return up == 6;
    })) << a.Stderr()
        << b.Stderr();
    // Each controller is published by exactly one bridge, the one its pattern names.
    std::map<std::string, std::set<std::string>> servedBy;
    // Collects the bridge named in each state message since the start. A controller published by
    // both would have two names in its set, and one never heard of an empty set; both differ from
    // the single name expected.
    for (const Heard& h : sub.All())
        if (h.topic.ends_with("/state"))
            servedBy[h.topic].insert(Parse(h.payload)["bridge"].get<std::string>());
    for (int i = 1; i <= 6; ++i)
        EXPECT_EQ(servedBy["zelio/c" + std::to_string(i) + "/state"],
                  std::set<std::string>{i <= 3 ? "a" : "b"})
            << i;
    const auto latest = sub.Latest();
    EXPECT_EQ(Parse(latest.at("zelio/$bridge/a"))["state"], "online");
    EXPECT_EQ(Parse(latest.at("zelio/$bridge/b"))["state"], "online");
    // The bridge that dies unannounced leaves its will.
    b.Kill();
    EXPECT_TRUE(
        sub.WaitFor([](const auto& h) { return HasState(h, "zelio/$bridge/b", "offline"); }, 60s));
    EXPECT_EQ(StopAndCount(a)["controllers"], 3);
}

// TLS with a client certificate and a password: a CA, the broker's certificate for 127.0.0.1
// and the bridge's, made here with openssl.
class BridgeTlsTest : public BridgeBrokerTest {
  protected:
    // Replaces the plain SetUp and does not call it, because the certificates and the password
    // file must exist before mosquitto starts with a configuration that names them.
    void SetUp() override {
        ASSERT_EQ(std::system("bash " ZEL_BRIDGE_TEST_DIR "/make_tls.sh tls > tls.log 2>&1"), 0);
        tlsPort = FreePort();
        // The broker writes these lines after its own listener. With settings kept per listener
        // they apply to the second one, so the plain port stays anonymous and the test's
        // subscriber can listen there without a certificate.
        const std::string extra =
            "listener " + std::to_string(tlsPort) +
            " 127.0.0.1\nallow_anonymous false\npassword_file tls/pw\n"
            "cafile tls/ca.pem\ncertfile tls/broker.pem\nkeyfile tls/broker.key\n"
            "require_certificate true\n";
        std::string why;
        ASSERT_TRUE(broker.Start(&why, extra)) << why;
    }
    // The list brings its own --broker, so StartBridge does not add the plain address. The
    // password file is the one part a test varies.
    std::vector<std::string> Tls(const std::string& passwordFile) const {
        return {"--broker",
                "mqtts://127.0.0.1:" + std::to_string(tlsPort),
                "--broker-ca",
                "tls/ca.pem",
                "--broker-cert",
                "tls/bridge.pem",
                "--broker-key",
                "tls/bridge.key",
                "--broker-user",
                "bridge",
                "--broker-password-file",
                passwordFile};
    }
    std::uint16_t tlsPort = 0;
};

TEST_F(BridgeTlsTest, ACertificateAndAPasswordGetIn) {
    StartControllers(1, 0);
    Subscriber sub(broker.port(), {"zelio/#"});  // on the plain listener
    Process bridge;
    StartBridge(bridge, "/c1/IOSYSTEM", Tls("tls/password"));
    ASSERT_TRUE(sub.WaitFor([](const auto& h) { return HasState(h, "zelio/c1/state", "up"); }))
        << bridge.Stderr();
    StopAndCount(bridge);
}

// The certificate is the right one, so the password alone decides. The subscriber on the plain
// listener would hear anything the bridge got through.
TEST_F(BridgeTlsTest, AWrongPasswordPublishesNothing) {
    StartControllers(1, 0);
    Subscriber sub(broker.port(), {"zelio/#"});
    Process bridge;
    StartBridge(bridge, "/c1/IOSYSTEM", Tls("tls/wrong"));
    // Silence cannot be waited for, so the bridge gets a fixed time in which to try and be
    // refused.
    std::this_thread::sleep_for(1500ms);
    // The default is true, so a status line without "connected" fails the test instead of passing
    // for a refused bridge.
    EXPECT_EQ(LastStatus(bridge).value("connected", true), false) << bridge.Stdout();
    EXPECT_NE(bridge.Stderr().find("broker refuses us (Not authorized)"), std::string::npos)
        << bridge.Stderr();
    EXPECT_TRUE(sub.All().empty());
    // The exit status and the sum of the counters must hold for a bridge that never got in, too.
    StopAndCount(bridge);
}

// --- Sparkplug B, decoded by protoc from the schema, not by the bridge's own decoder.

struct SpMessage {
    std::string type;  // NBIRTH, DDATA, ...
    std::string device;
    // Optional, because a missing seq and a seq of 0 mean different things: an NDEATH carries
    // none, an NBIRTH carries 0.
    std::optional<std::uint64_t> seq;
    std::map<std::string, std::string> metrics;  // name -> value as protoc writes it
    size_t bytes = 0;
    std::string text;  // protoc's, the start of it
};

// Writes the payload to a file, lets protoc turn it into text and reads that text line by line.
SpMessage DecodeWithProtoc(const Heard& h) {
    SpMessage m;
    // spBv1.0/GROUP/TYPE/NODE[/DEVICE]
    std::vector<std::string> levels;
    // Splits the topic at its slashes: spBv1.0/G1/DDATA/n1/c1 gives five levels with the type at
    // index 2 and the device at index 4. A node's own message has four levels, and its device
    // stays empty.
    for (size_t start = 0, slash;; start = slash + 1) {
        slash = h.topic.find('/', start);
        levels.push_back(h.topic.substr(start, slash - start));
        if (slash == std::string::npos) break;
    }
    m.type = levels.size() > 2 ? levels[2] : "";
    m.device = levels.size() > 4 ? levels[4] : "";
    // The process id keeps test processes that share a folder from overwriting each other's file.
    const std::string file = "payload-" + std::to_string(getpid()) + ".bin";
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // when protoc reads it.
    std::ofstream(file, std::ios::binary) << h.payload;
    const std::string cmd = std::string("protoc --decode=zel.sparkplug.Payload -I ") +
                            ZEL_SPARKPLUG_DIR + " " + ZEL_SPARKPLUG_DIR "/sparkplug_b.proto < " +
                            file;
    FILE* p = popen(cmd.c_str(), "r");
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    pclose(p);
    m.bytes = h.payload.size();
    m.text = text.substr(0, 300);
    // protoc's text: top-level "seq: N", and in each top-level "metrics {" block its name and
    // *_value (the properties' values sit one block deeper).
    std::istringstream lines(text);
    // depth counts the open blocks: 0 is the payload itself, 1 the inside of a metric, more its
    // properties. For a metric do_lamp_fault with boolean_value: true, the opening line clears
    // name and value, the two lines fill them, and the closing brace at depth 1 stores "true"
    // under the name.
    int depth = 0;
    std::string name, value;
    for (std::string line; std::getline(lines, line);) {
        line.erase(0, line.find_first_not_of(' '));
        if (line.ends_with("{")) {
            ++depth;
            if (depth == 1) name.clear(), value.clear();
            continue;
        }
        if (line == "}") {
            if (depth == 1 && !name.empty()) m.metrics[name] = value;
            --depth;
            continue;
        }
        const size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon), v = line.substr(colon + 2);
        if (depth == 0 && key == "seq") m.seq = std::stoull(v);
        // Cuts off the quotes around the name. Values stay as protoc prints them, so a text value
        // keeps its quotes.
        if (depth == 1 && key == "name") name = v.substr(1, v.size() - 2);
        // The field's name depends on the data type, boolean_value for one, so the common ending
        // is what is matched.
        if (depth == 1 && key.ends_with("_value")) value = v;
    }
    return m;
}

// Runs protoc once per message. In a wait condition the whole list is decoded again at each
// wake-up with the subscriber locked, so CountType is the better choice where the topic is enough.
std::vector<SpMessage> Sparkplug(const std::vector<Heard>& heard) {
    std::vector<SpMessage> out;
    for (const Heard& h : heard) out.push_back(DecodeWithProtoc(h));
    return out;
}

// Callers put slashes around the type, as in "/NBIRTH/", so that it matches a whole topic level
// and not a part of one.
size_t CountType(const std::vector<Heard>& heard, const std::string& part) {
    size_t n = 0;
    for (const Heard& h : heard) n += h.topic.find(part) != std::string::npos;
    return n;
}

// A payload encoded by protoc from its text form, as any Sparkplug host would send it.
std::string EncodeWithProtoc(const std::string& text) {
    const std::string file = "command-" + std::to_string(getpid());
    std::ofstream(file + ".txt") << text;
    const std::string cmd = std::string("protoc --encode=zel.sparkplug.Payload -I ") +
                            ZEL_SPARKPLUG_DIR + " " ZEL_SPARKPLUG_DIR "/sparkplug_b.proto < " +
                            file + ".txt > " + file + ".bin";
    // An empty string reports that protoc failed; a caller should check for it before publishing.
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(file + ".bin", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The rules of one broker session as a subscriber saw it: every NBIRTH has seq 0 and the
// session's bdSeq, every other message but NDEATH the seq after the one before (mod 256), every
// DBIRTH every signal, and the NDEATH, without seq, the NBIRTH's bdSeq. Returns the bdSeq.
std::string CheckSession(const std::vector<SpMessage>& all, const std::set<std::string>& cell) {
    // Empty until the first message with a seq, then the seq the next one must have. A session may
    // run NBIRTH 0, DBIRTH 1, DDATA 2, and after a rebirth NBIRTH 0, DBIRTH 1 again.
    std::optional<std::uint64_t> expected;
    std::string bdSeq;
    for (const SpMessage& m : all) {
        // 999 stands for a missing seq in the failure text; a real one is below 256.
        SCOPED_TRACE(m.type + " " + std::to_string(m.seq.value_or(999)));
        if (m.type == "DCMD" || m.type == "NCMD") continue;  // the test's own
        // The will is handed to the broker at the connect, before any seq is used, so it can carry
        // none. Its bdSeq is what ties it to the birth of the same session.
        if (m.type == "NDEATH") {
            EXPECT_FALSE(m.seq.has_value());
            EXPECT_EQ(m.metrics.at("bdSeq"), bdSeq);
            continue;
        }
        if (!expected) {
            EXPECT_EQ(m.type, "NBIRTH") << "a session begins with its NBIRTH";
        }
        if (!m.seq) {
            ADD_FAILURE() << "no seq in " << m.bytes << " bytes, which protoc reads as: " << m.text;
            continue;
        }
        // A rebirth within the session starts again at 0 whatever came before, so expected is not
        // looked at here.
        if (m.type == "NBIRTH") {
            EXPECT_EQ(*m.seq, 0u);
            if (!bdSeq.empty()) {
                EXPECT_EQ(m.metrics.at("bdSeq"), bdSeq) << "a rebirth keeps the bdSeq";
            }
            bdSeq = m.metrics.at("bdSeq");
            EXPECT_EQ(m.metrics.at("Node Control/Rebirth"), "false");
        } else {
            // Counted over the node and its devices together, so a lost, repeated or reordered
            // message shows as a gap.
            EXPECT_EQ(m.seq, expected) << "seq runs on by one over the node's messages";
            EXPECT_EQ(m.device, "c1");
        }
        if (m.type == "DBIRTH") {
            std::set<std::string> names;
            for (const auto& [name, value] : m.metrics) names.insert(name);
            EXPECT_EQ(names, cell);
        }
        // Wraps around: after 255 comes 0.
        expected = (*m.seq + 1) % 256;
    }
    return bdSeq;
}

TEST_F(BridgeBrokerTest, SparkplugBirthsDataCommandsAndDeath) {
    StartControllers(1, 100);
    const std::set<std::string> cell = CellSignals();
    // Connected before the bridge starts, so that it hears the session from its first message, as
    // CheckSession needs. The pointer lets the test end this subscriber before the broker is
    // killed.
    auto first = std::make_unique<Subscriber>(broker.port(), std::vector<std::string>{"spBv1.0/#"});
    Process bridge;
    StartBridge(bridge, "/c1/IOSYSTEM", {"--sparkplug", "G1", "--allow-write", "do_*"});
    ASSERT_TRUE(first->WaitFor([](const auto& h) { return CountType(h, "/DDATA/") >= 3; }))
        << bridge.Stderr();

    // A command: its new value comes back as DDATA.
    const std::string dcmd =
        EncodeWithProtoc("metrics { name: \"do_lamp_fault\" datatype: 11 boolean_value: true }\n");
    ASSERT_FALSE(dcmd.empty());
    ASSERT_TRUE(first->Publish("spBv1.0/G1/DCMD/n1/c1", dcmd));
    // The command itself is heard as well, since the filter covers it; asking for DDATA makes sure
    // that the value came back from the bridge.
    ASSERT_TRUE(first->WaitFor([&](const auto& heard) {
        for (const SpMessage& m : Sparkplug(heard))
            if (m.type == "DDATA" && m.metrics.count("do_lamp_fault") &&
                m.metrics.at("do_lamp_fault") == "true")
                return true;
        return false;
    })) << bridge.Stderr();
    const std::string rebirth = EncodeWithProtoc(
        "metrics { name: \"Node Control/Rebirth\" datatype: 11 boolean_value: true }\n");
    ASSERT_TRUE(first->Publish("spBv1.0/G1/NCMD/n1", rebirth));
    // One birth pair from the start and one from the command. Waiting for both types lets the
    // second DBIRTH arrive before the session is checked.
    ASSERT_TRUE(first->WaitFor([](const auto& h) {
        return CountType(h, "/NBIRTH/") == 2 && CountType(h, "/DBIRTH/") == 2;
    }));
    const std::string bdSeq = CheckSession(Sparkplug(first->All()), cell);
    first.reset();

    // The broker goes and comes back: the next session has the next bdSeq and a fresh birth.
    broker.Kill();
    std::string why;
    ASSERT_TRUE(broker.Start(&why)) << why;
    Subscriber second(broker.port(), {"spBv1.0/#"});
    // Waits up to about 30 s, 300 times 100 ms, for the bridge to report its reconnect. The
    // rebirth command below is not retained, so a bridge that has not subscribed yet would miss
    // it.
    for (int i = 0; i < 300 && LastStatus(bridge).value("reconnects", 0) < 1; ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(second.Publish("spBv1.0/G1/NCMD/n1",
                               rebirth));  // the session's birth, for this late subscriber
    ASSERT_TRUE(second.WaitFor([](const auto& h) {
        return CountType(h, "/DBIRTH/") >= 1 && CountType(h, "/DDATA/") >= 1;
    })) << bridge.Stderr();
    bridge.Kill();  // unannounced: the broker sends the will
    ASSERT_TRUE(second.WaitFor([](const auto& h) { return CountType(h, "/NDEATH/") == 1; }));
    // The subscriber may have joined after the session's first messages: from its first NBIRTH on.
    std::vector<SpMessage> session = Sparkplug(second.All());
    while (!session.empty() && session.front().type != "NBIRTH") session.erase(session.begin());
    // bdSeq is kept as text, so it is turned into a number to add one: after a session with "0"
    // the next must have "1".
    EXPECT_EQ(CheckSession(session, cell), std::to_string(std::stoi(bdSeq) + 1));
}

}  // namespace
}  // namespace zel::bridge::test
