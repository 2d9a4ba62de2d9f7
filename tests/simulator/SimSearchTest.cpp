// Searches of the virtual controller: exact answer texts, the filter rules, the option-text
// reader and paging.
#include "SimTestSupport.h"

#include "simulator/ZelSimCell.h"
#include "simulator/ZelSimOptions.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace zel::sim::test {
namespace {

// One search against the small cell with its whole answer text. The comparison takes in the
// header, the field separators and the closing tab, so a change to any of them breaks a row.
struct ExactCase {
    const char* label;
    const char* command;
    std::string options;
    std::string answer;
};

// The records are those of the decoders' worked examples; only header figures differ, since
// they are this controller's own (next mark, total found).
TEST(SimAnswerText, MatchesTheDecodersFormats) {
    // The four header figures are the records on the page, 1 once the search is finished, the mark
    // for the next request and the total found. Times are hexadecimal seconds and milliseconds:
    // 3E8;1F4 is 1000 s and 500 ms. An extended record goes on after the type with state, quality,
    // time, value, physical time, physical value, unit and access. The count-only row, 6,1,0,6,
    // reports six matches yet leaves the mark at 0, since it hands out no records.
    const ExactCase cases[] = {
        {"plain records", "SignalSearch", SignalOptions("-Method 1 -Invert 0 -Ex 0 -Name ?i1"),
         "-noelts,all,mark,cc 2,1,2,2\tdi1;IOSigDI;3E8;1F4;1;1\tai1;IOSigAI;3E8;0;2.5;2\t"},
        {"extended analog record", "SignalSearch",
         SignalOptions("-Method 1 -Invert 0 -Ex 1 -Name ao1", "-Method2 0 -Invert2 0 -Ex2 1 "),
         "-noelts,all,mark,cc 1,1,1,1\tao1;IOSigAO;u;2;10;1F4;1.5;10;1F4;1.25;bar;3\t"},
        {"extended blocked digital record", "SignalSearch",
         SignalOptions("-Method 1 -Invert 0 -Ex 1 -Name do1", "-Method2 0 -Invert2 0 -Ex2 1 "),
         "-noelts,all,mark,cc 1,1,1,1\tdo1;IOSigDO;b;1;10;0;1;10;0;0;U1;31\t"},
        {"group value of 32 bits", "SignalSearch",
         SignalOptions("-Method 1 -Invert 0 -Ex 0 -Name gi_12"),
         "-noelts,all,mark,cc 1,1,1,1\tgi_12;IOSigGI;0;0;4000000000;1\t"},
        {"unit record", "UnitSearch", PartOptions("-Method 1 -Invert 0 -Name U1"),
         "-noelts,all,mark,cc 1,1,1,1\tU1;T1;B1;A1;2;2;3\t"},
        {"bus record", "BusSearch", PartOptions("-Method 1 -Invert 0 -Name B1"),
         "-noelts,all,mark,cc 1,1,1,1\tB1;T1;2;4;16\t"},
        {"count only keeps the tab", "SignalSearch",
         SignalOptions("-Method 0 -Invert 0 -Ex 0 ", kNoSecondFilter, 0, -3),
         "-noelts,all,mark,cc 6,1,0,6\t"},
        {"nothing found", "BusSearch", PartOptions("-Method 1 -Invert 0 -Name none"),
         "-noelts,all,mark,cc 0,1,0,0\t"},
        {"optimal page is the cell's page size", "UnitSearch", PartOptions("-Method 0 -Invert 0 "),
         "-noelts,all,mark,cc 2,1,2,2\tU1;T1;B1;A1;2;2;3\tbar;T2;B2;A2;1;1;31\t"},
    };
    auto c = SmallCell();
    for (const ExactCase& k : cases) {
        SCOPED_TRACE(k.label);
        // All rows run on the same controller. They are searches, so a row does not depend on what
        // an earlier one did.
        Answer a = c->Execute("Get", k.command, k.options);
        EXPECT_EQ(a.status, S_OK);
        EXPECT_EQ(a.text, k.answer);
        EXPECT_EQ(a.delayMs, 0u);
    }
}

// A filter given as the option text of its two groups. The names in found are compared as a
// sequence, so they must stand in cell order and a doubled record would fail the row.
struct FilterCase {
    const char* label;
    std::string first;
    std::string second;
    std::vector<std::string> found;
};

// Runs the search from mark 0 with room for 100 records, far more than the six signals of the
// small cell, so one page holds the full result and no paging is needed.
std::vector<std::string> FoundSignals(Controller& c, const std::string& first,
                                      const std::string& second) {
    return ReadPage(c.Execute("Get", "SignalSearch", SignalOptions(first, second, 0, 100))).names;
}

TEST(SimSignalFilter, SelectsWhatTheMethodBitsSay) {
    // The six signals in the order the cell lists them. The shorter lists below keep this order,
    // because the answers do.
    const std::vector<std::string> all = Names({"di1", "ai1", "do1", "ao1", "gi_12", "go-5"});
    // The method is a sum of bits: 1 name, 2 type, 4 unit, 8 bus, 16 category, 32 blocked, 64
    // category ignoring case. So 61 is 1+4+8+16+32, all but the type and the caseless category.
    // The type value is a mask as well: 1 is DI, 2 DO, 8 GO, 16 AI and 32 AO, which makes 48 the
    // two analog kinds. Inversion applies to the result of a whole group: "*1" with type 1 holds
    // for di1 alone, so its inverse is the other five. Negating the criteria one by one would
    // leave just gi_12 and go-5.
    const FilterCase cases[] = {
        {"method 0 finds all", "-Method 0 -Invert 0 -Ex 0 ", kNoSecondFilter, all},
        {"star", "-Method 1 -Invert 0 -Ex 0 -Name *1", kNoSecondFilter,
         Names({"di1", "ai1", "do1", "ao1"})},
        {"question mark is one character", "-Method 1 -Invert 0 -Ex 0 -Name ?o*", kNoSecondFilter,
         Names({"do1", "ao1", "go-5"})},
        {"names match case-sensitively",
         "-Method 1 -Invert 0 -Ex 0 -Name DI1",
         kNoSecondFilter,
         {}},
        {"an empty name finds nothing", "-Method 1 -Invert 0 -Ex 0 -Name ", kNoSecondFilter, {}},
        {"type bits", "-Method 2 -Invert 0 -Ex 0 -Type 48", kNoSecondFilter, Names({"ai1", "ao1"})},
        {"type 0", "-Method 2 -Invert 0 -Ex 0 -Type 0", kNoSecondFilter, {}},
        {"unit", "-Method 4 -Invert 0 -Ex 0 -Unit bar", kNoSecondFilter,
         Names({"ao1", "gi_12", "go-5"})},
        {"bus of the signal's unit", "-Method 8 -Invert 0 -Ex 0 -Bus B1", kNoSecondFilter,
         Names({"di1", "ai1", "do1"})},
        {"category, exact case", "-Method 16 -Invert 0 -Ex 0 -Category process", kNoSecondFilter,
         Names({"ao1"})},
        {"category ignoring case (0x40)", "-Method 64 -Invert 0 -Ex 0 -Category process",
         kNoSecondFilter, Names({"ai1", "ao1"})},
        {"star finds an empty category", "-Method 16 -Invert 0 -Ex 0 -Category *", kNoSecondFilter,
         all},
        {"blocked", "-Method 32 -Invert 0 -Ex 0 -Blocked 1", kNoSecondFilter,
         Names({"do1", "go-5"})},
        {"not blocked", "-Method 32 -Invert 0 -Ex 0 -Blocked 0", kNoSecondFilter,
         Names({"di1", "ai1", "ao1", "gi_12"})},
        {"inverted search negates the whole group", "-Method 3 -Invert 1 -Ex 0 -Name *1-Type 1",
         kNoSecondFilter, Names({"ai1", "do1", "ao1", "gi_12", "go-5"})},
        {"criteria of a group all hold", "-Method 3 -Invert 0 -Ex 0 -Name *1-Type 3",
         kNoSecondFilter, Names({"di1", "do1"})},
        {"every piece chained",
         "-Method 61 -Invert 0 -Ex 0 -Name *-Unit U1-Bus B1-Category safety-Blocked 1",
         kNoSecondFilter, Names({"do1"})},
        {"a name with a dash before the next keyword",
         "-Method 3 -Invert 0 -Ex 0 -Name go-5-Type 8", kNoSecondFilter, Names({"go-5"})},
        {"two groups: both must hold", "-Method 1 -Invert 0 -Ex 0 -Name *1",
         "-Method2 32 -Invert2 0 -Ex2 0 -Blocked2 1", Names({"do1"})},
        {"second group inverted", "-Method 1 -Invert 0 -Ex 0 -Name *1",
         "-Method2 32 -Invert2 1 -Ex2 0 -Blocked2 1", Names({"di1", "ai1", "ao1"})},
        {"second group with strings", "-Method 0 -Invert 0 -Ex 0 ",
         "-Method2 5 -Invert2 0 -Ex2 0 -Name2 g*-Unit2 bar", Names({"gi_12", "go-5"})},
        {"an inverted group without criteria finds nothing",
         "-Method 0 -Invert 0 -Ex 0 ",
         "-Method2 0 -Invert2 1 -Ex2 0 ",
         {}},
    };
    auto c = SmallCell();
    for (const FilterCase& k : cases) {
        SCOPED_TRACE(k.label);
        EXPECT_EQ(FoundSignals(*c, k.first, k.second), k.found);
    }
}

// Units and buses have a single filter group and no extended flag. Their method bits differ from
// those of the signals and from each other: for units 4 is the bus and 8 the blocked state, while
// for buses 4 is already the blocked state.
TEST(SimPartFilter, UnitsAndBuses) {
    struct Case {
        const char* label;
        const char* command;
        std::string filter;
        std::vector<std::string> found;
    };
    // Blocked 1 stands for a disabled unit or a stopped bus. Method 15 is 1+2+4+8, all four unit
    // criteria, and method 7 is 1+2+4, all three bus criteria. The pieces follow one another in
    // the order of their bits.
    const Case cases[] = {
        {"all units", "UnitSearch", "-Method 0 -Invert 0 ", Names({"U1", "bar"})},
        {"unit name", "UnitSearch", "-Method 1 -Invert 0 -Name b*", Names({"bar"})},
        {"unit type", "UnitSearch", "-Method 2 -Invert 0 -Type T2", Names({"bar"})},
        {"unit bus", "UnitSearch", "-Method 4 -Invert 0 -Bus B1", Names({"U1"})},
        {"disabled units", "UnitSearch", "-Method 8 -Invert 0 -Blocked 1", Names({"bar"})},
        {"inverted", "UnitSearch", "-Method 8 -Invert 1 -Blocked 1", Names({"U1"})},
        {"every unit piece", "UnitSearch", "-Method 15 -Invert 0 -Name *-Type T*-Bus B2-Blocked 1",
         Names({"bar"})},
        {"all buses", "BusSearch", "-Method 0 -Invert 0 ", Names({"B1", "B2"})},
        {"stopped buses", "BusSearch", "-Method 4 -Invert 0 -Blocked 1", Names({"B2"})},
        {"bus name and type", "BusSearch", "-Method 3 -Invert 0 -Name B*-Type T1", Names({"B1"})},
        {"every bus piece", "BusSearch", "-Method 7 -Invert 0 -Name B?-Type T2-Blocked 1",
         Names({"B2"})},
        {"inverted bus name", "BusSearch", "-Method 1 -Invert 1 -Name B1", Names({"B2"})},
    };
    auto c = SmallCell();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        // The command comes from the row, since the same method number selects different pieces in
        // UnitSearch and BusSearch.
        EXPECT_EQ(ReadPage(c->Execute("Get", k.command, PartOptions(k.filter))).names, k.found);
    }
}

