// The challenge-response primitives and the users file: the proof is the same on every lane,
// binds secret, nonce and user, and every malformed users file or unsafe secret file is refused
// with a message that says where.
#include "auth/ZelAuth.h"
#include "auth/ZelGrants.h"
#include "wire/ZelWire.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using namespace zel::auth;
namespace fs = std::filesystem;

// Turns raw bytes into two lowercase hex digits each, high half first, so that a binary proof can
// be compared with a written value and a mismatch prints readably. The loop variable must stay
// unsigned: where plain char is signed, the byte 0xff would be -1, and shifting it would index
// before the digits. For 0xee it appends digits[14] twice, giving "ee".
std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Gives 32 bytes, 0x00 up to 0x1f. The first one is NUL, so code that took the nonce for a C
// string would see it as empty, and the known answers below would no longer match.
std::string Counting() {
    std::string nonce;
    for (int i = 0; i < 32; ++i) nonce += static_cast<char>(i);
    return nonce;
}

// Pins the exact bytes of Proof: 64 hex digits for 32 bytes. A change of the layout, the order of
// the inputs or the hash fails here even when both ends of a connection change together and still
// agree.
TEST(Proof, KnownAnswerOnEveryLane) {
    // Computed apart from this code; both cryptography back ends must give it.
    EXPECT_EQ(Hex(Proof("0123456789abcdef-secret", Counting(), "alice")),
              "eed15bcec18d274ece4024343b3e45d8b2d2a31c90eb4d5d45fc98e4afee534f");
}

// Changes one input at a time against a common base, so an input that was left out of the
// computation shows up as an equal proof.
TEST(Proof, BindsSecretNonceAndUser) {
    const std::string secret = "0123456789abcdef-secret", nonce = Counting();
    const std::string base = Proof(secret, nonce, "alice");
    // The size is asserted first: comparing proofs that are empty or cut short would say little
    // about the inputs.
    ASSERT_EQ(base.size(), kProofBytes);
    std::string otherNonce = nonce;
    // Flips one bit of the last byte, 0x1f to 0x1e, which also shows that the nonce is used up to
    // its end.
    otherNonce[31] ^= 1;
    EXPECT_NE(Proof(secret + "x", nonce, "alice"), base);
    EXPECT_NE(Proof(secret, otherNonce, "alice"), base);
    // The name keeps its length and differs only in its last letter, so binding just the length or
    // the start of the name would not be enough.
    EXPECT_NE(Proof(secret, nonce, "alicf"), base);
    // The same inputs must give the same proof again, because the receiving side checks a proof by
    // computing it anew.
    EXPECT_EQ(Proof(secret, nonce, "alice"), base);
}

// Gives the 32 bytes 0x20 up to 0x3f. They share no byte with Counting(), so swapping the server
// and the client nonce changes the result and cannot go unnoticed.
std::string Upper() {
    std::string nonce;
    for (int i = 32; i < 64; ++i) nonce += static_cast<char>(i);
    return nonce;
}

// Uses different nonces for the two sides and covers both directions, each with an empty and a
// filled binding, so the place of every field in the layout is fixed by a value.
TEST(MutualProof, KnownAnswersOnEveryLane) {
    // Computed apart from this code (Python's hmac over the layout docs/protocol.md gives).
    const std::string ns = Counting(), nc = Upper(), secret = "0123456789abcdef-secret";
    // ClientProof and ServerProof have the same signature, so a function pointer lets one loop
    // check both.
    struct Case {
        const char* name;
        std::string (*proof)(std::string_view, const Greeting&);
        const char* binding;
        const char* hex;
    } cases[] = {
        {"client, plain", ClientProof, "",
         "06e953c6b3ae5ef3c4b3c9726f7b8abe55841d80761aca355f1cf903ff9aa798"},
        {"client, bound", ClientProof, "binding",
         "1f85d1234800ab1e5bd2417752c3cc49a09dbc32e22b11e73e1957bb590008f0"},
        {"server, plain", ServerProof, "",
         "249a228488914d4b469ebebfcdd81c345a8ad3c3b24b2dc06c605f3dcdfb91e2"},
        {"server, bound", ServerProof, "binding",
         "0ae88f835e7de80a8a5e0b98b809e7a187b62ab57b9e149eba250ade6ad352f0"},
    };
    // Greeting is filled by position: server nonce, client nonce, user, binding. Reordering its
    // fields would compile, since all of them are given as strings, and would show only as wrong
    // values here.
    for (const Case& c : cases)
        EXPECT_EQ(Hex(c.proof(secret, Greeting{ns, nc, "alice", c.binding})), c.hex) << c.name;
}

