/*
 * Accepts TCP or TLS connections and runs each as a small state machine that begins in HTTP and
 * may turn into a WebSocket. Bytes read go to pending_, Process feeds them to the reader that
 * suits the mode, and Dispatch or Frames hands the result to the application; what goes back
 * passes through Queue and Write, and Written decides what comes next. The I/O threads share the
 * map of live connections and the stopping flag under one mutex, while a connection's own state is
 * touched on its strand. Listen, and UseTls if wanted, come before Start.
 */
#include "web/ZelWebServer.h"

#include "web/ZelWebSocket.h"

#include <asio.hpp>

#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/ssl.hpp>

namespace zel::web {

using asio::ip::tcp;

namespace {

// A connection's bytes: the plain socket, or TLS over it when the server has a certificate.
class Stream {
  public:
    using executor_type = asio::any_io_executor;

    // The socket moves into exactly one of the two optionals, and the other methods choose by
    // whether tls_ is set.
    Stream(tcp::socket socket, asio::ssl::context* tls) {
        if (tls)
            tls_.emplace(std::move(socket), *tls);
        else
            plain_.emplace(std::move(socket));
    }

    executor_type get_executor() { return Lowest().get_executor(); }
    tcp::socket& Lowest() {
        if (tls_) return tls_->next_layer();
        return *plain_;
    }
    // With async_write_some and get_executor this makes the class a stream that asio::async_write
    // accepts, so the connection's code is the same with and without TLS.
    template <class Buffers, class Handler>
    void async_read_some(const Buffers& b, Handler&& h) {
        if (tls_) return tls_->async_read_some(b, std::forward<Handler>(h));
        plain_->async_read_some(b, std::forward<Handler>(h));
    }
    template <class Buffers, class Handler>
    void async_write_some(const Buffers& b, Handler&& h) {
        if (tls_) return tls_->async_write_some(b, std::forward<Handler>(h));
        plain_->async_write_some(b, std::forward<Handler>(h));
    }
    // The TLS handshake; at once for a plain socket.
    template <class Handler>
    void Handshake(Handler&& h) {
        if (tls_)
            return tls_->async_handshake(asio::ssl::stream_base::server, std::forward<Handler>(h));
        // Posted rather than called, so that the handler runs after Handshake has returned, as it
        // does with TLS.
        asio::post(get_executor(),
                   [h = std::forward<Handler>(h)]() mutable { h(asio::error_code()); });
    }

  private:
    std::optional<tcp::socket> plain_;
    std::optional<asio::ssl::stream<tcp::socket>> tls_;
};

}  // namespace

struct Server::Impl {
    Impl(Handler& h, ServerOptions o) : handler(h), options(o), acceptor(io) {}

    class Connection;
    void Accept();
    // Called from the connection's destructor, so no caller may let go of the last reference to a
    // connection while it holds the mutex: it would lock it twice.
    void Forget(Connection* c) {
        std::lock_guard<std::mutex> hold(mutex);
        live.erase(c);
    }

