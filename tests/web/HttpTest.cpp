/*
 * Checks the HTTP/1.x request reader and the writing of responses, on strings and without a
 * socket. Requests go through Feed, which says how many bytes it took, until the reader is done,
 * has failed or runs out of input; the tests then look at the state and at the parsed request or
 * the error. A finished reader takes nothing more until Reset, which is how pipelined requests
 * stay apart.
 */
#include "web/ZelHttp.h"

#include <gtest/gtest.h>

#include <string>

namespace zel::web {
namespace {

using State = RequestReader::State;

// An input and the state the reader must end in. The status is compared only for Failed; the other
// cases carry 0.
struct Case {
    const char* label;
    std::string input;
    State state;
    int status;  // for Failed
};

// Feeds the whole input, or byte by byte, as a slow peer sends it.
State FeedAll(RequestReader& r, const std::string& input, bool byteByByte, size_t* used) {
    *used = 0;
    // Stops as soon as the reader is done or has failed, so *used tells how far it read and not
    // how much there was.
    while (*used < input.size() && (r.state() == State::Head || r.state() == State::Body)) {
        const size_t n = byteByByte ? 1 : input.size() - *used;
        const size_t took = r.Feed(input.data() + *used, n);
        *used += took;
        // A reader that takes nothing while still in Head or Body would otherwise keep this loop
        // going for good.
        if (took == 0) break;
    }
    return r.state();
}

TEST(HttpReader, AcceptsOrRefusesRequestsWhateverTheyArriveIn) {
    // The filler alone is kMaxHead bytes, so the request line and the header name around it push
    // the head past the bound.
    const std::string big(kMaxHead, 'a');
    std::string manyHeaders = "GET / HTTP/1.1\r\nHost: h\r\n";
    // kMaxHeaders of these plus the Host header make one header too many.
    for (size_t i = 0; i < kMaxHeaders; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
    manyHeaders += "\r\n";
    // Limits are passed by the least that shows them where the bound is named: "/" and kMaxTarget
    // letters are one byte over. The 413 case sends no body at all, so the announced length must
    // be enough to refuse it. A missing Host fails on 1.1 but not on 1.0.
    const Case cases[] = {
        {"plain get", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", State::Done, 0},
        {"body by length", "POST /w HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc",
         State::Done, 0},
        {"head still coming", "GET / HTTP/1.1\r\nHost: h\r\n", State::Head, 0},
        {"body still coming", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc",
         State::Body, 0},
        {"headers too long", "GET / HTTP/1.1\r\nX: " + big + "\r\n\r\n", State::Failed, 431},
        {"too many headers", manyHeaders, State::Failed, 431},
        {"target too long", "GET /" + std::string(kMaxTarget, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
         State::Failed, 414},
        {"body too large", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 65537\r\n\r\n",
         State::Failed, 413},
        {"chunked body", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
         State::Failed, 501},
        {"two lengths",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         State::Failed, 400},
        {"negative length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n",
         State::Failed, 400},
        {"length with junk", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1x\r\n\r\n",
         State::Failed, 400},
        {"other version", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", State::Failed, 505},
        {"no version", "GET /\r\nHost: h\r\n\r\n", State::Failed, 400},
        {"absolute target", "GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n", State::Failed, 400},
        {"no host on 1.1", "GET / HTTP/1.1\r\n\r\n", State::Failed, 400},
        {"no host on 1.0", "GET / HTTP/1.0\r\n\r\n", State::Done, 0},
        {"folded header", "GET / HTTP/1.1\r\nHost: h\r\n x\r\n\r\n", State::Failed, 400},
        {"space in header name", "GET / HTTP/1.1\r\nHo st: h\r\n\r\n", State::Failed, 400},
        {"control in value", "GET / HTTP/1.1\r\nHost: h\x01\r\n\r\n", State::Failed, 400},
        {"bad escape in path", "GET /a%2 HTTP/1.1\r\nHost: h\r\n\r\n", State::Failed, 400},
        {"nul in path", "GET /a%00 HTTP/1.1\r\nHost: h\r\n\r\n", State::Failed, 400},
        {"double space", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", State::Failed, 400},
    };
    for (const Case& c : cases) {
        // Both ways of feeding must end alike: a line end or an escape split between two calls
        // must not change the verdict.
        for (const bool slow : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (slow ? ", byte by byte" : ""));
            RequestReader r;
            size_t used = 0;
            EXPECT_EQ(FeedAll(r, c.input, slow, &used), c.state);
            if (c.state == State::Failed) {
                EXPECT_EQ(r.errorStatus(), c.status);
                EXPECT_FALSE(r.errorText().empty());
            }
            if (c.state == State::Done) {
                // A finished request must have used up its input exactly. A failed one is not held
                // to this, as the reader may stop early.
                EXPECT_EQ(used, c.input.size());
            }
        }
    }
}

TEST(HttpReader, DecodesPathQueryHeadersAndConnection) {
    RequestReader r;
    // Mixes what has to be decoded: %6E is an n in the path, %2A a star in the query, and a plus
    // in the query stands for a space.
    const std::string in =
        "GET /api/sig%6Eals?name=di%2A&type=di,do&x&q=a+b HTTP/1.1\r\nHOST:  h:1 \r\n"
        "Connection: keep-alive, Upgrade\r\n\r\n";
    ASSERT_EQ(r.Feed(in.data(), in.size()), in.size());
    ASSERT_EQ(r.state(), State::Done);
    const Request& q = r.request();
    EXPECT_EQ(q.path, "/api/signals");
    EXPECT_EQ(q.Param("name"), "di*");
    EXPECT_EQ(q.Param("type"), "di,do");
    // A parameter without "=" is present and empty, which differs from a missing one: that gives
    // no value at all, as checked below.
    EXPECT_EQ(q.Param("x"), "");
    EXPECT_EQ(q.Param("q"), "a b");
    EXPECT_FALSE(q.Param("missing"));
    // Sent as "HOST:  h:1 ", so the name is matched whatever its case and the blanks around the
    // value are dropped.
    EXPECT_EQ(q.Header("host"), "h:1");
    EXPECT_TRUE(q.HeaderHasToken("connection", "upgrade"));
    EXPECT_TRUE(q.keepAlive);

    // Without a Connection header 1.1 keeps the connection and 1.0 ends it; the header turns
    // either default round.
    const struct {
        const char* request;
        bool keepAlive;
    } kept[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false},
        {"GET / HTTP/1.0\r\n\r\n", false},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
    };
    for (const auto& k : kept) {
        SCOPED_TRACE(k.request);
        RequestReader one;
        one.Feed(k.request, std::char_traits<char>::length(k.request));
        ASSERT_EQ(one.state(), State::Done);
        EXPECT_EQ(one.request().keepAlive, k.keepAlive);
    }
}

TEST(HttpReader, LeavesAPipelinedRequestForAfterReset) {
    const std::string first = "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nxy";
    const std::string second = "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string both = first + second;
    RequestReader r;
    const size_t used = r.Feed(both.data(), both.size());
    // All the bytes were offered, but Feed must stop at the end of the first body, or the start of
    // the second request would be lost.
    EXPECT_EQ(used, first.size());
    ASSERT_EQ(r.state(), State::Done);
    EXPECT_EQ(r.request().body, "xy");
    EXPECT_EQ(r.Feed(both.data() + used, both.size() - used), 0u);  // nothing until Reset
    r.Reset();
    EXPECT_EQ(r.Feed(both.data() + used, both.size() - used), second.size());
    ASSERT_EQ(r.state(), State::Done);
    EXPECT_EQ(r.request().path, "/b");
    // The "xy" of the first request must not carry over into the second, which has no body.
    EXPECT_TRUE(r.request().body.empty());
}

TEST(HttpResponse, SaysItsLengthAndWhetherTheConnectionEnds) {
    const std::string kept = Serialize(Response::Json(200, "{}"), true);
    EXPECT_EQ(kept,
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    // The last argument leaves out the body, as for a HEAD request, while Content-Length still
    // gives the 2 bytes it would have. A false before it adds the Connection: close line, which
    // the kept answer above lacks.
    const std::string closing = Serialize(Response::Text(404, "no"), false, true);
    EXPECT_EQ(closing,
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 2\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace zel::web
