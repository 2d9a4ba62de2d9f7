// The bridge's pieces that need no broker: topic names, payloads, the coalescing store.
#include "bridge/ZelBridgeJson.h"
#include "bridge/ZelBridgeTopics.h"
#include "bridge/ZelMqtt.h"
#include "bridge/ZelSignalStore.h"
#include "bridge/ZelSparkplug.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

namespace zel::bridge {
namespace {

// A good-quality output signal, stamped 1000 ms unless told otherwise. The digital flag decides
// which of the two value fields counts.
SignalState Digital(std::string name, ULONG value, ULONGLONG time = 1000) {
    SignalState s;
    s.name = std::move(name);
    s.type = ZelIOSignalType_DO;
    s.value.digital = true;
    s.value.digitalValue = value;
    s.value.time = time;
    s.value.quality = IOSignalValueQuality_Good;
    return s;
}

// Starts from Digital and so keeps its time of 1000 and its good quality, which the Sparkplug test
// expects for ai/x; clearing the flag makes analogValue the one that counts.
SignalState Analog(std::string name, float value) {
    SignalState s = Digital(std::move(name), 0);
    s.type = ZelIOSignalType_AI;
    s.value.digital = false;
    s.value.analogValue = value;
    return s;
}

// --- topics

TEST(BridgeTopics, EscapingIsReversibleAndLeavesOneLevel) {
    struct Case {
        const char* name;
        const char* level;
    } const cases[] = {
        {"di_1", "di_1"},   {"", "%"},
        {"a/b", "a%2Fb"},   {"+", "%2B"},
        {"#", "%23"},       {"%", "%25"},
        {"%25", "%2525"},  // an escape in the name is itself escaped
        {"$SYS", "%24SYS"}, {"tab\there", "tab%09here"},
        {"grün", "grün"},  // UTF-8 is valid in topics
        {"a b", "a b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EscapeLevel(c.name), c.level);
        EXPECT_EQ(UnescapeLevel(c.level), std::optional<std::string>(c.name));
    }
}

// A name must have exactly one level, or two topics would mean the same signal. So %2f is refused
// beside %2F, and %41 because a plain A needs no escape; %2 and a% are cut short.
TEST(BridgeTopics, LevelsNoNameEscapesToAreRefused) {
    // Raw characters the escaping would have escaped: "\t" and "%09" cannot both be "\t".
    for (const char* level :
         {"", "a/b", "+", "#", "%2", "%zz", "%2f", "%41", "a%", "\t", "$SYS", "a\x7f"}) {
        SCOPED_TRACE(level);
        EXPECT_EQ(UnescapeLevel(level), std::nullopt);
    }
}

TEST(BridgeTopics, EveryByteRoundTrips) {
    // The fixed seed gives the same names on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int i = 0; i < 2000; ++i) {
        // Lengths run from 0 to 5, so the empty name turns up as well.
        std::string name(random() % 6, '\0');
        // Draws bytes from 1 to 255, so most names are not valid UTF-8; zero is left out.
        for (char& c : name) c = static_cast<char>(1 + random() % 255);
        const std::string level = EscapeLevel(name);
        // A separator or wildcard left in the level would split the topic or match others.
        ASSERT_EQ(level.find_first_of("/+#"), std::string::npos) << level;
        ASSERT_EQ(UnescapeLevel(level), std::optional<std::string>(name)) << level;
    }
}

TEST(BridgeTopics, LayoutAndCommandTopics) {
    // The slash in the root separates levels and is kept, while the one in the system's name is
    // data and becomes %2F.
    const TopicLayout t("plant/zelio", "cell/1");
    EXPECT_EQ(t.State(), "plant/zelio/cell%2F1/state");
    EXPECT_EQ(t.Signal("do+x"), "plant/zelio/cell%2F1/signals/do%2Bx");
    EXPECT_EQ(t.Unit("u1"), "plant/zelio/cell%2F1/units/u1");
    EXPECT_EQ(t.Bus("b"), "plant/zelio/cell%2F1/buses/b");
    EXPECT_EQ(t.Reply(""), "plant/zelio/cell%2F1/reply/%");
    EXPECT_EQ(t.WriteFilter(), "plant/zelio/cell%2F1/write/+");
    // Returns the level still escaped, not the name. A write to bad%zz, which stands for no name,
    // can thus still be answered through ReplyLevel on the same level.
    EXPECT_EQ(t.WrittenLevel(t.Write("a/b")), std::optional<std::string>("a%2Fb"));
    EXPECT_EQ(t.WrittenLevel("plant/zelio/other/write/a"), std::nullopt);
    EXPECT_EQ(t.WrittenLevel("plant/zelio/cell%2F1/write/bad%zz"),
              std::optional<std::string>("bad%zz"));
    EXPECT_EQ(t.ReplyLevel("bad%zz"), "plant/zelio/cell%2F1/reply/bad%zz");
    // The $ here is literal. An escaped system name starts with %24 instead, so no system can take
    // the bridge's topic.
    EXPECT_EQ(TopicLayout::BridgeState("zelio", "pc 7"), "zelio/$bridge/pc 7");
}

// A root may have several levels, but no wildcard and no empty level, be it at the front, at the
// end or in the middle.
TEST(BridgeTopics, Roots) {
    std::string why;
    for (const char* good : {"zelio", "plant/line1/zelio"})
        EXPECT_TRUE(ValidRoot(good, &why)) << good;
    for (const char* bad : {"", "a/+", "#", "/a", "a/", "a//b"}) {
        EXPECT_FALSE(ValidRoot(bad, &why)) << bad;
        EXPECT_FALSE(why.empty());
    }
}

// Without a port, mqtt means 1883 and mqtts 8883. A colon must be followed by a port from 1 to
// 65535, and an IPv6 address needs brackets, which are not part of the host; without them a:b:1 is
// refused.
TEST(BridgeBroker, Urls) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        int port;
    } const cases[] = {
        {"mqtt://127.0.0.1:1884", true, "127.0.0.1", 1884},
        {"mqtt://broker", true, "broker", 1883},
        {"mqtts://broker", true, "broker", 8883},
        {"mqtt://broker:1883/", true, "broker", 1883},
        {"mqtt://[::1]:1999", true, "::1", 1999},
        {"mqtt://broker:", false, "", 0},
        {"mqtt://broker:0", false, "", 0},
        {"mqtt://broker:65536", false, "", 0},
        {"mqtt://:1883", false, "", 0},
        {"mqtt://a:b:1", false, "", 0},
        {"tcp://broker:1883", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // New for each case, so a port left from the case before cannot pass for the default.
        BrokerOptions o;
        std::string why;
        ASSERT_EQ(ParseBrokerUrl(c.url, &o, &why), c.ok) << why;
        if (!c.ok) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_EQ(o.host, c.host);
        EXPECT_EQ(o.port, c.port);
    }
}

// --- plain JSON payloads

TEST(BridgeJson, SignalStateHasTheToolsFields) {
    // The float nearest to 22.525 is not exactly that number. The comparison below holds only if
    // the payload carries the short decimal of the float and not its digits as a double.
    SignalState s = Analog("ai_weld", 22.525f);
    s.value.time = 1766448001250;  // 2025-12-23T00:00:01.250Z
    s.blocked = true;
    // Compares parsed values, so spacing and key order are free, but a missing or an extra field
    // fails.
    const auto j = nlohmann::json::parse(SignalJson(s));
    EXPECT_EQ(j, nlohmann::json::parse(R"({"name": "ai_weld", "type": "AI", "value": 22.525,
        "time": "2025-12-23T00:00:01.250Z", "quality": "good", "blocked": true})"));
    // JSON has no way to write infinity, so the value becomes null and the payload still parses.
    s.value.analogValue = std::numeric_limits<float>::infinity();
    EXPECT_TRUE(nlohmann::json::parse(SignalJson(s))["value"].is_null());
}

TEST(BridgeJson, UtcTextAgainstKnownDates) {
    struct Case {
        ULONGLONG ms;
        const char* text;
    } const cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {951782400000, "2000-02-29T00:00:00.000Z"},   // a leap day of a century year
        {4107542399999, "2100-02-28T23:59:59.999Z"},  // 2100 is no leap year
        {4107542400000, "2100-03-01T00:00:00.000Z"},
        {4294967295000, "2106-02-07T06:28:15.000Z"},  // the controllers' last second
    };
    // The two cases for 2100 are one millisecond apart, from the end of 28 February to 1 March.
    for (const Case& c : cases) EXPECT_EQ(UtcText(c.ms), c.text) << c.ms;
}

