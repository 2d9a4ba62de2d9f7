// Remote writes and their rules, reading one signal, the operating mode, watches on the cell's
// changes and the animation.
#include "SimTestSupport.h"

#include "service/types/ZelIOWriteWatch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

namespace zel::sim::test {
namespace {

// One signal of every case the write rules tell apart.
const char kWriteCell[] = R"({
  "buses": [{"name": "B1", "type": "T"}],
  "units": [{"name": "U1", "type": "T", "bus": "B1", "address": "1"}],
  "signals": [
    {"name": "do_auto", "type": "DO", "unit": "U1", "access": 16},
    {"name": "do_manual", "type": "DO", "unit": "U1", "access": 8},
    {"name": "do_local", "type": "DO", "unit": "U1", "access": 7},
    {"name": "do_held", "type": "DO", "unit": "U1", "blocked": true, "value": 1, "physical": 1},
    {"name": "di_free", "type": "DI", "unit": "U1", "physical": 1, "value": 1},
    {"name": "di_held", "type": "DI", "unit": "U1", "blocked": true, "value": 0, "physical": 1},
    {"name": "gi_held", "type": "GI", "unit": "U1", "blocked": true, "value": 5},
    {"name": "go", "type": "GO", "unit": "U1"},
    {"name": "ai_held", "type": "AI", "unit": "U1", "blocked": true, "value": 2.5},
    {"name": "ao", "type": "AO", "unit": "U1", "value": 1.5}
  ]
})";

// Builds a new controller on each call, so the mode, values and blocking that one test or table
// row leaves behind don't reach the next. A parse failure is reported together with the parser's
// own error text.
std::unique_ptr<Controller> WriteCell() {
    std::string error;
    auto c = Controller::FromJson(kWriteCell, &error);
    EXPECT_TRUE(c) << error;
    return c;
}

// Splits at semicolons with getline, so an empty field in the middle is kept while one after a
// closing semicolon is not: "a;;b" gives three fields and "a;b;" gives two. An empty record gives
// no fields at all.
std::vector<std::string> Fields(const std::string& record) {
    std::vector<std::string> fields;
    std::stringstream in(record);
    for (std::string f; std::getline(in, f, ';');) fields.push_back(f);
    return fields;
}

// The logical and physical values of a signal's extended record, as the controller reads it.
std::pair<std::string, std::string> Values(Controller& c, const std::string& name) {
    Answer a = c.Execute("Get", "SignalRead", "-Name " + name);
    EXPECT_EQ(a.status, S_OK) << a.text;
    // The record's ending tab is cut off first, so that it doesn't stick to the last field.
    auto f = Fields(a.text.substr(0, a.text.find('\t')));
    // An extended record has 12 fields. In "ao1;IOSigAO;u;2;10;1F4;1.5;10;1F4;1.25;bar;3" index 6
    // is the logical value 1.5 and index 9 the physical value 1.25. A record of another length
    // gives two empty strings, so the caller's comparison fails instead of indexing past the end.
    if (f.size() != 12) return {};
    return {f[6], f[9]};
}

// An extended record without its time stamps, which the animation takes from the clock.
std::string Timeless(const std::string& record) {
    // A text that doesn't have 12 fields comes back unchanged, so an error text still shows up in
    // a comparison. The ending tab may stay on: it is part of the last field and doesn't alter the
    // count.
    auto f = Fields(record);
    if (f.size() != 12) return record;
    // Each side has its time stamp as two hexadecimal fields, seconds and then milliseconds: a
    // time of 16500 reads 10 and 1F4, that is 16 s and 500 ms. Fields 4 and 5 belong to the
    // logical value, 7 and 8 to the physical one.
    f[4] = f[5] = f[7] = f[8] = "";
    std::string out;
    for (const auto& x : f) out += x + ";";
    return out;
}

