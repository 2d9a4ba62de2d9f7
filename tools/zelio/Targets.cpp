/*
 * Turns the --url values into a list of controllers without duplicates, each with a /NAME/IOSYSTEM
 * URL. ResolveTargets sends each value down one of three paths: an endpoint is parsed and entered
 * in ZELIO_CONTROLLERS under a made-up name, a plain URL is taken as it stands, and a pattern is
 * matched with GlobMatch against the configured names. Other forms are refused with the text of
 * UrlFormHint. The endpoint path changes the process environment, so resolving must come before
 * anything that looks a controller up there.
 */
#include "tools/zelio/Targets.h"

#include "settings/ZelEndpoint.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <string_view>

namespace zelio {
namespace {

bool IsEndpoint(std::string_view s) {
    return s == "sim" || s.starts_with("sim:") || s.starts_with("tcp://") ||
           s.starts_with("tls://");
}

bool IsPattern(std::string_view name) {
    return name.find_first_of("*?[") != std::string_view::npos;
}

// The name between the slashes of /NAME/IOSYSTEM, or "" when url has another form.
std::string_view UrlName(std::string_view url) {
    constexpr std::string_view kTail = "/IOSYSTEM";
    // The size test leaves at least one character for the name: "/A/IOSYSTEM" has 11, giving a
    // length of 11 - 9 - 1 = 1, while "//IOSYSTEM" has 10 and is refused. The result is a view
    // into url and must not outlive it.
    if (url.size() <= kTail.size() + 1 || url.front() != '/' || !url.ends_with(kTail)) return {};
    const std::string_view name = url.substr(1, url.size() - kTail.size() - 1);
    return name.find('/') == std::string_view::npos ? name : std::string_view();
}

// Adds name=endpoint to this process's ZELIO_CONTROLLERS, where the connection component looks
// first. The variable's text must live as long as the process.
void AddProcessController(const std::string& name, const std::string& endpoint) {
    static std::string assignment;
    // getenv may point into assignment from an earlier call, so the text is copied into list
    // before either static string changes.
    const char* old = std::getenv("ZELIO_CONTROLLERS");
    std::string list = old ? old : "";
    if (!list.empty()) list += ';';
    list += name + "=" + endpoint;
    static std::string previous;
    previous = std::move(assignment);  // the old text stays valid until the new one is in place
    assignment = "ZELIO_CONTROLLERS=" + list;
    putenv(assignment.data());
}

}  // namespace

// Remembers only the latest star; on a mismatch that star takes one more character and matching
// resumes after it. For "a*b" on "abcb" the first b matches too early, the star grows to "b", then
// to "bc", and the last b fits.
bool GlobMatch(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0, starP = std::string_view::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
            continue;
        }
        if (p < pattern.size() && pattern[p] == '[') {
            size_t q = p + 1;
            const bool negate = q < pattern.size() && (pattern[q] == '!' || pattern[q] == '^');
            if (negate) ++q;
            bool hit = false;
            size_t first = q;
            // A ']' in the first place of the set is an ordinary member, so "[]a]" holds ']' and
            // 'a'.
            for (; q < pattern.size() && (q == first || pattern[q] != ']'); ++q) {
                // A '-' just before the closing bracket starts no range: "[a-]" holds 'a' and '-'.
                if (q + 2 < pattern.size() && pattern[q + 1] == '-' && pattern[q + 2] != ']') {
                    hit |= text[t] >= pattern[q] && text[t] <= pattern[q + 2];
                    q += 2;
                } else {
                    hit |= text[t] == pattern[q];
                }
            }
            if (q < pattern.size() && hit != negate) {
                p = q + 1;
                ++t;
                continue;
            }
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
            continue;
        }
        if (starP == std::string_view::npos) return false;
        p = starP + 1;
        t = ++starT;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars may match nothing, so "R1*" fits "R1"; any other pattern left over is a
    // mismatch.
    return p == pattern.size();
}