// Every row differs from base in one respect and is run through both proofs, so a field that only
// one of them forgets is found as well.
TEST(MutualProof, EachInputChangesBothProofs) {
    const std::string ns = Counting(), nc = Upper(), secret = "0123456789abcdef-secret";
    std::string ns2 = ns, nc2 = nc;
    // The first byte of one nonce and the last byte of the other are changed, 0x00 to 0x01 and
    // 0x3f to 0x3e, so both ends of a nonce are touched.
    ns2[0] ^= 1;
    nc2[31] ^= 1;
    const Greeting base{ns, nc, "alice", ""};
    // In the last row "alic" and "e" join to the same bytes as "alice" and the empty binding of
    // base. Only the length that is mixed in keeps the two apart; without it this row alone would
    // fail.
    struct Case {
        const char* name;
        std::string secret;
        Greeting g;
    } cases[] = {
        {"secret", secret + "x", base},
        {"server nonce", secret, {ns2, nc, "alice", ""}},
        {"client nonce", secret, {ns, nc2, "alice", ""}},
        {"user", secret, {ns, nc, "alicf", ""}},
        {"binding", secret, {ns, nc, "alice", "b"}},
        // The user's length keeps its end from sliding into the binding.
        {"user and binding split elsewhere", secret, {ns, nc, "alic", "e"}},
    };
    // The reference proof is made anew for each function, since a row has to be compared with the
    // proof of its own direction.
    for (const auto proof : {ClientProof, ServerProof}) {
        const std::string mine = proof(secret, base);
        ASSERT_EQ(mine.size(), kProofBytes);
        for (const Case& c : cases) EXPECT_NE(proof(c.secret, c.g), mine) << c.name;
    }
    // Neither proof passes for the other, nor for the proof of the lower versions.
    EXPECT_NE(ClientProof(secret, base), ServerProof(secret, base));
    // The older proof is made over the server nonce, the one value both schemes have from the
    // challenge, so the difference comes from the scheme and not from another nonce.
    EXPECT_NE(ClientProof(secret, base), Proof(secret, ns, "alice"));
}

// Encodes and decodes both frames and compares field by field, with contents that are awkward on
// purpose: a nonce that starts with NUL, proof bytes that are not text and a user name beyond
// ASCII.
TEST(GreetingFrames, ChallengeAndProofSurviveEncodeAndDecode) {
    // The byte 0xff never occurs in UTF-8, so this proof survives only if it is carried as raw
    // bytes and not checked as text.
    const std::string nonce = Counting(), proof(32, '\xff');
    zel::wire::Frame f;
    std::string why;
    // The encoders put a length of 4 bytes before the body, and DecodeBody takes the body alone,
    // hence substr(4) here and below.
    ASSERT_TRUE(zel::wire::DecodeBody(zel::wire::EncodeChallenge(2, nonce, "zelio-sim").substr(4),
                                      &f, &why))
        << why;
    EXPECT_EQ(f.type, zel::wire::FrameType::Challenge);
    // A challenge carries the one version the server has chosen, and the decoder leaves it in
    // versionLow, the field the server tests read it from too.
    EXPECT_EQ(f.versionLow, 2);
    EXPECT_EQ(f.bytes, nonce);
    EXPECT_EQ(f.text, "zelio-sim");
    ASSERT_TRUE(
        zel::wire::DecodeBody(zel::wire::EncodeProof("d\xC3\xA9", proof).substr(4), &f, &why))
        << why;
    EXPECT_EQ(f.type, zel::wire::FrameType::Proof);
    EXPECT_EQ(f.user, "d\xC3\xA9");
    EXPECT_EQ(f.bytes, proof);
}