// A group holds what fits its width, and the refusal names the signal and the width.
TEST(SimWrite, AGroupTakesWhatFitsItsWidth) {
    auto c = Controller::FromJson(R"({
      "buses": [{"name": "B1", "type": "T"}],
      "units": [{"name": "U1", "type": "T", "bus": "B1", "address": "1"}],
      "signals": [{"name": "go_byte", "type": "GO", "unit": "U1", "width": 8},
                  {"name": "gi_bit", "type": "GI", "unit": "U1", "width": 1, "blocked": true}]
    })",
                                  nullptr);
    ASSERT_TRUE(c);
    // The limit is two to the power of the width, less one: 255 for 8 bits and 1 for a single bit.
    // gi_bit is blocked in this cell because an input refuses writes otherwise, and the range rule
    // would not be reached. The texts are compared whole, including the singular "bit" and the
    // space at the end.
    const struct {
        const char* name;
        const char* value;
        HRESULT status;
        const char* says;
    } cases[] = {
        {"go_byte", "255", S_OK, ""},
        {"go_byte", "256", ZEL_E_SIGNAL_RANGE,
         "SignalWrite: \"go_byte\" cannot hold 256: a GO signal holds an unsigned integer of 8 "
         "bits. "},
        {"gi_bit", "1", S_OK, ""},
        {"gi_bit", "2", ZEL_E_SIGNAL_RANGE,
         "SignalWrite: \"gi_bit\" cannot hold 2: a GI signal holds an unsigned integer of 1 bit. "},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.name) + " " + k.value);
        // The rows share one controller and run in order, so the value before a refused write is
        // the one the row above stored: go_byte holds 255 when 256 is refused, and must still hold
        // 255 afterwards.
        const std::string before = Values(*c, k.name).first;
        const Answer a =
            c->Execute("Set", "SignalWrite", std::string("-Name ") + k.name + " -Value " + k.value);
        EXPECT_EQ(k.status, a.status);
        EXPECT_EQ(k.says, a.text);
        // After a success the signal must read back the written text, after a refusal the value it
        // had before.
        EXPECT_EQ(SUCCEEDED(k.status) ? k.value : before, Values(*c, k.name).first);
    }
}

