// HTTP/1.1 requests as a server reads them, and the responses it writes. The reader takes bytes as
// they come and holds at most one request; every length and count it keeps is bounded, so a peer
// cannot make it grow by sending more.
//
//   zel::web::RequestReader reader;
//   size_t used = reader.Feed(bytes, n);          // bytes beyond one request are left unread
//   if (reader.state() == zel::web::RequestReader::State::Done) Serve(reader.request());
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zel::web {

// The request line and headers together: a browser's come to about 1 KiB, cookies included.
constexpr size_t kMaxHead = 16 * 1024;
// Headers of one request; a browser sends about 15.
constexpr size_t kMaxHeaders = 64;
// The request target, path and query: the panel's longest is a search with every filter.
constexpr size_t kMaxTarget = 4096;
// A request body: a write is a name and a value, a few dozen bytes.
constexpr size_t kMaxBody = 64 * 1024;

struct Request {
    std::string method;                                        // "GET"
    std::string target;                                        // as sent: "/api/signals?name=di%2A"
    std::string path;                                          // decoded: "/api/signals"
    std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
    std::string body;
    bool http11 = true;
    bool keepAlive = true;

    // The first header of that name (lower case), or nothing.
    std::optional<std::string_view> Header(std::string_view name) const;
    // The first query parameter of that name, or nothing.
    std::optional<std::string_view> Param(std::string_view name) const;
    // Whether a comma-separated header (Connection, Upgrade) lists token, in any case.
    bool HeaderHasToken(std::string_view name, std::string_view token) const;
};

class RequestReader {
  public:
    enum class State { Head, Body, Done, Failed };

    // Takes bytes up to the end of one request; returns how many it used. After Done or Failed
    // it takes nothing until Reset.
    size_t Feed(const char* data, size_t size);
    State state() const { return state_; }
    // After Failed: the status to answer (400, 413, 414, 431, 501, 505) and why.
    int errorStatus() const { return errorStatus_; }
    const std::string& errorText() const { return errorText_; }
    Request& request() { return request_; }
    // Ready for the next request of the connection.
    void Reset();

  private:
    bool Fail(int status, std::string why);
    bool ParseHead();

    State state_ = State::Head;
    std::string head_;
    size_t bodyLength_ = 0;
    Request request_;
    int errorStatus_ = 0;
    std::string errorText_;
};

// Decodes %XX escapes (and '+' as a space when plus is true); nothing on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plus);

struct Response {
    int status = 200;
    std::string contentType;  // empty: no body type
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    static Response Text(int status, std::string text);
    static Response Json(int status, std::string json);
};

// "Not Found" and the like; "Unknown" for a status without one here.
const char* ReasonPhrase(int status);

// The response's bytes: status line, headers (Content-Length always, Connection: close when the
// connection ends after it) and, unless headOnly, the body.
std::string Serialize(const Response& response, bool keepAlive, bool headOnly = false);

}  // namespace zel::web