// Each frame breaks one rule, and the decoder has to refuse it and name the field at fault.
TEST(GreetingFrames, MalformedOnesAreRefused) {
    const std::string nonce = Counting();
    // The sizes sit next to the allowed 32: 31 and 33 bytes, and 0. A frame cut to 20 bytes has 16
    // left after its length, too few for the nonce. The bytes C0 80 are an overlong form of NUL,
    // which UTF-8 forbids. Cutting or lengthening a frame leaves its length prefix as it was,
    // which does not matter here because the prefix is taken off before decoding.
    struct Case {
        const char* name;
        std::string frame;
        const char* why;
    } cases[] = {
        {"short nonce", zel::wire::EncodeChallenge(2, nonce.substr(1), "s"),
         "wrong length of challenge nonce"},
        {"long proof", zel::wire::EncodeProof("u", nonce + "x"), "wrong length of proof"},
        {"empty proof", zel::wire::EncodeProof("u", ""), "wrong length of proof"},
        {"challenge cut in the nonce", zel::wire::EncodeChallenge(2, nonce, "s").substr(0, 20),
         "truncated challenge nonce"},
        {"proof user not UTF-8", zel::wire::EncodeProof("\xC0\x80", nonce),
         "invalid UTF-8 in proof user"},
        {"trailing byte", zel::wire::EncodeProof("u", nonce) + "x", "trailing bytes"},
        {"second proof without client nonce", zel::wire::EncodeProof2("u", nonce, ""),
         "wrong length of client nonce"},
        {"second proof with a short proof", zel::wire::EncodeProof2("u", nonce.substr(2), nonce),
         "wrong length of proof"},
        {"server proof of 31 bytes", zel::wire::EncodeWelcome2(4, "s", 0, 0, nonce.substr(1)),
         "wrong length of server proof"},
        {"welcome cut in the clock", zel::wire::EncodeWelcome2(4, "s", 0, 0, "").substr(0, 17),
         "truncated welcome"},
    };
    for (const Case& c : cases) {
        zel::wire::Frame f;
        std::string why;
        EXPECT_FALSE(zel::wire::DecodeBody(std::string_view(c.frame).substr(4), &f, &why))
            << c.name;
        // Only a part of the message is compared, so the words around it may change while the
        // field and the kind of error stay fixed.
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    }
}

// Two draws are compared. With random bytes of this length an equal pair by chance is too unlikely
// to make the test unsteady, so a failure means the source repeats itself.
TEST(Nonce, FreshEachTime) {
    const std::string a = Nonce(), b = Nonce();
    ASSERT_EQ(a.size(), kNonceBytes);
    ASSERT_EQ(b.size(), kNonceBytes);
    EXPECT_NE(a, b);
}

// Ties two functions together: Required gives the grant bits a command needs, and Denial returns
// an empty string when the user's grants cover them. A command that is not known, the empty name
// included, needs every grant, so a newly added command stays closed to all but full users until
// it is listed.
TEST(Grants, EachCommandNeedsItsGrantAndUnknownNeedsAll) {
    struct Case {
        const char* command;
        unsigned needs;
    } cases[] = {
        {"SignalSearch", kRead}, {"BlockStatus", kRead},    {"SignalRead", kRead},
        {"WatchStart", kRead},   {"SignalWrite", kWrite},   {"UnBlockAll", kState},
        {"ReCfg", kState},       {"SimSetBlocked", kState}, {"SimSetValue", kSim},
        {"SimDelay", kSim},      {"SimSetMode", kSim},      {"NoSuchCommand", kAllGrants},
        {"", kAllGrants},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Required(c.command), c.needs) << c.command;
        // Holding exactly the needed bits is enough.
        EXPECT_EQ(Denial("u", c.needs, c.command), "") << c.command;
        // Holding everything but the needed bits is not. For an unknown command the mask leaves no
        // grant at all.
        EXPECT_NE(Denial("u", kAllGrants & ~c.needs, c.command), "") << c.command;
    }
}

