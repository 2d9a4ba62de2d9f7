// A cell kept in a state file: the next controller on the same cell and file starts where the last
// one left it; the file is written whole, and only for a change; controllers in several processes
// (here: several in one process, each with its own lock) take turns; a corrupt or foreign file is
// refused and left as it is.
#include "SimTestSupport.h"

#include "service/types/ZelIOWriteWatch.h"
#include "simulator/ZelSimCell.h"
#include "platform/ZelFiles.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zel::sim::test {
namespace {

using json = nlohmann::json;

// Asks for all signals in the extended form, which holds blocked state, quality, both values and
// both times. Two cells that differ in any of these give different texts.
const std::string kAllExtended =
    SignalOptions("-Method 0 -Invert 0 -Ex 1 ", "-Method2 0 -Invert2 0 -Ex2 1 ");

// The small cell with do1 writable remotely in manual mode only, so that a write tells the mode.
std::string CellText() {
    json cell = json::parse(kSmallCell);
    // Index 2 is do1 in the small cell's order. If that order changes, this would alter another
    // signal and the checks that write to do1 would lose their meaning.
    cell["signals"][2]["access"] = 8;
    return cell.dump();
}

// Uses EXPECT because ASSERT can only stand in a function that returns void. After a failed parse
// the caller still gets a cell, and the test is marked as failed.
Cell Parsed() {
    Cell cell;
    std::string why;
    EXPECT_TRUE(ParseCell(CellText(), cell, why)) << why;
    return cell;
}

// Reads in binary so that the bytes are compared as they are on disk, without line-end conversion
// on Windows. A file that cannot be opened gives an empty string.
std::string Text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Replaces the whole content. The stream is a temporary that closes at the end of the statement,
// so the text is in the file before the next controller reads it.
void Put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

void MakeFolder(const std::string& path) {
#ifdef _WIN32
    CreateDirectoryA(path.c_str(), nullptr);
#else
    mkdir(path.c_str(), 0700);
#endif
}

void RemoveFolder(const std::string& path) {
#ifdef _WIN32
    RemoveDirectoryA(path.c_str());
#else
    rmdir(path.c_str());
#endif
}

// The tests share one file name, so they depend on TearDown to leave nothing behind. Several
// controllers opened on that name within a test play the part of separate processes.
class KeptCell : public ::testing::Test {
  protected:
    // Runs after the test body has returned, when the controllers held there are already
    // destroyed. Files that a test did not create are simply not found, since the result of the
    // removal is ignored.
    void TearDown() override {
        for (const std::string& p : {path_, path_ + ".lock", path_ + ".tmp"})
            std::remove(p.c_str());
    }

    // A controller on the cell, kept in path.
    static std::unique_ptr<Controller> Open(const std::string& path, std::string* why = nullptr) {
        std::string error;
        auto c = Controller::FromJson(CellText(), &error);
        EXPECT_TRUE(c) << error;
        // A caller that passes why expects a possible refusal and gets its text. Without it a
        // refusal fails the test. Both cases return null, so callers check the pointer before
        // using it.
        if (!c->KeepState(path, &error)) {
            if (why)
                *why = error;
            else
                ADD_FAILURE() << error;
            return nullptr;
        }
        return c;
    }
    std::unique_ptr<Controller> Open() { return Open(path_); }

    static Answer Run(Controller& c, const char* access, const char* command,
                      const std::string& options = "") {
        return c.Execute(access, command, options);
    }
    // The ASSERT leaves this function only. The calling test goes on, though it is already marked
    // as failed.
    static void Change(Controller& c, const char* command, const std::string& options = "") {
        const Answer a = c.Execute("Set", command, options);
        ASSERT_EQ(S_OK, a.status) << command << ": " << a.text;
    }
    // Everything a change can touch.
    static std::string Snapshot(Controller& c) {
        const Answer records = Run(c, "Get", "SignalSearch", kAllExtended);
        EXPECT_EQ(S_OK, records.status) << records.text;
        return records.text + Run(c, "Get", "BlockStatus").text;
    }