// A payload is a bare number or Boolean, or an object with a value and perhaps an id. Text is not
// turned into a number, and an id must be text, so 5 as an id refuses the whole command.
TEST(BridgeJson, WriteCommands) {
    struct Case {
        const char* payload;
        bool ok;
        double value;
        const char* id;
    } const cases[] = {
        {"1", true, 1, ""},
        {"2.5", true, 2.5, ""},
        {"true", true, 1, ""},
        {"false", true, 0, ""},
        {R"({"value": 7, "id": "req-1"})", true, 7, "req-1"},
        {R"({"value": true})", true, 1, ""},
        {"", false, 0, ""},
        {"on", false, 0, ""},
        {R"("1")", false, 0, ""},
        {R"({"val": 1})", false, 0, ""},
        {R"({"value": "1"})", false, 0, ""},
        {R"({"value": 1, "id": 5})", false, 0, ""},
        {"[1]", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        std::string why;
        const auto cmd = ParseWriteCommand(c.payload, &why);
        ASSERT_EQ(cmd.has_value(), c.ok) << why;
        if (!c.ok) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_EQ(cmd->value, c.value);
        EXPECT_EQ(cmd->id, c.id);
    }
}

// A finished write answers with the signal's new state, a refused one with the error text and the
// result code in hex.
TEST(BridgeJson, Replies) {
    const auto done = nlohmann::json::parse(WriteDoneJson(Digital("do_1", 1), "x"));
    EXPECT_EQ(done["ok"], true);
    EXPECT_EQ(done["id"], "x");
    EXPECT_EQ(done["signal"]["value"], 1);
    const auto refused = nlohmann::json::parse(
        WriteRefusedJson("do_1", "", "access denied", static_cast<HRESULT>(0x80070005)));
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], "access denied");
    EXPECT_NE(refused["result"].get<std::string>().find("0x80070005"), std::string::npos);
    // The refusal was built with an empty id, which leaves the key out altogether.
    EXPECT_FALSE(refused.contains("id"));
}