// The message lists only what is missing, not all that is needed. An unknown command needs all
// four grants; bob holds read and write, so state and sim are named.
TEST(Grants, DenialNamesUserCommandAndMissingGrants) {
    EXPECT_EQ(Denial("bob", kRead, "UnBlockAll"),
              "\"UnBlockAll\": access denied: user \"bob\" lacks the grant state. ");
    EXPECT_EQ(Denial("bob", kRead | kWrite, "Bogus"),
              "\"Bogus\": access denied: user \"bob\" lacks the grant state, sim. ");
    // What the client sent is quoted escaped, never raw.
    EXPECT_EQ(Denial("bob", kRead, std::string("Sim\nX", 5)).find('\n'), std::string::npos);
}

// The prefix text: marks a secret written in the users file itself. The secret after it has
// exactly 16 bytes, the least that is accepted, so the rows that use it also hold the lower limit
// in place.
const std::string kSecret = "text:0123456789abcdef";

// One text with the permitted variety: a comment, an empty line, a CRLF ending, leading spaces, a
// tab and double spaces between fields, a list of grants and the word all.
TEST(UsersFile, ParsesUsersGrantsAndSecrets) {
    Users users;
    std::string why;
    ASSERT_TRUE(Users::Parse(
        "# who may do what\n\n"
        "alice read " +
            kSecret + "\r\n  bob\tread,write,state  " + kSecret + "x\nroot all " + kSecret + "\n",
        "users", ".", true, &users, &why))
        << why;
    ASSERT_EQ(users.Size(), 3u);
    // Find returns null for a user who is not there, so this has to be asserted before the pointer
    // is followed below.
    ASSERT_NE(users.Find("alice"), nullptr);
    EXPECT_EQ(users.Find("alice")->grants, unsigned{kRead});
    // Alice's line ends in CRLF. Were the CR kept, it would become part of the secret and no proof
    // of hers would match.
    EXPECT_EQ(users.Find("alice")->secret, "0123456789abcdef");
    EXPECT_EQ(users.Find("bob")->grants, unsigned{kRead | kWrite | kState});
    EXPECT_EQ(users.Find("bob")->secret, "0123456789abcdefx");
    EXPECT_EQ(users.Find("root")->grants, unsigned{kAllGrants});
    EXPECT_EQ(users.Find("carol"), nullptr);
    // User names are compared with case: "Alice" is not "alice".
    EXPECT_EQ(users.Find("Alice"), nullptr);
}

// Works on text alone. The flag privateFile stands in for the check of the file's mode, so the
// rule for inline secrets is tested without a file on disk.
TEST(UsersFile, RefusesWhatIsMalformed) {
    struct Case {
        const char* name;
        std::string text;
        bool privateFile;
        const char* why;
    } cases[] = {
        {"empty", "# nobody\n", true, "users: no users"},
        {"no grants", "alice\n", true, "users:1: the user \"alice\" has no grants"},
        {"unknown grant", "alice read,admin " + kSecret, true, "unknown grant \"admin\""},
        {"empty grant", "alice read, " + kSecret, true, "unknown grant \"\""},
        {"no secret", "alice read\n", true, "needs a secret"},
        {"bare secret", "alice read 0123456789abcdef", true, "needs a secret"},
        {"short secret", "alice read text:short", true, "shorter than 16 bytes"},
        {"inline secret, readable file", "alice read " + kSecret, false, "chmod 600"},
        {"extra word", "alice read " + kSecret + " more", true, "more than NAME GRANTS SECRET"},
        {"twice", "a read " + kSecret + "\nb read " + kSecret + "\n\na all " + kSecret, true,
         "users:4: the user \"a\" was given on line 1 already"},
        {"bad name", "al\x01ice read " + kSecret, true, "\"al\\x01ice\" is not 1 to 64"},
        {"long name", std::string(65, 'n') + " read " + kSecret, true, "is not 1 to 64"},
        {"empty file path", "alice read file:", true, "names no secret file"},
    };
    for (const Case& c : cases) {
        // A fresh result and message for each row, so that a text left from the row before cannot
        // satisfy the check.
        Users users;
        std::string why;
        EXPECT_FALSE(Users::Parse(c.text, "users", ".", c.privateFile, &users, &why)) << c.name;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    }
}