    const std::string path_ = "sim-state-test.state";
};

TEST_F(KeptCell, TheNextControllerStartsWhereTheLastLeftOff) {
    auto first = Open();
    ASSERT_TRUE(first);
    // Must come before the blocking of gi_12. In the other order it would release that signal too,
    // and the later BlockStatus check would see nothing blocked.
    Change(*first, "UnBlockAll");
    Change(*first, "SimSetValue", "-Name ai1 -Value 7.25 -Physical 6.5 -Time 5000");
    Change(*first, "SimSetBlocked", "-Name gi_12 -Blocked 1");
    // The mode has no field in the extended records or in the BlockStatus text, so Snapshot cannot
    // show it. The write to do1 further down does.
    Change(*first, "SimSetMode", "-Mode manual");
    const std::string changed = Snapshot(*first);
    // The first controller is gone before the second opens, so whatever the second knows beyond
    // the cell text must come from the file.
    first.reset();

    auto next = Open();
    ASSERT_TRUE(next);
    EXPECT_EQ(changed, Snapshot(*next));
    EXPECT_EQ("-IsBlocked 1", Run(*next, "Get", "BlockStatus").text);  // gi_12 only
    // do1 takes remote writes in manual mode only: the mode was kept too.
    EXPECT_EQ(S_OK, Run(*next, "Set", "SignalWrite", "-Name do1 -Value 0").status);

    // ReCfg returns to the cell file, for every later controller too.
    Change(*next, "ReCfg");
    next.reset();
    // This controller keeps no state file and so shows the cell text as it stands, which is what a
    // reset must lead back to.
    auto fresh = Controller::FromJson(CellText(), nullptr);
    auto after = Open();
    ASSERT_TRUE(after);
    EXPECT_EQ(Snapshot(*fresh), Snapshot(*after));
}

TEST_F(KeptCell, OnlyAChangeWritesTheFileAndItIsReplacedWhole) {
    auto c = Open();
    ASSERT_TRUE(c);
    using Kind = os::FileStamp::Kind;
    // Three kinds of reading request. They run once before any file exists and once after the
    // first write, so both creating and rewriting the file on a read would be caught.
    const auto read = [&] {
        Run(*c, "Get", "SignalSearch", kAllExtended);
        Run(*c, "Get", "BlockStatus");
        Run(*c, "Get", "SignalRead", "-Name ai1");
    };
    read();
    EXPECT_EQ(Kind::Missing, os::StampOf(path_).kind) << "reading wrote the state file";

    Change(*c, "UnBlockAll");
    // The stamp taken here is the reference: equal after reads and refusals, different after the
    // next accepted change.
    const os::FileStamp written = os::StampOf(path_);
    ASSERT_EQ(Kind::Present, written.kind);
    read();
    // Refused changes change nothing, so nothing is written either.
    EXPECT_EQ(ZEL_E_SIGNAL_NOT_BLOCKED, Run(*c, "Set", "SignalWrite", "-Name di1 -Value 0").status);
    EXPECT_EQ(E_INVALIDARG, Run(*c, "Set", "SimSetValue", "-Name nosuch -Value 1").status);
    EXPECT_EQ(E_INVALIDARG, Run(*c, "Get", "UnBlockAll").status);
    EXPECT_TRUE(written.SameAs(os::StampOf(path_)));

    Change(*c, "SimSetValue", "-Name ao1 -Value 2");
    EXPECT_FALSE(written.SameAs(os::StampOf(path_)));
    EXPECT_EQ(Kind::Missing, os::StampOf(path_ + ".tmp").kind) << "the temporary file was left";
    std::string why;
    CellState state;
    // The file is parsed against the cell because it lists only the signals that differ from it,
    // not the whole cell.
    ASSERT_TRUE(ParseState(Text(path_), Parsed(), state, why)) << why;
    EXPECT_EQ(3u, state.signals.size()) << "do1 and go-5 unblocked, ao1 set: only what differs";
}

TEST_F(KeptCell, WhatAnotherControllerChangedIsTakenUpByTheNextRequest) {
    auto a = Open();
    auto b = Open();
    ASSERT_TRUE(a && b);
    // Opened before this change, b must fetch it from the file. Its UnBlockAll then has to build
    // on it instead of saving its own older view.
    Change(*a, "SimSetValue", "-Name ai1 -Value 3.5 -Time 9000");
    EXPECT_EQ(Snapshot(*a), Snapshot(*b));
    Change(*b, "UnBlockAll");
    EXPECT_EQ("-IsBlocked 0", Run(*a, "Get", "BlockStatus").text);

    // A watch on a sees b's change once a runs its next request.
    std::atomic<int> wakes{0};
    Answer refusal;
    // The callback holds a reference to wakes, which is declared earlier and therefore destroyed
    // after the watch.
    auto watch = a->Watch(
        kAllExtended, [&] { ++wakes; }, &refusal);
    ASSERT_TRUE(watch) << refusal.text;
    watch->Full();
    Change(*b, "SimSetBlocked", "-Name di1 -Blocked 1");
    Run(*a, "Get", "BlockStatus");
    std::string records;
    uint64_t coalesced = 0;
    ASSERT_TRUE(watch->Take(records, coalesced));
    // Position 0 means the text starts with the record of di1, and the b after the type is its new
    // blocked state.
    EXPECT_EQ(0u, records.find("di1;IOSigDI;b;")) << records;
}

TEST_F(KeptCell, ChangesOfSeveralControllersAtOnceAreNotLost) {
    auto a = Open();
    auto b = Open();
    ASSERT_TRUE(a && b);
    constexpr int kChanges = 25;
    // Each sets its own signal: a save from a stale cell would put the other's back.
    auto writer = [](Controller* c, const char* name) {
        for (int i = 1; i <= kChanges; ++i)
            Change(*c, "SimSetValue",
                   std::string("-Name ") + name + " -Value " + std::to_string(i) + " -Time 1000");
    };
    // The threads share no controller, only the file, so nothing but the file lock puts their
    // changes in turn.
    std::thread ta(writer, a.get(), "ai1");
    std::thread tb(writer, b.get(), "gi_12");
    ta.join();
    tb.join();
    a.reset();
    b.reset();
    // Opened once both writers are gone, this controller shows what the file finally holds. The
    // expected one starts from the cell text and gets just the last value, 25, for the two
    // signals.
    auto after = Open();
    auto expected = Controller::FromJson(CellText(), nullptr);
    ASSERT_TRUE(after && expected);
    for (const char* name : {"ai1", "gi_12"}) {
        SCOPED_TRACE(name);
        Change(
            *expected, "SimSetValue",
            std::string("-Name ") + name + " -Value " + std::to_string(kChanges) + " -Time 1000");
        const std::string read = std::string("-Name ") + name;
        EXPECT_EQ(Run(*expected, "Get", "SignalRead", read).text,
                  Run(*after, "Get", "SignalRead", read).text);
    }
}

TEST_F(KeptCell, AChangeThatCannotBeWrittenIsUndoneAndSaysSo) {
    auto c = Open();
    ASSERT_TRUE(c);
    // Writes the state file once, so there is an earlier content that the failed change must leave
    // untouched.
    Change(*c, "SimSetValue", "-Name ai1 -Value 1");
    const std::string before = Snapshot(*c);
    const std::string kept = Text(path_);
    MakeFolder(path_ + ".tmp");  // in the way of the temporary file
    const Answer a = Run(*c, "Set", "UnBlockAll");
    // Removed before the checks, so the path is free again for them and for TearDown.
    RemoveFolder(path_ + ".tmp");
    EXPECT_EQ(E_FAIL, a.status);
    // Compares only the beginning, up to the colon after the file name. What follows is the reason
    // for the failed write, which the test leaves open.
    EXPECT_EQ(0u, a.text.find("UnBlockAll: the change was undone, since it could not be kept: "
                              "cannot write \"" +
                              path_ + ".tmp\": "))
        << a.text;
    EXPECT_EQ(before, Snapshot(*c));
    EXPECT_EQ(kept, Text(path_));
}

// The text of a state file this cell really wrote, as JSON to spoil.
json ValidState(const std::string& path) {
    std::string why;
    auto c = Controller::FromJson(CellText(), &why);
    EXPECT_TRUE(c->KeepState(path, &why)) << why;
    // This single change puts exactly ai1 into the file, so signals[0] is ai1 in the cases that
    // spoil the first entry.
    EXPECT_EQ(S_OK, c->Execute("Set", "SimSetValue", "-Name ai1 -Value 1").status);
    c.reset();
    json state = json::parse(Text(path));
    std::remove(path.c_str());
    std::remove((path + ".lock").c_str());
    return state;
}

TEST_F(KeptCell, ACorruptOrForeignFileIsRefusedAndLeftAsItIs) {
    const json valid = ValidState(path_);
    // Works on a copy, so a case has one thing wrong and does not inherit the damage of an earlier
    // one.
    auto with = [&](auto change) {
        json j = valid;
        change(j);
        return j.dump();
    };
    // One byte above the limit for this cell. It is all blanks, yet the expected reason is the
    // size and not the JSON, so the size has to be checked first.
    const std::string largest(MaxStateBytes(Parsed()) + 1, ' ');
    const struct {
        const char* label;
        std::string text;
        const char* says;
    } cases[] = {
        {"not JSON", "{\"zelioCellState\": 1,", "the state file is not valid JSON"},
        {"a cell file", CellText(), "it is no state file of an embedded cell"},
        {"another version", with([](json& j) { j["zelioCellState"] = 2; }),
         "it is a state file of another version"},
        {"another cell", with([](json& j) { j["cell"] = "0123456789abcdef"; }),
         "it holds the state of another cell"},
        {"an unknown member", with([](json& j) { j["extra"] = 1; }),
         "\"extra\" is not a field of this entry"},
        {"an unknown mode", with([](json& j) { j["mode"] = "remote"; }),
         "\"mode\" must be one of auto, manual"},
        {"an unknown signal", with([](json& j) { j["signals"][0]["name"] = "nosuch"; }),
         "signals[0] \"nosuch\": \"name\" names no signal of the cell"},
        {"a signal twice", with([](json& j) { j["signals"].push_back(j["signals"][0]); }),
         "signals[1] \"ai1\": \"name\" is given by an earlier entry too"},
        {"a field missing", with([](json& j) { j["signals"][0].erase("physicalTime"); }),
         "\"physicalTime\" is missing"},
        {"a value it cannot hold", with([](json& j) {
             // Gives all the fields of an entry, so that the value 2, which a digital signal
             // cannot hold, is the only thing to object to.
             j["signals"][0] = {{"name", "di1"}, {"blocked", false}, {"value", 2},
                                {"physical", 0}, {"time", 0},        {"physicalTime", 0}};
         }),
         "signals[0] \"di1\": \"value\" must be 0 or 1"},
        {"a key twice", "{\"zelioCellState\": 1, \"zelioCellState\": 1}",
         "the state file has the key \"zelioCellState\" more than once"},
        {"too large", largest, "it is larger than"},
    };
    // The case with a repeated key is written as plain text, because a JSON object in memory holds
    // a key once and could not produce it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Put(path_, c.text);
        std::string why;
        EXPECT_FALSE(Open(path_, &why));
        EXPECT_NE(std::string::npos, why.find(c.says)) << why;
        EXPECT_NE(std::string::npos, why.find("\"" + path_ + "\"")) << why;
        EXPECT_EQ(c.text, Text(path_)) << "the refused file was changed";
    }

