// The IO-system commands and the simulator's own commands.
#include "SimTestSupport.h"

#include <atomic>
#include <thread>

namespace zel::sim::test {
namespace {

// Looks up one signal by name through the real search command. The same extended flag goes into
// both filter groups because the option reader refuses a search whose -Ex2 differs from -Ex. The
// second group has method 0, so it filters nothing out.
std::string Find(Controller& c, const std::string& name, bool extended = false) {
    std::string ex = extended ? "1" : "0";
    Page p = ReadPage(c.Execute("Get", "SignalSearch",
                                SignalOptions("-Method 1 -Invert 0 -Ex " + ex + " -Name " + name,
                                              "-Method2 0 -Invert2 0 -Ex2 " + ex + " ")));
    // No hit and several hits both give an empty string, so a comparison with a record fails
    // instead of quietly taking the first of several.
    return p.records.size() == 1 ? p.records[0] : "";
}

TEST(SimCommands, BlockStatusUnblockAllAndReconfigure) {
    auto c = SmallCell();
    // The cell starts with do1 and go-5 blocked, which is why the status is 1 before anything has
    // been changed.
    EXPECT_EQ(c->Execute("Get", "BlockStatus", "").text, "-IsBlocked 1");
    Answer a = c->Execute("Set", "UnBlockAll", "");
    EXPECT_EQ(a.status, S_OK);
    EXPECT_EQ(a.text, "");
    EXPECT_EQ(c->Execute("Get", "BlockStatus", "").text, "-IsBlocked 0");
    // Asks for blocked signals (method bit 32), so a count of 0 shows that the signals themselves
    // were released and not just the summary status.
    EXPECT_EQ(ReadPage(c->Execute("Get", "SignalSearch",
                                  SignalOptions("-Method 32 -Invert 0 -Ex 0 -Blocked 1")))
                  .count,
              0);

    // Blocking and setting a value are made on different signals, so the reset below is checked
    // for both kinds of change.
    ASSERT_EQ(c->Execute("Set", "SimSetBlocked", "-Name ai1 -Blocked 1").status, S_OK);
    ASSERT_EQ(c->Execute("Set", "SimSetValue", "-Name di1 -Value 0 -Time 2000").status, S_OK);
    EXPECT_EQ(Find(*c, "ai1", true), "ai1;IOSigAI;b;2;3E8;0;2.5;3E8;0;2.5;U1;31");
    // Times are given in milliseconds and shown as hexadecimal seconds and milliseconds: 2000
    // becomes 2;0. Value 0 and quality 1 follow.
    EXPECT_EQ(Find(*c, "di1"), "di1;IOSigDI;2;0;0;1");

    // Reconfiguring returns the IO system to its loaded configuration.
    EXPECT_EQ(c->Execute("Set", "ReCfg", "").status, S_OK);
    EXPECT_EQ(Find(*c, "di1"), "di1;IOSigDI;3E8;1F4;1;1");
    EXPECT_EQ(Find(*c, "ai1", true), "ai1;IOSigAI;u;2;3E8;0;2.5;3E8;0;2.5;U1;31");
    // The status is 1 again because the blocks that UnBlockAll removed came back with the loaded
    // configuration, while the block added to ai1 is gone.
    EXPECT_EQ(c->Execute("Get", "BlockStatus", "").text, "-IsBlocked 1");
}

TEST(SimCommands, SetValue) {
    auto c = SmallCell();
    struct Case {
        const char* options;
        const char* name;
        bool extended;
        const char* record;
    };
    // Without -Physical the physical value follows the logical one, as ao1 shows; do1 sets them
    // apart and stays blocked. 31000 ms reads 1F;0, and 65535999 ms reads FFFF;3E7, that is 65535
    // s and 999 ms. 4294967295 is the largest 32-bit group value.
    const Case cases[] = {
        {"-Name do1 -Value 0 -Physical 1 -Time 31000", "do1", true,
         "do1;IOSigDO;b;1;1F;0;0;1F;0;1;U1;31"},
        {"-Name ao1 -Value -12.125 -Time 65535999", "ao1", true,
         "ao1;IOSigAO;u;2;FFFF;3E7;-12.125;FFFF;3E7;-12.125;bar;3"},
        {"-Name gi_12 -Value 4294967295 -Time 0", "gi_12", false, "gi_12;IOSigGI;0;0;4294967295;1"},
        {"-Name ai1 -Value 1e-3 -Time 1", "ai1", false, "ai1;IOSigAI;0;1;0.001;2"},
    };
    // The cases share one cell, but each changes a different signal, so their order does not
    // matter.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.options);
        Answer a = c->Execute("Set", "SimSetValue", k.options);
        ASSERT_EQ(a.status, S_OK) << a.text;
        EXPECT_EQ(Find(*c, k.name, k.extended), k.record);
    }