// Calls the matcher directly, without a controller, so a failure here points at the pattern rules
// and not at option reading or paging.
TEST(SimPattern, StarAndQuestionMark) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // A pattern must cover the whole text, so "abc" does not match "abcd". Several rows need a
    // star to be widened after a first attempt fails: for "*ab" on "aab" an empty star matches the
    // first a, then b meets a, and only a star that takes one character succeeds. An empty pattern
    // matches nothing but the empty text.
    const Case cases[] = {
        {"", "", true},       {"", "a", false},         {"*", "", true},
        {"*", "abc", true},   {"a*", "abc", true},      {"*c", "abc", true},
        {"*b*", "abc", true}, {"a*c*e", "abcde", true}, {"a*c*e", "abcdf", false},
        {"?", "", false},     {"?", "a", true},         {"a?c", "abc", true},
        {"a?c", "ac", false}, {"*a*a*a", "aaaa", true}, {"*ab", "aab", true},
        {"a**b", "ab", true}, {"abc", "abcd", false},   {"*x", "abc", false},
    };
    // There is no label in these rows, so the failure message prints the pattern and the text
    // instead.
    for (const Case& k : cases)
        EXPECT_EQ(MatchPattern(k.pattern, k.text), k.match) << k.pattern << " / " << k.text;
    // The third argument turns on matching without regard to case. The same pair is tried both
    // ways, so a matcher that ignored the argument would fail one of the two lines.
    EXPECT_TRUE(MatchPattern("Do*", "dO1", true));
    EXPECT_FALSE(MatchPattern("Do*", "dO1", false));
}