    // Held by reference: the handler must outlive the server.
    Handler& handler;
    ServerOptions options;
    asio::io_context io;
    // Null for a plain server. Accept reads it without the lock, so it must not change once the
    // threads run.
    std::unique_ptr<asio::ssl::context> tls;
    tcp::acceptor acceptor;
    std::vector<std::thread> threads;
    // Guards live and stopping.
    std::mutex mutex;
    // Open connections, for Stop; each removes itself as it goes.
    std::map<Connection*, std::weak_ptr<Connection>> live;
    bool stopping = false;
};

// One client. Everything happens on its strand: reading, the handler's call, writing, and what
// the application sends from its own threads, posted there.
class Server::Impl::Connection final : public Channel,
                                       public std::enable_shared_from_this<Connection> {
  public:
    Connection(Impl& server, Stream stream)
        : server_(server),
          socket_(std::move(stream)),
          strand_(socket_.get_executor()),
          timer_(strand_) {}

    ~Connection() override { server_.Forget(this); }

    // Apart from the constructor because shared_from_this needs a shared_ptr that already owns the
    // object. The first timeout covers the TLS handshake and the wait for the first byte.
    void Start() {
        asio::dispatch(strand_, [self = shared_from_this()] {
            self->Arm(self->server_.options.requestTimeout);
            self->socket_.Handshake([self](const asio::error_code& ec) {
                if (ec) return self->Shut();
                self->Read();
            });
        });
    }

    // From Stop: ends the connection on its strand.
    void Abort() {
        asio::post(strand_, [self = shared_from_this()] { self->Shut(); });
    }

    void SendText(std::string text) override {
        // Posted even when the caller is already on the strand, so a send from inside OnText or
        // Handler::Accept runs after that call is over. A message sent during Accept thus finds
        // the mode already WebSocket and the 101 queued ahead of it; in any other mode the text is
        // dropped.
        asio::post(strand_, [self = shared_from_this(), text = std::move(text)] {
            if (self->mode_ == Mode::WebSocket) self->Queue(EncodeFrame(Opcode::Text, text));
        });
    }

    void Close(uint16_t code, std::string reason) override {
        asio::post(strand_, [self = shared_from_this(), code, reason = std::move(reason)] {
            self->CloseWith(code, reason);
        });
    }

  private:
    enum class Mode { Http, WebSocket, Closing, Closed };

    // There is one timer per connection: setting a new expiry cancels the wait before it, whose
    // handler then gets an error and returns.
    void Arm(std::chrono::milliseconds after) {
        timer_.expires_after(after);
        timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (ec) return;  // cancelled or moved on
            // No byte of a request has come, so there is nothing to answer. An unfinished TLS
            // handshake ends here too.
            if (self->mode_ == Mode::Http && self->reader_.state() == RequestReader::State::Head &&
                !self->midRequest_) {
                self->Shut();  // idle
            } else if (self->mode_ == Mode::Http) {
                self->Answer(Response::Text(408, "the request took too long to arrive\n"), false);
            } else {
                self->Shut();
            }
        });
    }

    void Read() {
        // One read at a time: Process is reached from finished reads and from finished writes, and
        // both may come here while a read is still out.
        if (mode_ == Mode::Closed || reading_) return;
        reading_ = true;
        // The captured self keeps the connection, and with it buffer_, alive until the read ends.
        // After Shut the read ends with an error, and the second Shut finds the mode Closed.
        socket_.async_read_some(asio::buffer(buffer_),
                                [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                                    self->reading_ = false;
                                    if (ec) return self->Shut();
                                    self->pending_.append(self->buffer_.data(), n);
                                    self->Process();
                                });
    }

    // Works through the bytes received: a request, or the frames of a WebSocket.
    void Process() {
        // Stops as soon as an answer is being written, so requests sent back to back are answered
        // one by one and in order; the rest stays in pending_.
        while (mode_ == Mode::Http && !writing_ && !pending_.empty()) {
            if (!midRequest_) {
                // The time runs from the first byte of a request and later bytes do not extend it,
                // so a peer that sends a byte now and then still has to finish within
                // requestTimeout.
                midRequest_ = true;
                Arm(server_.options.requestTimeout);
            }
            const size_t used = reader_.Feed(pending_.data(), pending_.size());
            pending_.erase(0, used);
            if (reader_.state() == RequestReader::State::Failed)
                return Answer(Response::Text(reader_.errorStatus(), reader_.errorText() + "\n"),
                              false);
            if (reader_.state() != RequestReader::State::Done) break;
            midRequest_ = false;
            Dispatch(reader_.request());
        }
        // Also takes the frames that came in the same read as the upgrade request. The reader
        // holds one frame at a time, so Frames must empty it after each Feed, or Feed would take
        // nothing more.
        while (mode_ == Mode::WebSocket && !pending_.empty()) {
            const size_t used = frames_.Feed(pending_.data(), pending_.size());
            pending_.erase(0, used);
            if (!Frames()) return;
        }
        if (mode_ == Mode::WebSocket && !Frames()) return;
        // Written calls Process again, which goes on with pending_ or reads more.
        if (mode_ == Mode::Http && writing_) return;  // the next request waits for the answer
        if (mode_ == Mode::Http || mode_ == Mode::WebSocket) Read();
    }

    // Handles the complete frames; false once the socket is closing.
    bool Frames() {
        Message m;
        for (;;) {
            const FrameReader::Result r = frames_.Next(&m);
            if (r == FrameReader::Result::NeedMore) return true;
            if (r == FrameReader::Result::Failed) {
                CloseWith(frames_.errorCode(), frames_.errorText());
                return false;
            }
            switch (m.opcode) {
                case Opcode::Text:
                    // The payload is valid for the call only, as m is filled again by the next
                    // message; a conversation that wants to keep the text copies it.
                    if (conversation_ && !Tell([&] { conversation_->OnText(m.payload); }))
                        return false;
                    break;
                case Opcode::Binary:
                    CloseWith(kCloseUnsupported, "only text messages are taken");
                    return false;
                case Opcode::Ping:
                    Queue(EncodeFrame(Opcode::Pong, m.payload));
                    break;
                // A Close without a code is reported as kCloseNoStatus, which may not be sent, so
                // the answer carries kCloseNormal instead.
                case Opcode::Close:
                    // Answered with the peer's own code, as RFC 6455 5.5.1 asks.
                    CloseWith(m.closeCode == kCloseNoStatus ? uint16_t{kCloseNormal} : m.closeCode,
                              "");
                    return false;
                default:
                    break;  // a Pong
            }
            // Queueing a Pong can pass the limit on queued bytes and shut the connection.
            if (mode_ != Mode::WebSocket) return false;
        }
    }

    void Dispatch(Request& request) {
        const bool upgrade = request.HeaderHasToken("upgrade", "websocket");
        if (!upgrade) {
            Response response;
            // An exception let out here would leave io.run and end the process.
            try {
                response = server_.handler.Serve(request);
            } catch (...) {
                response = Response::Text(500, "the server failed to answer\n");
            }
            return Answer(response, request.keepAlive, request.method == "HEAD");
        }
        if (request.method != "GET" || !request.HeaderHasToken("connection", "upgrade"))
            return Answer(
                Response::Text(400, "a WebSocket upgrade is a GET with Connection: upgrade\n"),
                false);
        if (request.Header("sec-websocket-version") != "13") {
            Response r = Response::Text(426, "only WebSocket version 13 is spoken\n");
            r.headers.emplace_back("Sec-WebSocket-Version", "13");
            return Answer(r, false);
        }
        const std::optional<std::string> accept =
            AcceptKey(request.Header("sec-websocket-key").value_or(""));
        if (!accept) return Answer(Response::Text(400, "a malformed Sec-WebSocket-Key\n"), false);
        // What the client gets when the handler returns null and leaves the refusal as it is.
        Response refusal = Response::Text(403, "refused\n");
        std::shared_ptr<Conversation> c =
            server_.handler.Accept(request, shared_from_this(), &refusal);
        if (!c) return Answer(refusal, false);
        Response switching;
        switching.status = 101;
        switching.headers = {
            {"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", *accept}};
        // The conversation and the mode are set before the 101 is queued; as the application's
        // sends are posted to this strand, the 101 is ahead of every frame.
        conversation_ = std::move(c);
        mode_ = Mode::WebSocket;
        // An open WebSocket has no time limit; the timer is armed again when it closes.
        timer_.cancel();
        Queue(Serialize(switching, true));
    }

    void Answer(const Response& response, bool keepAlive, bool headOnly = false) {
        if (mode_ != Mode::Http) return;
        // An error answer ends the connection even if the client asked to keep it: after a 404 the
        // mode is Closing, and requests still in pending_ are not looked at.
        keepAlive = keepAlive && response.status < 400;
        if (!keepAlive) mode_ = Mode::Closing;
        Queue(Serialize(response, keepAlive, headOnly));
        // Only now, since the request that Dispatch works on belongs to the reader.
        reader_.Reset();
        // Counted from the queueing of the answer, so the time to write it is included.
        Arm(server_.options.idleTimeout);
    }

    void CloseWith(uint16_t code, std::string_view reason) {
        if (mode_ != Mode::WebSocket) return;
        // Goes behind the messages already queued, which are still sent. Once the queue is empty
        // Written ends the connection, without waiting for a Close from the peer.
        Queue(EncodeClose(code, reason));
        mode_ = Mode::Closing;
        Arm(server_.options.requestTimeout);  // the peer has this long to take the close
    }

    void Queue(std::string bytes) {
        if (mode_ == Mode::Closed) return;
        queuedBytes_ += bytes.size();
        // The message being written counts until it is done. With the default of 16 MiB, 15 MiB
        // waiting and a new message of 2 MiB make 17, and the connection is shut. HTTP answers
        // count in the same way.
        if (queuedBytes_ > server_.options.maxQueuedBytes) return Shut();  // it does not read
        queue_.push_back(std::move(bytes));
        Write();
    }

    void Write() {
        // Two writes at once would mix their bytes on the stream, so the next starts when this one
        // has finished.
        if (writing_ || queue_.empty()) return;
        writing_ = true;
        // The buffer points into the front string, which stays in the queue until the write is
        // done; push_back on a deque does not move the elements already there.
        asio::async_write(socket_, asio::buffer(queue_.front()),
                          [self = shared_from_this()](const asio::error_code& ec, size_t) {
                              self->writing_ = false;
                              if (ec || self->mode_ == Mode::Closed) return self->Shut();
                              self->queuedBytes_ -= self->queue_.front().size();
                              self->queue_.pop_front();
                              self->Written();
                          });
    }

    void Written() {
        if (!queue_.empty()) return Write();
        switch (mode_) {
            case Mode::Closing: {
                asio::error_code ignored;
                socket_.Lowest().shutdown(tcp::socket::shutdown_send, ignored);
                return Shut();
            }
            case Mode::WebSocket:
                // Comes whenever the queue runs empty, also after the 101 or a Pong, so a
                // conversation may get OnDrained before it has sent anything.
                if (conversation_ && !Tell([&] { conversation_->OnDrained(); })) return;
                return Process();
            case Mode::Http:
                return Process();  // a request that came behind the one answered
            case Mode::Closed:
                return;
        }
    }

    // May be called any number of times. The first call closes the socket, which ends pending
    // reads and writes with an error; a later one at most clears the queue when the last write is
    // over.
    void Shut() {
        if (mode_ == Mode::Closed) {
            if (!writing_) queue_.clear();
            return;
        }
        mode_ = Mode::Closed;
        timer_.cancel();
        asio::error_code ignored;
        socket_.Lowest().close(ignored);
        if (!writing_) queue_.clear();  // else the write in flight still reads its buffer
        // Moving the pointer out makes OnClosed come once and drops the connection's reference to
        // the conversation, which may itself hold this connection as its Channel.
        if (auto c = std::move(conversation_)) try {
                c->OnClosed();
            } catch (...) {
                // Closed either way.
            }
    }

    // Runs a call of the conversation; one that throws closes the socket (false).
    template <class Call>
    bool Tell(Call&& call) {
        try {
            call();
            return true;
        } catch (...) {
            CloseWith(kCloseInternal, "the server failed");
            return false;
        }
    }

    Impl& server_;
    Stream socket_;
    asio::any_io_executor strand_;  // the socket's own: the strand it was accepted on
    asio::steady_timer timer_;
    std::array<char, 16 * 1024> buffer_{};
    std::string pending_;  // received, not yet taken by a reader
    RequestReader reader_;
    FrameReader frames_;
    Mode mode_ = Mode::Http;
    bool reading_ = false;
    bool writing_ = false;
    bool midRequest_ = false;  // bytes of a request have come
    std::deque<std::string> queue_;
    size_t queuedBytes_ = 0;
    std::shared_ptr<Conversation> conversation_;
};