// A folder of its own for the secret files of one test.
class SecretFiles : public ::testing::Test {
  protected:
    // The folder is named after the running test, so tests run side by side in separate processes
    // do not touch each other's files. It is emptied first because a run that was broken off may
    // have left files with other modes behind.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("zel-auth-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes a file into the test's folder and returns its full path. The mode is set with chmod
    // after writing, since the mode at creation is narrowed by the umask and 0666 might arrive as
    // 0644. Rewriting a file that was left read only fails for an ordinary user, so tests that use
    // such modes remove the file between rows.
    std::string Write(const std::string& name, const std::string& text, unsigned mode = 0600) {
        const fs::path p = dir_ / name;
        // Binary mode keeps "\r\n" and "\n" as written on every platform. The temporary stream
        // closes at the end of this statement, so the text is on disk before the mode changes.
        std::ofstream(p, std::ios::binary) << text;
#ifndef _WIN32
        ::chmod(p.string().c_str(), mode);
#else
        (void)mode;
#endif
        return p.string();
    }

    fs::path dir_;
};

// One secret is named relative to the users file and one by its full path. Only alice's file ends
// in a newline, which must not become part of the secret. The users file may be readable by all,
// 0644, because it holds names of files and no secret.
TEST_F(SecretFiles, UsersFileReadsSecretFilesBesideIt) {
    Write("alice.secret", "alice's secret 0123\n");
    Write("bob.secret", "bob's secret 0123456");
    const std::string bob = (dir_ / "bob.secret").string();
    const std::string path =
        Write("users", "alice read file:alice.secret\nbob all file:" + bob + "\n", 0644);
    Users users;
    std::string why;
    ASSERT_TRUE(Users::Load(path, &users, &why)) << why;
    EXPECT_EQ(users.Find("alice")->secret, "alice's secret 0123");
    EXPECT_EQ(users.Find("bob")->secret, "bob's secret 0123456");
}

