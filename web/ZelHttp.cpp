/*
 * Turns the bytes of a connection into one request at a time, and a response back into bytes.
 * RequestReader gathers the head until its blank line, parses it in one pass, then counts body
 * bytes up to the declared length; the first fault ends in Failed with the status to answer. Feed
 * reports how much it used, so the caller keeps the rest, calls Reset and feeds it again for the
 * next request. Header names are stored in lower case and the lookups compare exactly, so callers
 * must ask in lower case.
 */
#include "web/ZelHttp.h"

#include <algorithm>
#include <charconv>

namespace zel::web {
namespace {

// Folds ASCII letters only, whatever the locale, and passes bytes above 0x7F through; std::tolower
// would need a cast for those, as a negative char is undefined there.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

// The token characters of RFC 9110: method names and header names.
bool IsToken(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool AllToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), IsToken);
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The digit's value, or -1 for any other character, which callers must test before use. 'F' is
// folded to 'f' first and gives 15.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = Lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// Decodes in a single pass, so "di%2A" gives "di*" but "%252A" gives "%2A". The result may hold
// any byte, NUL included.
std::optional<std::string> PercentDecode(std::string_view text, bool plus) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: in "a%2" the '%' is at 1 and 1 + 2 reaches the
            // size 3, so it is refused.
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += plus && c == '+' ? ' ' : c;
        }
    }
    return out;
}

// The view points into this request's headers, so it ends with them, at the latest when the reader
// is Reset.
std::optional<std::string_view> Request::Header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return std::string_view(v);
    return std::nullopt;
}

std::optional<std::string_view> Request::Param(std::string_view name) const {
    for (const auto& [n, v] : query)
        if (n == name) return std::string_view(v);
    return std::nullopt;
}