TEST(SimWrite, RulesByModeAccessBlockingAndRange) {
    struct Case {
        const char* setup;  // a simulator command run first, or null
        const char* name;
        const char* value;
        HRESULT status;
        const char* says;      // part of the failure text; on success the logical value
        const char* physical;  // on success
    };
    // Signals without an "access" entry accept writes in automatic mode. A group without a width
    // has 32 bits, so 4294967295 fits and 4294967296 doesn't. 1e39 is refused because a 32-bit
    // float ends near 3.4e38. A row without a setup command runs in the mode a new cell starts in,
    // which is automatic.
    const Case cases[] = {
        {nullptr, "nosuch", "1", ZEL_E_SIGNAL_UNKNOWN, "SignalWrite: no signal \"nosuch\"", ""},
        {nullptr, "do_auto", "1", S_OK, "1", "1"},
        {nullptr, "do_manual", "1", ZEL_E_SIGNAL_ACCESS,
         "\"do_manual\" refuses remote writes in automatic mode: its access level 8 lacks "
         "RemoteAuto (16)",
         ""},
        {"-Mode manual", "do_manual", "1", S_OK, "1", "1"},
        {"-Mode manual", "do_auto", "1", ZEL_E_SIGNAL_ACCESS,
         "in manual mode: its access level 16 lacks RemoteManual (8)", ""},
        {"-Mode manual", "do_local", "1", ZEL_E_SIGNAL_ACCESS, "lacks RemoteManual (8)", ""},
        {nullptr, "do_local", "1", ZEL_E_SIGNAL_ACCESS, "lacks RemoteAuto (16)", ""},
        // A blocked output takes the value; its physical side keeps its own.
        {nullptr, "do_held", "0", S_OK, "0", "1"},
        {nullptr, "di_free", "0", ZEL_E_SIGNAL_NOT_BLOCKED,
         "\"di_free\" is an input and not blocked", ""},
        {nullptr, "di_held", "1", S_OK, "1", "1"},
        {nullptr, "gi_held", "4294967295", S_OK, "4294967295", "5"},
        {nullptr, "ai_held", "-12.125", S_OK, "-12.125", "2.5"},
        {nullptr, "ao", "1e-3", S_OK, "0.001", "0.001"},
        {nullptr, "go", "4294967295", S_OK, "4294967295", "4294967295"},
        {nullptr, "do_auto", "2", ZEL_E_SIGNAL_RANGE,
         "\"do_auto\" cannot hold 2: a DO signal holds 0 or 1", ""},
        {nullptr, "go", "4294967296", ZEL_E_SIGNAL_RANGE,
         "\"go\" cannot hold 4294967296: a GO signal holds an unsigned integer of 32 bits", ""},
        {nullptr, "go", "-1", ZEL_E_SIGNAL_RANGE, "cannot hold -1", ""},
        {nullptr, "go", "1.5", ZEL_E_SIGNAL_RANGE, "cannot hold 1.5", ""},
        {nullptr, "ao", "1e39", ZEL_E_SIGNAL_RANGE,
         "\"ao\" cannot hold 1e39: an AO signal holds a finite number within a 32-bit float", ""},
        {nullptr, "ao", "nan", ZEL_E_SIGNAL_RANGE, "cannot hold nan", ""},
        // The rules go in order: access before blocking before the value.
        {"-Mode manual", "do_auto", "7", ZEL_E_SIGNAL_ACCESS, "lacks RemoteManual", ""},
        {nullptr, "di_free", "7", ZEL_E_SIGNAL_NOT_BLOCKED, "not blocked", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.setup ? k.setup : "auto") + " " + k.name + " " + k.value);
        // A new cell for each row keeps a manual mode or a written value from leaking into the
        // next row, so rows can be added or reordered freely.
        auto c = WriteCell();
        if (k.setup) {
            ASSERT_EQ(c->Execute("Set", "SimSetMode", k.setup).status, S_OK);
        }
        // Taken after the setup command, so that a mode change is not mistaken for an effect of
        // the refused write.
        const std::string before = c->ToJson();
        Answer a =
            c->Execute("Set", "SignalWrite", std::string("-Name ") + k.name + " -Value " + k.value);
        EXPECT_EQ(a.status, k.status) << a.text;
        if (FAILED(k.status)) {
            EXPECT_NE(a.text.find(k.says), std::string::npos) << a.text;
            // A refused write changes nothing.
            EXPECT_EQ(c->ToJson(), before);
        } else {
            EXPECT_EQ(a.text, "");
            // On success the text is empty and the values are read back with a separate command.
            // For gi_held the pair is 4294967295 and 5: the blocked input takes the written
            // logical value, while its physical side keeps the 5 it was loaded with.
            EXPECT_EQ(Values(*c, k.name),
                      std::make_pair(std::string(k.says), std::string(k.physical)));
        }
    }
}

TEST(SimWrite, UnblockingAttachesTheSignalToItsPhysicalSideAgain) {
    auto c = WriteCell();
    // Both signals are brought to logical 0 and physical 1 first. With the two sides different,
    // the later checks can tell which side was copied to the other when the block is lifted.
    ASSERT_EQ(c->Execute("Set", "SignalWrite", "-Name di_held -Value 0").status, S_OK);
    ASSERT_EQ(c->Execute("Set", "SignalWrite", "-Name do_held -Value 0").status, S_OK);
    ASSERT_EQ(Values(*c, "di_held"), std::make_pair(std::string("0"), std::string("1")));
    ASSERT_EQ(Values(*c, "do_held"), std::make_pair(std::string("0"), std::string("1")));
    // An input reads its physical value again, an output drives its logical one.
    ASSERT_EQ(c->Execute("Set", "SimSetBlocked", "-Name di_held -Blocked 0").status, S_OK);
    // The input's logical value went from 0 back to 1, taken from the physical side; the 0 written
    // while it was blocked is gone.
    EXPECT_EQ(Values(*c, "di_held"), std::make_pair(std::string("1"), std::string("1")));
    ASSERT_EQ(c->Execute("Set", "SignalWrite", "-Name ai_held -Value 9").status, S_OK);
    ASSERT_EQ(c->Execute("Set", "UnBlockAll", "").status, S_OK);
    // The same command moves values in opposite directions. The output do_held pushes its logical
    // 0 onto the physical side, which was 1, while the input ai_held drops the written 9 and reads
    // its physical 2.5 again.
    EXPECT_EQ(Values(*c, "do_held"), std::make_pair(std::string("0"), std::string("0")));
    EXPECT_EQ(Values(*c, "ai_held"), std::make_pair(std::string("2.5"), std::string("2.5")));
    // Now unblocked, the input refuses writes.
    EXPECT_EQ(c->Execute("Set", "SignalWrite", "-Name di_held -Value 0").status,
              ZEL_E_SIGNAL_NOT_BLOCKED);
}

