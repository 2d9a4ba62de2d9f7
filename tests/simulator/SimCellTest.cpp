// The IO model: loading and validating cell files, the JSON form, the generator, the sample.
#include "SimTestSupport.h"

#include "simulator/ZelSimCell.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zel::sim::test {
namespace {

using nlohmann::json;

// A single change to a valid cell and a part of the message it must cause. Only a part is
// compared, so the wording around it may change.
struct InvalidCase {
    const char* label;
    std::function<void(json&)> change;
    const char* says;
};

TEST(SimCellFile, RefusedWithWhichEntryAndWhatIsWrong) {
    // Messages name the entry by list, index and name, then the field. For a duplicate the later
    // entry is blamed: giving signals[3] the name "di1" reports signals[3], not signals[0].
    // Several cases lie just past a limit: a name of 100 bytes where 99 are allowed, a group value
    // of 4294967296, which is 2^32, and a time of 4294967296000, which divided by 1000 is 2^32 and
    // no longer fits in 32 bits, while 4294967295999 still does.
    const InvalidCase cases[] = {
        {"unknown top-level field", [](json& j) { j["extra"] = 1; }, "\"extra\" is not a field"},
        {"no signal list", [](json& j) { j.erase("signals"); }, "has no \"signals\" array"},
        {"page size 0", [](json& j) { j["settings"]["pageSize"] = 0; },
         "settings: \"pageSize\" must be a whole number from 1 to 2147483647"},
        {"misspelt signal field", [](json& j) { j["signals"][0]["valu"] = 1; },
         "signals[0] \"di1\": \"valu\" is not a field"},
        {"signal not an object", [](json& j) { j["signals"][1] = 5; },
         "signals[1] is not an object"},
        {"unknown kind", [](json& j) { j["signals"][0]["type"] = "XI"; },
         "signals[0] \"di1\": \"type\" must be one of DI, DO, GI, GO, AI, AO"},
        {"missing kind", [](json& j) { j["signals"][0].erase("type"); }, "\"type\" is missing"},
        {"unknown unit", [](json& j) { j["signals"][2]["unit"] = "U9"; },
         "signals[2] \"do1\": \"unit\" names no unit of the cell"},
        {"unknown bus", [](json& j) { j["units"][1]["bus"] = "B9"; },
         "units[1] \"bar\": \"bus\" names no bus of the cell"},
        {"duplicate signal", [](json& j) { j["signals"][3]["name"] = "di1"; },
         "signals[3] \"di1\": \"name\" is used by an earlier entry"},
        {"field separator in a name", [](json& j) { j["signals"][0]["name"] = "a;b"; },
         "must not contain \";\""},
        {"tab in a unit address", [](json& j) { j["units"][0]["address"] = "A\t1"; },
         "must not contain"},
        {"name of 100 bytes", [](json& j) { j["buses"][0]["name"] = std::string(100, 'b'); },
         "longer than 99 bytes"},
        {"leading blank", [](json& j) { j["signals"][0]["name"] = " di1"; },
         "must not begin or end with a blank"},
        {"empty name", [](json& j) { j["units"][0]["name"] = ""; }, "must not be empty"},
        {"DI value 2", [](json& j) { j["signals"][0]["value"] = 2; }, "must be 0 or 1"},
        {"group value beyond 32 bits", [](json& j) { j["signals"][4]["value"] = 4294967296ull; },
         "must fit in 32 bits"},
        {"group value beyond its width",
         [](json& j) {
             // Four bits hold at most 2^4 - 1 = 15. The value 15 is therefore accepted and the
             // physical value 16 is the first one too large, so the message must name "physical".
             j["signals"][4]["width"] = 4;
             j["signals"][4]["value"] = 15;
             j["signals"][4]["physical"] = 16;
         },
         "signals[4] \"gi_12\": \"physical\" must fit in 4 bits (at most 15)"},
        {"width 0", [](json& j) { j["signals"][4]["width"] = 0; },
         "\"width\" must be a whole number from 1 to 32"},
        {"width 33", [](json& j) { j["signals"][5]["width"] = 33; },
         "\"width\" must be a whole number from 1 to 32"},
        {"width of a digital signal", [](json& j) { j["signals"][0]["width"] = 1; },
         "signals[0] \"di1\": \"width\" is given for group signals (GI, GO) only"},
        {"negative digital value", [](json& j) { j["signals"][4]["value"] = -1; },
         "must be a whole number"},
        {"analog value as text", [](json& j) { j["signals"][1]["value"] = "2.5"; },
         "must be a number"},
        {"analog value beyond a float", [](json& j) { j["signals"][1]["physical"] = 1e39; },
         "range of a 32-bit float"},
        {"time whose seconds need 33 bits",
         [](json& j) { j["signals"][0]["time"] = 4294967296000ull; },
         "\"time\" must be a whole number from 0 to 4294967295999"},
        {"access level 32", [](json& j) { j["signals"][0]["access"] = 32; },
         "\"access\" must be a whole number from 0 to 31"},
        {"blocked as a number", [](json& j) { j["signals"][0]["blocked"] = 1; },
         "must be true or false"},
        {"unit state", [](json& j) { j["units"][0]["state"] = "on"; },
         "\"state\" must be one of disabled, enabled"},
        {"bus physical state", [](json& j) { j["buses"][0]["physicalState"] = "flying"; },
         "must be one of halted, running, error, startup, init"},
        {"quality", [](json& j) { j["signals"][0]["quality"] = "fine"; },
         "must be one of unknown, good, bad"},
    };
    const json base = json::parse(kSmallCell);
    for (const InvalidCase& k : cases) {
        SCOPED_TRACE(k.label);
        // A fresh copy for each case, so that the entry under test is the only one wrong in the
        // cell.
        json j = base;
        k.change(j);
        std::string error;
        EXPECT_FALSE(Controller::FromJson(j.dump(), &error));
        // The message is looked for inside the error text, and the whole text is shown when it is
        // missing.
        EXPECT_NE(error.find(k.says), std::string::npos) << error;
    }
}

TEST(SimCellFile, SyntaxErrorsAndFiles) {
    std::string error;
    EXPECT_FALSE(Controller::FromJson("{\"buses\": [", &error));
    EXPECT_NE(error.find("not valid JSON"), std::string::npos) << error;
    // Valid JSON with the wrong type at the top, so it must get past the parser and be refused by
    // the cell check.
    EXPECT_FALSE(Controller::FromJson("[]", &error));
    EXPECT_NE(error.find("the cell is not an object"), std::string::npos) << error;

    EXPECT_FALSE(Controller::FromFile("no-such-cell.json", &error));
    EXPECT_NE(error.find("no-such-cell.json"), std::string::npos) << error;

    const std::string path = "sim-cell-test.json";
    json bad = json::parse(kSmallCell);
    bad["signals"][0]["type"] = "XI";
    // The good and the bad text go through the same path one after the other, so the second round
    // also shows that the file is read anew.
    for (const std::string& text : {std::string(kSmallCell), bad.dump()}) {
        // Binary mode keeps Windows from changing line ends, so the file holds exactly the bytes
        // of text.
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(text.data(), 1, text.size(), f);
        // Closed before loading, because the text may still sit in the stream's buffer until then.
        std::fclose(f);
        auto c = Controller::FromFile(path, &error);
        if (text == kSmallCell) {
            ASSERT_TRUE(c) << error;
            // Loading from a file must give the same cell as the one the test support builds.
            EXPECT_EQ(c->ToJson(), SmallCell()->ToJson());
        } else {
            EXPECT_FALSE(c);
            // rfind with position 0 tests for a prefix: the message begins with the path, followed
            // by the same entry description that FromJson gives.
            EXPECT_EQ(error.rfind(path + ": signals[0]", 0), 0u) << error;
        }
    }
    std::remove(path.c_str());
}

// A refusal quotes at most a short excerpt of what it refuses, with no control character in it
// (a NUL would cut the text short once it is a string of the interface).
void ExpectShortCleanMessage(const std::string& error) {
    // The output on failure is cut as well, since a message that quoted a megabyte name would
    // otherwise flood the test log.
    EXPECT_LT(error.size(), 250u) << error.substr(0, 300);
    // Read as unsigned char so that bytes from 0x80 up, as in UTF-8 text, count as large values
    // and pass; as signed char they would be negative and fail.
    for (unsigned char c : error) ASSERT_GE(c, 0x20) << error.substr(0, 300);
}

// Edits the first occurrence in the raw text, which must contain it. The cases with a doubled key
// need this way, because a json object holds each key once and could not produce them.
std::string Replaced(std::string text, std::string_view what, std::string_view with) {
    const auto at = text.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    return text.replace(at, what.size(), with);
}

TEST(SimCellFile, HostileTextIsRefusedWithAShortEscapedExcerpt) {
    // 1 << 20 is 1048576 characters, thousands of times the length a message may have.
    const std::string huge(1 << 20, 'n');
    const json base = json::parse(kSmallCell);
    // Dumping escapes control characters, so the result stays valid JSON and it is the check of
    // the name, not the parser, that refuses it.
    const auto changed = [&](const std::function<void(json&)>& change) {
        json j = base;
        change(j);
        return j.dump();
    };
    // Excerpts are cut and end in three dots, and control characters appear as visible escapes: a
    // NUL between d and o is quoted as d\x00o. That name is built with an explicit length of 3,
    // since a plain C string would stop at the NUL. A repeated key is refused even where the last
    // value alone would be valid, as with "value": 1.
    const struct {
        const char* label;
        std::string text;
        const char* says;
    } cases[] = {
        {"top-level key twice",
         Replaced(kSmallCell, R"("settings": {"pageSize": 2},)",
                  R"("settings": {"pageSize": 2}, "settings": {},)"),
         "the cell has the key \"settings\" more than once"},
        {"setting twice",
         Replaced(kSmallCell, R"({"pageSize": 2})", R"({"pageSize": 2, "pageSize": 0})"),
         "settings has the key \"pageSize\" more than once"},
        {"unit field twice",
         Replaced(kSmallCell, R"("bus": "B2", "address": "A2")",
                  R"("bus": "B2", "bus": "B1", "address": "A2")"),
         "units[1] has the key \"bus\" more than once"},
        {"signal field twice",
         Replaced(kSmallCell, R"("value": 4000000000})", R"("value": 4000000000, "value": 1})"),
         "signals[4] has the key \"value\" more than once"},
        {"megabyte name", changed([&](json& j) { j["signals"][0]["name"] = huge; }),
         "signals[0] \"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn...\": \"name\" is longer"},
        {"NUL in a name",
         changed([](json& j) { j["signals"][2]["name"] = std::string("d\0o", 3); }),
         "signals[2] \"d\\x00o\": \"name\" must not contain"},
        {"escape sequence in a name",
         changed([](json& j) { j["units"][0]["name"] = "U\x1b]0;x\x07"; }),
         "units[0] \"U\\x1B]0;x\\x07\": \"name\" must not contain"},
        {"megabyte field name", changed([&](json& j) { j["buses"][1][huge] = 1; }),
         "buses[1] \"B2\": \"nnnnnnnnnn"},
        {"megabyte unterminated text", "{\"buses\": \"" + huge, "the cell is not valid JSON"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        std::string error;
        EXPECT_FALSE(Controller::FromJson(k.text, &error));
        // Even the output for a failed search is cut to 300 bytes, for the same reason as in
        // ExpectShortCleanMessage.
        EXPECT_NE(error.find(k.says), std::string::npos) << error.substr(0, 300);
        ExpectShortCleanMessage(error);
    }
}

// Only a regular file of a bounded size is read: a device would fill the memory, a FIFO would
// block the loading until someone writes to it.
TEST(SimCellFile, OnlyABoundedRegularFileIsRead) {
    const std::string folder = "sim-cell-folder";
#ifdef _WIN32
    CreateDirectoryA(folder.c_str(), nullptr);
#else
    mkdir(folder.c_str(), 0700);
    const std::string fifo = "sim-cell-fifo", large = "sim-cell-large.json";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // Sparse: refused for its size before a byte of it is read.
    std::fclose(std::fopen(large.c_str(), "wb"));
    // One byte above the limit, the smallest size that must be refused. The limit in the expected
    // message, 536870912, is 2^29 bytes or 512 MiB, and a sparse file of that length takes hardly
    // any disk space.
    ASSERT_EQ(0, truncate(large.c_str(), static_cast<off_t>(kMaxCellFileBytes + 1)));
#endif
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
        {large, "it is larger than 536870912 bytes"},
#endif
    };
    // Nothing ever writes to the FIFO, so a loader that opened it for a blocking read would hang
    // the test here rather than fail it.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        std::string error;
        EXPECT_FALSE(Controller::FromFile(k.path, &error));
        // The whole message is compared, so the path, its quotes and the reason must all match
        // exactly.
        EXPECT_EQ(error, "cannot read the cell file \"" + k.path + "\": " + k.says);
    }
#ifdef _WIN32
    RemoveDirectoryA(folder.c_str());
#else
    rmdir(folder.c_str());
    std::remove(fifo.c_str());
    std::remove(large.c_str());
#endif
}