void Server::Impl::Accept() {
    acceptor.async_accept(asio::make_strand(io), [this](const asio::error_code& ec, tcp::socket s) {
        // Ends the loop when Stop closes the acceptor. Other errors concern a single accept, and
        // the loop goes on.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (!ec) {
            std::shared_ptr<Connection> c;
            {
                std::lock_guard<std::mutex> hold(mutex);
                // Checked under the lock that Stop takes: a connection is either in live before
                // Stop collects them or not made at all.
                if (!stopping && live.size() < options.maxConnections) {
                    c = std::make_shared<Connection>(*this, Stream(std::move(s), tls.get()));
                    live.emplace(c.get(), c);
                }
            }
            if (c) c->Start();  // beyond the cap, the socket closes as it goes
        }
        Accept();
    });
}

Server::Server(Handler& handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(handler, options)) {}

Server::~Server() {
    Stop();
}

// Each step runs only if the one before it succeeded. Clients that connect before Start wait in
// the system's backlog.
bool Server::Listen(const std::string& address, uint16_t port, std::string* why) {
    asio::error_code ec;
    const asio::ip::address a = asio::ip::make_address(address, ec);
    if (ec) {
        *why = "'" + address + "' is not a numeric address";
        return false;
    }
    const tcp::endpoint endpoint(a, port);
    impl_->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl_->acceptor.bind(endpoint, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        *why = "cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message();
        // Overwrites ec, so the message is built first. Closing lets Listen be tried again with
        // another address.
        impl_->acceptor.close(ec);
        return false;
    }
    return true;
}

