// What a zelio-sim process serves: the addresses it listens on, and the cell behind each of
// them (every listener is a controller of its own).
#pragma once

#include "simulator/ZelSimulator.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zel::tls {
class Context;
}

namespace zel::simserver {

struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
};

// The most listeners one --listen may stand for.
inline constexpr std::size_t kMaxListeners = 65536;

// Appends the endpoints of HOST:PORT to *out. PORT may be a range (5600-6599) and HOST a range
// of IPv4 addresses (127.0.0.1-127.0.0.9); a range of both gives every pair, address by address.
// An IPv6 address goes in brackets ([::1]:5600). False, saying why, when the text is none of
// these.
bool ParseListen(std::string_view text, std::vector<Endpoint>* out, std::string* why);

// HOST:PORT, with an IPv6 address in brackets.
std::string ToString(const Endpoint& e);

struct CellSource {
    std::string file;         // a JSON cell; empty for none
    long long generate = -1;  // signals of a generated cell; negative for none
    std::uint32_t seed = 1;   // the generator's seed for the first listener

    // The controller of the listener with this index: the file's cell, a cell generated with
    // seed + index (so that each differs and each is the same on every run), or the sample.
    std::unique_ptr<sim::Controller> Make(std::size_t index, std::string* why) const;
};

// What zelio-sim serves TLS with: a PEM certificate (chain) and its key. With selfSigned, the
// two files are made first when neither exists yet, for localhost, 127.0.0.1 and ::1, valid for
// a year; the key readable by its owner only (natively).
struct TlsFiles {
    std::string cert, key;
    bool selfSigned = false;
};
inline constexpr const char* kDevCertFile = "zelio-sim.crt";
inline constexpr const char* kDevKeyFile = "zelio-sim.key";

// The server context, or null with *why; *made says whether the files were made just now.
std::shared_ptr<tls::Context> TlsContext(const TlsFiles& files, bool* made, std::string* why);

}  // namespace zel::simserver
