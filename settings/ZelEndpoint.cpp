/*
 * Turns settings text into the endpoint, timeouts and credentials that a controller URL stands
 * for. A per-user file is parsed first and the environment variables are laid over it, both
 * filling one Settings; endpoint texts are checked as they are read but stored as text and parsed
 * again by Resolve. CurrentSettings keeps the last good Settings in a mutex-guarded cache,
 * together with the sources it was made from, and reloads when those sources no longer match.
 * Failures return false or null with a message in why, which names the file line or variable item
 * where the mistake lies.
 */
#include "settings/ZelEndpoint.h"

#include "auth/ZelGrants.h"

#include "platform/ZelFiles.h"
#include "platform/ZelQuote.h"
#include "platform/ZelHost.h"
#include "tls/ZelFingerprint.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>

namespace zel::conn {

namespace {

using text::Quote;

// Strips blanks at both ends and returns a view into the caller's text, so the result lives no
// longer than that text. Carriage return counts as a blank, which lets lines ending in CRLF parse
// like those ending in LF.
std::string_view Trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Accepts s only when the whole of it is one number within min and max, and writes out only then.
// Blanks are not skipped, so callers trim first.
template <class T>
bool ParseNumber(std::string_view s, T min, T max, T* out) {
    T v{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end check refuses trailing text: "12x" parses as 12 but stops before the x. A number too
    // large for T arrives as an error in ec, so port "70000" in a uint16_t is refused rather than
    // wrapped.
    if (ec != std::errc() || end != s.data() + s.size() || v < min || v > max) return false;
    *out = v;
    return true;
}

bool ParseTimeout(std::string_view value, std::uint32_t* out, const std::string& where,
                  std::string* why) {
    // Zero would mean "never wait", which no request survives: refused like any other typo.
    value = Trim(value);
    // The product is 86400000, one day, which fits in 32 bits. On failure out is untouched and
    // keeps the value it had.
    if (ParseNumber<std::uint32_t>(value, 1, 24u * 3600u * 1000u, out)) return true;
    *why = where + ": " + Quote(value) + " is not a time in milliseconds (1 to 86400000)";
    return false;
}

bool ParseCount(std::string_view value, std::uint32_t* out, const std::string& where,
                std::string* why) {
    value = Trim(value);
    // Zero is refused here even though Settings::ioThreads uses 0 for its default; leaving the
    // setting out is how a file asks for the default.
    if (ParseNumber<std::uint32_t>(value, 1, 64, out)) return true;
    *why = where + ": " + Quote(value) + " is not a count from 1 to 64";
    return false;
}

// Checks one name and endpoint pair and stores it, replacing an entry of the same name.
// Replacement is what lets a variable override the file; repeats within one source are caught by
// FirstPlaces before this is called.
bool AddController(std::string_view name, std::string_view endpoint, Settings* settings,
                   const std::string& where, std::string* why, bool fromFile) {
    name = Trim(name);
    endpoint = Trim(endpoint);
    // The cast to unsigned char matters where char is signed: bytes from 0x80 up, as in UTF-8
    // names, would otherwise be negative and count as control characters.
    const bool control = std::any_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    // A slash is refused because ControllerName ends the name at the next slash of the URL, so a
    // name holding one could not be looked up.
    if (name.empty() || name.find('/') != std::string_view::npos || control) {
        *why = where + ": " + Quote(name) + " is not a controller name" +
               (control ? " (it holds a control character)" : "");
        return false;
    }
    // Parsed only to report a bad endpoint while its place in the settings is still known. The
    // result is dropped, and Resolve parses the stored text again with the same folder.
    Endpoint parsed;
    std::string endpointWhy;
    const std::string folder = fromFile ? os::FolderOf(settings->filePath) : std::string();
    if (!ParseEndpoint(endpoint, &parsed, &endpointWhy, folder)) {
        *why = where + ": " + endpointWhy;
        return false;
    }
    settings->controllers[std::string(name)] = std::string(endpoint);
    // A controller from the variable has no folder, so one left by the file's entry of the same
    // name must go. Otherwise Resolve would take the variable's relative CA file from the settings
    // file's folder.
    if (folder.empty())
        settings->folders.erase(std::string(name));
    else
        settings->folders[std::string(name)] = folder;
    return true;
}

// Where each name was first given within one source of settings: a name given twice is a
// mistake in that source (the variable overriding the file is not).
class FirstPlaces {
  public:
    bool Add(std::string_view name, const std::string& where, std::string* why) {
        // emplace leaves an existing entry alone, so it->second is still the first place when the
        // name is repeated. Trimming makes "a" and " a " the same name.
        const auto [it, added] = places_.emplace(std::string(Trim(name)), where);
        if (added) return true;
        *why = where + ": " + Quote(it->first) + " is given twice, first at " + it->second;
        return false;
    }
    // Where name was given, or null.
    const std::string* Where(std::string_view name) const {
        // The map's transparent std::less<> allows the lookup by string_view without building a
        // string. The returned pointer is into places_ and is valid as long as this object lives.
        const auto it = places_.find(name);
        return it == places_.end() ? nullptr : &it->second;
    }

  private:
    std::map<std::string, std::string, std::less<>> places_;
};

// A network controller decides its grants and keeps its state itself: a setting for one would look
// like it did something and do nothing.
constexpr std::string_view kEmbeddedOnly = " applies to embedded controllers (sim, sim:FILE) only";

// Absolute on either system: a settings file may be shared between them.
bool Absolute(std::string_view path) {
    // Calls front(), so path must not be empty; the callers refuse empty values beforehand. A
    // colon in second place marks a drive letter, so "C:\ca.pem" is absolute on every platform.
    return path.front() == '/' || path.front() == '\\' || (path.size() > 1 && path[1] == ':');
}

// A path from a file: a relative one is taken from the file's folder.
std::string FromSettingsFolder(std::string_view path, const Settings& settings) {
    std::string out(path);
    // The folder is cut after its last separator, so the name can be appended directly: with the
    // file "/etc/zel/a.ini", "s.txt" becomes "/etc/zel/s.txt". A file path without a separator
    // leaves the relative path as it is.
    const auto slash = settings.filePath.find_last_of("/\\");
    if (!Absolute(out) && slash != std::string::npos)
        out = settings.filePath.substr(0, slash + 1) + out;
    return out;
}

// The ",key=value" settings after a network endpoint's address.
// options is null when the address has none.
bool ParseLinkSettings(std::string_view text, std::optional<std::string_view> options,
                       std::string_view folder, Endpoint* out, std::string* why) {
    // tlsGiven tells an explicit tls=no from no tls setting at all; only the explicit one can
    // contradict the rest of the endpoint.
    bool tlsGiven = false, tlsValue = false;
    std::map<std::string, bool, std::less<>> given;
    while (options) {
        const auto comma = options->find(',');
        const std::string_view item = Trim(options->substr(0, comma));
        options = comma == std::string_view::npos ? std::nullopt
                                                  : std::optional(options->substr(comma + 1));
        // Splits at the first equals sign, so a value may itself contain one.
        const auto eq = item.find('=');
        const std::string_view key = Trim(item.substr(0, eq));
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : Trim(item.substr(eq + 1));
        const std::string at = "endpoint " + Quote(text) + ": ";
        if (eq == std::string_view::npos || value.empty()) {
            *why = at + Quote(item) + " is not key=value (tls, ca or fingerprint)";
            return false;
        }
        if (!given.emplace(key, true).second) {
            *why = at + Quote(key) + " is given twice";
            return false;
        }
        if (key == "tls") {
            if (value != "yes" && value != "no") {
                *why = at + "tls is yes or no, not " + Quote(value);
                return false;
            }
            tlsGiven = true;
            tlsValue = value == "yes";
        } else if (key == "ca") {
            // The folder is joined with no separator added, so it has to end in one.
            out->caFile = folder.empty() || Absolute(value)
                              ? std::string(value)
                              : std::string(folder) + std::string(value);
        } else if (key == "fingerprint") {
            // The value is a public fingerprint, so quoting it in the message is harmless.
            out->fingerprint = tls::ParseFingerprint(value);
            if (out->fingerprint.empty()) {
                *why = at + "fingerprint " + Quote(value) +
                       " is not SHA256: and 64 hex digits (colons between them allowed)";
                return false;
            }
        } else {
            *why = at + "unknown setting " + Quote(key) + " (tls, ca or fingerprint)";
            return false;
        }
    }
    // Judged after the loop so that the order of the settings makes no difference: "tls=no,ca=x"
    // and "ca=x,tls=no" are both refused.
    const bool verified = !out->caFile.empty() || !out->fingerprint.empty();
    if (tlsGiven && !tlsValue && (out->tls || verified)) {
        *why = "endpoint " + Quote(text) + ": tls=no contradicts " +
               (out->tls ? std::string("tls://") : std::string("a CA or a pinned fingerprint")) +
               ", which never falls back to plain TCP";
        return false;
    }
    out->tls = out->tls || tlsValue || verified;
    return true;
}

}  // namespace

bool ParseEndpoint(std::string_view text, Endpoint* out, std::string* why,
                   std::string_view folder) {
    // The text and the TLS fields are reset first, so an Endpoint used before carries none of them
    // over. host and port are written only for a network endpoint, and on failure out may be
    // partly filled.
    out->text = std::string(text);
    out->tls = false;
    out->caFile.clear();
    out->fingerprint.clear();
    if (text == "sim" || text == "sim:") {
        out->kind = Endpoint::Kind::Embedded;
        out->cellFile.clear();
        return true;
    }
    if (text.substr(0, 4) == "sim:") {
        out->kind = Endpoint::Kind::Embedded;
        out->cellFile = std::string(text.substr(4));
        return true;
    }
    constexpr std::string_view kTcp = "tcp://", kTls = "tls://";
    const bool tls = text.substr(0, kTls.size()) == kTls;
    if (tls || text.substr(0, kTcp.size()) == kTcp) {
        // Both prefixes are six characters long, so the size of kTcp cuts either one.
        std::string_view rest = text.substr(kTcp.size());
        const std::string_view scheme = tls ? "tls" : "tcp";
        // The link settings are split off before the address is examined, because a CA path or a
        // fingerprint may hold colons that the search for the port would find.
        const auto comma = rest.find(',');
        const auto options = comma == std::string_view::npos
                                 ? std::nullopt
                                 : std::optional<std::string_view>(rest.substr(comma + 1));
        rest = Trim(rest.substr(0, comma));
        std::string_view host, port;
        // Brackets keep the colons of an IPv6 address apart from the one before the port. In
        // "[::1]:502" the closing bracket is at index 4, so host is "::1" without brackets and
        // port starts at index 6.
        if (!rest.empty() && rest.front() == '[') {
            const auto close = rest.find(']');
            // The size test has to come before rest[close + 1] is read, since the bracket may be
            // the last character.
            if (close == std::string_view::npos || close + 1 >= rest.size() ||
                rest[close + 1] != ':') {
                *why = "endpoint " + Quote(text) + " has no port after the address";
                return false;
            }
            host = rest.substr(1, close - 1);
            port = rest.substr(close + 2);
        } else {
            const auto colon = rest.rfind(':');
            if (colon == std::string_view::npos) {
                *why = "endpoint " + Quote(text) + " has no port (" + std::string(scheme) +
                       "://host:port)";
                return false;
            }
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
        }
        std::uint16_t p = 0;
        if (host.empty() || !ParseNumber<std::uint16_t>(port, 1, 65535, &p)) {
            *why = "endpoint " + Quote(text) + " is not " + std::string(scheme) +
                   "://host:port (port 1 to 65535)";
            return false;
        }
        out->kind = Endpoint::Kind::Tcp;
        out->host = std::string(host);
        out->port = p;
        out->tls = tls;
        return ParseLinkSettings(text, options, folder, out, why);
    }
    *why = "endpoint " + Quote(text) +
           " is neither tcp://host:port, tls://host:port nor sim[:cell file]";
    return false;
}

// Takes the name between the first two slashes: "/cell1/IOSYSTEM" gives "cell1". "/cell1" has no
// second slash and "//IOSYSTEM" has an empty name, so both are refused. What follows the second
// slash is not examined.
bool ControllerName(std::string_view url, std::string* name, std::string* why) {
    if (url.empty() || url.front() != '/') {
        *why = "URL " + Quote(url) + " does not start with /<controller>/";
        return false;
    }
    url.remove_prefix(1);
    const auto slash = url.find('/');
    if (slash == 0 || slash == std::string_view::npos) {
        *why = "URL " + Quote(std::string("/") + std::string(url)) +
               " names no controller (/<controller>/IOSYSTEM)";
        return false;
    }
    *name = std::string(url.substr(0, slash));
    return true;
}

namespace {

// The items of a variable's "a;b;c" with where each stands, for messages; blank ones skipped.
template <class Fn>
bool ForEachItem(std::string_view text, const char* variable, Fn&& take) {
    // The number advances for blank items too, so it matches the position in the variable: in
    // "a=sim;;b=sim" the second controller is item 3. The first item that take refuses ends the
    // walk, with earlier items already applied.
    for (int itemNo = 1; !text.empty(); ++itemNo) {
        const auto semi = text.find(';');
        const std::string_view item = text.substr(0, semi);
        text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
        if (Trim(item).empty()) continue;
        if (!take(item, std::string(variable) + " item " + std::to_string(itemNo))) return false;
    }
    return true;
}

}  // namespace

bool ParseControllerList(std::string_view text, Settings* settings, std::string* why) {
    FirstPlaces first;
    return ForEachItem(text, "ZELIO_CONTROLLERS",
                       [&](std::string_view item, const std::string& where) {
                           const auto eq = item.find('=');
                           if (eq == std::string_view::npos) {
                               *why = where + ": " + Quote(item) + " is not name=endpoint";
                               return false;
                           }
                           return first.Add(item.substr(0, eq), where, why) &&
                                  AddController(item.substr(0, eq), item.substr(eq + 1), settings,
                                                where, why, false);
                       });
}

bool ParseStateFileList(std::string_view text, Settings* settings, std::string* why) {
    FirstPlaces first;
    return ForEachItem(
        text, "ZELIO_STATE_FILES", [&](std::string_view item, const std::string& where) {
            const auto eq = item.find('=');
            if (eq == std::string_view::npos || Trim(item.substr(eq + 1)).empty()) {
                *why = where + ": " + Quote(item) + " is not name=FILE";
                return false;
            }
            const std::string_view name = Trim(item.substr(0, eq));
            if (!first.Add(name, where, why)) return false;
            // The path is stored as written; unlike one from the settings file, it is not joined
            // to the settings file's folder. An entry from the file with the same name is
            // replaced.
            settings->stateFiles[std::string(name)] = std::string(Trim(item.substr(eq + 1)));
            return true;
        });
}

// Reads the text line by line, with the current section deciding what a line means.
// settings->filePath must be set beforehand, because relative paths are resolved from it, while
// path only labels messages. On failure the lines already read remain in settings.
bool ParseConfigFile(std::string_view text, const std::string& path, Settings* settings,
                     std::string* why) {
    // Editors on Windows start UTF-8 files with a byte-order mark.
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    // Left in place, the mark would stick to the first line, and neither a section header nor a
    // comment would be recognised there.
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    enum class Section {
        None,
        Controllers,
        Connection,
        Users,
        Grants,
        StateFiles
    } section = Section::None;
    // One record per section, so a controller may appear in [users] and [grants] alike. They last
    // for the whole text, so a name repeated under a second header of the same section is still a
    // duplicate.
    FirstPlaces controllers, connection, users, grants, stateFiles;
    int lineNo = 0;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = Trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // Counted before blank lines and comments are skipped, so the number in a message is the
        // line's number in the file.
        ++lineNo;
        const std::string where = path + ":" + std::to_string(lineNo);
        // A comment mark counts only at the start of a line; further along, '#' and ';' are part
        // of the value.
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            if (line == "[controllers]") {
                section = Section::Controllers;
            } else if (line == "[connection]") {
                section = Section::Connection;
            } else if (line == "[users]") {
                section = Section::Users;
            } else if (line == "[grants]") {
                section = Section::Grants;
            } else if (line == "[state-files]") {
                section = Section::StateFiles;
            } else {
                *why = where + ": unknown section " + Quote(line);
                return false;
            }
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || section == Section::None) {
            *why =
                where +
                ": expected name = value inside [controllers], [connection], [users] or [grants]";
            return false;
        }
        const std::string_view key = Trim(line.substr(0, eq)), value = line.substr(eq + 1);
        if (section == Section::Users) {
            // controller = USER SECRET-FILE; the file's path may hold blanks.
            const std::string_view v = Trim(value);
            // The first blank ends the user name and the rest is the path: "ana keys/my key" gives
            // the user "ana" and the file "keys/my key". A user name therefore cannot hold a
            // blank.
            const auto blank = v.find_first_of(" \t");
            const std::string_view file =
                blank == std::string_view::npos ? std::string_view() : Trim(v.substr(blank));
            if (file.empty()) {
                *why = where + ": expected controller = USER SECRET-FILE";
                return false;
            }
            if (!users.Add(key, where, why)) return false;
            settings->users[std::string(key)] =
                Credentials{std::string(v.substr(0, blank)), FromSettingsFolder(file, *settings)};
            continue;
        }
        if (section == Section::StateFiles) {
            // controller = FILE: where an embedded controller keeps its cell's state.
            const std::string_view file = Trim(value);
            if (file.empty()) {
                *why = where + ": expected controller = STATE-FILE";
                return false;
            }
            if (!stateFiles.Add(key, where, why)) return false;
            settings->stateFiles[std::string(key)] = FromSettingsFolder(file, *settings);
            continue;
        }
        if (section == Section::Grants) {
            // controller = read, state: what an embedded controller lets its connections do.
            unsigned given = 0;
            std::string reason;
            if (!grants.Add(key, where, why)) return false;
            if (!auth::ParseGrants(Trim(value), &given, &reason)) {
                *why = where + ": " + reason;
                return false;
            }
            settings->grants[std::string(key)] = given;
            continue;
        }
        if (section == Section::Controllers) {
            if (!controllers.Add(key, where, why) ||
                !AddController(key, value, settings, where, why, true))
                return false;
            continue;
        }
        // Each key maps to the field it sets, and at most one of timeout and count is non-null.
        // That choice also selects the range: times go through ParseTimeout, counts through
        // ParseCount.
        std::uint32_t* timeout = key == "timeout-ms"           ? &settings->timeoutMs
                                 : key == "connect-timeout-ms" ? &settings->connectTimeoutMs
                                 : key == "idle-close-ms"      ? &settings->idleCloseMs
                                 : key == "heartbeat-ms"       ? &settings->heartbeatMs
                                                               : nullptr;
        std::uint32_t* count = key == "io-threads"         ? &settings->ioThreads
                               : key == "sockets-per-link" ? &settings->socketsPerLink
                                                           : nullptr;
        if (!timeout && !count) {
            *why = where + ": unknown setting " + Quote(key);
            return false;
        }
        if (!connection.Add(key, where, why) || !(timeout ? ParseTimeout(value, timeout, where, why)
                                                          : ParseCount(value, count, where, why)))
            return false;
    }
    // Waits until the whole file is read, because [grants] may stand before [controllers]. When a
    // network controller has entries in both sections, the one in [grants] is reported.
    for (const auto& [name, endpoint] : settings->controllers) {
        if (endpoint.rfind("tcp://", 0) != 0 && endpoint.rfind("tls://", 0) != 0) continue;
        const std::string* at = grants.Where(name);
        const bool grant = at != nullptr;
        if (!at) at = stateFiles.Where(name);
        if (!at) continue;
        *why = *at + ": " + (grant ? "[grants]" : "[state-files]") + std::string(kEmbeddedOnly) +
               ", and " + Quote(name) + " is " + Quote(endpoint);
        return false;
    }
    return true;
}