bool Server::UseTls(const std::string& certificateFile, const std::string& keyFile,
                    std::string* why) {
    // Built aside and stored only when both files have loaded, so a failure leaves the server as
    // it was.
    auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    // The tls_server method negotiates the version, so the old ones have to be ruled out one by
    // one.
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    asio::error_code ec;
    tls->use_certificate_chain_file(certificateFile, ec);
    if (ec) {
        *why = "cannot use the certificate " + certificateFile + ": " + ec.message();
        return false;
    }
    tls->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
    if (ec) {
        *why = "cannot use the key " + keyFile + ": " + ec.message();
        return false;
    }
    impl_->tls = std::move(tls);
    return true;
}

// The port really bound, which is how a caller that passed 0 to Listen learns it; 0 when there is
// no listener.
uint16_t Server::port() const {
    asio::error_code ec;
    const tcp::endpoint e = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : e.port();
}

void Server::Start() {
    // Before the threads, as io.run returns at once when no work is pending.
    impl_->Accept();
    for (unsigned i = 0; i < std::max(1u, impl_->options.threads); ++i)
        impl_->threads.emplace_back([this] { impl_->io.run(); });
}

// Lets the work run out instead of stopping the I/O context, so each connection still gets its
// Shut. It must not be called from a handler or conversation, whose thread would join itself. The
// server cannot be started again afterwards, as stopping stays set.
void Server::Stop() {
    if (impl_->threads.empty()) return;
    // Held apart from the lock: the last reference to a connection may go here, and its
    // destructor takes the lock.
    std::vector<std::shared_ptr<Impl::Connection>> open;
    {
        std::lock_guard<std::mutex> hold(impl_->mutex);
        impl_->stopping = true;
        for (auto& [raw, weak] : impl_->live)
            if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    for (const auto& c : open) c->Abort();
    // From here the posted handlers hold the connections, which can go on the I/O threads.
    open.clear();
    asio::post(impl_->io, [this] {
        asio::error_code ignored;
        impl_->acceptor.close(ignored);
    });
    for (std::thread& t : impl_->threads) t.join();
    impl_->threads.clear();
}

std::string ThisHostName() {
    asio::error_code ec;
    std::string name = asio::ip::host_name(ec);
    return ec || name.empty() ? std::string("localhost") : name;
}

bool IsLoopbackAddress(const std::string& address) {
    asio::error_code ec;
    const asio::ip::address a = asio::ip::make_address(address, ec);
    return !ec && a.is_loopback();
}

}  // namespace zel::web
