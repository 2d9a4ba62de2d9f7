/*
 * Turns launch settings into what a server process needs: the endpoints to listen on, a cell
 * controller for each listener index, and the TLS context. ParseListen expands one text into
 * endpoints and appends them, so it can be called repeatedly on the same vector. CellSource::Make
 * and TlsContext build their objects afresh on each call, and no state is kept here between calls.
 */
#include "simulator/server/ZelSimLaunch.h"

#include "platform/ZelFiles.h"
#include "tls/ZelTls.h"

#include <asio/ip/address.hpp>

#include <charconv>

namespace zel::simserver {

namespace {

bool ParsePort(std::string_view text, std::uint16_t* port) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so end must reach the end of the
    // text: "56x" fails here, and an empty text fails through ec.
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
    *port = static_cast<std::uint16_t>(value);
    return true;
}

bool ParseV4(std::string_view text, std::uint32_t* v) {
    asio::error_code ec;
    const auto a = asio::ip::make_address_v4(std::string(text), ec);
    if (ec) return false;
    *v = a.to_uint();
    return true;
}

}  // namespace

bool ParseListen(std::string_view text, std::vector<Endpoint>* out, std::string* why) {
    auto fail = [&](const std::string& what) {
        *why = "--listen needs HOST:PORT (" + what + "), not \"" + std::string(text) + "\"";
        return false;
    };
    // The last colon splits, so the colons inside "[::1]:5600" stay with the host.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return fail("no port");
    std::string_view host = text.substr(0, colon), ports = text.substr(colon + 1);

    std::uint16_t firstPort, lastPort;
    const auto dash = ports.find('-');
    // Without a dash, substr(0, npos) is the whole text, so "5600" becomes both first and last
    // port.
    if (!ParsePort(ports.substr(0, dash), &firstPort) ||
        !ParsePort(dash == std::string_view::npos ? ports.substr(0, dash) : ports.substr(dash + 1),
                   &lastPort))
        return fail("a port is a number up to 65535");
    if (lastPort < firstPort) return fail("a range goes upwards");

    std::uint32_t firstAddress = 0, lastAddress = 0;
    bool range = false;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (const auto d = host.find('-'); d != std::string_view::npos &&
                                              ParseV4(host.substr(0, d), &firstAddress) &&
                                              ParseV4(host.substr(d + 1), &lastAddress)) {
        // Host names may hold dashes: only two addresses around one make a range.
        if (lastAddress < firstAddress) return fail("a range goes upwards");
        range = true;
    }
    const std::uint64_t addresses = range ? std::uint64_t{lastAddress} - firstAddress + 1 : 1;
    const std::uint64_t count = addresses * (std::uint64_t{lastPort} - firstPort + 1);
    // Checked before the first push_back, so a refused text leaves *out as it was.
    if (count > kMaxListeners)
        return fail("at most " + std::to_string(kMaxListeners) + " listeners, not " +
                    std::to_string(count));
    for (std::uint64_t a = 0; a < addresses; ++a) {
        const std::string h =
            range ? asio::ip::address_v4(static_cast<std::uint32_t>(firstAddress + a)).to_string()
                  : std::string(host);
        // p is wider than a port: a 16-bit counter would wrap from 65535 to 0 and never end the
        // loop.
        for (unsigned p = firstPort; p <= lastPort; ++p)
            out->push_back(Endpoint{h, static_cast<std::uint16_t>(p)});
    }
    return true;
}

std::string ToString(const Endpoint& e) {
    const bool v6 = e.host.find(':') != std::string::npos;
    return (v6 ? "[" + e.host + "]" : e.host) + ":" + std::to_string(e.port);
}

std::unique_ptr<sim::Controller> CellSource::Make(std::size_t index, std::string* why) const {
    // A generated cell wins over a file when both are set, and 0 still counts as generated. Only
    // this branch uses index.
    if (generate >= 0)
        return sim::Controller::Generate(static_cast<std::size_t>(generate),
                                         seed + static_cast<std::uint32_t>(index));
    if (!file.empty()) return sim::Controller::FromFile(file, why);
    return sim::Controller::Sample();
}

std::shared_ptr<tls::Context> TlsContext(const TlsFiles& files, bool* made, std::string* why) {
    *made = false;
    // Both files must be missing: if either exists, neither is written, so an existing key or
    // certificate is not replaced.
    if (files.selfSigned && os::StampOf(files.cert).kind == os::FileStamp::Kind::Missing &&
        os::StampOf(files.key).kind == os::FileStamp::Kind::Missing) {
        tls::CertificateRequest request;
        request.names[0] = "localhost";
        request.names[1] = "127.0.0.1";
        request.names[2] = "::1";
        tls::Issued issued;
        // The key first: a certificate without its key would stop the next start.
        if (!tls::MakeCertificate(request, &issued, why) ||
            !os::ReplaceContents(files.key, issued.keyPem, why, true) ||
            !os::ReplaceContents(files.cert, issued.certificatePem, why))
            return nullptr;
        *made = true;
    }
    return tls::Context::Server(files.cert, files.key, why);
}

}  // namespace zel::simserver