// The reader takes what the method selects and nothing else; a string runs up to the next
// expected keyword, so a value that contains that keyword is cut there.
TEST(SimOptionReader, StringValuesAndTheirLimits) {
    // The same query object is filled by several parses below, so the values checked after a parse
    // have to come from that parse and not from the one before.
    SignalQuery q;
    std::string error;
    ASSERT_TRUE(ParseSignalSearch(
        "-mark 7 -noelts 20 -cc 0\t-Method 1 -Invert 1 -Ex 1 -Name do5 -Method2 32 -Invert2 0 "
        "-Ex2 1 -Blocked2 1",
        q, error))
        << error;
    // The three figures before the tab belong to the retrieval, not to a filter: where to start
    // and how many records to return.
    EXPECT_EQ(q.retrieval.mark, 7u);
    EXPECT_EQ(q.retrieval.noOfElts, 20);
    EXPECT_TRUE(q.extended);
    EXPECT_TRUE(q.groups[0].inverted);
    // The last string of the first group ends before the blank that leads to "-Method2". That
    // blank separates the groups and is not part of the name, so the value is "do5" without a
    // trailing blank.
    EXPECT_EQ(q.groups[0].name, "do5");
    // Method 32 selects the blocked state alone, so the second group has no string piece and its
    // number is the last thing in the text.
    EXPECT_EQ(q.groups[1].method, 32u);
    EXPECT_EQ(q.groups[1].blocked, 1);

    // A name may hold blanks and keywords the method does not select.
    // The results are views into the option text, which must outlive them.
    const std::string blanks = SignalOptions("-Method 5 -Invert 0 -Ex 0 -Name a -Bus b-Unit U 1");
    ASSERT_TRUE(ParseSignalSearch(blanks, q, error)) << error;
    // Method 5 is 1+4, name and unit. The reader therefore looks for "-Unit" as the end of the
    // name and passes over "-Bus", which this method does not select.
    EXPECT_EQ(q.groups[0].name, "a -Bus b");
    EXPECT_EQ(q.groups[0].unit, "U 1");

    // The one ambiguity: a value holding the next expected keyword ends before it, and what
    // follows no longer reads as that piece.
    EXPECT_FALSE(ParseSignalSearch(SignalOptions("-Method 3 -Invert 0 -Ex 0 -Name a-Type 1-Type 2"),
                                   q, error));
    // The name ends at the first "-Type", which leaves "a", and the type reads as 1. The remaining
    // "-Type 2" fits no further piece, so the parse fails. The option text was a temporary, but
    // the error is a string of its own and may still be read here.
    EXPECT_NE(error.find("unexpected text"), std::string::npos) << error;

    // Units: the last string runs to the end of the text.
    Retrieval r;
    // Units and buses share this filter type. Unlike the signal query, it comes with a separate
    // retrieval object.
    PartFilter f;
    const std::string unit = PartOptions("-Method 5 -Invert 0 -Name U1-Bus B 1 ");
    ASSERT_TRUE(ParseUnitSearch(unit, r, f, error)) << error;
    EXPECT_EQ(f.name, "U1");
    // No keyword follows the last piece, so the trailing blank belongs to the value. Trimming it
    // would change which buses the filter matches.
    EXPECT_EQ(f.bus, "B 1 ");
}