    // Without -Time the value is stamped with the present time.
    ASSERT_EQ(c->Execute("Set", "SimSetValue", "-Name di1 -Value 0").status, S_OK);
    unsigned long seconds = 0;
    // The scan stops after the seconds field, which is hexadecimal. A lower bound is enough here:
    // the loaded time of di1 is just 1000 s, so neither the old stamp nor a zero can pass.
    ASSERT_EQ(std::sscanf(Find(*c, "di1").c_str(), "di1;IOSigDI;%lx", &seconds), 1);
    EXPECT_GT(seconds, 1700000000ul);

    // Several of these lie one step past a limit: 256 for the 8 bits of go-5, 4294967296 for 32
    // bits. 1e39 is a valid decimal but too large for a float. The time limit 4294967295999 is
    // 4294967295 s plus 999 ms, so the seconds still fit in 32 bits.
    const struct {
        const char* options;
        const char* says;
    } refused[] = {
        {"-Name nosuch -Value 1", "no signal \"nosuch\""},
        {"-Name di1 -Value 2", "must be 0 or 1"},
        {"-Name gi_12 -Value 4294967296", "must fit in 32 bits"},
        {"-Name go-5 -Value 256", "the value must fit in 8 bits (at most 255)"},
        {"-Name gi_12 -Value 1.5", "no unsigned decimal value"},
        {"-Name ai1 -Value abc", "no finite decimal number"},
        {"-Name ai1 -Value nan", "no finite decimal number"},
        {"-Name ai1 -Value 1e39", "no finite decimal number"},
        {"-Name ai1", "\"-Value\""},
        {"-Name ai1 -Value 1 -Time 4294967296000", "from 0 to 4294967295999"},
        {"-Name ai1 -Value 1 -Colour red", "expected \"-Physical\", \"-Time\" or the end"},
    };
    for (const auto& k : refused) {
        SCOPED_TRACE(k.options);
        Answer a = c->Execute("Set", "SimSetValue", k.options);
        EXPECT_EQ(a.status, E_INVALIDARG);
        // Only a fragment of the text is compared, so the wording around it may change without
        // breaking the test.
        EXPECT_NE(a.text.find(k.says), std::string::npos) << a.text;
    }
    Answer blocked = c->Execute("Set", "SimSetBlocked", "-Name di1 -Blocked 2");
    EXPECT_EQ(blocked.status, E_INVALIDARG);
    EXPECT_NE(blocked.text.find("from 0 to 1"), std::string::npos) << blocked.text;
    EXPECT_EQ(c->Execute("Set", "SimSetBlocked", "-Name d1 -Blocked 1").status, E_INVALIDARG);
}

TEST(SimCommands, DelayOfFollowingAnswers) {
    auto c = SmallCell();
    // Each call is itself an answer and uses up one of a counted delay, so the number and order of
    // calls below matter.
    auto delay = [&] { return c->Execute("Get", "BlockStatus", "").delayMs; };
    Answer set = c->Execute("Set", "SimDelay", "-Delay 250 -Count 2");
    ASSERT_EQ(set.status, S_OK) << set.text;
    // The answer to SimDelay is neither delayed nor counted; the two delayed answers are the next
    // two.
    EXPECT_EQ(set.delayMs, 0u);
    EXPECT_EQ(delay(), 250u);
    // Failures are delayed like any answer.
    EXPECT_EQ(c->Execute("Get", "Nothing", "").delayMs, 250u);
    EXPECT_EQ(delay(), 0u);

    // Without -Count the delay has no end of its own and holds until another SimDelay replaces it.
    ASSERT_EQ(c->Execute("Set", "SimDelay", "-Delay 40").status, S_OK);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(delay(), 40u);
    ASSERT_EQ(c->Execute("Set", "SimDelay", "-Delay 0").status, S_OK);
    EXPECT_EQ(delay(), 0u);

    for (const char* bad :
         {"", "-Delay", "-Delay 600001", "-Delay 5 -Count 0", "-Delay 5 -Count x"})
        EXPECT_EQ(c->Execute("Set", "SimDelay", bad).status, E_INVALIDARG) << bad;
    // A refused command must leave the delay as it was, even where its -Delay part was readable,
    // as in "-Delay 5 -Count 0".
    EXPECT_EQ(delay(), 0u);
}

TEST(SimCommands, UnsubscribeAlwaysFailsWithAText) {
    auto c = SmallCell();
    for (const char* access : {"Set", "Get"}) {
        Answer a = c->Execute(access, "Unsubscribe", "-cookie 7");
        EXPECT_EQ(a.status, E_INVALIDARG);
        EXPECT_EQ(a.text,
                  "Unsubscribe: no subscription 7 exists; this controller makes no subscriptions. ");
    }
    Answer bare = c->Execute("Set", "Unsubscribe", "");
    EXPECT_TRUE(FAILED(bare.status));
    EXPECT_NE(bare.text.find("no subscription exists"), std::string::npos) << bare.text;
}

// Searches run beside changes: every answer stays whole and consistent with itself.
TEST(SimCommands, ConcurrentSearchesAndChanges) {
    auto c = Controller::Generate(2000, 4);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The index is captured by value because the loop variable changes while the thread runs.
        // The rest is captured by reference and stays valid because the threads are joined before
        // the test returns.
        threads.emplace_back([&, t] {
            // Odd threads ask for extended records and even ones for plain records, so both forms
            // are built while signals change.
            const std::string ex = t % 2 ? "1" : "0";
            const std::string options =
                SignalOptions("-Method 0 -Invert 0 -Ex " + ex + " ",
                              "-Method2 0 -Invert2 0 -Ex2 " + ex + " ", 0, 500);
            while (!stop) {
                Answer a = c->Execute("Get", "SignalSearch", options);
                int count = 0, last = 0;
                unsigned long mark = 0, total = 0;
                size_t tabs = 0;
                // A whole answer has one tab behind the header and one behind each record, hence
                // 501 for a page of 500.
                for (char ch : a.text) tabs += ch == '\t';
                // The total stays 2000 throughout, since blocking, setting values and
                // reconfiguring neither add nor remove signals.
                if (a.status != S_OK ||
                    std::sscanf(a.text.c_str(), "-noelts,all,mark,cc %d,%d,%lu,%lu", &count, &last,
                                &mark, &total) != 4 ||
                    count != 500 || tabs != 501 || total != 2000)
                    ++bad;
            }
        });
    }
    // Blocks sig_00007 on odd rounds, releases sig_00001 on even ones, and reconfigures on six of
    // the 3000 rounds. The answers are not checked here; the loop exists to change the cell under
    // the readers.
    for (int i = 0; i < 3000; ++i) {
        const std::string name = "sig_" + std::string(i % 2 ? "00007" : "00001");
        c->Execute("Set", "SimSetBlocked", "-Name " + name + " -Blocked " + std::to_string(i % 2));
        c->Execute("Set", "SimSetValue", "-Name sig_00008 -Value " + std::to_string(i % 7) + ".5");
        if (i % 500 == 0) c->Execute("Set", "ReCfg", "");
    }
    // Must come before the joins, because the readers loop until they see it.
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace zel::sim::test