// --- the coalescing store

class StoreTest : public ::testing::Test {
  protected:
    // The books always balance, whatever happened.
    void ExpectBalanced() {
        // A change is in exactly one of three places. In the first test below, 7 changes are 0
        // published, 5 coalesced and 2 pending before the takes, and 2, 5 and 0 after them.
        const StoreCounts& c = store.counts();
        EXPECT_EQ(c.changes, c.published + c.coalesced + c.pending);
    }
    // Returns what was taken as name=value in the order it came out, and checks the counts after
    // each take so that the tests need not.
    std::vector<std::string> TakeNames(size_t max = 100) {
        std::vector<SignalState> out;
        store.Take(max, &out);
        std::vector<std::string> names;
        for (const SignalState& s : out)
            names.push_back(s.name + "=" + std::to_string(s.value.digitalValue));
        ExpectBalanced();
        return names;
    }
    SignalStore store;
};

// The four calls on Change count as 7, since the last brings three folded ones with it. Those
// three and the two values of b that were overwritten make 5 coalesced.
TEST_F(StoreTest, ChangesFoldPerSignalOldestFirst) {
    store.Full({Digital("a", 0), Digital("b", 0), Digital("c", 0)});
    EXPECT_EQ(TakeNames(), (std::vector<std::string>{"a=0", "b=0", "c=0"}));
    EXPECT_EQ(store.counts().changes, 0u);  // a full set is not a change
    store.Change(Digital("b", 1), 0);
    store.Change(Digital("a", 1), 0);
    store.Change(Digital("b", 0), 0);
    store.Change(Digital("b", 1), 3);  // the watch itself folded three before this one
    ExpectBalanced();
    EXPECT_EQ(store.counts().pending, 2u);
    EXPECT_EQ(store.counts().coalesced, 5u);
    // b comes first because it was marked first; its later changes replace the value but do not
    // move it behind a.
    EXPECT_EQ(TakeNames(1), (std::vector<std::string>{"b=1"}));
    EXPECT_EQ(TakeNames(), (std::vector<std::string>{"a=1"}));
    EXPECT_FALSE(store.HasPending());
    EXPECT_EQ(store.counts().published, 2u);
    EXPECT_EQ(store.counts().changes, 7u);
}

// Both signals go out again after ResendAll, but only a had a pending change, so published rises
// by 1 and not by 2.
TEST_F(StoreTest, ResendAndUnknownAreNotChanges) {
    store.Full({Digital("a", 0), Digital("b", 1)});
    TakeNames();
    store.Change(Digital("a", 1), 0);
    store.ResendAll();  // a new broker session
    EXPECT_EQ(TakeNames(), (std::vector<std::string>{"a=1", "b=1"}));
    EXPECT_EQ(store.counts().published, 1u);
    // Marks both signals for sending once more, now with unknown quality, without counting a
    // change.
    store.MarkUnknown();  // the controller went away
    std::vector<SignalState> out;
    store.Take(10, &out);
    ASSERT_EQ(out.size(), 2u);
    for (const SignalState& s : out) EXPECT_EQ(s.value.quality, IOSignalValueQuality_Unknown);
    ExpectBalanced();
}