// Request texts exactly as the server builds them, the shortened ones included.
TEST(SimOptionReader, ServerRequestTexts) {
    // A row describes either a successful search or a refusal, and a null says marks the first
    // kind. In a refused row the list of names is left empty and is not looked at.
    struct Case {
        const char* command;
        const char* text;
        std::vector<std::string> found;  // or, when `says` is set, refused
        const char* says;
    };
    // With -noelts -1 the controller picks the page size, two records for the small cell, so the
    // search for all signals returns just di1 and ai1. In the inverted search for do5 no signal
    // has that name, so the first group holds for all six and the second narrows them to the
    // blocked do1 and go-5. In the inverted unit search U1 is not blocked, so the four criteria do
    // not all hold for it and both units are found.
    const Case cases[] = {
        {"SignalSearch",
         "-mark 0 -noelts -1 -cc 0\t-Method 3 -Invert 0 -Ex 0 -Name di1-Type 1 -Method2 0 -Invert2 "
         "0 -Ex2 0 ",
         Names({"di1"}), nullptr},
        {"SignalSearch",
         "-mark 0 -noelts -1 -cc 0\t-Method 0 -Invert 0 -Ex 1  -Method2 0 -Invert2 0 -Ex2 1 ",
         Names({"di1", "ai1"}), nullptr},
        {"SignalSearch",
         "-mark 0 -noelts 20 -cc 0\t-Method 1 -Invert 1 -Ex 1 -Name do5 -Method2 32 -Invert2 0 "
         "-Ex2 "
         "1 -Blocked2 1",
         Names({"do1", "go-5"}), nullptr},
        {"UnitSearch", "-mark 0 -noelts -1 -cc 0\t-Method 5 -Invert 0 -Name U1-Bus B1",
         Names({"U1"}), nullptr},
        {"UnitSearch",
         "-mark 0 -noelts 50 -cc 0\t-Method 15 -Invert 1 -Name U1-Type T1-Bus B1-Blocked 1",
         Names({"U1", "bar"}), nullptr},
        {"BusSearch", "-mark 0 -noelts -1 -cc 0\t-Method 7 -Invert 0 -Name B1-Type T1-Blocked 0",
         Names({"B1"}), nullptr},
        {"BusSearch", "-mark 0 -noelts -1 -cc 0\t-Method 0 -Invert 0 ", Names({"B1", "B2"}),
         nullptr},
        // A name too long for 200 characters was left out, and the request still sent.
        {"SignalSearch",
         "-mark 0 -noelts -1 -cc 0\t-Method 1 -Invert 0 -Ex 0  -Method2 0 -Invert2 0 -Ex2 0 ",
         {},
         "lacks \"-Name\", which -Method 1 selects"},
        {"UnitSearch",
         "-mark 0 -noelts -1 -cc 0\t-Method 5 -Invert 0 ",
         {},
         "lacks \"-Name\", which -Method 5 selects"},
    };
    auto c = SmallCell();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        Answer a = c->Execute("Get", k.command, k.text);
        // A refusal is checked by its status and a fragment of its text, which here names both the
        // absent piece and the method that asked for it.
        if (k.says) {
            EXPECT_EQ(a.status, E_INVALIDARG);
            EXPECT_NE(a.text.find(k.says), std::string::npos) << a.text;
        } else {
            EXPECT_EQ(ReadPage(a).names, k.found);
        }
    }
}

// One request that must be refused. It has the access kind as well, because some rows are wrong
// only in using "Get" where "Set" belongs or the reverse.
struct MalformedCase {
    const char* label;
    const char* access;
    const char* command;
    std::string options;
    // Kept per row because two kinds of refusal exist: E_INVALIDARG for a known command used
    // wrongly, and E_NOTIMPL for a command name the controller does not know.
    HRESULT status;
    const char* says;
};

