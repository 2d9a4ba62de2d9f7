/*
 * Builds requests in memory and asks an access policy whether each may read, write or open a
 * socket; no server runs. Check returns nothing when the request is allowed and otherwise the
 * response to refuse it with, whose status the tests compare. One table covers a policy bound to
 * loopback names, a second test loosens the host rule under https, and the last looks at new
 * tokens, the cookie's text and the loopback host list.
 */
#include "web/ZelWebAccess.h"

#include <gtest/gtest.h>

namespace zel::web {
namespace {

// Has the shape NewToken gives, 32 lowercase hex digits.
const std::string kToken = "0123456789abcdef0123456789abcdef";

AccessPolicy Policy() {
    AccessPolicy p;
    p.token = kToken;
    // Hosts are matched with their port, and the same port ends up in the cookie's name, so panels
    // on two ports of one machine keep separate cookies.
    p.hosts = LoopbackHosts("127.0.0.1", 8080);
    return p;
}

Request Make(std::vector<std::pair<std::string, std::string>> headers,
             std::vector<std::pair<std::string, std::string>> query = {}) {
    Request r;
    r.method = "GET";
    r.path = "/";
    r.headers = std::move(headers);
    r.query = std::move(query);
    return r;
}

TEST(Access, TokenHostOriginAndSiteDecideWhoMayDoWhat) {
    const std::pair<std::string, std::string> host{"host", "127.0.0.1:8080"};
    const std::pair<std::string, std::string> same{"origin", "http://127.0.0.1:8080"};
    const std::pair<std::string, std::string> other{"origin", "http://evil.example"};
    const std::pair<std::string, std::string> header{"x-zelio-token", kToken};
    const std::pair<std::string, std::string> json{"content-type", "application/json"};
    // The token's cookie comes second, so the check has to find it among others.
    const std::pair<std::string, std::string> cookie{"cookie", "a=b; zelio-token-8080=" + kToken};
    const std::pair<std::string, std::string> query{"token", kToken};
    // Reads and sockets take the token from the query or the cookie, but a write needs it in the
    // header, hence 401 with either of the others alone. A foreign host, origin or site gives 403
    // even with the right token, and a write that is not JSON gives 415. The wrong token drops the
    // first digit and appends a 0, so it differs in content but not in length.
    struct Case {
        const char* label;
        Request request;
        Need need;
        int status;  // 0: allowed
    } cases[] = {
        {"read with the token in the query", Make({host}, {query}), Need::Read, 0},
        {"read with the cookie", Make({host, cookie}), Need::Read, 0},
        {"read without a token", Make({host}), Need::Read, 401},
        {"read with a wrong token", Make({host}, {{"token", kToken.substr(1) + "0"}}), Need::Read,
         401},
        {"read with another port's cookie", Make({host, {"cookie", "zelio-token-8081=" + kToken}}),
         Need::Read, 401},
        {"another host name", Make({{"host", "evil.example:8080"}}, {query}), Need::Read, 403},
        {"localhost", Make({{"host", "localhost:8080"}}, {query}), Need::Read, 0},
        {"no host", Make({}, {query}), Need::Read, 403},
        {"write from the panel",
         Make({host, same, header, json, {"sec-fetch-site", "same-origin"}}), Need::Write, 0},
        {"write from a script", Make({host, header, json}), Need::Write, 0},
        {"write with the cookie alone", Make({host, same, cookie, json}), Need::Write, 401},
        {"write with the query token alone", Make({host, same, json}, {query}), Need::Write, 401},
        {"write from another origin", Make({host, other, header, json}), Need::Write, 403},
        {"write from another site", Make({host, header, json, {"sec-fetch-site", "cross-site"}}),
         Need::Write, 403},
        {"write as a form", Make({host, same, header, {"content-type", "text/plain"}}), Need::Write,
         415},
        {"socket from the panel", Make({host, same, cookie}), Need::Socket, 0},
        {"socket from another origin", Make({host, other, cookie}), Need::Socket, 403},
        {"socket from a script", Make({host}, {query}), Need::Socket, 0},
        {"socket without a token", Make({host, same}), Need::Socket, 401},
    };
    const AccessPolicy policy = Policy();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::optional<Response> refusal = policy.Check(c.request, c.need);
        // An absent refusal counts as 0, the table's mark for allowed.
        EXPECT_EQ(refusal ? refusal->status : 0, c.status);
    }
}

TEST(Access, BeyondLoopbackAnyNameIsAnsweredButTheOriginStillCounts) {
    AccessPolicy p = Policy();
    p.scheme = "https";
    p.anyHost = true;
    const std::pair<std::string, std::string> host{"host", "cell-pc.example:8080"};
    const std::pair<std::string, std::string> query{"token", kToken};
    EXPECT_FALSE(p.Check(Make({host}, {query}), Need::Read));
    EXPECT_FALSE(
        p.Check(Make({host, {"origin", "https://cell-pc.example:8080"}}, {query}), Need::Socket));
    // Host and port agree with the request here and only the scheme differs, which is enough to
    // make it another origin.
    const auto other =
        p.Check(Make({host, {"origin", "http://cell-pc.example:8080"}}, {query}), Need::Socket);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 403);
    EXPECT_NE(p.SetCookie().find("; Secure"), std::string::npos);
}

TEST(Access, TokensAreFreshAndTheCookieIsStrict) {
    const std::string a = NewToken(), b = NewToken();
    EXPECT_EQ(a.size(), 32u);
    // With the size above, this pins the token to exactly 32 lowercase hex digits.
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    const std::string cookie = Policy().SetCookie();
    // Comparing the whole text also shows that a policy left at its default scheme adds no Secure
    // attribute. HttpOnly hides the cookie from page scripts, and SameSite=Strict keeps browsers
    // from sending it with cross-site requests.
    EXPECT_EQ(cookie, "zelio-token-8080=" + kToken + "; Path=/; HttpOnly; SameSite=Strict");
    // An IPv6 address needs brackets so that its own colons are not taken for the one before the
    // port.
    EXPECT_EQ(LoopbackHosts("::1", 9)[0], "[::1]:9");
}

}  // namespace
}  // namespace zel::web