TEST_F(StoreTest, AFullSetKeepsPendingChangesAndCountsTheLostOnes) {
    store.Full({Digital("a", 0), Digital("b", 0)});
    TakeNames();
    store.Change(Digital("a", 1), 0);
    store.Change(Digital("b", 1), 0);
    store.Change(Digital("new", 1), 0);              // a signal the full set had not
    // Three changes wait at this point. The one of a stays pending; those of b and new have no
    // signal left to go out with and count as coalesced, so 3 = 0 + 2 + 1.
    store.Full({Digital("a", 1), Digital("c", 0)});  // b and new are no longer watched
    ExpectBalanced();
    EXPECT_EQ(store.counts().pending, 1u);
    EXPECT_EQ(TakeNames(), (std::vector<std::string>{"a=1", "c=0"}));
    store.Change(Digital("c", 1), 0);
    // The change of c must leave pending for one of the other two counts, or the balance below
    // would fail.
    store.ClearMarks();  // a birth carried it
    EXPECT_FALSE(store.HasPending());
    ExpectBalanced();
}

// The 2000 changes go round 50 signals, 40 for each. Of these, 39 are folded, which makes 50 times
// 39 = 1950.
TEST_F(StoreTest, MemoryIsOneEntryPerSignalUnderAFlood) {
    std::vector<SignalState> all;
    for (int i = 0; i < 50; ++i) all.push_back(Digital("s" + std::to_string(i), 0));
    store.Full(all);
    TakeNames();
    for (ULONG round = 1; round <= 2000; ++round)
        store.Change(Digital("s" + std::to_string(round % 50), round), 0);
    EXPECT_EQ(store.All().size(), 50u);
    // The limit of 1000 is well above 50, so it is the number of signals that bounds the take.
    EXPECT_EQ(TakeNames(1000).size(), 50u);
    EXPECT_EQ(store.counts().coalesced, 2000u - 50u);
}

// --- Sparkplug B payloads

TEST(BridgeSparkplug, DeviceMetricsRoundTrip) {
    // Covers the three kinds of value and of quality. The expected datatypes are Sparkplug's
    // Boolean (11), UInt32 (7) and Float (9).
    SignalState blocked = Digital("do_1", 1, 5000);
    blocked.blocked = true;
    // 4000000000 is above the signed 32-bit limit, so a value encoded as signed would come back
    // wrong.
    SignalState group = Digital("gi_tool", 4000000000u, 6000);
    group.type = ZelIOSignalType_GI;
    group.value.quality = IOSignalValueQuality_Bad;
    SignalState analog = Analog("ai/x", -0.625f);
    analog.value.quality = IOSignalValueQuality_Unknown;
    // 254 is the sequence number and 123456 the payload's own time; each metric carries its
    // signal's time besides.
    const std::string bytes = sparkplug::DeviceMetrics({blocked, group, analog}, 254, 123456);
    sparkplug::Decoded d;
    ASSERT_TRUE(sparkplug::Decode(bytes, &d));
    EXPECT_EQ(d.seq, std::optional<std::uint64_t>(254));
    EXPECT_EQ(d.timestamp, 123456u);
    ASSERT_EQ(d.metrics.size(), 3u);
    struct Expect {
        const char* name;
        std::uint32_t datatype;
        double value;
        std::uint64_t time;
        double quality, blocked;
    } const expected[] = {{"do_1", 11, 1, 5000, 192, 1},
                          {"gi_tool", 7, 4000000000.0, 6000, 0, 0},
                          {"ai/x", 9, -0.625, 1000, 500, 0}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].name);
        const auto& m = d.metrics[i];
        EXPECT_EQ(m.name, expected[i].name);
        EXPECT_EQ(m.datatype, expected[i].datatype);
        EXPECT_EQ(m.value, std::optional<double>(expected[i].value));
        EXPECT_EQ(m.timestamp, expected[i].time);
        // Compared as a list, so Quality has to come before Blocked.
        EXPECT_EQ(m.properties,
                  (std::vector<std::pair<std::string, double>>{{"Quality", expected[i].quality},
                                                               {"Blocked", expected[i].blocked}}));
    }
}