TEST(SimMalformed, RefusedWithATextSayingWhat) {
    // A first group that is valid by itself: method 0 asks for no criteria. In the rows that use
    // it, the refusal must come from the text around it.
    const std::string g1 = "-Method 0 -Invert 0 -Ex 0 ";
    // The rows separate refusals that look alike. 4294967296 is one more than 32 bits can hold, so
    // it fails the range check, while "x" fails as a number. "-Method -1" gets as far as the check
    // of the bits, but "-Type -1" is turned down as no decimal number. In "-Type 1x" the 1 is read
    // and the x is left over. "-Type" before "-Name" is refused because the pieces have a fixed
    // order.
    const MalformedCase cases[] = {
        {"empty option text", "Get", "SignalSearch", "", E_INVALIDARG, "\"-mark\""},
        {"mark not a number", "Get", "SignalSearch", "-mark x -noelts -1 -cc 0\t", E_INVALIDARG,
         "decimal number"},
        {"mark beyond 32 bits", "Get", "UnitSearch",
         "-mark 4294967296 -noelts -1 -cc 0\t-Method 0 -Invert 0 ", E_INVALIDARG,
         "from 0 to 4294967295"},
        {"no tab behind the prefix", "Get", "BusSearch",
         "-mark 0 -noelts -1 -cc 0 -Method 0 -Invert 0 ", E_INVALIDARG, "expected"},
        {"no second group", "Get", "SignalSearch", "-mark 0 -noelts -1 -cc 0\t" + g1, E_INVALIDARG,
         "second filter group"},
        {"unknown method bits", "Get", "SignalSearch",
         SignalOptions("-Method 128 -Invert 0 -Ex 0 "), E_INVALIDARG, "-Method 128 selects bits"},
        {"method of the server's sign", "Get", "SignalSearch",
         SignalOptions("-Method -1 -Invert 0 -Ex 0 "), E_INVALIDARG, "selects bits"},
        {"unit method 16", "Get", "UnitSearch", PartOptions("-Method 16 -Invert 0 "), E_INVALIDARG,
         "selects bits"},
        {"bus method 8", "Get", "BusSearch", PartOptions("-Method 8 -Invert 0 "), E_INVALIDARG,
         "selects bits"},
        {"selected piece left out", "Get", "SignalSearch",
         SignalOptions("-Method 1 -Invert 0 -Ex 0 "), E_INVALIDARG, "lacks \"-Name\""},
        {"later piece left out", "Get", "UnitSearch", PartOptions("-Method 5 -Invert 0 -Name U1"),
         E_INVALIDARG, "lacks \"-Bus\""},
        {"second group cut short", "Get", "SignalSearch",
         "-mark 0 -noelts -1 -cc 0\t" + g1 + " -Method2 0 ", E_INVALIDARG, "\"-Invert2\""},
        {"pieces out of order", "Get", "SignalSearch",
         SignalOptions("-Method 3 -Invert 0 -Ex 0 -Type 1-Name di1"), E_INVALIDARG,
         "expected \"-Name\""},
        {"a piece the method does not select", "Get", "BusSearch",
         PartOptions("-Method 0 -Invert 0 -Name B1"), E_INVALIDARG, "unexpected text"},
        {"junk behind a number", "Get", "SignalSearch",
         SignalOptions("-Method 2 -Invert 0 -Ex 0 -Type 1x"), E_INVALIDARG, "unexpected text"},
        {"negative type", "Get", "SignalSearch",
         SignalOptions("-Method 2 -Invert 0 -Ex 0 -Type -1"), E_INVALIDARG, "decimal number"},
        {"extended flag 2", "Get", "SignalSearch",
         SignalOptions("-Method 0 -Invert 0 -Ex 2 ", "-Method2 0 -Invert2 0 -Ex2 2 "), E_INVALIDARG,
         "-Ex must be"},
        {"extended flags differ", "Get", "SignalSearch",
         SignalOptions("-Method 0 -Invert 0 -Ex 1 ", kNoSecondFilter), E_INVALIDARG,
         "-Ex2 must equal"},
        {"retrieval mode -2", "Get", "SignalSearch", SignalOptions(g1, kNoSecondFilter, 0, -2),
         E_INVALIDARG, "-noelts -2 is no retrieval mode"},
        {"options where none belong", "Get", "BlockStatus", "-x", E_INVALIDARG, "takes no options"},
        {"search with Set", "Set", "SignalSearch", SignalOptions(g1), E_INVALIDARG,
         "is a \"Get\" command"},
        {"ReCfg with Get", "Get", "ReCfg", "", E_INVALIDARG, "is a \"Set\" command"},
        {"access kind in lower case", "get", "BlockStatus", "", E_INVALIDARG, "\"Get\" or \"Set\""},
        {"unknown command", "Get", "SignalSearchX", "", E_NOTIMPL, "unknown command"},
        {"commands are case-sensitive", "Get", "blockstatus", "", E_NOTIMPL, "unknown command"},
        {"unsubscribe without a number", "Set", "Unsubscribe", "-cookie", E_INVALIDARG,
         "\"-cookie\""},
    };
    auto c = SmallCell();
    for (const MalformedCase& k : cases) {
        SCOPED_TRACE(k.label);
        Answer a = c->Execute(k.access, k.command, k.options);
        EXPECT_EQ(a.status, k.status);
        // Looks for a fragment only, so the wording around it can change without touching the
        // table. The full text is printed on failure.
        EXPECT_NE(a.text.find(k.says), std::string::npos) << a.text;
    }
}