TEST(SimWrite, ReadOneAndMalformedOptions) {
    auto c = SmallCell();
    // The read-one record is the extended search record.
    Answer a = c->Execute("Get", "SignalRead", "-Name ao1");
    ASSERT_EQ(a.status, S_OK) << a.text;
    // The cell gives ao1 a single time, 16500, so the same pair 10 and 1F4 stands behind both the
    // logical 1.5 and the physical 1.25. The tab ends the record even when it is the only one.
    EXPECT_EQ(a.text, "ao1;IOSigAO;u;2;10;1F4;1.5;10;1F4;1.25;bar;3\t");
    Answer unknown = c->Execute("Get", "SignalRead", "-Name ao2");
    EXPECT_EQ(unknown.status, ZEL_E_SIGNAL_UNKNOWN);
    EXPECT_EQ(unknown.text, "SignalRead: no signal \"ao2\". ");

    // These requests all fail with the same status, so the text is what tells the causes apart: an
    // option that is absent is named, an option without a value is described, and a command sent
    // with the wrong access word says which word it belongs to.
    const struct {
        const char* access;
        const char* command;
        const char* options;
        const char* says;
    } refused[] = {
        {"Get", "SignalRead", "", "\"-Name\""},
        {"Get", "SignalRead", "-Name ", "expected the signal's name"},
        {"Set", "SignalRead", "-Name ao1", "is a \"Get\" command"},
        {"Set", "SignalWrite", "-Name ao1", "\"-Value\""},
        {"Set", "SignalWrite", "-Name ao1 -Value ", "expected the value"},
        {"Get", "SignalWrite", "-Name ao1 -Value 1", "is a \"Set\" command"},
        {"Set", "SimSetMode", "-Mode fast", "the mode must be \"auto\" or \"manual\""},
        {"Set", "SimSetMode", "", "\"-Mode\""},
    };
    for (const auto& k : refused) {
        SCOPED_TRACE(std::string(k.command) + " " + k.options);
        Answer r = c->Execute(k.access, k.command, k.options);
        EXPECT_EQ(r.status, E_INVALIDARG);
        EXPECT_NE(r.text.find(k.says), std::string::npos) << r.text;
    }
}

// Counts the wake calls of a watch.
struct Wakes {
    // Atomic, so the count is right whichever thread makes the change that wakes the watch.
    std::atomic<int> count{0};
    // The returned function holds a pointer to this object, so the Wakes must outlive the watch it
    // is given to. Declaring it before the watch ensures that, since locals are destroyed in
    // reverse order.
    std::function<void()> Fn() {
        return [this] { ++count; };
    }
};

// Takes the name of each record up to its first semicolon, in the order of the text; an empty text
// gives an empty list. Each record must end in a tab, since the step past that tab is what leads
// to the next record.
std::vector<std::string> RecordNames(const std::string& records) {
    std::vector<std::string> names;
    for (size_t p = 0; p < records.size();) {
        size_t end = records.find('\t', p);
        names.push_back(records.substr(p, records.find(';', p) - p));
        p = end + 1;
    }
    return names;
}

// Differs from kNoSecondFilter in "-Ex2 1", which goes with the 12-field records that Values and
// Timeless index into.
const std::string kExtendedAll = "-Method2 0 -Invert2 0 -Ex2 1 ";
// On kWriteCell this selects the four DO signals and go, but not the analog output ao.
// kExtendedAll has to stay above it, because objects at namespace scope in one source file are
// initialized in the order of their definitions.
const std::string kOutputs = SignalOptions("-Method 2 -Invert 0 -Ex 1 -Type 10", kExtendedAll);