TEST(SimCellFile, JsonFormReadsBackWithRunTimeChanges) {
    auto c = SmallCell();
    // Changes the running cell through commands and not through JSON, so that the text written
    // later has to come from the current state.
    ASSERT_EQ(
        c->Execute("Set", "SimSetValue", "-Name ai1 -Value -0.1 -Physical 3 -Time 5000").status,
        S_OK);
    ASSERT_EQ(c->Execute("Set", "SimSetBlocked", "-Name di1 -Blocked 1").status, S_OK);
    const std::string text = c->ToJson();
    json j = json::parse(text);
    // Checked in the text and not in the parsed number: a 32-bit float holds -0.1 only
    // approximately, and widened to a double it would print as -0.10000000149 and more digits.
    EXPECT_NE(text.find("\"value\": -0.1,"), std::string::npos) << text;
    EXPECT_EQ(j["signals"][1]["physical"], 3.0);
    EXPECT_EQ(j["signals"][1]["time"], 5000);
    EXPECT_EQ(j["signals"][0]["blocked"], true);
    // The settings must be written out too, or a cell read back would lose its page size.
    EXPECT_EQ(j["settings"]["pageSize"], 2);

    std::string error;
    // c is moved into the array and must not be used after this line.
    std::unique_ptr<Controller> sources[] = {std::move(c), Controller::Sample(),
                                             Controller::Generate(300, 5)};
    for (const auto& source : sources) {
        const std::string once = source->ToJson();
        auto again = Controller::FromJson(once, &error);
        ASSERT_TRUE(again) << error;
        // Writing, reading and writing again must give the same text, so a field lost or rounded
        // on the way shows up as a difference. The first source carries the values set by the
        // commands above.
        EXPECT_EQ(again->ToJson(), once);
    }
}