// Pages through a generated cell: every found record exactly once, in cell order, with header
// figures that agree with the records.
TEST(SimPaging, EveryRecordOnceAcrossPages) {
    // 1037 signals do not divide evenly by the page sizes below. For the search that finds all,
    // pages of 7 give 148 full pages and a last one of 1 record, and pages of 100 give ten full
    // pages and one of 37.
    auto c = Controller::Generate(1037, 3);
    struct Query {
        const char* label;
        std::string first;
        std::string second;
    };
    // One search without criteria, one that picks by type in the extended form (17 is 1+16, DI and
    // AI), and one where both groups narrow the result. In the last, the inverted second group
    // keeps the signals that are not blocked.
    const Query queries[] = {
        {"all, plain", "-Method 0 -Invert 0 -Ex 0 ", kNoSecondFilter},
        {"DI and AI, extended", "-Method 2 -Invert 0 -Ex 1 -Type 17",
         "-Method2 0 -Invert2 0 -Ex2 1 "},
        {"two groups", "-Method 1 -Invert 0 -Ex 0 -Name sig_00*",
         "-Method2 32 -Invert2 1 -Ex2 0 -Blocked2 1"},
    };
    for (const Query& q : queries) {
        // The reference for the paged runs: a page size far above the number of signals brings the
        // whole result in one answer.
        Page whole = ReadPage(
            c->Execute("Get", "SignalSearch", SignalOptions(q.first, q.second, 0, 100000)));
        // Keeps the test from passing on a result too small to be spread over several pages.
        // ASSERT ends the test, since the page sizes below are partly taken from this result.
        ASSERT_GT(whole.records.size(), 50u) << q.label;
        // Page size -3 asks for the count alone. The first header figure then gives the number of
        // matches although no record follows.
        Page count =
            ReadPage(c->Execute("Get", "SignalSearch", SignalOptions(q.first, q.second, 0, -3)));
        EXPECT_EQ(count.count, static_cast<int>(whole.records.size())) << q.label;
        EXPECT_TRUE(count.records.empty());

        // Size 1 gives the most page boundaries, -1 leaves the size to the controller, and the
        // last entry is the case where the page is full just as the records run out.
        for (int size : {1, 7, 100, -1, static_cast<int>(whole.records.size())}) {
            SCOPED_TRACE(std::string(q.label) + ", page size " + std::to_string(size));
            std::vector<std::string> seen;
            // The mark links the pages: the one returned by an answer is sent with the next
            // request, starting from 0.
            unsigned long mark = 0;
            // Bounds the loop in case the last page is never reported. Pages of one record need
            // about 1037 requests at most, so 2000 leaves room and a broken flag ends in a failed
            // comparison instead of a hang.
            for (int guard = 0; guard < 2000; ++guard) {
                Page p = ReadPage(c->Execute("Get", "SignalSearch",
                                             SignalOptions(q.first, q.second, mark, size)));
                EXPECT_EQ(p.count, static_cast<int>(p.records.size()));
                // When the controller chooses the size, the test accepts any page of up to 100
                // records.
                EXPECT_LE(p.records.size(), static_cast<size_t>(size < 0 ? 100 : size));
                // The mark counts matching records, not positions in the cell. For a filtered
                // search it moves by the records handed out, however many signals were skipped
                // between them.
                EXPECT_EQ(p.mark, mark + p.records.size());
                // The total is that of the whole search and stays the same on each page. It does
                // not shrink to what is left after the mark.
                EXPECT_EQ(p.cursor, whole.records.size());
                seen.insert(seen.end(), p.records.begin(), p.records.end());
                mark = p.mark;
                if (p.last == 1) break;
                ASSERT_EQ(p.last, 0);
                // An unfinished answer must carry at least one record. Otherwise the mark would
                // stand still and a client would repeat the same request forever.
                ASSERT_FALSE(p.records.empty());
            }
            // Comparing the joined pages with the single page shows lost, doubled and reordered
            // records at once.
            EXPECT_EQ(seen, whole.records);
        }
    }
}

// A search that selects by nothing is answered without a scan of the cell: the same text as a
// filter that finds every signal by scanning, at every mark, page size and record kind, while
// the same search inverted finds none.
TEST(SimPaging, AnUnfilteredSearchAnswersAsAScanThatFindsAll) {
    auto c = Controller::Generate(250, 5);
    // The extended flag must be the same in both groups or the request is refused, so ex goes into
    // the first and the second group alike.
    for (const char* ex : {"0", "1"}) {
        const std::string none = std::string("-Method 0 -Invert 0 -Ex ") + ex + " ";
        // The pattern "*" holds for any name, so this search must find the same signals as the one
        // without criteria while still having a criterion to test.
        const std::string star = std::string("-Method 1 -Invert 0 -Ex ") + ex + " -Name *";
        const std::string second = std::string("-Method2 0 -Invert2 0 -Ex2 ") + ex + " ";
        // In a cell of 250 signals the pairs cover a full page, a page cut short by the end (from
        // 200 with size 100, 50 remain), the last signal, a mark exactly at the end, one beyond
        // it, and a count from 60 on, which is 190. The element type is deduced from the first
        // entry, so that one has to keep its std::pair.
        for (const auto& [mark, size] : {std::pair{0u, 100},
                                         {0u, -1},
                                         {137u, 50},
                                         {200u, 100},
                                         {249u, 7},
                                         {250u, 10},
                                         {400u, 10},
                                         {60u, -3}}) {
            SCOPED_TRACE(std::string("extended ") + ex + ", mark " + std::to_string(mark) +
                         ", page size " + std::to_string(size));
            const Answer unfiltered =
                c->Execute("Get", "SignalSearch", SignalOptions(none, second, mark, size));
            const Answer scanned =
                c->Execute("Get", "SignalSearch", SignalOptions(star, second, mark, size));
            EXPECT_EQ(unfiltered.status, S_OK);
            // Comparing the texts covers the header figures as well as the records, so a mark or
            // total worked out differently by the two ways would show.
            EXPECT_EQ(unfiltered.text, scanned.text);
        }
        // Method 0 with inversion selects nothing, so having no criteria is not enough to answer
        // with all signals: the invert flag has to be looked at too.
        const Page inverted = ReadPage(c->Execute(
            "Get", "SignalSearch",
            SignalOptions(std::string("-Method 0 -Invert 1 -Ex ") + ex + " ", second, 0, 100)));
        EXPECT_EQ(inverted.count, 0);
        EXPECT_EQ(inverted.cursor, 0u);
    }
}

