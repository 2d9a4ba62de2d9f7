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

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Counting() {
    std::string nonce;
    for (int i = 0; i < 32; ++i) nonce += static_cast<char>(i);
    return nonce;
}

TEST(Proof, KnownAnswerOnEveryLane) {
    // Computed apart from this code; both cryptography back ends must give it.
    EXPECT_EQ(Hex(Proof("0123456789abcdef-secret", Counting(), "alice")),
              "eed15bcec18d274ece4024343b3e45d8b2d2a31c90eb4d5d45fc98e4afee534f");
}

TEST(Proof, BindsSecretNonceAndUser) {
    const std::string secret = "0123456789abcdef-secret", nonce = Counting();
    const std::string base = Proof(secret, nonce, "alice");
    ASSERT_EQ(base.size(), kProofBytes);
    std::string otherNonce = nonce;
    otherNonce[31] ^= 1;
    EXPECT_NE(Proof(secret + "x", nonce, "alice"), base);
    EXPECT_NE(Proof(secret, otherNonce, "alice"), base);
    EXPECT_NE(Proof(secret, nonce, "alicf"), base);
    EXPECT_EQ(Proof(secret, nonce, "alice"), base);
}

TEST(GreetingFrames, ChallengeAndProofSurviveEncodeAndDecode) {
    const std::string nonce = Counting(), proof(32, '\xff');
    zel::wire::Frame f;
    std::string why;
    ASSERT_TRUE(zel::wire::DecodeBody(zel::wire::EncodeChallenge(2, nonce, "zelio-sim").substr(4),
                                      &f, &why))
        << why;
    EXPECT_EQ(f.type, zel::wire::FrameType::Challenge);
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

TEST(GreetingFrames, MalformedOnesAreRefused) {
    const std::string nonce = Counting();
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
    };
    for (const Case& c : cases) {
        zel::wire::Frame f;
        std::string why;
        EXPECT_FALSE(zel::wire::DecodeBody(std::string_view(c.frame).substr(4), &f, &why))
            << c.name;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    }
}

TEST(Nonce, FreshEachTime) {
    const std::string a = Nonce(), b = Nonce();
    ASSERT_EQ(a.size(), kNonceBytes);
    ASSERT_EQ(b.size(), kNonceBytes);
    EXPECT_NE(a, b);
}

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
        EXPECT_EQ(Denial("u", c.needs, c.command), "") << c.command;
        EXPECT_NE(Denial("u", kAllGrants & ~c.needs, c.command), "") << c.command;
    }
}

TEST(Grants, DenialNamesUserCommandAndMissingGrants) {
    EXPECT_EQ(Denial("bob", kRead, "UnBlockAll"),
              "\"UnBlockAll\": access denied: user \"bob\" lacks the grant state. ");
    EXPECT_EQ(Denial("bob", kRead | kWrite, "Bogus"),
              "\"Bogus\": access denied: user \"bob\" lacks the grant state, sim. ");
    // What the client sent is quoted escaped, never raw.
    EXPECT_EQ(Denial("bob", kRead, std::string("Sim\nX", 5)).find('\n'), std::string::npos);
}

const std::string kSecret = "text:0123456789abcdef";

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
    ASSERT_NE(users.Find("alice"), nullptr);
    EXPECT_EQ(users.Find("alice")->grants, unsigned{kRead});
    EXPECT_EQ(users.Find("alice")->secret, "0123456789abcdef");
    EXPECT_EQ(users.Find("bob")->grants, unsigned{kRead | kWrite | kState});
    EXPECT_EQ(users.Find("bob")->secret, "0123456789abcdefx");
    EXPECT_EQ(users.Find("root")->grants, unsigned{kAllGrants});
    EXPECT_EQ(users.Find("carol"), nullptr);
    EXPECT_EQ(users.Find("Alice"), nullptr);
}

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
        Users users;
        std::string why;
        EXPECT_FALSE(Users::Parse(c.text, "users", ".", c.privateFile, &users, &why)) << c.name;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    }
}

// A folder of its own for the secret files of one test.
class SecretFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("zel-auth-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Write(const std::string& name, const std::string& text, unsigned mode = 0600) {
        const fs::path p = dir_ / name;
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

TEST_F(SecretFiles, MissingSecretFileNamesItAndTheLine) {
    const std::string path = Write("users", "alice read file:alice.secret\n");
    Users users;
    std::string why;
    EXPECT_FALSE(Users::Load(path, &users, &why));
    EXPECT_NE(why.find(path + ":1: cannot read the secret file"), std::string::npos) << why;
    EXPECT_NE(why.find("alice.secret"), std::string::npos) << why;
}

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
        const bool ok = ReadSecretFile(path, &secret, &why);
        EXPECT_EQ(ok, *c.why == '\0') << c.name << ": " << why;
        if (ok)
            EXPECT_EQ(secret, "0123456789abcdef") << c.name;
        else
            EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
        fs::remove(path);
    }
}

#ifndef _WIN32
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
