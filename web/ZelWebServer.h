// An HTTP/1.1 and WebSocket server on standalone Asio: one I/O context run by a few threads, a
// strand per connection, no thread per client. Requests go to a Handler; an upgrade that passes
// the protocol's checks becomes a Conversation, which sends through its Channel.
//
// Bounded: connections at once, the time a request may take to arrive and a kept connection may
// stay idle, every length the readers keep (web/ZelHttp.h, web/ZelWebSocket.h), and the bytes
// queued for one WebSocket: a peer that does not read is closed, never buffered for.
#pragma once

#include "web/ZelHttp.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zel::web {

// An open WebSocket as the application sends on it; from any thread. The application lets go of
// it at OnClosed at the latest: it belongs to the server's I/O.
class Channel {
  public:
    virtual ~Channel() = default;
    // Queues a text message. An application that may produce faster than the peer reads keeps
    // one message on its way and waits for OnDrained; past ServerOptions::maxQueuedBytes the
    // socket is closed as too slow.
    virtual void SendText(std::string text) = 0;
    virtual void Close(uint16_t code, std::string reason) = 0;
};

// The application's side of one WebSocket. Called on the connection's strand: never two calls at
// once, and none after OnClosed.
class Conversation {
  public:
    virtual ~Conversation() = default;
    virtual void OnText(std::string_view text) = 0;
    // Everything queued has been written.
    virtual void OnDrained() {}
    virtual void OnClosed() {}
};

class Handler {
  public:
    virtual ~Handler() = default;
    // Runs on one of the server's threads; it may block (a controller's answer), others go on.
    virtual Response Serve(const Request& request) = 0;
    // A WebSocket upgrade that has passed the protocol's checks: the conversation, or null with
    // the refusal in *refusal.
    virtual std::shared_ptr<Conversation> Accept(const Request& request,
                                                 std::shared_ptr<Channel> channel,
                                                 Response* refusal) = 0;
};

struct ServerOptions {
    unsigned threads = 4;
    // A request must arrive whole within this, and a closing WebSocket take its close.
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(10)};
    // A kept-alive connection with no request begun is closed after this.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
    size_t maxConnections = 256;
    // Bytes queued and not yet written on one WebSocket: a full batch of 10,000 signals is about
    // 2 MiB, so this holds a few of them.
    size_t maxQueuedBytes = 16u * 1024u * 1024u;
};

class Server {
  public:
    explicit Server(Handler& handler, ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves TLS (1.2 and later) with a PEM certificate (chain) and key, before Start; false
    // with *why when they cannot be used.
    bool UseTls(const std::string& certificateFile, const std::string& keyFile, std::string* why);
    // Listens on a numeric address ("127.0.0.1", "::1") and port (0: a free one).
    bool Listen(const std::string& address, uint16_t port, std::string* why);
    uint16_t port() const;
    // Starts the threads that accept and serve.
    void Start();
    // Closes the listener and every connection (each conversation gets OnClosed) and waits for
    // the threads.
    void Stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// This machine's name, as the address to print for a server listening on every address.
std::string ThisHostName();

// Whether a numeric address is a loopback one (127.0.0.0/8, ::1); false for names and garbage.
bool IsLoopbackAddress(const std::string& address);

}  // namespace zel::web
