// zelio-sim's TCP server: any number of listeners, each serving its own controller through its
// own command handler, and any number of clients on each, on a bounded number of threads (no
// thread per client or per listener): the listeners and clients spread in turn over Asio I/O
// contexts run by two threads each (on Windows, one context run by all of them), which also run
// the requests. It speaks the wire protocol (docs/protocol.md) and honours the delay the
// controller asks for.
//
// Bounded and fair: a cap on connections (beyond it a client is refused), a client that stays
// idle, or that takes too long over a frame it began (or over its hello), is closed, the memory
// held by partial frames across the server is capped, and so are the requests and answers a
// client may have outstanding: one that stops reading is dropped, and since every send is
// asynchronous it never holds a thread that another client needs. A client that breaks the
// protocol is refused and closed alone; the refusal is the last frame it gets.
//
// Safe by default: without users it serves every client full access and listens on loopback
// addresses only. Given users, it challenges each client in the greeting (docs/protocol.md) and
// answers a request beyond the user's grants with E_ACCESSDENIED, running nothing of it.
//
// Watches (version 3): one push of each watch on its way at a time, the changes meanwhile
// coalescing in the controller, so a client that never acknowledges costs one push per watch and
// the watch's marks, however fast the signals change, and the watches of one client are capped.
//
// A client's requests keep their order where it matters: a "Get" runs side by side with the
// other "Get"s around it, and anything else waits for every earlier request and holds back every
// later one. So one client's threads are served in parallel, while a change is never overtaken
// by, nor overtakes, a read sent around it.
#pragma once

#include "auth/ZelGrants.h"
#include "simulator/ZelSimulator.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zel::tls {
class Context;
}

namespace zel::simserver {

using CommandHandler = std::function<sim::Answer(std::string_view access, std::string_view command,
                                                 std::string_view options)>;
// Starts a watch for a client that speaks version 3 (Controller::Watch of the listener's
// controller); empty for a listener whose controller cannot be watched.
using WatchSource = std::function<std::unique_ptr<sim::SignalWatch>(
    std::string_view options, std::function<void()> wake, sim::Answer* refusal)>;

struct Limits {
    // Pairs of threads serving the listeners and clients (0: one per core, at least two).
    unsigned threads = 0;
    // Connections open at once across all listeners; one more is refused.
    std::size_t maxConnections = 4096;
    // A client with nothing running and nothing sent or received for this long is closed; so is
    // one whose answers make no progress for this long.
    std::chrono::milliseconds idleTimeout{std::chrono::minutes(5)};
    // A frame begun must be complete within this time, and the hello must arrive within it.
    std::chrono::milliseconds frameTimeout{std::chrono::seconds(10)};
    // Bytes of unfinished frames held for all clients together; the client whose bytes would
    // pass it is refused.
    std::size_t maxPartialBytes = 64u * 1024u * 1024u;
    // Requests of one client received and not yet answered on the wire: at this many the
    // client's input waits; an answer beyond it (the client does not read) drops the client.
    std::size_t maxQueued = 256;
    // Watches one client may have running at once (each holds a mark per watched signal); a
    // WatchStart beyond them is answered with kTooManyWatches and starts nothing.
    std::size_t maxWatches = 64;
};

// The status of a WatchStart refused for the cap on watches (ERROR_NOT_ENOUGH_QUOTA).
inline constexpr HRESULT kTooManyWatches = static_cast<HRESULT>(0x80070718);

class Server {
  public:
    explicit Server(Limits limits = {});
    // A server whose Start serves handler on one listener.
    explicit Server(CommandHandler handler, Limits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The users every listener authenticates from now on; before Listen, so that a listener
    // beyond loopback is allowed.
    void RequireUsers(std::shared_ptr<const auth::Users> users);
    // Every listener speaks TLS from now on, with the context's certificate; before Run. A client
    // that does not (a plain hello) is told so in a plain refusal.
    void ServeTls(std::shared_ptr<tls::Context> context);

    // Adds a listener on host:port (port 0: any free port) serving handler, and watches from
    // watches; before Run only. Returns its index, or -1 with *why (so for an address beyond
    // loopback without users).
    int Listen(const std::string& host, std::uint16_t port, CommandHandler handler,
               std::string* why, WatchSource watches = {});
    // Starts the threads: the listeners accept from now on.
    void Run();
    // Listen with the constructor's handler, then Run.
    bool Start(const std::string& host, std::uint16_t port, std::string* why);

    std::size_t Listeners() const noexcept;
    // The port listener (default the first) listens on.
    std::uint16_t Port(std::size_t listener = 0) const noexcept;
    // Clients connected now (greeted or not).
    std::size_t Connections() const noexcept;

    // Stops accepting, closes every client and waits for the threads. Requests still running
    // finish first; their answers go nowhere.
    void Stop();

    class Impl;  // the server's insides, seen by the source file alone

  private:
    std::unique_ptr<Impl> impl_;
    CommandHandler handler_;
};

}  // namespace zel::simserver