// A secret written where something else belongs, or a word that could be one, never shows in
// a message: the message names the file, the line and the field instead.
TEST_F(SecretFiles, NoMessageShowsASecretOrAWordThatCouldBeOne) {
    const std::string secret = "S3cr3t-Value-0123456789";
    struct Case {
        const char* name;
        std::string line;
        const char* why;
    } cases[] = {
        {"secret in the grants field", "alice text:" + secret,
         ":1: the second field (GRANTS) holds a secret"},
        {"secret among the grants", "alice read," + secret + " text:" + secret,
         ":1: the second field (GRANTS): unknown grant (not shown"},
        {"secret where its file's name belongs", "alice read file:" + secret,
         ":1: the third field (SECRET): there is no secret file"},
        {"secret as the user name", "text:" + secret + " read text:" + secret,
         ":1: the user name (not shown: it could be a secret)"},
        {"secret without its prefix", "alice read " + secret,
         ":1: the user \"alice\" needs a secret"},
        {"a word after the secret", "alice read text:" + secret + " " + secret, ":1: more than"},
        {"short secret", "alice read text:" + secret.substr(0, 9), ":1: the secret is shorter"},
        // A short word is no secret: showing it helps find the typing mistake.
        {"mistyped grant", "alice raed text:" + secret,
         ":1: the second field (GRANTS): unknown grant \"raed\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file gets the default mode 0600, so the inline secrets pass the check of the mode
        // and the message comes from the field at fault.
        const std::string path = Write("users", c.line + "\n");
        Users users;
        std::string why;
        EXPECT_FALSE(Users::Load(path, &users, &why));
        // The path and the text are searched for as one piece, so the line number has to follow
        // the path directly.
        EXPECT_NE(why.find(path + c.why), std::string::npos) << why;
        // Looks for the first 9 characters only, so a message that shows a shortened secret fails
        // too. It is also the whole of the secret in the "short secret" row.
        EXPECT_EQ(why.find(secret.substr(0, 9)), std::string::npos) << why;
    }
}

// Who may change or read the files, natively: a users file that others may write is refused
// (it says who may do what), a secret file that others may reach at all; a file's name is shown
// once the file exists. A users file named bare reads its secret files beside it.
TEST_F(SecretFiles, FileModes) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows files have no such mode";
#else
    // Each row opens at most one permission too many, so a refusal can be traced to one bit: 0664
    // adds writing for the group, 0601 running for others. A users file may be read by others, a
    // secret file may not.
    struct Case {
        const char* name;
        unsigned usersMode, secretMode;
        const char* why;  // empty: accepted
    } cases[] = {
        {"private both", 0600, 0600, ""},
        {"users file read by all", 0644, 0600, ""},
        {"secret file read only", 0644, 0400, ""},
        {"users file written by the group", 0664, 0600, "refusing the users file \""},
        {"users file written by all", 0666, 0600, "others may write it (mode 0666)"},
        {"secret file read by the group", 0600, 0640, "others may read it (mode 0640)"},
        {"secret file written by others", 0600, 0602, "others may write it (mode 0602)"},
        {"secret file run by others", 0600, 0601, "others may run it (mode 0601)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string secretPath = Write("good.secret", "0123456789abcdef-good", c.secretMode);
        const std::string path = Write("users", "alice read file:good.secret\n", c.usersMode);
        Users users;
        std::string why;
        const bool ok = Users::Load(path, &users, &why);
        // An empty why marks a row that must be accepted, so the result has to equal that
        // condition.
        EXPECT_EQ(ok, *c.why == '\0') << why;
        if (!ok) {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
        // Of the refused rows, those whose secret file is not 0600 fail because of that file, so
        // its path must be named. The accepted 0400 row is left out by !ok.
        if (!ok && c.secretMode != 0600) {
            EXPECT_NE(why.find(secretPath), std::string::npos) << "the file is not named: " << why;
        }
        // Both files go before the next row, since a secret file of mode 0400 could not be opened
        // for writing again.
        fs::remove(path);
        fs::remove(secretPath);
    }
    Write("good.secret", "0123456789abcdef-good");
    Write("users", "alice read file:good.secret\n");
    // The current folder belongs to the whole process, so it is kept here to be put back.
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    Users users;
    std::string why;
    const bool ok = Users::Load("users", &users, &why);
    // Goes back before the assertion, which leaves the test on failure. Otherwise later tests
    // would start in a folder that TearDown has removed.
    fs::current_path(before);
    ASSERT_TRUE(ok) << why;
    EXPECT_EQ(users.Find("alice")->secret, "0123456789abcdef-good");
#endif
}

// Checks the reader of secret files directly, without a users file. The line ending is not
// counted: "0123456789abcde\n" has 16 bytes on disk but a secret of 15, and is refused. The large
// file is one byte over the limit. The rows about modes are left out on Windows, where Write sets
// none.
TEST_F(SecretFiles, SecretFileRules) {
    struct Case {
        const char* name;
        std::string text;
        unsigned mode;
        const char* why;  // empty: accepted
    } cases[] = {
        {"private", "0123456789abcdef\r\n", 0600, ""},
        {"too short", "0123456789abcde\n", 0600, "shorter than 16 bytes"},
        {"too large", std::string(kMaxSecretFileBytes + 1, 's'), 0600, "larger than"},
#ifndef _WIN32
        {"others read", "0123456789abcdef", 0604, "others may read it (mode 0604)"},
        {"group reads", "0123456789abcdef", 0640, "others may read it (mode 0640)"},
        {"owner only, read only", "0123456789abcdef", 0400, ""},
#endif
    };
    for (const Case& c : cases) {
        const std::string path = Write("secret", c.text, c.mode);
        std::string secret, why;
        // Only SecretFile::Read is success; any other result counts as a refusal and must come
        // with a message.
        const bool ok = ReadSecretFile(path, &secret, &why) == SecretFile::Read;
        EXPECT_EQ(ok, *c.why == '\0') << c.name << ": " << why;
        if (ok)
            EXPECT_EQ(secret, "0123456789abcdef") << c.name;
        else
            EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
        fs::remove(path);
    }
}

#ifndef _WIN32
// The same line is refused at 0644 and accepted at 0600, so the mode alone decides.
TEST_F(SecretFiles, InlineSecretNeedsAPrivateUsersFile) {
    const std::string line = "alice read text:0123456789abcdef\n";
    Users users;
    std::string why;
    EXPECT_FALSE(Users::Load(Write("open", line, 0644), &users, &why));
    EXPECT_NE(why.find("chmod 600"), std::string::npos) << why;
    EXPECT_TRUE(Users::Load(Write("closed", line, 0600), &users, &why)) << why;
}
#endif

}  // namespace