TEST(SimGenerator, DeterministicCellOfAnySize) {
    // Equal arguments must give the same cell to the last character. The next line changes only
    // the second argument, which has to change the cell.
    EXPECT_EQ(Controller::Generate(500, 7)->ToJson(), Controller::Generate(500, 7)->ToJson());
    EXPECT_NE(Controller::Generate(500, 7)->ToJson(), Controller::Generate(500, 8)->ToJson());

    json cell = json::parse(Controller::Generate(1000, 2)->ToJson());
    std::map<std::string, int> kinds, perUnit;
    for (size_t i = 0; i < cell["signals"].size(); ++i) {
        const auto& s = cell["signals"][i];
        char expected[32];
        // Numbers are padded to at least five digits, so index 7 gives sig_00007, and the order of
        // the list must follow the index.
        std::snprintf(expected, sizeof expected, "sig_%05zu", i);
        EXPECT_EQ(s["name"], expected);
        ++kinds[s["type"].get<std::string>()];
        ++perUnit[s["unit"].get<std::string>()];
    }
    EXPECT_EQ(cell["signals"].size(), 1000u);
    // Of 1000 signals 700 are digital or group signals and the 300 checked next are analog.
    EXPECT_EQ(kinds["DI"] + kinds["DO"] + kinds["GI"] + kinds["GO"], 700);
    EXPECT_EQ(kinds["AI"] + kinds["AO"], 300);
    EXPECT_EQ(kinds.size(), 6u);
    EXPECT_GT(cell["units"].size(), 10u);
    EXPECT_GT(cell["buses"].size(), 1u);
    // With at most 32 signals on a unit, 1000 signals need at least 32 units, since 31 units would
    // hold only 992.
    for (const auto& [unit, count] : perUnit) EXPECT_LE(count, 32) << unit;

    // Without signals the search still succeeds, and its answer ends after the header with no
    // signal behind the tab. The cell keeps one unit, as the next check shows.
    auto empty = Controller::Generate(0);
    EXPECT_EQ(
        empty->Execute("Get", "SignalSearch", SignalOptions("-Method 0 -Invert 0 -Ex 0 ")).text,
        "-noelts,all,mark,cc 0,1,0,0\t");
    EXPECT_EQ(
        ReadPage(empty->Execute("Get", "UnitSearch", PartOptions("-Method 0 -Invert 0 "))).count,
        1);

    // Indices start at 0, so the last of 123456 signals is sig_123455, which outgrows the
    // five-digit padding. Searching for it by name must find that one signal and nothing else.
    auto big = Controller::Generate(123456);
    Page last = ReadPage(big->Execute("Get", "SignalSearch",
                                      SignalOptions("-Method 1 -Invert 0 -Ex 0 -Name sig_123455")));
    EXPECT_EQ(last.names, Names({"sig_123455"}));
}

TEST(SimSampleCell, BuiltInAndRealistic) {
    auto c = Controller::Sample();
    ASSERT_TRUE(c);
    json cell = json::parse(c->ToJson());
    EXPECT_GE(cell["buses"].size(), 2u);
    EXPECT_LE(cell["buses"].size(), 3u);
    EXPECT_GE(cell["signals"].size(), 24u);
    std::map<std::string, int> kinds;
    int blocked = 0;
    for (const auto& s : cell["signals"]) {
        ++kinds[s["type"].get<std::string>()];
        blocked += s["blocked"].get<bool>() ? 1 : 0;
    }
    // The map is filled only by the loop above, so a size of 6 means that the sample has signals
    // of six different kinds.
    EXPECT_EQ(kinds.size(), 6u);
    // At least one blocked signal is needed for the BlockStatus answer checked at the end.
    EXPECT_GE(blocked, 1);
    EXPECT_LE(blocked, 2);
    // This answer has the form that the decoder behind IsAnySignalBlocked accepts: the keyword at
    // the start, then a number.
    EXPECT_EQ(c->Execute("Get", "BlockStatus", "").text, "-IsBlocked 1");
}

}  // namespace
}  // namespace zel::sim::test
