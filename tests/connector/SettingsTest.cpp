// Resolving a controller's name: endpoints, the URL, the per-user file and the variable that
// wins over it, and the texts that say which setting to fix.
#include "ConnTestSupport.h"

#include "settings/ZelEndpoint.h"
#include "platform/ZelFiles.h"
#include "platform/ZelHost.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zel::conn {
namespace {

// Each accepted text must fill kind, host, port and cell file alike, and each refused one must
// quote the text it refuses. The port bounds are tried from both sides: 65535 passes, while 0 and
// 65536 do not. Brackets let an IPv6 address hold colons and are gone from the stored host, so
// "[::1]" becomes "::1".
TEST(Endpoints, ParsedOrRefused) {
    struct Case {
        // For an embedded cell the first colon alone ends "sim", which is why
        // "sim:C:\\cells\\a.json" keeps its drive letter in the path. Rows with ok false leave
        // kind as {} and the fields after it unused, since the loop moves on before comparing
        // them.
        const char* text;
        bool ok;
        Endpoint::Kind kind;
        const char* host;
        std::uint16_t port;
        const char* cell;
    } cases[] = {
        {"tcp://127.0.0.1:5516", true, Endpoint::Kind::Tcp, "127.0.0.1", 5516, ""},
        {"tcp://localhost:1", true, Endpoint::Kind::Tcp, "localhost", 1, ""},
        {"tcp://[::1]:65535", true, Endpoint::Kind::Tcp, "::1", 65535, ""},
        {"sim", true, Endpoint::Kind::Embedded, "", 0, ""},
        {"sim:/data/cell.json", true, Endpoint::Kind::Embedded, "", 0, "/data/cell.json"},
        {"sim:C:\\cells\\a.json", true, Endpoint::Kind::Embedded, "", 0, "C:\\cells\\a.json"},
        {"tcp://127.0.0.1", false, {}, "", 0, ""},
        {"tcp://127.0.0.1:0", false, {}, "", 0, ""},
        {"tcp://127.0.0.1:65536", false, {}, "", 0, ""},
        {"tcp://:80", false, {}, "", 0, ""},
        {"tcp://[::1]80", false, {}, "", 0, ""},
        {"tcp://host:8x", false, {}, "", 0, ""},
        {"udp://host:80", false, {}, "", 0, ""},
        {"", false, {}, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Endpoint e;
        std::string why;
        // An assertion, not an expectation: with the wrong verdict the fields of e say nothing, so
        // the test ends here instead of comparing them.
        ASSERT_EQ(c.ok, ParseEndpoint(c.text, &e, &why)) << why;
        if (!c.ok) {
            EXPECT_NE(std::string::npos, why.find(c.text))
                << "the text names the endpoint: " << why;
            continue;
        }
        EXPECT_EQ(c.kind, e.kind);
        EXPECT_EQ(c.host, e.host);
        EXPECT_EQ(c.port, e.port);
        EXPECT_EQ(c.cell, e.cellFile);
    }
}

// The settings after the comma and the scheme must agree on whether TLS is used. Blanks around a
// key and its value do not count, and a key may be given once. Each refused row expects the part
// of the text that tells this mistake from the others.
TEST(Endpoints, TlsSettingsAfterTheAddress) {
    const std::string pin(64, 'a');
    // The same fingerprint as pin, in the form tools print it. Without the colons it is 2 + 60 + 2
    // = 64 hex digits, and with AA in lower case it equals 64 times 'a', so the parser has to drop
    // colons and fold case before it stores the value.
    const std::string colons = "SHA256:" + std::string("AA:") + std::string(60, 'a') + ":aa";
    struct Case {
        std::string text;
        bool ok;
        bool tls;
        // ca is the path expected after parsing, not as written: "ca.pem" turns into
        // "/cfg/ca.pem", while "/etc/zelio/ca.pem" and "C:\\pki\\ca.pem" already are absolute and
        // stay as they are, whichever platform runs the test.
        std::string ca, fingerprint, refusal;
    } cases[] = {
        {"tls://10.0.0.5:5516", true, true, "", "", ""},
        {"tcp://10.0.0.5:5516,tls=yes", true, true, "", "", ""},
        {"tcp://10.0.0.5:5516, tls = no", true, false, "", "", ""},
        {"tls://cell1:5516,ca=/etc/zelio/ca.pem", true, true, "/etc/zelio/ca.pem", "", ""},
        {"tls://cell1:5516,ca=ca.pem", true, true, "/cfg/ca.pem", "", ""},
        // A CA or a pin alone is TLS: neither can be checked over plain TCP.
        {"tcp://cell1:5516,ca=C:\\pki\\ca.pem", true, true, "C:\\pki\\ca.pem", "", ""},
        {"tcp://[::1]:5516,fingerprint=SHA256:" + pin, true, true, "", pin, ""},
        {"tls://h:1,fingerprint=" + colons, true, true, "", pin, ""},
        {"tls://h:1,ca=ca.pem,fingerprint=sha256:" + pin, true, true, "/cfg/ca.pem", pin, ""},
        {"tls://h:1,tls=no", false, false, "", "", "contradicts tls://"},
        {"tcp://h:1,tls=no,fingerprint=SHA256:" + pin, false, false, "", "", "contradicts a CA"},
        {"tls://h:1,fingerprint=SHA256:abc", false, false, "", "", "64 hex digits"},
        {"tls://h:1,fingerprint=MD5:" + pin, false, false, "", "", "64 hex digits"},
        {"tls://h:1,fingerprint=SHA256:" + pin + "00", false, false, "", "", "64 hex digits"},
        {"tls://h:1,tls=maybe", false, false, "", "", "yes or no"},
        {"tls://h:1,ca=", false, false, "", "", "not key=value"},
        {"tls://h:1,ca=a,ca=b", false, false, "", "", "given twice"},
        {"tls://h:1,verify=off", false, false, "", "", "unknown setting"},
        {"tls://h:1,", false, false, "", "", "not key=value"},
        {"tls://h", false, false, "", "", "tls://host:port"},
        {"sim,tls=yes", false, false, "", "", "neither"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Endpoint e;
        std::string why;
        // The last argument is the folder that a relative CA path starts from, given with its
        // closing slash.
        ASSERT_EQ(c.ok, ParseEndpoint(c.text, &e, &why, "/cfg/")) << why;
        if (!c.ok) {
            EXPECT_NE(std::string::npos, why.find(c.refusal)) << why;
            continue;
        }
        EXPECT_EQ(Endpoint::Kind::Tcp, e.kind);
        EXPECT_EQ(c.tls, e.tls);
        EXPECT_EQ(c.ca, e.caFile);
        EXPECT_EQ(c.fingerprint, e.fingerprint);
    }
}

// The name is the first segment of the path. The URL must begin with a slash, the segment must not
// be empty, and another slash has to follow it: "/a/b/c" gives "a", but "/cell1" is refused
// because nothing comes after the name.
TEST(Endpoints, ControllerNameFromTheUrl) {
    struct Case {
        const char* url;
        const char* name;  // null: refused
    } cases[] = {
        {"/cell1/IOSYSTEM", "cell1"},
        {"/sim/IOSYSTEM", "sim"},
        {"/a/b/c", "a"},
        {"cell1/IOSYSTEM", nullptr},
        {"//IOSYSTEM", nullptr},
        {"/cell1", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::string name, why;
        ASSERT_EQ(c.name != nullptr, ControllerName(c.url, &name, &why)) << why;
        if (c.name) {
            EXPECT_EQ(c.name, name);
        }
    }
}

// One text mixes what an editor may leave behind: a CRLF line end, indentation, trailing blanks,
// both comment signs, an empty line, and "=" with and without blanks. The endpoints are kept as
// text here; Resolve() turns the one that is asked for into its parts.
TEST(SettingsFile, ReadsControllersAndTimeouts) {
    Settings s;
    std::string why;
    ASSERT_TRUE(
        ParseConfigFile("# robots of line 4\r\n"
                        "[controllers]\n"
                        "  cell1 = tcp://10.0.0.5:5516  \n"
                        "; a comment\n"
                        "lab=sim:/srv/lab.json\n"
                        "\n"
                        "[connection]\n"
                        "timeout-ms = 2500\n"
                        "connect-timeout-ms=700\n"
                        "heartbeat-ms = 450\n",
                        "conn.ini", &s, &why))
        << why;
    EXPECT_EQ("tcp://10.0.0.5:5516", s.controllers["cell1"]);
    EXPECT_EQ("sim:/srv/lab.json", s.controllers["lab"]);
    // Looking up a missing name with [] adds it, so the count is taken after both lookups: two
    // entries then prove that no comment or stray line became a controller.
    EXPECT_EQ(2u, s.controllers.size());
    EXPECT_EQ(2500u, s.timeoutMs);
    EXPECT_EQ(700u, s.connectTimeoutMs);
    EXPECT_EQ(450u, s.heartbeatMs);
    Resolved r;
    // The times belong to the settings as a whole, and Resolve() has to hand them on with the
    // single controller it picks.
    ASSERT_TRUE(Resolve("/cell1/IOSYSTEM", s, &r, &why)) << why;
    EXPECT_EQ(450u, r.heartbeatMs);
}

TEST(SettingsFile, MistakesNameTheLine) {
    struct Case {
        const char* text;
        const char* says;
    } cases[] = {
        {"cell = tcp://h:1\n", "conn.ini:1: expected name = value"},
        {"[controllers]\n\ncell tcp://h:1\n", "conn.ini:3: expected name = value"},
        {"[robots]\n", "conn.ini:1: unknown section \"[robots]\""},
        {"[controllers]\ncell = ftp://h:1\n", "conn.ini:2: endpoint \"ftp://h:1\""},
        {"[controllers]\na/b = sim\n", "conn.ini:2: \"a/b\" is not a controller name"},
        {"[connection]\ntimeout-ms = 0\n", "conn.ini:2: \"0\""},
        {"[connection]\ntimeout-ms = 5s\n", "conn.ini:2: \"5s\""},
        {"[connection]\nheartbeat-ms = 0\n", "conn.ini:2: \"0\" is not a time"},
        {"[connection]\nretries = 3\n", "conn.ini:2: unknown setting \"retries\""},
        {"[grants]\nlab = read,fly\n", "conn.ini:2: unknown grant \"fly\""},
        {"[grants]\nlab =\n", "conn.ini:2: unknown grant \"\""},
        {"[grants]\nlab = read\n lab = all\n",
         "conn.ini:3: \"lab\" is given twice, first at conn.ini:2"},
        {"[state-files]\nlab =  \n", "conn.ini:2: expected controller = STATE-FILE"},
        {"[grants]\nlab = read\n[controllers]\nlab = tcp://h:1\n",
         "conn.ini:2: [grants] applies to embedded controllers (sim, sim:FILE) only, and \"lab\" "
         "is \"tcp://h:1\""},
        {"[controllers]\nlab = tcp://h:1\n[state-files]\nlab = x.state\n",
         "conn.ini:4: [state-files] applies to embedded controllers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Settings s;
        std::string why;
        EXPECT_FALSE(ParseConfigFile(c.text, "conn.ini", &s, &why));
        EXPECT_NE(std::string::npos, why.find(c.says)) << why;
    }
}

// Items are separated by semicolons, and empty ones, as between ";;" or after the last, are
// skipped. Blanks around name and endpoint are dropped.
TEST(SettingsVariable, ListOfNamesAndEndpoints) {
    Settings s;
    std::string why;
    ASSERT_TRUE(ParseControllerList("a=tcp://127.0.0.1:9;; b = sim ;", &s, &why)) << why;
    EXPECT_EQ("tcp://127.0.0.1:9", s.controllers["a"]);
    EXPECT_EQ("sim", s.controllers["b"]);
    // The same Settings already hold "a" from the first list, and the refusal is still about "b".
    // A name counts as given twice within one list, not against what was there before; otherwise
    // the variable could not replace an entry of the file.
    EXPECT_FALSE(ParseControllerList("a=tcp://127.0.0.1:9;b", &s, &why));
    EXPECT_NE(std::string::npos, why.find("ZELIO_CONTROLLERS item 2: \"b\"")) << why;
}

// Whatever the text, a refusal names the place, quotes at most a short excerpt of it and holds
// no control character (a NUL would cut the text short once it is a string of the interface).
void ExpectShortCleanMessage(const std::string& why) {
    // The bound is far below the megabyte inputs, so a message that copied its input whole would
    // fail here. The output is cut as well, to keep such a failure readable.
    EXPECT_LT(why.size(), 200u) << why.substr(0, 300);
    // The loop variable is unsigned because a plain char may be signed, and then a byte from 0x80
    // up would be negative and fail the comparison. The assertion leaves this helper at the first
    // control character instead of reporting each one.
    for (unsigned char c : why) ASSERT_GE(c, 0x20) << why.substr(0, 300);
}

// The texts go straight to ParseConfigFile(), since LoadSettings() would turn away the megabyte
// ones for their size before any line was parsed. What is shown here is that the parser itself
// keeps its messages short.
TEST(SettingsFile, HostileTextIsRefusedWithAShortEscapedExcerpt) {
    const std::string huge(1 << 20, 'x');
    struct Case {
        const char* label;
        // A std::string, not a char pointer, because one case holds a NUL that would end a C
        // string. Its length is therefore given by hand: 14 bytes for "[controllers]\n" and 10 for
        // the second line with the NUL make 24.
        std::string text;
        const char* says;  // null: accepted
    } cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF[controllers]\na = sim\n", nullptr},
        {"controller named twice", "[controllers]\na = sim\nb = sim\n a = tcp://h:1\n",
         "conn.ini:4: \"a\" is given twice, first at conn.ini:2"},
        {"twice across two sections",
         "[controllers]\na = sim\n[connection]\ntimeout-ms=5\n[controllers]\na=sim\n",
         "conn.ini:6: \"a\" is given twice, first at conn.ini:2"},
        {"setting given twice", "[connection]\ntimeout-ms = 1\ntimeout-ms = 2\n",
         "conn.ini:3: \"timeout-ms\" is given twice, first at conn.ini:2"},
        {"control character in a name", "[controllers]\na\x1b[2Jb = sim\n",
         "conn.ini:2: \"a\\x1B[2Jb\" is not a controller name (it holds a control character)"},
        {"NUL in a name", std::string("[controllers]\na\0b = sim\n", 24),
         "\"a\\x00b\" is not a controller name"},
        {"byte that is not UTF-8", "[controllers]\na = tcp://h\xff:x\n", "\"tcp://h\\xFF:x\""},
        {"megabyte name", "[controllers]\n" + huge + "/ = sim\n",
         "conn.ini:2: \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...\" is not a controller name"},
        {"megabyte endpoint", "[controllers]\na = " + huge + "\n",
         "conn.ini:2: endpoint \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...\" is neither"},
        {"megabyte section", "[" + huge + "]\n", "conn.ini:1: unknown section \"[xxx"},
        {"megabyte setting", "[connection]\n" + huge + "=1\n", "unknown setting \"xxx"},
        {"megabyte timeout", "[connection]\ntimeout-ms=" + huge + "\n", "conn.ini:2: \"xxx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Settings s;
        std::string why;
        ASSERT_EQ(c.says == nullptr, ParseConfigFile(c.text, "conn.ini", &s, &why)) << why;
        // The accepted case starts with a byte-order mark. Finding "a" shows that the mark was
        // skipped and not taken as part of the first section's header, which would have made the
        // section unknown.
        if (!c.says) {
            EXPECT_EQ("sim", s.controllers["a"]);
            continue;
        }
        EXPECT_NE(std::string::npos, why.find(c.says)) << why.substr(0, 300);
        ExpectShortCleanMessage(why);
    }
}

// A list has no lines, so its mistakes are placed by item, counted from 1: in "a=sim;b=sim;a=sim"
// the third item repeats the first, and both numbers appear. Escapes are the same as for the file,
// with tab as \t and 0x7F as \x7F.
TEST(SettingsVariable, NameTwiceOrHostileItemIsRefused) {
    struct Case {
        std::string text;
        const char* says;
    } cases[] = {
        {"a=sim;b=sim;a=sim",
         "ZELIO_CONTROLLERS item 3: \"a\" is given twice, first at "
         "ZELIO_CONTROLLERS item 1"},
        {"a\tb\x7f=sim", "ZELIO_CONTROLLERS item 1: \"a\\tb\\x7F\" is not a controller name"},
        {"a=sim;" + std::string(100000, 'y'), "ZELIO_CONTROLLERS item 2: \"yyy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        Settings s;
        std::string why;
        EXPECT_FALSE(ParseControllerList(c.text, &s, &why));
        EXPECT_NE(std::string::npos, why.find(c.says)) << why.substr(0, 300);
        ExpectShortCleanMessage(why);
    }
}

// The list has the form of the controllers' list, but the value is a path: the blank inside
// "/tmp/b c.state" stays, and the one after it goes. A value of nothing but blanks counts as
// missing, and the refusal quotes that item with its blank.
TEST(SettingsVariable, StateFilesByName) {
    Settings s;
    std::string why;
    ASSERT_TRUE(ParseStateFileList("sim=/tmp/a.state;; cell = /tmp/b c.state ", &s, &why)) << why;
    EXPECT_EQ("/tmp/a.state", s.stateFiles["sim"]);
    EXPECT_EQ("/tmp/b c.state", s.stateFiles["cell"]);
    const std::pair<const char*, const char*> refused[] = {
        {"sim", "ZELIO_STATE_FILES item 1: \"sim\" is not name=FILE"},
        {"a=x;sim= ", "ZELIO_STATE_FILES item 2: \"sim= \" is not name=FILE"},
        {"a=x;a=y", "ZELIO_STATE_FILES item 2: \"a\" is given twice"},
    };
    for (const auto& [text, says] : refused) {
        SCOPED_TRACE(text);
        Settings t;
        EXPECT_FALSE(ParseStateFileList(text, &t, &why));
        EXPECT_NE(std::string::npos, why.find(says)) << why;
    }
}

// LoadSettings() works from environment variables and a file, which the whole process shares, so
// these tests cannot run side by side in one process. The members are built anew for each test,
// and a test then sets up what differs from having no settings.
class SettingsLoad : public ::testing::Test {
  protected:
    conntest::CleanSettings clean_;
    conntest::SettingsFile settings_{"settings.ini"};
    // A reference into settings_, so it has to be declared after it: members are initialised in
    // the order of their declaration.
    const std::string& file_ = settings_.Path();
    void Write(const std::string& text) { settings_.Write(text); }
};

// The variable replaces single entries, not the whole section: cell1 moves to port 3000 while
// cell2 keeps the file's 2000. The timeout is 250 from its variable over the file's 100, and the
// connect timeout, given in neither place, keeps its default.
TEST_F(SettingsLoad, VariableWinsOverTheFileNameByName) {
    Write(
        "[controllers]\ncell1 = tcp://127.0.0.1:1000\ncell2 = tcp://127.0.0.1:2000\n"
        "[connection]\ntimeout-ms = 100\n");
    conntest::SetEnv("ZELIO_CONTROLLERS", "cell1=tcp://127.0.0.1:3000");
    conntest::SetEnv("ZELIO_TIMEOUT_MS", "250");
    Settings s;
    std::string why;
    ASSERT_TRUE(LoadSettings(&s, &why)) << why;
    EXPECT_EQ("tcp://127.0.0.1:3000", s.controllers["cell1"]);
    EXPECT_EQ("tcp://127.0.0.1:2000", s.controllers["cell2"]);
    EXPECT_EQ(250u, s.timeoutMs);
    EXPECT_EQ(kDefaultConnectTimeoutMs, s.connectTimeoutMs);
    EXPECT_EQ(file_, s.filePath);
}

// A relative path is resolved against the place that named it. The file's folder is a fixed point
// for its own entries, but a variable has no folder, so "here.pem" is left as written.
TEST_F(SettingsLoad, ACaFileIsTakenFromTheFileFolderOnlyWhenTheFileNamesIt) {
    Write(
        "[controllers]\ncell1 = tls://127.0.0.1:1000, ca = plant-ca.pem\n"
        "cell2 = tls://127.0.0.1:2000, ca = plant-ca.pem\n");
    conntest::SetEnv("ZELIO_CONTROLLERS", "cell2=tls://127.0.0.1:3000,ca=here.pem");
    Settings s;
    std::string why;
    ASSERT_TRUE(LoadSettings(&s, &why)) << why;
    Resolved one, two;
    ASSERT_TRUE(Resolve("/cell1/IOSYSTEM", s, &one, &why)) << why;
    ASSERT_TRUE(Resolve("/cell2/IOSYSTEM", s, &two, &why)) << why;
    EXPECT_EQ(os::FolderOf(file_) + "plant-ca.pem", one.endpoint.caFile);
    EXPECT_TRUE(one.endpoint.tls);
    EXPECT_EQ("here.pem", two.endpoint.caFile);
    // Port 3000 shows that the variable's entry won, so the CA checked above is its own and not a
    // mix of the two entries for cell2.
    EXPECT_EQ(3000, two.endpoint.port);
}

// The name "sim" resolves without any configuration. Another unknown name is refused with both
// ways to define it: the variable, shown with that very name filled in, and the path of the file
// that was looked for.
TEST_F(SettingsLoad, NoSettingsAtAllMeansTheSampleForSimAndAHintForOtherNames) {
    Settings s;
    std::string why;
    ASSERT_TRUE(LoadSettings(&s, &why)) << why;
    Resolved r;
    ASSERT_TRUE(Resolve("/sim/IOSYSTEM", s, &r, &why)) << why;
    EXPECT_EQ(Endpoint::Kind::Embedded, r.endpoint.kind);
    EXPECT_EQ("", r.endpoint.cellFile);
    EXPECT_EQ(kDefaultTimeoutMs, r.timeoutMs);

    EXPECT_FALSE(Resolve("/cell9/IOSYSTEM", s, &r, &why));
    EXPECT_NE(std::string::npos, why.find("\"cell9\"")) << why;
    EXPECT_NE(std::string::npos, why.find("ZELIO_CONTROLLERS (cell9=tcp://host:port)")) << why;
    EXPECT_NE(std::string::npos, why.find(s.filePath)) << why;
}

// The built-in meaning of "sim" is a fallback: an entry of that name comes first, so an
// application that opens "/sim/IOSYSTEM" can be sent to a network controller without a change to
// its code.
TEST_F(SettingsLoad, SimCanBePointedElsewhere) {
    conntest::SetEnv("ZELIO_CONTROLLERS", "sim=tcp://127.0.0.1:4000");
    Settings s;
    std::string why;
    ASSERT_TRUE(LoadSettings(&s, &why)) << why;
    Resolved r;
    ASSERT_TRUE(Resolve("/sim/IOSYSTEM", s, &r, &why)) << why;
    EXPECT_EQ(Endpoint::Kind::Tcp, r.endpoint.kind);
    EXPECT_EQ(4000, r.endpoint.port);
}

// Only a regular file of a bounded size is read: a device would fill the memory, a FIFO would
// block every connection's creation until someone writes to it.
// [grants] restricts what connections to an embedded controller may do, under the account the
// process runs as, and [state-files] keeps its cell in a file (relative to the settings' folder);
// a network controller decides both itself, so either for one is refused.
TEST_F(SettingsLoad, GrantsAndStateFilesAreForEmbeddedControllersOnly) {
    // The folder with its closing separator: for "/tmp/x/settings.ini" the last one is at index 6,
    // and the first 7 characters are "/tmp/x/". For a path without a separator, npos + 1 wraps to
    // 0 and the folder is empty.
    const std::string folder = file_.substr(0, file_.find_last_of("/\\") + 1);
    // The file's mistakes name their line (MistakesNameTheLine); the variable can still make a
    // name with embedded settings a network controller.
    Write(
        "[controllers]\nview = sim:cell.json\nfull = sim\nnet = sim\nnet2 = sim\n"
        "[grants]\nview = read, write\nsim = state\nnet = read\n"
        "[state-files]\nfull = full.state\nsim = /var/lib/zelio/sim.state\nnet2 = n.state\n");
    // The file alone is consistent, with net and net2 both embedded. The variable then moves them
    // to the network, one with a [grants] entry and one with a [state-files] entry, so that each
    // check is met by itself.
    conntest::SetEnv("ZELIO_CONTROLLERS", "net=tcp://127.0.0.1:1;net2=tcp://127.0.0.1:2");
    Settings s;
    std::string why;
    // Loading succeeds in spite of the two conflicts; they are reported when the name concerned is
    // resolved. A bad combination for one controller thus does not shut out the others.
    ASSERT_TRUE(LoadSettings(&s, &why)) << why;
    struct Case {
        const char* url;
        const char* says;  // null: resolved
        // A name without a [grants] entry gets kAllGrants, as "full" does; an entry replaces that
        // and is not added to it, so "sim = state" leaves out reading.
        unsigned grants;
        std::string stateFile;
    } cases[] = {
        {"/view/IOSYSTEM", nullptr, auth::kRead | auth::kWrite, ""},
        {"/full/IOSYSTEM", nullptr, auth::kAllGrants, folder + "full.state"},
        // The sample, named by no [controllers] line.
        {"/sim/IOSYSTEM", nullptr, auth::kState, "/var/lib/zelio/sim.state"},
        {"/net/IOSYSTEM",
         "controller \"net\" at tcp://127.0.0.1:1: [grants] applies to embedded controllers", 0,
         ""},
        {"/net2/IOSYSTEM",
         "controller \"net2\" at tcp://127.0.0.1:2: [state-files] applies to embedded "
         "controllers",
         0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Resolved r;
        ASSERT_EQ(c.says == nullptr, Resolve(c.url, s, &r, &why)) << why;
        if (c.says) {
            EXPECT_NE(std::string::npos, why.find(c.says)) << why;
            continue;
        }
        EXPECT_EQ(c.grants, r.grants);
        // The user's name is filled in when the grants are restricted, and stays empty with all of
        // them. The text of a refusal needs it, and with all grants there is nothing to refuse.
        EXPECT_EQ(c.grants == auth::kAllGrants ? "" : host::UserName(), r.user);
        EXPECT_EQ(c.stateFile, r.stateFile);
    }
}

TEST_F(SettingsLoad, OnlyABoundedRegularFileIsRead) {
    const std::string folder = conntest::TempPath("settings-folder");
    const std::string fifo = conntest::TempPath("settings-fifo");
#ifdef _WIN32
    CreateDirectoryA(folder.c_str(), nullptr);
    const char* device = "NUL";
    const char* deviceSays = "it is a device, not a regular file";
#else
    mkdir(folder.c_str(), 0700);
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const char* device = "/dev/zero";
    const char* deviceSays = "it is a character device, not a regular file";
#endif
    // A comment line of 2 + 98 + 1 = 101 bytes. With the limit of 1048576 bytes, 10381 of them fit
    // and make 1048481; the 95 bytes left are filled with 94 '#' and a line end, so the text is
    // exactly as long as allowed. The fill needs at least one byte left over, or the subtraction
    // below would wrap.
    const std::string comment = "# " + std::string(98, '-') + "\n";
    std::string largest;
    while (largest.size() + comment.size() <= kMaxSettingsFileBytes) largest += comment;
    largest.append(kMaxSettingsFileBytes - largest.size() - 1, '#').append("\n");

    struct Case {
        const char* label;
        std::string path;
        std::string content;  // written to file_ when path is empty
        const char* says;     // null: read
    } cases[] = {
        {"a folder", folder, "", "it is a folder, not a regular file"},
        {"a device", device, "", deviceSays},
#ifndef _WIN32
        {"a FIFO", fifo, "", "it is a FIFO, not a regular file"},
#endif
        {"one byte too large", "", largest + "#", "it is larger than 1048576 bytes"},
        {"as large as allowed", "", largest, nullptr},
        {"with a byte-order mark", "", "\xEF\xBB\xBF[controllers]\nbom = sim\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A case with a path points ZELIO_CONFIG there and writes nothing; a case without one goes
        // through file_. The message expected below follows the same choice, so it also proves
        // which of the two was opened.
        if (c.path.empty())
            Write(c.content);
        else
            conntest::SetEnv("ZELIO_CONFIG", c.path.c_str());
        Settings s;
        std::string why;
        ASSERT_EQ(c.says == nullptr, LoadSettings(&s, &why)) << why;
        if (c.says) {
            EXPECT_NE(std::string::npos,
                      why.find("cannot read the settings file \"" +
                               (c.path.empty() ? file_ : c.path) + "\": " + c.says))
                << why;
        }
    }
    // This reads once more what the last case wrote, so the case with the byte-order mark must
    // stay at the end of the table.
    Settings s;
    std::string why;
    ASSERT_TRUE(LoadSettings(&s, &why)) << why;
    EXPECT_EQ("sim", s.controllers["bom"]);
#ifdef _WIN32
    RemoveDirectoryA(folder.c_str());
#else
    rmdir(folder.c_str());
    std::remove(fifo.c_str());
#endif
}

TEST_F(SettingsLoad, BrokenFileOrVariableFailsTheLoad) {
    Write("[controllers]\ncell1 tcp://127.0.0.1:1000\n");
    Settings s;
    std::string why;
    EXPECT_FALSE(LoadSettings(&s, &why));
    EXPECT_NE(std::string::npos, why.find(file_ + ":2")) << why;

    // An empty file is valid. Writing one removes the first mistake, so that the failure that
    // follows can come from the variable alone, and the text has to name that variable.
    Write("");
    conntest::SetEnv("ZELIO_CONNECT_TIMEOUT_MS", "soon");
    Settings t;
    EXPECT_FALSE(LoadSettings(&t, &why));
    EXPECT_NE(std::string::npos, why.find("ZELIO_CONNECT_TIMEOUT_MS")) << why;
}

// The settings kept between connections: kept while nothing they came from changed, made
// again as soon as anything did, and never stale after an edit.
class KeptSettings : public SettingsLoad {
  protected:
    // The file as an editor leaves it long after the edit: its time stamp vouches for it. Each
    // write gets a time of its own, however coarse the clock.
    void WriteSettled(const std::string& path, const std::string& text) {
        // Counts through the whole run, so that no two writes share a stamp: each is an hour ago
        // plus its number in seconds, the third at an hour less 3 s. The offset has to stay well
        // below the hour for the stamps to remain old.
        static int writes = 0;
        // The temporary stream closes at the end of this statement. The text must be on its way to
        // the file before the stamp is set, because a later write would bring the stamp back to
        // the present.
        std::ofstream(path, std::ios::binary) << text;
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() -
                                                   std::chrono::hours(1) +
                                                   std::chrono::seconds(++writes));
    }
    // Asks anew on each call and folds the three outcomes into one string: the endpoint, "none"
    // for a name that is not there, or the error. It uses find() because [] would add the name to
    // settings that other callers may hold too.
    std::string EndpointOf(const std::string& name) {
        std::string why;
        const auto s = CurrentSettings(&why);
        if (!s) return "error: " + why;
        const auto it = s->controllers.find(name);
        return it == s->controllers.end() ? "none" : it->second;
    }
};

TEST_F(KeptSettings, KeptUntilTheFileOrAVariableChanges) {
    const std::string other = conntest::TempPath("settings-other.ini");
    const std::string a = "[controllers]\ncell = tcp://127.0.0.1:1001\n";
    // The equal length matters: no case that swaps a for b can be noticed by the file's size.
    const std::string b = "[controllers]\ncell = tcp://127.0.0.1:1002\n";  // as long as a
    struct Case {
        const char* label;
        std::function<void()> change;
        const char* expect;  // cell's endpoint afterwards
    } cases[] = {
        {"edited in place", [&] { std::ofstream(file_, std::ios::binary) << b; },
         "tcp://127.0.0.1:1002"},
        {"replaced by another file of the same size and time",
         [&] {
             WriteSettled(other, b);
             // Set after WriteSettled(), which gives the file a stamp of its own. The rename then
             // carries this stamp along, so neither size nor time differs from before, and the
             // change must be noticed by something else about the file.
             std::filesystem::last_write_time(other, std::filesystem::last_write_time(file_));
             std::filesystem::rename(other, file_);
         },
         "tcp://127.0.0.1:1002"},
        {"removed", [&] { std::filesystem::remove(file_); }, "none"},
        {"overridden by the variable",
         [&] { conntest::SetEnv("ZELIO_CONTROLLERS", "cell=tcp://127.0.0.1:1003"); },
         "tcp://127.0.0.1:1003"},
        {"another file named",
         [&] {
             WriteSettled(other, b);
             conntest::SetEnv("ZELIO_CONFIG", other.c_str());
         },
         "tcp://127.0.0.1:1002"},
        {"a timeout variable set", [&] { conntest::SetEnv("ZELIO_TIMEOUT_MS", "77"); },
         "tcp://127.0.0.1:1001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Undoes what the case before left behind; a cell from the variable would hide the one in
        // the file. The file is written again too, since one case replaces it and another removes
        // it.
        conntest::SetEnv("ZELIO_CONTROLLERS", nullptr);
        conntest::SetEnv("ZELIO_TIMEOUT_MS", nullptr);
        conntest::SetEnv("ZELIO_CONFIG", file_.c_str());
        WriteSettled(file_, a);
        std::string why;
        const auto before = CurrentSettings(&why);
        ASSERT_TRUE(before) << why;
        EXPECT_EQ("tcp://127.0.0.1:1001", before->controllers.at("cell"));
        // Compares the handles, not what they hold: equal settings read a second time would fail
        // here.
        EXPECT_EQ(before, CurrentSettings(&why)) << "nothing changed: the same settings";
        c.change();
        const auto after = CurrentSettings(&why);
        ASSERT_TRUE(after) << why;
        // Needed beside the endpoint, because setting the timeout leaves the cell at port 1001:
        // there the new handle and the 77 ms are the signs of a change.
        EXPECT_NE(before, after);
        EXPECT_EQ(c.expect, EndpointOf("cell"));
        EXPECT_EQ(std::string(c.label) == "a timeout variable set" ? 77u : kDefaultTimeoutMs,
                  after->timeoutMs);
    }
    std::filesystem::remove(other);
}

// A file changed a moment ago may change again within the same time stamp: it is read anew
// until its stamp is old enough to vouch for it.
TEST_F(KeptSettings, AFileWrittenJustNowIsReadEveryTime) {
    Write("[controllers]\ncell = tcp://127.0.0.1:1001\n");
    std::string why;
    const auto first = CurrentSettings(&why);
    ASSERT_TRUE(first) << why;
    // As long as the first text, and written so soon after it that both writes may get the same
    // stamp. Settings kept on the strength of size and time would still say 1001.
    std::ofstream(file_, std::ios::binary) << "[controllers]\ncell = tcp://127.0.0.1:1002\n";
    const auto second = CurrentSettings(&why);
    ASSERT_TRUE(second) << why;
    EXPECT_EQ("tcp://127.0.0.1:1002", second->controllers.at("cell"));
}

// What the connection factory sees: the edit takes effect with the next connection.
TEST_F(KeptSettings, TheNextConnectionSeesTheEdit) {
    // "cell = sim", "lab  = sim" with its two blanks and "lab = sim:" are 10 characters each, so
    // between these edits the size stays the same and the stamp has to tell them apart.
    WriteSettled(file_, "[controllers]\ncell = sim\n");
    // WriteSettled() writes to the path it is given without going through settings_, so the
    // variable is pointed at the file here.
    conntest::SetEnv("ZELIO_CONFIG", file_.c_str());
    EXPECT_EQ(S_OK, conntest::CreateConnection("/cell/IOSYSTEM").hr);
    EXPECT_EQ(S_OK, conntest::CreateConnection("/cell/IOSYSTEM").hr);
    WriteSettled(file_, "[controllers]\nlab  = sim\n");
    const auto gone = conntest::CreateConnection("/cell/IOSYSTEM");
    EXPECT_EQ(kUnknownController, gone.hr);
    EXPECT_NE(std::string::npos, gone.text.find("\"cell\"")) << gone.text;
    EXPECT_EQ(S_OK, conntest::CreateConnection("/lab/IOSYSTEM").hr);
    WriteSettled(file_, "[controllers]\nlab = sim:\n");
    EXPECT_EQ(S_OK, conntest::CreateConnection("/lab/IOSYSTEM").hr);
    // A line without "=" fails the creation with kBadSettings, apart from the kUnknownController
    // of a name that is not listed. The kept settings, good a moment ago, are not used in place of
    // a file that has become unreadable as settings.
    WriteSettled(file_, "[controllers]\nlab  sim\n");
    EXPECT_EQ(kBadSettings, conntest::CreateConnection("/lab/IOSYSTEM").hr);
}

// Many threads asking while the kept settings are made again and again (the file's time moves
// between recent and settled): each gets whole settings, never a failure or a half-made copy.
TEST_F(KeptSettings, ThreadsGetWholeSettingsWhileTheyAreMadeAgain) {
    WriteSettled(file_, "[controllers]\na = sim\nb = sim\n");
    conntest::SetEnv("ZELIO_CONFIG", file_.c_str());
    std::atomic<bool> stop{false};
    // The readers count what went wrong, and the test checks the count after they have ended. The
    // text of the file never changes, so anything other than two names, "a" among them, is a fault
    // of making the settings again.
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop) {
                std::string why;
                const auto s = CurrentSettings(&why);
                if (!s || s->controllers.size() != 2 || !s->controllers.count("a")) ++wrong;
            }
        });
    // Taken once, so the recent stamp is the same in each odd round, while the even rounds get
    // stamps of their own.
    const auto now = std::filesystem::file_time_type::clock::now();
    for (int i = 0; i < 100; ++i) {
        // Odd rounds set the recent stamp, with which the file is read on each call; even rounds
        // set an old one, with which the settings may be kept. For i = 0, 1, 2 that is two hours
        // ago, now, and two hours ago plus 2 s, so the readers keep crossing from one way to the
        // other.
        std::filesystem::last_write_time(
            file_, i % 2 ? now : now - std::chrono::hours(2) + std::chrono::seconds(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Set before the joins, since the readers loop until they see it.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(0, wrong.load());
}

}  // namespace
}  // namespace zel::conn