// Records are sized by the cell's longest names: a page of records that each take the most a
// record can (names as long as a field holds, the longest numbers) is written whole.
TEST(SimPaging, RecordsOfTheLongestNamesFit) {
    // The unit name fills a text field to its limit. It appears in the extended records, so they
    // grow by it while the plain ones do not.
    const std::string unit(kMaxTextField, 'u');
    std::string signals;
    // The numbers 100 to 139 all have three digits, so a name is kMaxTextField - 3 letters plus 3
    // digits, exactly the limit, and no two are equal. The time 4294967295999 ms splits into
    // 4294967295 s and 999 ms, the largest seconds value of 32 bits, and the value is a negative
    // float with a long printed form.
    for (int i = 100; i < 140; ++i)
        signals += std::string(i > 100 ? "," : "") + "{\"name\": \"" +
                   std::string(kMaxTextField - 3, 'n') + std::to_string(i) +
                   "\", \"type\": \"AO\", \"unit\": \"" + unit +
                   "\", \"value\": -1.17549435e-38, \"time\": 4294967295999}";
    // The signals refer to the unit and the unit to the bus, so the cell text has to define both
    // by the same names.
    const std::string json =
        R"({"buses": [{"name": "b", "type": "t"}], "units": [{"name": ")" + unit +
        R"(", "type": "t", "bus": "b", "address": "1"}], "signals": [)" + signals + "]}";
    std::string error;
    auto c = Controller::FromJson(json, &error);
    ASSERT_TRUE(c) << error;
    for (const char* ex : {"0", "1"}) {
        const Page p = ReadPage(c->Execute(
            "Get", "SignalSearch",
            SignalOptions(std::string("-Method 0 -Invert 0 -Ex ") + ex + " ",
                          std::string("-Method2 0 -Invert2 0 -Ex2 ") + ex + " ", 0, 100)));
        // All 40 records must arrive on one page, since the request allows 100. A buffer sized too
        // small would show as a shorter page.
        ASSERT_EQ(p.records.size(), 40u) << "extended " << ex;
        // The name of the last record is compared in full, up to its digits 139, so a cut at the
        // end of the page would be noticed.
        EXPECT_EQ(p.names.back(), std::string(kMaxTextField - 3, 'n') + "139");
    }
}

TEST(SimPaging, EdgesOfTheMark) {
    auto c = Controller::Generate(30, 1);
    const std::string all = "-Method 0 -Invert 0 -Ex 0 ";
    // A page size of 0 is a valid request that returns nothing. The mark stays at 5 and the search
    // is not reported as finished, because no record was passed.
    Page zero =
        ReadPage(c->Execute("Get", "SignalSearch", SignalOptions(all, kNoSecondFilter, 5, 0)));
    EXPECT_EQ(zero.count, 0);
    EXPECT_EQ(zero.last, 0);
    EXPECT_EQ(zero.mark, 5u);

    // Signals are numbered from 0, so of 30 the last is sig_00029. From mark 28 two are left,
    // fewer than the 10 asked for, and the next mark is 28+2=30.
    Page tail =
        ReadPage(c->Execute("Get", "SignalSearch", SignalOptions(all, kNoSecondFilter, 28, 10)));
    EXPECT_EQ(tail.names, Names({"sig_00028", "sig_00029"}));
    EXPECT_EQ(tail.last, 1);
    EXPECT_EQ(tail.mark, 30u);

    // A mark past the end is no error. The answer is empty and finished, returns the mark 99 as it
    // came rather than pulling it back to 30, and still gives the total of 30.
    Page beyond =
        ReadPage(c->Execute("Get", "SignalSearch", SignalOptions(all, kNoSecondFilter, 99, 10)));
    EXPECT_EQ(beyond.count, 0);
    EXPECT_EQ(beyond.last, 1);
    EXPECT_EQ(beyond.mark, 99u);
    EXPECT_EQ(beyond.cursor, 30u);

    // The count of what is left from the mark on.
    Page left =
        ReadPage(c->Execute("Get", "SignalSearch", SignalOptions(all, kNoSecondFilter, 20, -3)));
    // 30 signals less the 20 before the mark. Counting does not move the mark, so a client can go
    // on reading from the same place.
    EXPECT_EQ(left.count, 10);
    EXPECT_EQ(left.mark, 20u);

    // The rule for page size 0 holds for buses too: no record, and not finished.
    Page buses =
        ReadPage(c->Execute("Get", "BusSearch", PartOptions("-Method 0 -Invert 0 ", 0, 0)));
    EXPECT_EQ(buses.count, 0);
    EXPECT_EQ(buses.last, 0);
}

