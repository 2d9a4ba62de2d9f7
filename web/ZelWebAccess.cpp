/*
 * Decides whether a request may be served, by its Host, its access token and, for sockets and
 * writes, where it comes from. The host list feeds both the Host check and the cookie's name, so
 * SetCookie and Check agree on that name as long as the first host stays the same. Check returns
 * nothing to let a request through, or the response to send instead.
 */
#include "web/ZelWebAccess.h"

#include "platform/ZelCrypto.h"

#include <algorithm>

namespace zel::web {

// Each byte becomes two digits, 0xA7 giving "a7", so a token has 32. It is empty when no random
// bytes could be had, which the caller must test for.
std::string NewToken() {
    unsigned char bytes[16];
    if (!zel::crypto::Random(bytes, sizeof bytes)) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

// An IPv6 address needs brackets before a port: "::1" and 8080 give "[::1]:8080" and
// "localhost:8080".
std::vector<std::string> LoopbackHosts(const std::string& address, unsigned port) {
    const std::string p = ":" + std::to_string(port);
    const bool v6 = address.find(':') != std::string::npos;
    std::vector<std::string> hosts{(v6 ? "[" + address + "]" : address) + p, "localhost" + p};
    return hosts;
}

// Browsers share cookies between the ports of a host, so the port in the name keeps two servers
// apart. The last colon is taken because an IPv6 host has several.
std::string AccessPolicy::CookieName() const {
    const std::string& first = hosts.empty() ? std::string() : hosts.front();
    const size_t colon = first.rfind(':');
    return "zelio-token-" +
           (colon == std::string::npos ? std::string("0") : first.substr(colon + 1));
}

std::string AccessPolicy::SetCookie() const {
    // Over plain http a Secure cookie might not be stored or sent back, so it is added for https
    // only.
    return CookieName() + "=" + token + "; Path=/; HttpOnly; SameSite=Strict" +
           (scheme == "https" ? "; Secure" : "");
}

namespace {

std::optional<std::string_view> CookieValue(const Request& r, std::string_view name) {
    for (const auto& [n, v] : r.headers) {
        if (n != "cookie") continue;
        std::string_view rest = v;
        while (!rest.empty()) {
            const size_t semi = rest.find(';');
            std::string_view pair = rest.substr(0, semi);
            while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
            // The '=' must follow the name directly, so a cookie whose name merely starts with
            // this one does not match.
            if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
                return pair.substr(name.size() + 1);
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
    }
    return std::nullopt;
}

// The text goes into the JSON unescaped, so it must hold no quotes or backslashes.
Response Refuse(int status, std::string why) {
    Response r = Response::Json(status, "{\"error\": \"" + why + "\"}");
    return r;
}

}  // namespace

std::optional<Response> AccessPolicy::Check(const Request& r, Need need) const {
    const std::optional<std::string_view> host = r.Header("host");
    if (!host || (!anyHost && std::find(hosts.begin(), hosts.end(), *host) == hosts.end()))
        return Refuse(403, "this server answers only to its own address");
    const std::string origin = scheme + "://" + std::string(*host);
    const std::optional<std::string_view> sentOrigin = r.Header("origin");
    const std::optional<std::string_view> header = r.Header("x-zelio-token");
    // Kept apart from the query and cookie because a write accepts the header alone: a browser
    // attaches cookies by itself, but not this header.
    const bool byHeader = header && zel::crypto::Equal(*header, token);
    const bool byOther = [&] {
        const auto q = r.Param("token");
        const auto c = CookieValue(r, CookieName());
        return (q && zel::crypto::Equal(*q, token)) || (c && zel::crypto::Equal(*c, token));
    }();
    switch (need) {
        case Need::Read:
            if (!byHeader && !byOther) return Refuse(401, "the access token is missing or wrong");
            return std::nullopt;
        case Need::Socket:
            // A browser always names the page's origin here; a script may name none.
            if (sentOrigin && *sentOrigin != origin)
                return Refuse(403, "a WebSocket from another origin");
            if (!byHeader && !byOther) return Refuse(401, "the access token is missing or wrong");
            return std::nullopt;
        case Need::Write:
            if (!byHeader) return Refuse(401, "a write needs the access token in X-Zelio-Token");
            if (sentOrigin && *sentOrigin != origin)
                return Refuse(403, "a write from another origin");
            // Clients that do not send this header pass; "none" means the user started the
            // request, not a page.
            if (const auto site = r.Header("sec-fetch-site");
                site && *site != "same-origin" && *site != "none")
                return Refuse(403, "a write from another site");
            // Compares just the 16 characters of the type, so "application/json; charset=utf-8"
            // passes and a missing header does not.
            if (r.Header("content-type").value_or("").substr(0, 16) != "application/json")
                return Refuse(415, "a write is sent as application/json");
            return std::nullopt;
    }
    return Refuse(403, "refused");
}

}  // namespace zel::web
