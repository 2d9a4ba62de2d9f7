// Which controllers a command runs on: the --url values (or ZELIO_URL, or the embedded controller),
// each an IO-system URL, a pattern over the configured controller names, or an endpoint.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelio {

struct Target {
    std::string label;  // as the user named it: the controller column and the failure lines
    std::string url;    // what Init is given: /NAME/IOSYSTEM
    std::string alias;  // for an endpoint, the name this process gave it; "" for a named one
};

struct Targets {
    std::vector<Target> list;
    bool several = false;  // more than one --url, or a pattern: records name their controller
};

// The default when neither --url nor ZELIO_URL is given.
inline constexpr const char* kDefaultUrl = "/sim/IOSYSTEM";

// The glob rule of shells: * any run, ? one character, [abc] / [a-z] / [!a] one of a set.
bool GlobMatch(std::string_view pattern, std::string_view text);

// Resolves the --url values. An endpoint (tcp://, tls://host:port, sim, sim:FILE) is given a
// controller name of this process in ZELIO_CONTROLLERS, since Init only takes /NAME/IOSYSTEM. On a
// mistake returns false with *why.
bool ResolveTargets(const std::vector<std::string>& urls, Targets* out, std::string* why);

// /NAME/IOSYSTEM of every configured controller and of the sample, sorted; on a mistake in the
// settings, *why says it.
std::vector<std::string> ConfiguredUrls(std::string* why);

// What the right form is, for a URL that Init refused for its form or its case; "" when the URL
// has the form and the refusal must have another cause.
std::string UrlFormHint(const std::string& url);

}  // namespace zelio
