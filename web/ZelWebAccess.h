// Who may do what through the panel's server, decided per request before anything runs. Every
// request needs the access token and a Host of the server's own (so that a page of another site
// cannot reach it under a name of its own, DNS rebinding); a write needs the token in its own
// header, which no other page can set, and a same-origin request; a WebSocket from a page of
// another origin is refused.
#pragma once

#include "web/ZelHttp.h"

#include <optional>
#include <string>
#include <vector>

namespace zel::web {

enum class Need {
    Read,    // a page, an asset, a search or a read
    Write,   // a write to a controller
    Socket,  // the WebSocket of the live values
};

struct AccessPolicy {
    std::string token;
    // The Host values the server answers to: "127.0.0.1:8080", "localhost:8080".
    std::vector<std::string> hosts;
    // Any Host is answered: a server beyond loopback, whose TLS certificate is what a name
    // must match.
    bool anyHost = false;
    std::string scheme = "http";

    // Nothing when the request may go on; else the refusal to answer.
    std::optional<Response> Check(const Request& request, Need need) const;
    // The cookie's name: per port, as cookies do not tell ports apart.
    std::string CookieName() const;
    // Set-Cookie for a browser that opened the URL with the token.
    std::string SetCookie() const;
};

// The Host values a loopback server on port answers to.
std::vector<std::string> LoopbackHosts(const std::string& address, unsigned port);

// 128 bits of the system's cryptographic generator as 32 hex digits; empty when it fails.
std::string NewToken();

}  // namespace zel::web