// Reads every record of a generated cell with the decoders' own scan patterns and compares the
// fields with the cell's JSON form.
TEST(SimAnswerText, ReadsBackWithTheDecodersPatterns) {
    auto c = Controller::Generate(400, 9);
    // The JSON form supplies the expected values. The answer texts and this form are written
    // separately from the same cell, so an error in one of them shows as a difference.
    nlohmann::json cell = nlohmann::json::parse(c->ToJson());
    const auto& signals = cell["signals"];

    Page plain =
        ReadPage(c->Execute("Get", "SignalSearch",
                            SignalOptions("-Method 0 -Invert 0 -Ex 0 ", kNoSecondFilter, 0, 1000)));
    Page ext = ReadPage(c->Execute(
        "Get", "SignalSearch",
        SignalOptions("-Method 0 -Invert 0 -Ex 1 ", "-Method2 0 -Invert2 0 -Ex2 1 ", 0, 1000)));
    // The loop below uses one index for the JSON entry, the plain record and the extended record,
    // so the three lists must have the same length before it starts.
    ASSERT_EQ(plain.records.size(), signals.size());
    ASSERT_EQ(ext.records.size(), signals.size());
    for (size_t i = 0; i < signals.size(); ++i) {
        const auto& s = signals[i];
        SCOPED_TRACE(s["name"].get<std::string>());
        // The group signals count as digital here: their values are read as unsigned integers, and
        // only AI and AO values as floats.
        const bool digital = s["type"] != "AI" && s["type"] != "AO";
        const uint64_t time = s["time"].get<uint64_t>();
        // Quality is a word in the JSON form and a number in the records: good is 1, bad is 2 and
        // anything else 0.
        const int quality = s["quality"] == "good" ? 1 : s["quality"] == "bad" ? 2 : 0;

        // The tab that ends a record is put back, because the scan patterns expect it before their
        // final %n.
        std::string rec = plain.records[i] + "\t";
        size_t first = rec.find(';'), second = rec.find(';', first + 1);
        EXPECT_EQ(rec.substr(0, first), s["name"].get<std::string>());
        EXPECT_EQ(rec.substr(first + 1, second - first - 1),
                  "IOSig" + s["type"].get<std::string>());
        unsigned long sec = 0, ms = 0, digitalValue = 0;
        unsigned short q = 0;
        float analog = 0;
        int consumed = 0;
        // Points into rec behind the name and type, so it is valid only as long as rec is not
        // assigned again.
        const char* values = rec.c_str() + second + 1;
        int n = digital
                    ? std::sscanf(values, "%lx;%lx;%lu;%hu\t%n", &sec, &ms, &digitalValue, &q,
                                  &consumed)
                    : std::sscanf(values, "%lx;%lx;%f;%hu\t%n", &sec, &ms, &analog, &q, &consumed);
        ASSERT_EQ(n, 4) << rec;
        // %n does not count towards the result of sscanf, so four converted fields alone would not
        // reveal text left over. The number of characters consumed must reach the end of the
        // record.
        EXPECT_EQ(static_cast<size_t>(consumed), std::strlen(values));
        EXPECT_EQ(sec * 1000ull + ms, time);
        EXPECT_EQ(q, quality);
        if (digital) {
            EXPECT_EQ(digitalValue, s["value"].get<uint32_t>());
        } else {
            // An exact comparison of floats: the printed text must have enough digits to read back
            // as the very same value.
            EXPECT_EQ(analog, s["value"].get<float>());
        }

        // Assigning the extended record to rec ends the use of the earlier pointer. The separators
        // are searched again and values is set anew before the next scan.
        rec = ext.records[i] + "\t";
        first = rec.find(';');
        second = rec.find(';', first + 1);
        values = rec.c_str() + second + 1;
        char state = 0;
        // The pattern stores at most 99 characters, which leaves the last byte for the terminating
        // zero. The set %[^;] needs at least one character, so the scan would stop early at an
        // empty unit.
        char unit[100] = {};
        unsigned long psec = 0, pms = 0, pdigital = 0, access = 0;
        float panalog = 0;
        n = digital
                ? std::sscanf(values, "%c;%hu;%lx;%lx;%lu;%lx;%lx;%lu;%99[^;];%lu\t%n", &state, &q,
                              &sec, &ms, &digitalValue, &psec, &pms, &pdigital, unit, &access,
                              &consumed)
                : std::sscanf(values, "%c;%hu;%lx;%lx;%f;%lx;%lx;%f;%99[^;];%lu\t%n", &state, &q,
                              &sec, &ms, &analog, &psec, &pms, &panalog, unit, &access, &consumed);
        ASSERT_EQ(n, 10) << rec;
        EXPECT_EQ(static_cast<size_t>(consumed), std::strlen(values));
        EXPECT_EQ(state, s["blocked"].get<bool>() ? 'b' : 'u');
        EXPECT_EQ(q, quality);
        // An extended record has two times, that of the value and the physical one. They are
        // scanned into separate variables so that a swap of the two would be noticed.
        EXPECT_EQ(psec * 1000ull + pms, s["physicalTime"].get<uint64_t>());
        EXPECT_EQ(std::string(unit), s["unit"].get<std::string>());
        EXPECT_EQ(access, s["access"].get<unsigned long>());
        if (digital) {
            EXPECT_EQ(pdigital, s["physical"].get<uint32_t>());
        } else {
            EXPECT_EQ(panalog, s["physical"].get<float>());
        }
    }

    Page units =
        ReadPage(c->Execute("Get", "UnitSearch", PartOptions("-Method 0 -Invert 0 ", 0, 1000)));
    ASSERT_EQ(units.records.size(), cell["units"].size());
    for (size_t i = 0; i < units.records.size(); ++i) {
        char name[100], type[100], bus[100], address[100];
        int logical = 0, physical = 0, consumed = 0;
        unsigned access = 0;
        std::string rec = units.records[i] + "\t";
        // The four names are read up to their semicolons and three numbers follow, which makes
        // seven conversions. The scan starts at the beginning of the record, so consumed is
        // compared with its full length below.
        ASSERT_EQ(std::sscanf(rec.c_str(), "%99[^;];%99[^;];%99[^;];%99[^;];%d;%d;%u\t%n", name,
                              type, bus, address, &logical, &physical, &access, &consumed),
                  7)
            << rec;
        EXPECT_EQ(static_cast<size_t>(consumed), rec.size());
        EXPECT_EQ(std::string(bus), cell["units"][i]["bus"].get<std::string>());
        // The logical state is 2 for an enabled unit and 1 otherwise. The physical state and the
        // access value are scanned to prove the format but not compared.
        EXPECT_EQ(logical, cell["units"][i]["state"] == "enabled" ? 2 : 1);
    }
}

}  // namespace
}  // namespace zel::sim::test