    // Spoilt while a controller keeps it: requests fail with the reason, and a change does not
    // overwrite it.
    std::remove(path_.c_str());
    auto kept = Open();
    ASSERT_TRUE(kept);
    // The controller is already running when the file is spoilt. The next request looks at the
    // file again and fails, rather than answering from what it read earlier.
    Put(path_, "not a state");
    const Answer read = Run(*kept, "Get", "BlockStatus");
    EXPECT_EQ(E_FAIL, read.status);
    EXPECT_NE(std::string::npos, read.text.find("is refused: the state file is not valid JSON"))
        << read.text;
    EXPECT_EQ(E_FAIL, Run(*kept, "Set", "UnBlockAll").status);
    EXPECT_EQ("not a state", Text(path_));
}

// Only a regular file is read as a state file, and the lock only on a regular file.
TEST_F(KeptCell, OnlyARegularFileIsAStateFile) {
    const std::string folder = "sim-state-folder";
    MakeFolder(folder);
#ifndef _WIN32
    const std::string fifo = "sim-state-fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
#endif
    // /dev/zero delivers bytes without end, and opening a FIFO for reading normally waits for a
    // writer. The kind of file therefore has to be settled before its content is read, or these
    // rows would hang.
    const struct {
        std::string path;
        const char* says;
    } cases[] = {
        {folder, "it is a folder, not a regular file"},
#ifdef _WIN32
        {"NUL", "it is a device, not a regular file"},
#else
        {"/dev/zero", "it is a character device, not a regular file"},
        {fifo, "it is a FIFO, not a regular file"},
#endif
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        std::string why;
        EXPECT_FALSE(Open(k.path, &why));
        // The entire message is compared here, so it must name the path and the kind of file
        // found, with nothing after them.
        EXPECT_EQ("cannot read the state file \"" + k.path + "\": " + k.says, why);
    }
    RemoveFolder(folder);
#ifndef _WIN32
    std::remove(fifo.c_str());
    // A FIFO in place of the lock file: a change is refused at once instead of waiting.
    auto c = Open();
    ASSERT_TRUE(c);
    // Made after the controller was opened, so opening succeeds and the change is the first
    // request to meet the FIFO. TearDown removes it along with the other files.
    ASSERT_EQ(0, mkfifo((path_ + ".lock").c_str(), 0600));
    const Answer a = Run(*c, "Set", "UnBlockAll");
    EXPECT_EQ(E_FAIL, a.status);
    EXPECT_NE(std::string::npos, a.text.find("it is not a regular file")) << a.text;
#endif
}

}  // namespace
}  // namespace zel::sim::test