// In Sparkplug, a host matches a death to its birth by bdSeq, so a late death does not end a newer
// session. Both payloads must therefore carry the same 7.
TEST(BridgeSparkplug, NodeBirthAndDeathShareTheBdSeq) {
    sparkplug::Decoded birth, death;
    ASSERT_TRUE(sparkplug::Decode(sparkplug::NodeBirth(7, 0, 1), &birth));
    ASSERT_TRUE(sparkplug::Decode(sparkplug::NodeDeath(7, 2), &death));
    EXPECT_EQ(birth.seq, std::optional<std::uint64_t>(0));
    EXPECT_EQ(death.seq, std::nullopt);  // NDEATH carries no seq
    ASSERT_EQ(birth.metrics.size(), 2u);
    EXPECT_EQ(birth.metrics[0].name, "bdSeq");
    EXPECT_EQ(birth.metrics[0].value, std::optional<double>(7));
    // The birth also offers the rebirth control, which starts as false and so reads 0.
    EXPECT_EQ(birth.metrics[1].name, sparkplug::kRebirth);
    EXPECT_EQ(birth.metrics[1].value, std::optional<double>(0));
    ASSERT_EQ(death.metrics.size(), 1u);
    EXPECT_EQ(death.metrics[0].name, "bdSeq");
    EXPECT_EQ(death.metrics[0].value, std::optional<double>(7));
}

// The number is one byte wide: after 255 comes 0. A birth starts it over from wherever it stands,
// here after 1, and the next message is 1 again.
TEST(BridgeSparkplug, SequenceWrapsAndRestartsWithEachBirth) {
    sparkplug::Sequence seq;
    EXPECT_EQ(seq.Birth(), 0u);
    for (std::uint64_t expect = 1; expect <= 255; ++expect) ASSERT_EQ(seq.Next(), expect);
    EXPECT_EQ(seq.Next(), 0u);
    EXPECT_EQ(seq.Next(), 1u);
    EXPECT_EQ(seq.Birth(), 0u);
    EXPECT_EQ(seq.Next(), 1u);
}

// A command has the same payload format as device data, so DeviceMetrics can supply the input.
TEST(BridgeSparkplug, CommandsDecodeAndGarbageIsRefused) {
    const std::string bytes =
        sparkplug::DeviceMetrics({Digital("do_1", 1), Analog("ao_2", 2.5f)}, 0, 0);
    std::vector<sparkplug::CommandMetric> metrics;
    std::string why;
    ASSERT_TRUE(sparkplug::DecodeCommand(bytes, &metrics, &why)) << why;
    ASSERT_EQ(metrics.size(), 2u);
    EXPECT_EQ(metrics[0].name, "do_1");
    EXPECT_EQ(metrics[0].value, std::optional<double>(1));
    EXPECT_EQ(metrics[1].value, std::optional<double>(2.5));
    // Each of these bytes has the continuation bit set, so the first number of the payload never
    // ends.
    EXPECT_FALSE(sparkplug::DecodeCommand("\xff\xff\xff", &metrics, &why));
    EXPECT_FALSE(why.empty());
    // A truncated payload is refused, never half read.
    EXPECT_FALSE(sparkplug::DecodeCommand(bytes.substr(0, bytes.size() - 3), &metrics, &why));
}

TEST(BridgeSparkplug, Topics) {
    // The slash in the node's name is escaped, as it would add a level; the space in the group is
    // allowed and stays.
    const sparkplug::Topics t("plant 1", "pc/7");
    EXPECT_EQ(t.Node("NBIRTH"), "spBv1.0/plant 1/NBIRTH/pc%2F7");
    EXPECT_EQ(t.Device("DDATA", "c+1"), "spBv1.0/plant 1/DDATA/pc%2F7/c%2B1");
    EXPECT_EQ(t.DeviceCommandFilter(), "spBv1.0/plant 1/DCMD/pc%2F7/+");
    // Gives back the device's name with the escaping undone, unlike WrittenLevel of the plain
    // topics. A topic of another message type, such as DDATA, names no commanded device.
    EXPECT_EQ(t.CommandedDevice(t.Device("DCMD", "c/1")), std::optional<std::string>("c/1"));
    EXPECT_EQ(t.CommandedDevice(t.Device("DDATA", "c1")), std::nullopt);
}

}  // namespace
}  // namespace zel::bridge
