// The connector's side of the greeting: a link that names a user proves it to a zelio-sim that
// knows users, a wrong secret or no user is a failure that says why, and the settings name the
// user and a secret file that only its owner may read.
#include "auth/ZelGrants.h"
#include "settings/ZelEndpoint.h"
#include "connector/ZelIoPool.h"
#include "connector/ZelLink.h"
#include "connector/ZelRequests.h"
#include "simulator/server/ZelSimServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using namespace zel;
namespace fs = std::filesystem;

// The bare secret as the client holds it; the users file needs the prefix text: before it.
const std::string kSecret = "alice-secret-0123456789";

// Runs a real server on loopback and reaches it through the connector's own link, so greeting,
// proof and grants are tested end to end. The only user, alice, may read and nothing else.
class ClientAuthTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto users = std::make_shared<auth::Users>();
        std::string why;
        ASSERT_TRUE(
            auth::Users::Parse("alice read text:" + kSecret, "users", ".", true, users.get(), &why))
            << why;
        // The handler repeats the command in its answer, so "ran ..." in an outcome shows that the
        // request got past the greeting and the grants.
        server_ = std::make_unique<simserver::Server>(
            [](std::string_view, std::string_view command, std::string_view) {
                return sim::Answer{S_OK, "ran " + std::string(command), 0};
            });
        // The users are set before Start, so no connection can be greeted without them.
        server_->RequireUsers(std::move(users));
        // Port 0 lets the system choose a free port; Ask reads it back through Port().
        ASSERT_TRUE(server_->Start("127.0.0.1", 0, &why)) << why;
    }
    void TearDown() override { server_->Stop(); }

    // One request through a link as user with secret.
    conn::Outcome Ask(const std::string& user, const std::string& secret,
                      const std::string& command) {
        auto pool = conn::IoPool::Get(2);
        auto table = std::make_shared<conn::Requests>("controller \"t\"", *pool);
        auto link = conn::TcpLink::For(
            conn::TcpTarget{"127.0.0.1", server_->Port(), 3000, 1, user, secret}, *pool);
        // The request is entered in the table before it is sent, because the id made here is what
        // the link answers to and what Wait waits for.
        const auto id = table->Add(command, 5000, nullptr);
        link->Send(table, id, conn::RequestText{"Get", "/t/IOSYSTEM", command, ""});
        conn::Outcome o = table->Wait(id);
        // The outcome is already held in o, so ending the table does not change what is returned.
        table->Shutdown(E_ABORT, "ended with the test");
        return o;
    }

    std::unique_ptr<simserver::Server> server_;
};

// Separates the two levels of an outcome: hr says whether the exchange worked, status what the
// controller answered. UnBlockAll needs the grant state, which alice lacks, so hr stays S_OK while
// status is E_ACCESSDENIED.
TEST_F(ClientAuthTest, LinkProvesItsUserAndRunsUnderItsGrants) {
    conn::Outcome o = Ask("alice", kSecret, "SignalSearch");
    EXPECT_EQ(o.hr, S_OK) << o.text;
    EXPECT_EQ(o.text, "ran SignalSearch");
    o = Ask("alice", kSecret, "UnBlockAll");
    EXPECT_EQ(o.hr, S_OK) << o.text;
    EXPECT_EQ(o.status, E_ACCESSDENIED) << o.text;
}

// When the greeting fails, the waiting request itself must end with the reason. An unknown user
// and a wrong secret read alike, apart from the name.
TEST_F(ClientAuthTest, FailedGreetingsSayWhy) {
    struct Case {
        const char* name;
        std::string user, secret, why;
    } cases[] = {
        {"wrong secret", "alice", kSecret + "x", "authentication failed for user \"alice\""},
        {"unknown user", "bob", kSecret, "authentication failed for user \"bob\""},
        {"no user", "", "", "the controller asks who connects: name a user"},
    };
    for (const Case& c : cases) {
        const conn::Outcome o = Ask(c.user, c.secret, "SignalSearch");
        EXPECT_NE(o.hr, S_OK) << c.name;
        EXPECT_NE(o.text.find(c.why), std::string::npos) << c.name << ": " << o.text;
    }
}

// The settings text is passed in directly and no connection.ini is written; its path serves to
// find the secret files that stand beside it.
TEST(ClientSettings, UsersSectionNamesUserAndPrivateSecretFile) {
    const fs::path dir = fs::temp_directory_path() / "zel-client-auth";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string ini = (dir / "connection.ini").string();
    { std::ofstream(dir / "alice.secret") << kSecret << "\n"; }
#ifndef _WIN32
    ::chmod((dir / "alice.secret").string().c_str(), 0600);
#endif
    const std::string text =
        "[controllers]\ncell = tcp://127.0.0.1:1\nlab = tcp://127.0.0.1:2\n"
        "[users]\ncell = alice alice.secret\nlab = bob missing.secret\n";
    conn::Settings settings;
    settings.filePath = ini;
    std::string why;
    // The missing file of lab does not fail the parse. Secret files are read when a controller is
    // resolved, so a bad entry leaves cell usable.
    ASSERT_TRUE(conn::ParseConfigFile(text, ini, &settings, &why)) << why;
    conn::Resolved r;
    ASSERT_TRUE(conn::Resolve("/cell/IOSYSTEM", settings, &r, &why)) << why;
    EXPECT_EQ(r.user, "alice");
    EXPECT_EQ(r.secret, kSecret);
    // The same settings fail only for the controller whose secret file is missing.
    EXPECT_FALSE(conn::Resolve("/lab/IOSYSTEM", settings, &r, &why));
    EXPECT_NE(why.find("cannot read the secret file"), std::string::npos) << why;
#ifndef _WIN32
    ::chmod((dir / "alice.secret").string().c_str(), 0644);
    // Nothing was parsed again since the first success, so this shows that the secret file and its
    // mode are checked anew on resolving.
    EXPECT_FALSE(conn::Resolve("/cell/IOSYSTEM", settings, &r, &why));
    EXPECT_NE(why.find("others may read it"), std::string::npos) << why;
#endif
    conn::Settings bad;
    EXPECT_FALSE(conn::ParseConfigFile("[users]\ncell = alice\n", ini, &bad, &why));
    EXPECT_NE(why.find("expected controller = USER SECRET-FILE"), std::string::npos) << why;
    // An assertion that fails leaves the test before this line, which is why the folder is also
    // cleared at the start.
    fs::remove_all(dir);
}

}  // namespace