TEST(SimWatch, FullBatchThenMarkedChangesCoalescedPerSignal) {
    auto c = WriteCell();
    Wakes wakes;
    auto watch = c->Watch(kOutputs, wakes.Fn(), nullptr);
    ASSERT_TRUE(watch);
    EXPECT_EQ(watch->Size(), 5u);
    std::string all = watch->Full();
    EXPECT_EQ(RecordNames(all), Names({"do_auto", "do_manual", "do_local", "do_held", "go"}));
    EXPECT_EQ(Fields(all.substr(0, all.find('\t'))).size(), 12u);  // extended records

    std::string records;
    // Starts at a number that no check below expects, so a Take that failed to set the count would
    // be noticed.
    uint64_t coalesced = 99;
    EXPECT_FALSE(watch->Take(records, coalesced));
    // A change outside the watched signals neither wakes nor marks.
    ASSERT_EQ(c->Execute("Set", "SignalWrite", "-Name ai_held -Value 1").status, S_OK);
    EXPECT_EQ(wakes.count, 0);

    // Many changes of two signals: one wake, each signal once with its latest value, the rest
    // counted.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(c->Execute("Set", "SimSetValue", "-Name go -Value " + std::to_string(i)).status,
                  S_OK);
        ASSERT_EQ(c->Execute("Set", "SignalWrite", "-Name do_auto -Value " + std::to_string(i % 2))
                      .status,
                  S_OK);
    }
    // The first change wakes; the other 1999 find a wake still unanswered and add none. Taking the
    // batch is what lets the next change wake again.
    EXPECT_EQ(wakes.count, 1);
    ASSERT_TRUE(watch->Take(records, coalesced));
    // go is written first in each round, yet do_auto comes first here: the batch follows the order
    // of the full answer, not the order of the changes.
    EXPECT_EQ(RecordNames(records), Names({"do_auto", "go"}));
    // 2000 changes were made and 2 records delivered, which leaves 1998 folded into them.
    EXPECT_EQ(coalesced, 1998u);
    EXPECT_NE(records.find("go;IOSigGO;u;1;"), std::string::npos);
    EXPECT_NE(records.find(";999;U1;31\t"), std::string::npos) << records;
    EXPECT_FALSE(watch->Take(records, coalesced));

    // The next change wakes again; blocking, unblocking and reconfiguring are changes too.
    ASSERT_EQ(c->Execute("Set", "SimSetBlocked", "-Name do_local -Blocked 1").status, S_OK);
    EXPECT_EQ(wakes.count, 2);
    ASSERT_TRUE(watch->Take(records, coalesced));
    EXPECT_EQ(RecordNames(records), Names({"do_local"}));
    EXPECT_EQ(coalesced, 0u);
    ASSERT_EQ(c->Execute("Set", "ReCfg", "").status, S_OK);
    ASSERT_TRUE(watch->Take(records, coalesced));
    // The comparison covers the whole text, time stamps included, so reconfiguring must restore
    // these as well as the values and the block on do_local.
    EXPECT_EQ(records, all);  // back to the loaded cell, every watched signal once

    // Full drops the marks: what it answered is already the latest state.
    ASSERT_EQ(c->Execute("Set", "SignalWrite", "-Name go -Value 3").status, S_OK);
    EXPECT_NE(watch->Full().find("go;IOSigGO;u;1;"), std::string::npos);
    EXPECT_FALSE(watch->Take(records, coalesced));

    // The status is preset to success, so the error checked below can only have been set by the
    // refused Watch.
    Answer refusal{S_OK, "", 0};
    EXPECT_FALSE(c->Watch("-Method 2", wakes.Fn(), &refusal));
    EXPECT_EQ(refusal.status, E_INVALIDARG);
    EXPECT_EQ(refusal.text.rfind("WatchStart: ", 0), 0u) << refusal.text;
}

