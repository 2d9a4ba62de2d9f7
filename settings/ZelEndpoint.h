// Where a controller is: its name taken from the IO-system URL, resolved through the settings
// (the variable ZELIO_CONTROLLERS over the per-user file) to an endpoint. docs/connector.md
// describes the settings.
#pragma once

#include "auth/ZelGrants.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace zel::conn {

inline constexpr std::uint32_t kDefaultTimeoutMs = 10000;
inline constexpr std::uint32_t kDefaultConnectTimeoutMs = 3000;
// Sockets one controller link may open while all of its sockets are busy.
inline constexpr std::uint32_t kDefaultSocketsPerLink = 4;
// A socket with no request on it for this long is closed by the connector: well before a
// controller's own idle timeout (zelio-sim's is five minutes) could close it under a request that
// is on its way.
inline constexpr std::uint32_t kDefaultIdleCloseMs = 60000;
// A socket with requests or watches on it that has sent nothing for this long sends a heartbeat
// (protocol version 4); the controller's own interval, in its welcome, is what the link watches.
inline constexpr std::uint32_t kDefaultHeartbeatMs = 2000;
// The name that needs no settings: the embedded controller on the bundled sample cell.
inline constexpr std::string_view kSampleName = "sim";
// A settings file names a few controllers; anything larger is not one.
inline constexpr std::size_t kMaxSettingsFileBytes = 1 << 20;

struct Endpoint {
    enum class Kind { Tcp, Embedded };
    Kind kind = Kind::Embedded;
    std::string host;
    std::uint16_t port = 0;
    std::string cellFile;  // Embedded: the cell's file; empty for the bundled sample
    std::string text;      // as written in the settings
    // Tcp over TLS (tls://, or tls=yes, ca= or fingerprint= after the address): never plain TCP.
    bool tls = false;
    std::string caFile;       // the controller's certificate is checked against it, with its host
    std::string fingerprint;  // the controller's certificate's SHA-256 (64 hex digits), pinned
};

// Who a link to a controller proves to be: a user and the file that holds its secret.
struct Credentials {
    std::string user, secretFile;
};

struct Settings {
    std::map<std::string, std::string> controllers;  // name -> endpoint text
    // name -> the folder its endpoint's relative files are taken from (the settings file's)
    std::map<std::string, std::string> folders;
    std::map<std::string, Credentials> users;       // controller name -> its user
    std::map<std::string, unsigned> grants;         // embedded controller name -> its grants
    std::map<std::string, std::string> stateFiles;  // embedded controller name -> its state file
    std::uint32_t timeoutMs = kDefaultTimeoutMs;
    std::uint32_t connectTimeoutMs = kDefaultConnectTimeoutMs;
    std::uint32_t ioThreads = 0;  // threads of the process's link pool; 0: min(cores, 4)
    std::uint32_t socketsPerLink = kDefaultSocketsPerLink;
    std::uint32_t idleCloseMs = kDefaultIdleCloseMs;
    std::uint32_t heartbeatMs = kDefaultHeartbeatMs;
    std::string filePath;  // the per-user file consulted, for messages
};

struct Resolved {
    std::string name;
    Endpoint endpoint;
    std::uint32_t timeoutMs = kDefaultTimeoutMs;
    std::uint32_t connectTimeoutMs = kDefaultConnectTimeoutMs;
    std::uint32_t ioThreads = 0;  // 0: the default
    std::uint32_t socketsPerLink = kDefaultSocketsPerLink;
    std::uint32_t idleCloseMs = kDefaultIdleCloseMs;
    std::uint32_t heartbeatMs = kDefaultHeartbeatMs;
    // A TCP controller: the user the settings name for it and its secret. An embedded one: the
    // account this process runs as, and the grants the settings give it (every grant unless
    // restricted).
    std::string user, secret;
    unsigned grants = auth::kAllGrants;
    std::string stateFile;  // an embedded controller's state file; empty: kept in memory only
    // When Resolve fails: the secret file is one that others may reach, so the connection is
    // refused as access denied rather than as a controller not found.
    bool secretExposed = false;
};

// "tcp://host:port", "tcp://[v6]:port", "tls://host:port", "sim" or "sim:<cell file>". A network
// endpoint may go on with ",key=value" settings of its link: tls=yes|no, ca=FILE and
// fingerprint=SHA256:HEX (either of the last two means TLS). A relative CA file is taken from
// folder when one is given.
bool ParseEndpoint(std::string_view text, Endpoint* out, std::string* why,
                   std::string_view folder = {});
// "/<name>/IOSYSTEM" (the form Init accepts): the name between the first two slashes.
bool ControllerName(std::string_view url, std::string* name, std::string* why);
// "name=endpoint;name=endpoint" (the variable), added to settings->controllers. Within the
// variable, as within the file, a name given twice is refused.
bool ParseControllerList(std::string_view text, Settings* settings, std::string* why);
// "name=FILE;name=FILE" (the variable ZELIO_STATE_FILES), over the file's [state-files].
bool ParseStateFileList(std::string_view text, Settings* settings, std::string* why);
// The per-user file: [controllers] name = endpoint, [connection] timeout-ms / connect-timeout-ms,
// [users] name = USER SECRET-FILE, and for embedded controllers [grants] name = GRANTS and
// [state-files] name = FILE; it may start with a UTF-8 byte-order mark.
bool ParseConfigFile(std::string_view text, const std::string& path, Settings* settings,
                     std::string* why);
// Reads the file (a regular file of at most kMaxSettingsFileBytes), then the variables over it.
bool LoadSettings(Settings* settings, std::string* why);
// LoadSettings' settings, shared: made again only when the file or a variable has changed since
// they were last made (or the file changed too recently to tell). Null when they are wrong.
std::shared_ptr<const Settings> CurrentSettings(std::string* why);
// Name and settings to endpoint and timeouts; why says which settings to use when it fails.
bool Resolve(std::string_view url, const Settings& settings, Resolved* out, std::string* why);

}  // namespace zel::conn