namespace {

// Everything the settings are made of but the file's contents: the file they come from, the
// variables over it, and what the file system says about the file.
struct Sources {
    // An empty path means there is no file to consult, and Load then goes straight to the
    // variables.
    std::string path;
    os::FileStamp stamp;
    // Kept optional because an unset variable leaves the file's value in force. One that holds
    // empty text is still parsed: an empty list adds nothing, while an empty timeout is refused.
    std::optional<std::string> controllers, timeout, connectTimeout, stateFiles;

    static Sources Now() {
        Sources s;
        const auto named = host::GetEnv("ZELIO_CONFIG");
        // An empty ZELIO_CONFIG counts as unset and gives the default path.
        s.path = named && !named->empty() ? *named : host::DefaultConfigPath();
        // Taken before the file is read: a change while it is read shows in the next stamp.
        if (s.path.empty())
            s.stamp.kind = os::FileStamp::Kind::Missing;
        else
            s.stamp = os::StampOf(s.path);
        s.controllers = host::GetEnv("ZELIO_CONTROLLERS");
        s.timeout = host::GetEnv("ZELIO_TIMEOUT_MS");
        s.connectTimeout = host::GetEnv("ZELIO_CONNECT_TIMEOUT_MS");
        s.stateFiles = host::GetEnv("ZELIO_STATE_FILES");
        return s;
    }
    // Whether settings made from the sources then hold for these too. A file that had changed
    // just before it was read then may have changed again since within the same time stamp.
    bool Vouch(const Sources& then) const {
        return path == then.path && then.stamp.kind != os::FileStamp::Kind::Unknown &&
               !then.stamp.recent && stamp.SameAs(then.stamp) && controllers == then.controllers &&
               timeout == then.timeout && connectTimeout == then.connectTimeout &&
               stateFiles == then.stateFiles;
    }
};

// Expects settings with their defaults and fills them in order of precedence, later sources
// overwriting earlier ones. A failure can leave them half filled, so callers should discard them.
bool Load(const Sources& from, Settings* settings, std::string* why) {
    // Set before parsing, since ParseConfigFile and AddController take the folder for relative
    // paths from it.
    settings->filePath = from.path;
    if (!settings->filePath.empty()) {
        const os::FileText file =
            os::ReadRegularFile(settings->filePath, kMaxSettingsFileBytes, "the settings file");
        // A status other than Read or Refused is passed over, and the settings are then made from
        // the defaults and the variables alone.
        if (file.status == os::FileText::Status::Read) {
            if (!ParseConfigFile(file.text, settings->filePath, settings, why)) return false;
        } else if (file.status == os::FileText::Status::Refused) {
            *why = file.why;
            return false;
        }
    }
    // The variable wins over the file, name by name.
    if (from.controllers)
        if (!ParseControllerList(*from.controllers, settings, why)) return false;
    if (from.timeout)
        if (!ParseTimeout(*from.timeout, &settings->timeoutMs, "ZELIO_TIMEOUT_MS", why))
            return false;
    if (from.connectTimeout)
        if (!ParseTimeout(*from.connectTimeout, &settings->connectTimeoutMs,
                          "ZELIO_CONNECT_TIMEOUT_MS", why))
            return false;
    if (from.stateFiles)
        if (!ParseStateFileList(*from.stateFiles, settings, why)) return false;
    return true;
}

// The settings last made, with what they were made of.
std::mutex g_currentMutex;
// Describes the sources of g_current and means something only once that is set. Both are read and
// replaced together under g_currentMutex; changing one alone would let Vouch approve the wrong
// settings.
Sources g_currentSources;
std::shared_ptr<const Settings> g_current;

}  // namespace