namespace {

// A controller named twice (again, or through a pattern too) runs once, where it came first.
bool Has(const Targets& targets, const std::string& label) {
    return std::any_of(targets.list.begin(), targets.list.end(),
                       [&](const Target& t) { return t.label == label; });
}

void Add(Targets* targets, Target target) {
    if (!Has(*targets, target.label)) targets->list.push_back(std::move(target));
}

}  // namespace

// On false, out may still hold the targets resolved before the bad value, and their environment
// entries stay.
bool ResolveTargets(const std::vector<std::string>& urls, Targets* out, std::string* why) {
    out->list.clear();
    out->several = false;  // a pattern, or more than one controller in the end
    int endpoints = 0;
    for (const std::string& url : urls) {
        if (IsEndpoint(url)) {
            zel::conn::Endpoint parsed;
            std::string endpointWhy;
            if (!zel::conn::ParseEndpoint(url, &parsed, &endpointWhy)) {
                *why = "--url " + url + ": " + endpointWhy;
                return false;
            }
            // ';' separates the entries of ZELIO_CONTROLLERS, so it would cut this endpoint in
            // two.
            if (url.find(';') != std::string::npos) {
                *why = "--url " + url + ": an endpoint cannot hold ';'";
                return false;
            }
            // The failure texts name the endpoint by its URL instead (Target::alias).
            if (Has(*out, url)) continue;
            // Counted after the duplicate test, so sim given twice and then sim:b get the names
            // "--url 1" and "--url 2".
            const std::string name = "--url " + std::to_string(++endpoints);
            AddProcessController(name, url);
            out->list.push_back({url, "/" + name + "/IOSYSTEM", name});
            continue;
        }
        const std::string_view name = UrlName(url);
        if (name.empty()) {
            *why = "--url " + url + ": " + UrlFormHint(url);
            return false;
        }
        if (!IsPattern(name)) {
            Add(out, {url, url, {}});
            continue;
        }
        // Set even when a single controller matches, so the form of the output does not hang on
        // how many are configured.
        out->several = true;
        zel::conn::Settings settings;
        if (!zel::conn::LoadSettings(&settings, why)) return false;
        std::string known;
        bool any = false;
        for (const auto& [configured, endpoint] : settings.controllers) {
            known += (known.empty() ? "" : ", ") + configured;
            if (!GlobMatch(name, configured)) continue;
            const std::string named = "/" + configured + "/IOSYSTEM";
            Add(out, {named, named, {}});
            // Set also when Add dropped a duplicate: a pattern whose matches were all listed
            // before is no error.
            any = true;
        }
        if (!any) {
            *why = "no configured controller matches " + url +
                   (known.empty() ? std::string(" (none is configured)")
                                  : " (configured: " + known + ")");
            return false;
        }
    }
    out->several = out->several || out->list.size() > 1;
    return true;
}

std::vector<std::string> ConfiguredUrls(std::string* why) {
    zel::conn::Settings settings;
    if (!zel::conn::LoadSettings(&settings, why)) return {};
    // The set sorts the names and holds the sample once even if it is configured too.
    std::set<std::string> names{std::string(zel::conn::kSampleName)};
    for (const auto& [name, endpoint] : settings.controllers) names.insert(name);
    std::vector<std::string> urls;
    for (const std::string& name : names) urls.push_back("/" + name + "/IOSYSTEM");
    return urls;
}

std::string UrlFormHint(const std::string& url) {
    const std::string_view exact = UrlName(url);
    if (!exact.empty()) return {};
    std::string upper = url;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const std::string_view name = UrlName(upper);
    const std::string forms =
        "an IO-system URL is /NAME/IOSYSTEM (NAME from ZELIO_CONTROLLERS or the settings file), "
        "or give an endpoint: tcp://host:port, tls://host:port, sim, sim:FILE";
    // Upper case keeps the length, so the name's size also measures it in url, and the user's own
    // letters survive: "/sim/iosystem" gives "/sim/IOSYSTEM".
    if (!name.empty())
        return "IOSYSTEM is written in capitals: /" + url.substr(1, name.size()) + "/IOSYSTEM";
    if (!url.empty() && url.find('/') == std::string::npos)
        return "did you mean /" + url + "/IOSYSTEM? " + forms;
    return forms;
}

}  // namespace zelio