TEST(SimWatch, NoWakeOnceTheWatchIsGoneWhileChangesFlow) {
    auto c = WriteCell();
    std::atomic<bool> running{true};
    std::thread writer([&] {
        for (int i = 0; running; ++i)
            c->Execute("Set", "SimSetValue", "-Name go -Value " + std::to_string(i % 100));
    });
    for (int round = 0; round < 50; ++round) {
        // The flag and the counter live outside the inner block because the wake function refers
        // to them, and they must outlast the watch that calls it.
        std::atomic<bool> gone{false};
        std::atomic<int> late{0};
        std::string records;
        uint64_t coalesced = 0;
        {
            auto watch = c->Watch(
                kOutputs, [&] { late += gone ? 1 : 0; }, nullptr);
            ASSERT_TRUE(watch);
            watch->Full();
            // Takes while the writer is running keep rearming the wake, so that wakes are likely
            // to be under way when the watch is destroyed.
            for (int i = 0; i < 20; ++i) watch->Take(records, coalesced);
            watch.reset();
            // Set only once the destruction has returned. A wake that is still finishing during
            // the destruction is allowed and adds 0; one that starts later adds 1 to late.
            gone = true;
        }
        std::this_thread::yield();
        EXPECT_EQ(late, 0);
    }
    // The writer uses the controller, so it has to be stopped and joined before the controller is
    // destroyed at the end of the test.
    running = false;
    writer.join();
}

TEST(SimAnimate, DeterministicFromTheSeedAndOnlyWhereTheRulesAllow) {
    auto a = WriteCell(), b = WriteCell(), other = WriteCell();
    const std::string loaded = a->ToJson();
    for (uint64_t step = 0; step < 200; ++step) {
        a->Animate(7, step);
        b->Animate(7, step);
        other->Animate(8, step);
    }
    // Joins the records of the ten signals of kWriteCell into one text. Time stamps are blanked,
    // because two cells animated alike still differ in the moments at which it happened.
    auto records = [](Controller& c) {
        std::string out;
        for (const char* name : {"do_auto", "do_manual", "do_local", "do_held", "di_free",
                                 "di_held", "gi_held", "go", "ai_held", "ao"})
            out += Timeless(c.Execute("Get", "SignalRead", std::string("-Name ") + name).text);
        return out;
    };
    EXPECT_EQ(records(*a), records(*b));
    EXPECT_NE(records(*a), records(*other));
    EXPECT_NE(a->ToJson(), loaded);

    auto c = WriteCell();
    for (const char* name : {"do_auto", "do_held", "go"}) {
        const std::string before =
            Timeless(c->Execute("Get", "SignalRead", std::string("-Name ") + name).text);
        // The cell is not renewed between the names, so it has gone through 600 animation steps
        // when the inputs are checked below.
        for (uint64_t step = 0; step < 200; ++step) c->Animate(3, step);
        // Digital outputs are the program's, never animated.
        EXPECT_EQ(Timeless(c->Execute("Get", "SignalRead", std::string("-Name ") + name).text),
                  before)
            << name;
    }
    // A blocked input's logical side stays detached from its moving physical side.
    EXPECT_EQ(Values(*c, "di_held").first, "0");
    EXPECT_EQ(Values(*c, "gi_held").first, "5");
    EXPECT_EQ(Values(*c, "ai_held").first, "2.5");
    // Shows that the animation really reached the blocked input; without it, the unchanged logical
    // value would prove nothing.
    EXPECT_NE(Values(*c, "ai_held").second, "2.5");
    auto [logical, physical] = Values(*c, "di_free");
    EXPECT_EQ(logical, physical);
}

TEST(SimAnimate, RunsOnItsOwnThreadAndWakesWatchesUntilDestroyed) {
    auto c = WriteCell();
    // The mutex, the condition and the counter come before the watch, so they are still alive
    // whenever its wake function runs.
    std::mutex m;
    std::condition_variable woken;
    int wakes = 0;
    auto watch = c->Watch(
        SignalOptions("-Method 0 -Invert 0 -Ex 1 ", kExtendedAll),
        [&] {
            std::lock_guard guard(m);
            ++wakes;
            woken.notify_all();
        },
        nullptr);
    ASSERT_TRUE(watch);
    {
        Animation animation(*c, 1, 1);
        // Declared after the animation and therefore released before it is destroyed. The wake
        // function needs this mutex, so holding it while the animation is being stopped could
        // leave both threads waiting for each other.
        std::unique_lock guard(m);
        EXPECT_TRUE(woken.wait_for(guard, std::chrono::seconds(5), [&] { return wakes > 0; }));
    }
    std::string records;
    uint64_t coalesced = 0;
    // Collects what was marked up to the end of the animation, so that the second Take can only
    // find changes made after it.
    EXPECT_TRUE(watch->Take(records, coalesced));
    // Destroyed, it changes nothing more.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(watch->Take(records, coalesced));
}

}  // namespace
}  // namespace zel::sim::test