// Reads the sources afresh on each call and neither uses nor updates the cache.
bool LoadSettings(Settings* settings, std::string* why) {
    return Load(Sources::Now(), settings, why);
}

// The lock is not held while the file is read, so a slow disk does not block other callers. Two
// threads may then load at once, and the later one to finish replaces the cache. Settings handed
// out earlier stay valid through their shared_ptr.
std::shared_ptr<const Settings> CurrentSettings(std::string* why) {
    Sources now = Sources::Now();
    {
        std::lock_guard lock(g_currentMutex);
        if (g_current && now.Vouch(g_currentSources)) return g_current;
    }
    auto made = std::make_shared<Settings>();
    // A failed load returns before the cache is touched. The old pair stays and serves again if
    // the sources return to what they were.
    if (!Load(now, made.get(), why)) return nullptr;
    std::lock_guard lock(g_currentMutex);
    g_currentSources = std::move(now);
    g_current = std::move(made);
    return g_current;
}

// Looks the URL's name up in each map of settings. Fields without a matching entry keep what out
// already held, so pass a freshly made Resolved; after a failure out is partly filled.
bool Resolve(std::string_view url, const Settings& settings, Resolved* out, std::string* why) {
    if (!ControllerName(url, &out->name, why)) return false;
    out->timeoutMs = settings.timeoutMs;
    out->connectTimeoutMs = settings.connectTimeoutMs;
    out->ioThreads = settings.ioThreads;
    out->socketsPerLink = settings.socketsPerLink;
    out->idleCloseMs = settings.idleCloseMs;
    out->heartbeatMs = settings.heartbeatMs;
    const auto it = settings.controllers.find(out->name);
    // The settings are consulted before the built-in name, so an entry called "sim" replaces the
    // bundled sample.
    if (it != settings.controllers.end()) {
        const auto folder = settings.folders.find(out->name);
        if (!ParseEndpoint(it->second, &out->endpoint, why,
                           folder == settings.folders.end() ? std::string_view() : folder->second))
            return false;
    } else if (out->name == kSampleName) {
        if (!ParseEndpoint("sim", &out->endpoint, why)) return false;
    } else {
        *why = "No controller named " + Quote(out->name) +
               " in the settings: name it in the variable "
               "ZELIO_CONTROLLERS (" +
               text::Excerpt(out->name) +
               "=tcp://host:port) or in the [controllers] section "
               "of " +
               (settings.filePath.empty() ? std::string("the per-user file connection.ini")
                                          : settings.filePath);
        return false;
    }
    const auto grants = settings.grants.find(out->name);
    const auto stateFile = settings.stateFiles.find(out->name);
    if (out->endpoint.kind == Endpoint::Kind::Embedded) {
        if (stateFile != settings.stateFiles.end()) out->stateFile = stateFile->second;
        // Without a grants entry out->grants keeps its value, kAllGrants in a fresh Resolved, and
        // the account name is not looked up.
        if (grants == settings.grants.end()) return true;
        out->grants = grants->second;
        out->user = host::UserName();
        return true;
    }
    // The file's own names were checked as it was read; here a variable made one a TCP controller.
    const bool hasGrants = grants != settings.grants.end();
    // This also covers names from ZELIO_STATE_FILES, which are added after ParseConfigFile has
    // made its own check.
    if (hasGrants || stateFile != settings.stateFiles.end()) {
        *why = "controller " + Quote(out->name) + " at " + out->endpoint.text + ": " +
               (hasGrants ? "[grants]" : "[state-files]") + std::string(kEmbeddedOnly);
        return false;
    }
    const auto user = settings.users.find(out->name);
    // A network controller with no [users] entry is valid: it resolves with no user and no secret.
    if (user == settings.users.end()) return true;
    out->user = user->second.user;
    std::string reason;
    const auth::SecretFile read =
        auth::ReadSecretFile(user->second.secretFile, &out->secret, &reason);
    if (read == auth::SecretFile::Read) return true;
    // Set before returning so that the caller can tell this refusal from the other failures, which
    // leave the flag as it was.
    out->secretExposed = read == auth::SecretFile::Exposed;
    *why = "controller " + Quote(out->name) + ": " + reason;
    return false;
}

}  // namespace zel::conn
