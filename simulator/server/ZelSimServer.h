// zelio-sim's TCP server: any number of listeners, each serving its own controller through its
// own command handler, and any number of clients on each, on a bounded number of threads (no
// thread per client or per listener): the listeners and clients spread in turn over Asio I/O
// contexts run by two threads each (on Windows, one context run by all of them), which also run
// the requests. It speaks the wire protocol (docs/protocol.md) and honours the delay the
// controller asks for.
//
// Bounded and fair: a cap on connections (beyond it a client is refused), and a smaller one on
// connections not yet greeted, in all and from each address, so that a flood of sockets that
// never greet locks no one out; a greeting must be quick and its frames small. A client that
// stays idle, or that takes too long over a frame it began (or over its greeting), is closed, the
// memory held by partial frames across the server is capped, and so are the requests and answers a
// client may have outstanding: one that stops reading is dropped, and since every send is
// asynchronous it never holds a thread that another client needs. A client that breaks the
// protocol is refused and closed alone; the refusal is the last frame it gets.
//
// Safe by default: without users it serves every client full access and listens on loopback
// addresses only. Given users, it challenges each client in the greeting (docs/protocol.md) and
// answers a request beyond the user's grants with E_ACCESSDENIED, running nothing of it.
//
// Watches (version 3): one push of each watch on its way at a time, or from version 5 as many as
// the client allows (at most wire::kMaxPushWindow), the changes meanwhile coalescing in the
// controller, so a client that never acknowledges costs a bounded number of pushes per watch and
// the watch's marks, however fast the signals change, and the watches of one client are capped.
//
// A client's requests keep their order where it matters: a "Get" runs side by side with the
// other "Get"s around it, and anything else waits for every earlier request and holds back every
// later one. So one client's threads are served in parallel, while a change is never overtaken
// by, nor overtakes, a read sent around it.
#pragma once

#include "auth/ZelGrants.h"
#include "simulator/ZelSimulator.h"
#include "wire/ZelWire.h"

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
    // Connections not yet greeted, across all listeners: the rest of maxConnections is kept for
    // greeted clients, so that sockets that never greet cannot lock the users out.
    std::size_t maxUngreeted = 1024;
    // Connections not yet greeted from one address to one listener: one host's flood takes no
    // more than these, and the others still get in.
    std::size_t maxUngreetedPerAddress = 16;
    // The greeting (hello, and the proof where users are required) must be done within this
    // time: short, since it holds a place that others may be waiting for.
    std::chrono::milliseconds greetingTimeout{std::chrono::seconds(3)};
    // A client with nothing running and nothing sent or received for this long is closed; so is
    // one whose answers make no progress for this long.
    std::chrono::milliseconds idleTimeout{std::chrono::minutes(5)};
    // A frame begun after the greeting must be complete within this time.
    std::chrono::milliseconds frameTimeout{std::chrono::seconds(10)};
    // Bytes of unfinished frames held for all clients together; the client whose bytes would
    // pass it is refused.
    std::size_t maxPartialBytes = 64u * 1024u * 1024u;
    // Requests of one client received and not yet answered on the wire: at this many the
    // client's input waits; an answer beyond it (the client does not read) drops the client.
    std::size_t maxQueued = 256;
    // Bytes of answers waiting for one client to read them: a client that lets more pile up
    // (beyond one answer, which may be a whole frame) does not read, and is dropped.
    std::size_t maxQueuedBytes = 32u * 1024u * 1024u;
    // The same for all clients together: the client whose answer would pass it is dropped.
    std::size_t maxTotalQueuedBytes = 256u * 1024u * 1024u;
    // Watches one client may have running at once (each holds a mark per watched signal); a
    // WatchStart beyond them is answered with kTooManyWatches and starts nothing.
    std::size_t maxWatches = 64;
    // Version 4: a client that has been sent nothing for this long gets a heartbeat, so that it
    // notices a stalled controller (0: none). Heartbeats are no activity for the idle timeout.
    std::chrono::milliseconds heartbeat{2000};
    // The highest protocol version spoken; lower only to stand for an earlier controller.
    std::uint16_t highestVersion = wire::kHighestVersion;
};

// The status of a request whose deadline passed before it could start (ERROR_TIMEOUT).
inline constexpr HRESULT kTimedOut = static_cast<HRESULT>(0x800705B4);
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
    // Where a line goes for each failed authentication (user, address, reason; never the proof),
    // from any of the server's threads; before Run.
    void SetLog(std::function<void(const std::string&)> log);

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