namespace zel::sim::test {
namespace {

// Counts what a feed delivers and checks that deliveries never overlap.
struct FeedLog {
    std::mutex m;
    std::condition_variable grew;
    // Counts the deliveries now running. It is atomic and kept outside the mutex on purpose: under
    // the lock deliveries would be forced into turns and an overlap could not be seen.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    int fulls = 0, batches = 0;
    uint64_t records = 0, coalesced = 0;
    std::chrono::milliseconds slow{0};

    WatchFeed::Deliver Fn() {
        return [this](HRESULT, bool full, const std::string& text, uint64_t folded) {
            if (++inside > 1) overlapped = true;
            // Sleeping before the lock is taken makes an overlap easier to catch and lets changes
            // pile up behind a slow consumer.
            std::this_thread::sleep_for(slow);
            {
                std::lock_guard guard(m);
                (full ? fulls : batches) += 1;
                // Records of a full batch are left out, since they stand for the state of the cell
                // and not for changes. Counting them would break the sum of records and coalesced
                // changes that the test waits for.
                if (!full) records += RecordNames(text).size(), coalesced += folded;
                grew.notify_all();
            }
            --inside;
            // True tells the feed that the batch was taken; false would bring another full batch.
            return true;
        };
    }
    // The condition is evaluated with the mutex held, so it may read the plain counters that the
    // deliveries update. It returns false if the condition is still not met after ten seconds.
    bool WaitFor(const std::function<bool()>& done) {
        std::unique_lock guard(m);
        return grew.wait_for(guard, std::chrono::seconds(10), done);
    }
};

TEST(SimWatchFeed, FullThenChangesCoalescedUnderASlowConsumerNeverOverlapping) {
    auto c = WriteCell();
    FeedLog log;
    // Set before the feed starts, because deliveries read it without the lock.
    log.slow = std::chrono::milliseconds(5);
    auto feed = WatchFeed::Start(*c, kOutputs, log.Fn(), nullptr);
    ASSERT_TRUE(feed);
    // Changes made before the full batch would be contained in it and be missing from the count,
    // so the writers wait for it.
    ASSERT_TRUE(log.WaitFor([&] { return log.fulls == 1; }));
    constexpr int kChanges = 2000;
    std::thread writers[2];
    for (int t = 0; t < 2; ++t) {
        // t is copied because the loop goes on changing it while the thread runs; the rest is
        // shared by reference. Thread 0 switches do_auto between 0 and 1, thread 1 counts go
        // upwards.
        writers[t] = std::thread([&, t] {
            const std::string name = t ? "go" : "do_auto";
            for (int i = 0; i < kChanges; ++i)
                c->Execute("Set", "SimSetValue",
                           "-Name " + name + " -Value " + std::to_string(t ? i : i % 2));
        });
    }
    for (auto& w : writers) w.join();
    // Every change arrives as a record or counted as coalesced; far fewer batches than changes.
    EXPECT_TRUE(log.WaitFor([&] { return log.records + log.coalesced == 2 * kChanges; }))
        << log.records << " records, " << log.coalesced << " coalesced";
    // A batch holding both signals after 300 changes adds 2 records and 298 coalesced, so the sum
    // grows by 300 and ends at 4000 however the changes are grouped. The number of batches depends
    // on timing and therefore only gets an upper bound.
    EXPECT_LT(log.batches, kChanges);
    EXPECT_EQ(log.fulls, 1);
    EXPECT_FALSE(log.overlapped);
}

TEST(SimWatchFeed, NothingIsDeliveredOnceStopHasReturned) {
    auto c = WriteCell();
    std::atomic<bool> running{true};
    std::thread writer([&] {
        for (int i = 0; running; ++i)
            c->Execute("Set", "SimSetValue", "-Name go -Value " + std::to_string(i % 1000));
    });
    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> stopped{false};
        std::atomic<int> late{0}, seen{0};
        auto feed = WatchFeed::Start(
            *c, kOutputs,
            [&](HRESULT, bool, const std::string&, uint64_t) {
                late += stopped ? 1 : 0;
                ++seen;
                return true;
            },
            nullptr);
        ASSERT_TRUE(feed);
        while (seen < 2) std::this_thread::yield();
        // Two deliveries have been seen by now, so at least one came after the first and the feed
        // is known to be running when it is stopped.
        feed->Stop();
        // Set after Stop has returned, as a delivery may still be finishing while Stop waits. The
        // writer keeps changing go during the pause that follows, so a feed that was still alive
        // would have something to deliver.
        stopped = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(late, 0);
    }
    running = false;
    writer.join();
}

TEST(SimWatchFeed, StopFromWithinADeliveryMakesItTheLast) {
    auto c = WriteCell();
    std::unique_ptr<WatchFeed> feed;
    std::mutex m;
    std::condition_variable done;
    int deliveries = 0;
    bool returned = false;
    feed = WatchFeed::Start(
        *c, kOutputs,
        [&](HRESULT, bool full, const std::string&, uint64_t) {
            std::unique_lock guard(m);
            ++deliveries;
            done.notify_all();
            if (full) return true;
            // Reading feed here is sound because the change that leads to this delivery is made
            // after Start has returned and the pointer has been assigned. The full batch may come
            // earlier than that and has already left above.
            feed->Stop();  // returns at once although the feed's own thread runs this
            returned = true;
            done.notify_all();
            return true;
        },
        nullptr);
    ASSERT_TRUE(feed);
    {
        // A change before the full batch is made would be part of it.
        std::unique_lock guard(m);
        ASSERT_TRUE(done.wait_for(guard, std::chrono::seconds(10), [&] { return deliveries; }));
    }
    ASSERT_EQ(c->Execute("Set", "SignalWrite", "-Name go -Value 1").status, S_OK);
    {
        std::unique_lock guard(m);
        ASSERT_TRUE(done.wait_for(guard, std::chrono::seconds(10), [&] { return returned; }));
    }
    // The first write after the full batch led to the delivery that called Stop. These further
    // writes would each be a reason for a third one if the feed were still running.
    for (int i = 0; i < 20; ++i) c->Execute("Set", "SignalWrite", "-Name go -Value 2");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard guard(m);
    EXPECT_EQ(deliveries, 2);
    Answer refusal{S_OK, "", 0};
    EXPECT_FALSE(WatchFeed::Start(
        *c, "nonsense", [](HRESULT, bool, const std::string&, uint64_t) { return true; },
        &refusal));
    EXPECT_EQ(refusal.status, E_INVALIDARG);
}

// A batch the consumer could not take is lost to it: a full batch follows, without waiting for
// another change.
TEST(SimWatchFeed, ABatchNotTakenIsFollowedByAFullOne) {
    auto c = WriteCell();
    std::mutex m;
    std::condition_variable grew;
    std::vector<bool> fulls;
    auto feed = WatchFeed::Start(
        *c, kOutputs,
        [&](HRESULT status, bool full, const std::string&, uint64_t) {
            EXPECT_EQ(status, S_OK);
            std::lock_guard guard(m);
            fulls.push_back(full);
            grew.notify_all();
            // Returns false for the second delivery alone. The expected course is a full batch, a
            // change batch that is refused, and a full batch that is accepted.
            return fulls.size() != 2;  // the first change batch is not taken
        },
        nullptr);
    ASSERT_TRUE(feed);
    const auto count = [&](size_t n) {
        std::unique_lock guard(m);
        return grew.wait_for(guard, std::chrono::seconds(10), [&] { return fulls.size() >= n; });
    };
    // The write must come after the first full batch, or its change would be part of that batch
    // and no change batch would follow.
    ASSERT_TRUE(count(1));
    ASSERT_EQ(c->Execute("Set", "SignalWrite", "-Name go -Value 3").status, S_OK);
    // One write was made, so the third delivery can only come from the refusal of the second.
    ASSERT_TRUE(count(3));
    // Once Stop has returned no delivery touches the list, so it can be read without the mutex.
    feed->Stop();
    EXPECT_EQ(fulls, (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace zel::sim::test