// Looks through every header of that name, since a list may be spread over repeated lines. In
// "keep-alive, Upgrade" the second item is trimmed and then matches "upgrade".
bool Request::HeaderHasToken(std::string_view name, std::string_view token) const {
    for (const auto& [n, v] : headers) {
        if (n != name) continue;
        std::string_view rest = v;
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            if (EqualNoCase(Trim(rest.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

// Keeps nothing of the request before, so whatever is still needed of it must be moved or copied
// out first.
void RequestReader::Reset() {
    state_ = State::Head;
    head_.clear();
    bodyLength_ = 0;
    request_ = Request{};
    errorStatus_ = 0;
    errorText_.clear();
}

// Returns false so that ParseHead can refuse and leave in one statement. The state stays Failed
// until Reset, and Feed uses no more bytes.
bool RequestReader::Fail(int status, std::string why) {
    state_ = State::Failed;
    errorStatus_ = status;
    errorText_ = std::move(why);
    return false;
}

size_t RequestReader::Feed(const char* data, size_t size) {
    size_t used = 0;
    if (state_ == State::Head) {
        // Only the last three bytes kept can start the blank line with the new ones.
        const size_t from = head_.size() < 3 ? 0 : head_.size() - 3;
        // Cannot wrap: a head that reaches kMaxHead without its blank line fails below, so while
        // the state is Head less than that is kept.
        const size_t room = kMaxHead - head_.size();
        const size_t take = std::min(size, room);
        head_.append(data, take);
        const size_t end = head_.find("\r\n\r\n", from);
        if (end == std::string::npos) {
            // A head whose blank line ends exactly at the limit still passes, because the search
            // comes first. A full buffer without one fails at once, as no further byte could be
            // kept.
            if (take < size || head_.size() >= kMaxHead)
                return Fail(431, "the request's headers are longer than 16 KiB"), take;
            return take;
        }
        // Gives back what was appended beyond the blank line. With 100 bytes kept, 50 taken and
        // the blank line ending at 120, 30 of the new bytes lie beyond it and used is 20.
        used = take - (head_.size() - (end + 4));
        // ParseHead relies on this: each line it cuts off, the last included, ends in a CRLF, and
        // the text is empty after the last one.
        head_.resize(end + 2);  // the last header line keeps its CRLF
        if (!ParseHead()) return used;
        if (bodyLength_ == 0) {
            state_ = State::Done;
            return used;
        }
        state_ = State::Body;
        // ParseHead has already held the length to kMaxBody, so a peer cannot have more than that
        // reserved by declaring it.
        request_.body.reserve(bodyLength_);
    }
    if (state_ == State::Body) {
        // Also runs in the call that completed the head, where used already counts the head's
        // bytes and the body starts right after them. In later calls used is 0.
        const size_t take = std::min(size - used, bodyLength_ - request_.body.size());
        request_.body.append(data + used, take);
        used += take;
        if (request_.body.size() == bodyLength_) state_ = State::Done;
    }
    return used;
}

// Fills request_ and bodyLength_ from head_. The views here point into head_, so what outlives the
// parse is copied. On a failure request_ may be half filled.
bool RequestReader::ParseHead() {
    std::string_view head = head_;
    const size_t lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    head.remove_prefix(lineEnd + 2);

    // METHOD SP TARGET SP HTTP/1.x, single spaces.
    const size_t sp1 = line.find(' ');
    // A missing first space carries over as npos, so the one test below covers no space, a single
    // space and, with its second half, a third.
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return Fail(400, "a malformed request line");
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (!AllToken(method)) return Fail(400, "a malformed method");
    if (version == "HTTP/1.1")
        request_.http11 = true;
    else if (version == "HTTP/1.0")
        request_.http11 = false;
    else if (version.starts_with("HTTP/"))
        return Fail(505, "only HTTP/1.0 and HTTP/1.1 are served");
    else
        return Fail(400, "a malformed request line");
    if (target.size() > kMaxTarget) return Fail(414, "the request target is longer than 4 KiB");
    // Origin form only: this server is no proxy.
    if (target.empty() || target.front() != '/') return Fail(400, "the target must be a path");
    // The cast matters where char is signed: bytes above 0x7F would be negative and count as
    // control characters.
    for (const char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            return Fail(400, "a control character in the target");
    request_.method = method;
    request_.target = target;

    // The target is split before it is decoded, so an escaped "%3F" stays part of the path. A '+'
    // in the path stays a plus; only the query reads it as a space.
    const size_t q = target.find('?');
    auto path = PercentDecode(target.substr(0, q), false);
    if (!path || path->find('\0') != std::string::npos) return Fail(400, "a malformed path");
    request_.path = std::move(*path);
    if (q != std::string_view::npos) {
        std::string_view rest = target.substr(q + 1);
        // Split at '&' and '=' before decoding, so "%26" and "%3D" stay inside a name or value.
        // "a=1&&b" gives a with "1" and b with an empty value; the empty pair is dropped.
        while (!rest.empty()) {
            const size_t amp = rest.find('&');
            const std::string_view pair = rest.substr(0, amp);
            if (!pair.empty()) {
                const size_t eq = pair.find('=');
                auto name = PercentDecode(pair.substr(0, eq), true);
                auto value = PercentDecode(
                    eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
                if (!name || !value) return Fail(400, "a malformed query");
                request_.query.emplace_back(std::move(*name), std::move(*value));
            }
            if (amp == std::string_view::npos) break;
            rest.remove_prefix(amp + 1);
        }
    }

    bool haveLength = false;
    while (!head.empty()) {
        const size_t end = head.find("\r\n");
        const std::string_view h = head.substr(0, end);
        head.remove_prefix(end + 2);
        // h is never empty, so front() is allowed: Feed cut the head at its first blank line.
        if (h.front() == ' ' || h.front() == '\t') return Fail(400, "a folded header line");
        const size_t colon = h.find(':');
        // A space is no token character, so a name with a space before its colon is refused too.
        if (colon == std::string_view::npos || !AllToken(h.substr(0, colon)))
            return Fail(400, "a malformed header line");
        if (request_.headers.size() == kMaxHeaders) return Fail(431, "more than 64 headers");
        const std::string_view value = Trim(h.substr(colon + 1));
        for (const char c : value)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
                return Fail(400, "a control character in a header");
        std::string name(h.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(), Lower);
        // The end of a body is found by Content-Length alone, so a chunked one could not be told
        // from the next request.
        if (name == "transfer-encoding")
            return Fail(501, "bodies in chunks are not taken; send Content-Length");
        if (name == "content-length") {
            size_t n = 0;
            // The whole value must be digits: "12abc" stops at the 'a' and fails the end test, a
            // sign is not accepted for an unsigned type, and a number too large for size_t sets
            // ec.
            const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (value.empty() || ec != std::errc() || p != value.data() + value.size())
                return Fail(400, "a malformed Content-Length");
            // A repeat of the same length is accepted; with two different ones the body's end
            // would be ambiguous.
            if (haveLength && n != bodyLength_) return Fail(400, "two different Content-Lengths");
            if (n > kMaxBody) return Fail(413, "the body is larger than 64 KiB");
            haveLength = true;
            bodyLength_ = n;
        }
        request_.headers.emplace_back(std::move(name), std::string(value));
    }
    if (request_.http11 && !request_.Header("host")) return Fail(400, "no Host header");
    // HTTP/1.1 keeps the connection unless told to close it; HTTP/1.0 closes it unless asked to
    // keep it.
    request_.keepAlive = request_.http11 ? !request_.HeaderHasToken("connection", "close")
                                         : request_.HeaderHasToken("connection", "keep-alive");
    return true;
}

Response Response::Text(int status, std::string text) {
    Response r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = std::move(text);
    return r;
}

Response Response::Json(int status, std::string json) {
    Response r;
    r.status = status;
    r.contentType = "application/json";
    r.body = std::move(json);
    return r;
}

const char* ReasonPhrase(int status) {
    switch (status) {
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 426:
            return "Upgrade Required";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Unknown";
    }
}

std::string Serialize(const Response& response, bool keepAlive, bool headOnly) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                      ReasonPhrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    // After a 101 the connection speaks the other protocol, so neither a length nor a close is
    // announced.
    if (response.status != 101) {
        if (!response.contentType.empty()) out += "Content-Type: " + response.contentType + "\r\n";
        // Counts the body even when headOnly leaves it out, as the answer to a HEAD gives the
        // length a GET would have.
        out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        if (!keepAlive) out += "Connection: close\r\n";
    }
    out += "\r\n";
    if (!headOnly) out += response.body;
    return out;
}

}  // namespace zel::web
