#include "simulator/server/ZelSimServer.h"

#include "auth/ZelAuth.h"
#include "platform/ZelCrypto.h"
#include "platform/ZelHost.h"
#include "platform/ZelQuote.h"
#include "simulator/ZelSimOptions.h"
#include "wire/ZelWire.h"

#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

namespace zel::simserver {

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
using std::chrono::milliseconds;

constexpr auto kNever = Clock::time_point::max();
// How much one wake-up of a client reads: a client that floods us yields its thread after this.
constexpr std::size_t kReadChunk = 64 * 1024;
// A refused client gets this long to take the refusal before the connection is cut.
constexpr auto kLinger = std::chrono::seconds(1);
// After a failed accept (out of descriptors, say) the listener waits this long before the next.
constexpr auto kAcceptRetry = milliseconds(100);
constexpr std::string_view kServerName = "zelio-sim";
static_assert(auth::kNonceBytes == wire::kChallengeBytes &&
              auth::kProofBytes == wire::kChallengeBytes);

Clock::time_point After(Clock::time_point from, milliseconds timeout) {
    return timeout.count() > 0 ? from + timeout : kNever;
}

std::string Ms(milliseconds d) {
    return std::to_string(d.count()) + " ms";
}

}  // namespace

struct Listener {
    Listener(asio::io_context& io, CommandHandler h, WatchSource w)
        : acceptor(io),
          retry(io),
          handler(std::make_shared<const CommandHandler>(std::move(h))),
          watches(std::make_shared<const WatchSource>(std::move(w))) {}
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    // Shared with its clients, which may outlive the listener while the server stops.
    std::shared_ptr<const CommandHandler> handler;
    std::shared_ptr<const WatchSource> watches;
    std::uint16_t port = 0;
};

class Session;

// An I/O context whose handlers can be let go before it ends: a listener's waiting accept holds a
// socket of the context its client goes to, so every context lets its handlers go before any of
// them ends.
class Context : public asio::io_context {
  public:
    using asio::io_context::shutdown;
};

// Each context carries some of the listeners and clients with two threads, which also run their
// requests. Two, not a pool: the thread an event wakes is one that ran a moment ago rather than
// the longest idle of many (on a virtual machine that costs tens of microseconds a request), and
// while one of them runs a request where it was read, the other serves the sockets. Windows'
// completion port already wakes the thread that waited last, so there one context has all the
// threads (and under Wine, several contexts waiting on sockets now and then stopped answering).
constexpr bool kOneContext = host::kIoWakesLastWaiter;

class Server::Impl {
  public:
    explicit Impl(Limits l) : limits(l) {
        const unsigned n =
            l.threads != 0 ? l.threads : std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < (kOneContext ? 1 : n); ++i)
            contexts.push_back(std::make_unique<Context>());
        threadsEach = 2 * n / static_cast<unsigned>(contexts.size());
    }
    ~Impl() { Stop(); }

    // The context the next client or listener goes to, in turn.
    asio::io_context& NextContext() { return *contexts[nextContext++ % contexts.size()]; }

    void Accept(Listener& l);
    void Stop();

    const Limits limits;
    std::shared_ptr<const auth::Users> users;  // none: full access, loopback only
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> partialBytes{0};

    std::mutex sessionsMutex;
    std::list<std::weak_ptr<Session>> sessions;
    bool stopped = false;

    // Declared after what sessions touch when they go, which the contexts' end may make happen.
    std::vector<std::unique_ptr<Context>> contexts;
    unsigned threadsEach = 2;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::atomic<std::size_t> nextContext{0};
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<std::thread> threads;
};

// One client. Everything but running its requests happens on its strand: reading, writing,
// the ordering of its requests and its timers, so none of that needs a lock.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(Server::Impl& server, asio::io_context& io,
            std::shared_ptr<const CommandHandler> handler,
            std::shared_ptr<const WatchSource> watchSource, tcp::socket socket, bool counted)
        : server_(server),
          io_(io),
          limits_(server.limits),
          handler_(std::move(handler)),
          watchSource_(std::move(watchSource)),
          users_(server.users),
          socket_(std::move(socket)),
          deadline_(socket_.get_executor()),
          delay_(socket_.get_executor()),
          counted_(counted) {}

    ~Session() {
        Release();
        if (!self_) return;
        std::lock_guard lock(server_.sessionsMutex);
        server_.sessions.erase(*self_);
    }

    void Register(std::list<std::weak_ptr<Session>>::iterator self) { self_ = self; }

    // Starts serving; a client beyond the cap gets the refusal that says so, and nothing else.
    void Start() {
        asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
            const auto now = Clock::now();
            self->accepted_ = self->lastProgress_ = now;
            asio::error_code ec;
            self->socket_.non_blocking(true, ec);
            self->socket_.set_option(tcp::no_delay(true), ec);
            if (!self->counted_)
                self->Refuse("the server is full: " + std::to_string(self->limits_.maxConnections) +
                             " connections are open");
            self->Read();
            self->Arm();
        });
    }

    // Closes at once: on its strand, or once the server's threads are stopped.
    void Close() {
        if (closed_) return;
        closed_ = true;
        Release();  // before the client can see the close, so that the counts agree with it
        asio::error_code ec;
        deadline_.cancel();
        delay_.cancel();
        socket_.close(ec);
        reader_ = wire::FrameReader();
        waiting_.clear();
        watches_.clear();
    }

  private:
    // ---- the greeting: all of it here ----
    bool Greet(const wire::Frame& frame) {
        if (frame.type != wire::FrameType::Hello) return Refuse("the first frame must be a hello");
        if (frame.versionLow > wire::kHighestVersion || frame.versionHigh < wire::kVersion)
            return Refuse("protocol versions " + std::to_string(frame.versionLow) + " to " +
                          std::to_string(frame.versionHigh) + " are not spoken here (only " +
                          std::to_string(wire::kVersion) + " to " +
                          std::to_string(wire::kHighestVersion) + ")");
        version_ = std::min(frame.versionHigh, wire::kHighestVersion);
        if (!users_) return Welcome("", auth::kAllGrants);
        if (version_ < wire::kAuthVersion)
            return Refuse("this controller requires authentication, protocol version " +
                          std::to_string(wire::kAuthVersion) + " or later");
        nonce_ = auth::Nonce();
        if (nonce_.empty()) return Refuse("no random numbers for the challenge");
        Enqueue(wire::EncodeChallenge(version_, nonce_, kServerName));
        return true;
    }

    // The answer to the challenge. An unknown user costs the same work as a wrong secret and
    // gets the same refusal, so neither the time nor the text tells which users exist.
    bool Authenticate(const wire::Frame& frame) {
        if (frame.type != wire::FrameType::Proof)
            return Refuse("the answer to the challenge must be a proof");
        const auth::User* user = users_->Find(frame.user);
        const std::string expected =
            auth::Proof(user ? std::string_view(user->secret) : nonce_, nonce_, frame.user);
        nonce_.clear();  // one proof per challenge
        if (!user || expected.empty() || !crypto::Equal(expected, frame.bytes))
            return Refuse("authentication failed for user " + text::Quote(frame.user));
        return Welcome(user->name, user->grants);
    }

    bool Welcome(std::string user, unsigned grants) {
        greeted_ = true;
        user_ = std::move(user);
        grants_ = grants;
        Enqueue(wire::EncodeWelcome(version_, kServerName));
        return true;
    }

    // ---- reading ----
    // Reads wait for the socket to be readable and then take what is there into one buffer per
    // thread, so an idle client holds no read buffer.
    bool Paused() const { return inFlight_ >= limits_.maxQueued; }

    void Read() {
        if (reading_ || closed_ || (Paused() && !refused_)) return;
        reading_ = true;
        socket_.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this()](const asio::error_code& ec) {
                               self->reading_ = false;
                               self->Readable(ec);
                           });
    }

    void Readable(const asio::error_code& waitError) {
        if (closed_) return;
        thread_local std::vector<char> buffer(kReadChunk);
        asio::error_code ec = waitError;
        std::size_t n = 0;
        if (!ec) n = socket_.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return Read();
        if (ec || n == 0) return Close();  // the client left
        if (refused_) return Read();       // what comes after the refusal is let go unread
        const auto now = Clock::now();
        lastProgress_ = now;
        const bool hadPartial = reader_.Buffered() > 0;
        reader_.Feed(buffer.data(), n);
        const bool tookFrame = TakeFrames();
        if (closed_ || refused_) return;
        if (reader_.Buffered() > 0 && (!hadPartial || tookFrame)) frameBegan_ = now;
        if (!HoldPartial()) return;
        Read();
        Arm();
    }

    // Takes the complete frames read so far, until the client must wait. Returns whether it
    // took any.
    bool TakeFrames() {
        bool took = false;
        while (!Paused() && !closed_ && !refused_) {
            wire::Frame frame;
            std::string why;
            const auto r = reader_.Next(&frame, &why);
            if (r == wire::FrameReader::Result::NeedMore) break;
            took = true;
            if (r == wire::FrameReader::Result::Error) {
                Refuse("malformed frame: " + why);
                break;
            }
            if (!Handle(std::move(frame))) break;
        }
        return took;
    }

    // Counts what the reader holds against the server's cap; false when this client passed it.
    bool HoldPartial() {
        const std::size_t now = reader_.Buffered();
        if (now > held_) {
            const std::size_t more = now - held_;
            if (server_.partialBytes.fetch_add(more) + more > limits_.maxPartialBytes) {
                server_.partialBytes.fetch_sub(more);
                Refuse("the server holds too many unfinished frames (" +
                       std::to_string(limits_.maxPartialBytes) + " bytes)");
                return false;
            }
        } else {
            server_.partialBytes.fetch_sub(held_ - now);
        }
        held_ = now;
        return true;
    }

    void Release() {
        server_.partialBytes.fetch_sub(held_);
        held_ = 0;
        if (counted_) server_.connections.fetch_sub(1);
        counted_ = false;
    }

    // Returns false when no more frames are to be taken.
    bool Handle(wire::Frame frame) {
        if (!greeted_) return nonce_.empty() ? Greet(frame) : Authenticate(frame);
        if (frame.type == wire::FrameType::Refuse) {  // the client gives up: nothing more to say
            Close();
            return false;
        }
        if (version_ >= wire::kWatchVersion && frame.type == wire::FrameType::PushDone) {
            PushDone(frame.id);
            return true;
        }
        if (frame.type != wire::FrameType::Request)
            return Refuse("frame type " + std::to_string(static_cast<int>(frame.type)) +
                          " is not a request");
        if (frame.id == 0) return Refuse("request id 0 is not allowed");
        if (watches_.count(frame.id))
            return Refuse("request id " + std::to_string(frame.id) + " is a watch's");
        if (!ids_.insert(frame.id).second)
            return Refuse("request id " + std::to_string(frame.id) + " is already in flight");
        ++inFlight_;
        const bool alone = waiting_.empty() && runningReads_ == 0 && !runningChange_;
        waiting_.push_back(std::move(frame));
        asio::error_code ec;
        // A lone request runs on this thread as soon as the client's strand is let go: another
        // thread would only add a thread switch, and running it on the strand would leave the
        // client's next request unread until it is done. The context's other thread serves the
        // sockets meanwhile. When others are queued behind it or still running, the client
        // works in parallel on either thread.
        StartWaiting(alone && reader_.Buffered() == 0 && socket_.available(ec) == 0);
        return true;
    }

    // ---- running requests in their order ----
    static bool IsRead(const wire::Frame& f) { return f.access == "Get"; }
    static bool IsWatchCommand(const wire::Frame& f) {
        return f.command == "WatchStart" || f.command == "WatchStop";
    }

    void StartWaiting(bool here) {
        while (!waiting_.empty() && !runningChange_) {
            const bool read = IsRead(waiting_.front());
            if (!read && runningReads_ > 0) break;
            // In their place among the requests, so that a watch's first push shows every change
            // sent before it; quick and the session's own, so right here.
            if (version_ >= wire::kWatchVersion && IsWatchCommand(waiting_.front())) {
                const wire::Frame frame = std::move(waiting_.front());
                waiting_.pop_front();
                RunWatchCommand(frame);
                if (closed_) return;
                continue;
            }
            if (read)
                ++runningReads_;
            else
                runningChange_ = true;
            wire::Frame frame = std::move(waiting_.front());
            waiting_.pop_front();
            auto run = [self = shared_from_this(), f = std::move(frame)]() mutable {
                sim::Answer a = self->Execute(f);
                asio::dispatch(self->socket_.get_executor(),
                               [self, f = std::move(f), a = std::move(a)]() mutable {
                                   self->Finished(f, std::move(a));
                               });
            };
            if (here && waiting_.empty())
                asio::defer(io_, std::move(run));
            else
                asio::post(io_, std::move(run));
        }
    }

    sim::Answer Execute(const wire::Frame& frame) const {
        if (std::string denial = auth::Denial(user_, grants_, frame.command); !denial.empty())
            return {E_ACCESSDENIED, std::move(denial), 0};
        if (IsWatchCommand(frame))  // only here below the version that watches
            return {E_NOTIMPL,
                    frame.command + ": watches need protocol version " +
                        std::to_string(wire::kWatchVersion) + "; this connection speaks version " +
                        std::to_string(version_),
                    0};
        sim::Answer a = (*handler_)(frame.access, frame.command, frame.options);
        // Never send what the other side must refuse: an answer too large for one frame is
        // turned into a failure that says so.
        if (a.text.size() + 64 > wire::kMaxBody) {
            a.text = "The answer to \"" + frame.command + "\" (" + std::to_string(a.text.size()) +
                     " bytes) exceeds the frame limit; ask for a smaller page";
            a.status = E_FAIL;
        }
        return a;
    }

    // A request ran: its answer goes out now or when the controller wants it, and what it held
    // back may start.
    void Finished(const wire::Frame& frame, sim::Answer a) {
        if (IsRead(frame))
            --runningReads_;
        else
            runningChange_ = false;
        const bool wasPaused = Paused();
        std::string answer = wire::EncodeAnswer(frame.id, a.status, a.text);
        if (a.delayMs == 0) {
            Answered(frame.id, std::move(answer));
        } else {
            delayed_.emplace(Clock::now() + milliseconds(a.delayMs),
                             Delayed{frame.id, std::move(answer)});
            ArmDelay();
        }
        if (closed_) return;
        StartWaiting(false);
        if (wasPaused && !Paused()) {
            frameBegan_ = Clock::now();  // the client's frame waited on us, not on the client
            TakeFrames();
            if (closed_ || refused_ || !HoldPartial()) return;
            Read();
        }
        Arm();
    }

    void Answered(std::uint32_t id, std::string answer) {
        ids_.erase(id);
        --inFlight_;
        lastProgress_ = Clock::now();
        Enqueue(std::move(answer));
    }

    void ArmDelay() {
        if (delayed_.empty() || closed_) return;
        delay_.expires_at(delayed_.begin()->first);
        delay_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (ec || self->closed_) return;
            const auto now = Clock::now();
            const bool wasPaused = self->Paused();
            while (!self->delayed_.empty() && self->delayed_.begin()->first <= now) {
                auto node = self->delayed_.extract(self->delayed_.begin());
                self->Answered(node.mapped().id, std::move(node.mapped().frame));
            }
            self->ArmDelay();
            if (wasPaused && !self->Paused() && !self->refused_) {
                self->TakeFrames();
                if (!self->closed_ && !self->refused_ && self->HoldPartial()) self->Read();
            }
            self->Arm();
        });
    }

    // ---- watches (version 3): one push of each watch on its way at a time ----
    // Answers the command; a watch started gets its full push right behind the answer.
    void RunWatchCommand(const wire::Frame& frame) {
        std::string full;
        auto [status, text] =
            frame.command == "WatchStart" ? StartWatch(frame, &full) : StopWatch(frame);
        const bool started = frame.command == "WatchStart" && status == S_OK;
        Answered(frame.id, wire::EncodeAnswer(frame.id, status, text));
        if (started) Enqueue(wire::EncodePush(frame.id, true, 0, full));
    }

    std::pair<HRESULT, std::string> StartWatch(const wire::Frame& frame, std::string* full) {
        if (std::string denial = auth::Denial(user_, grants_, frame.command); !denial.empty())
            return {E_ACCESSDENIED, std::move(denial)};
        if (!*watchSource_) return {E_NOTIMPL, "WatchStart: this controller has no watches"};
        if (!IsRead(frame)) return {E_INVALIDARG, "WatchStart: is a \"Get\" command"};
        if (watches_.size() >= limits_.maxWatches)
            return {kTooManyWatches, "WatchStart: this connection has " +
                                         std::to_string(watches_.size()) +
                                         " watches running, the most it may have"};
        const std::uint32_t id = frame.id;
        // The wake holds nothing of the session: it runs under the controller's lock, where the
        // session's last reference must not go.
        sim::Answer refusal{E_FAIL, "WatchStart: the watch could not be made", 0};
        auto watch = (*watchSource_)(
            frame.options,
            [weak = weak_from_this(), strand = socket_.get_executor(), id] {
                asio::post(strand, [weak, id] {
                    if (auto self = weak.lock()) self->Push(id);
                });
            },
            &refusal);
        if (!watch) return {refusal.status, "WatchStart: " + refusal.text};
        *full = watch->Full();
        // No push may exceed the frame bound; a change push is never larger than the full one.
        if (full->size() + 64 > wire::kMaxBody)
            return {E_FAIL, "WatchStart: the " + std::to_string(watch->Size()) +
                                " signals found do not fit in one frame; watch fewer"};
        watches_[id] = WatchState{std::move(watch), true};
        return {S_OK, ""};
    }

    std::pair<HRESULT, std::string> StopWatch(const wire::Frame& frame) {
        if (std::string denial = auth::Denial(user_, grants_, frame.command); !denial.empty())
            return {E_ACCESSDENIED, std::move(denial)};
        std::uint32_t cookie = 0;
        std::string why;
        if (!sim::ParseCookie(frame.options, cookie, why))
            return {E_INVALIDARG, "WatchStop: " + why};
        if (watches_.erase(cookie) == 0)
            return {E_INVALIDARG, "WatchStop: no watch " + std::to_string(cookie)};
        return {S_OK, ""};
    }

    // The client delivered the watch's push; one acknowledged after its watch stopped is no
    // matter.
    void PushDone(std::uint32_t id) {
        auto it = watches_.find(id);
        if (it == watches_.end()) return;
        it->second.inFlight = false;
        Push(id);
    }

    // The changes of a watch since its last push, unless that push is still on its way.
    void Push(std::uint32_t id) {
        if (closed_ || refused_) return;
        auto it = watches_.find(id);
        if (it == watches_.end() || it->second.inFlight) return;
        std::string records;
        std::uint64_t coalesced = 0;
        if (!it->second.watch->Take(records, coalesced)) return;
        it->second.inFlight = true;
        lastProgress_ = Clock::now();
        Enqueue(wire::EncodePush(id, false, coalesced, records));
    }

    // ---- writing ----
    // Queues a whole frame behind those before it. The one way frames leave, on the strand:
    // answers and the greeting alike, and whatever the server may come to send unasked.
    void Enqueue(std::string frame) {
        if (closed_ || refused_) return;  // the refusal is the last frame a client gets
        out_.push_back(std::move(frame));
        // A client whose answers pile up does not read them; it must not cost anyone more.
        if (out_.size() > limits_.maxQueued) return Close();
        if (!writing_) WriteNext();
    }

    void WriteNext() {
        writing_ = true;
        asio::async_write(socket_, asio::buffer(out_.front()),
                          [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                              self->Wrote(ec);
                          });
    }

    void Wrote(const asio::error_code& ec) {
        writing_ = false;
        if (ec || closed_) return Close();
        lastProgress_ = Clock::now();
        out_.pop_front();
        if (!out_.empty()) {
            WriteNext();
        } else if (refused_) {
            // The refusal is out: say so with a FIN, and let the client take it before the
            // connection is cut (closing on unread input would reset it and lose the refusal).
            asio::error_code ignored;
            socket_.shutdown(tcp::socket::shutdown_send, ignored);
        }
        Arm();
    }

    // Sends the refusal after the frame on its way, if any, and nothing after it. Returns false.
    bool Refuse(const std::string& reason) {
        if (closed_ || refused_) return false;
        if (writing_)
            out_.erase(out_.begin() + 1, out_.end());
        else
            out_.clear();
        out_.push_back(wire::EncodeRefuse(reason));
        refused_ = true;
        refusedAt_ = Clock::now();
        reader_ = wire::FrameReader();
        HoldPartial();
        waiting_.clear();
        if (!writing_) WriteNext();
        Read();
        Arm();
        return false;
    }

    // ---- timeouts: one timer, armed for the earliest deadline that applies ----
    Clock::time_point Due() const {
        if (refused_) return refusedAt_ + kLinger;
        Clock::time_point due = kNever;
        if (!greeted_) due = After(accepted_, limits_.frameTimeout);
        if (reader_.Buffered() > 0 && !Paused())
            due = std::min(due, After(frameBegan_, limits_.frameTimeout));
        // Idle: nothing running for the client and nothing moving. An answer that does not
        // get out for as long counts the same.
        if (writing_ || (inFlight_ == 0 && watches_.empty()))
            due = std::min(due, After(lastProgress_, limits_.idleTimeout));
        return due;
    }

    void Arm() {
        if (closed_) return;
        const auto due = Due();
        if (due >= armedFor_) return;  // the timer fires earlier and looks again
        armedFor_ = due;
        deadline_.expires_at(due);
        deadline_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (ec || self->closed_) return;
            self->armedFor_ = kNever;
            if (Clock::now() >= self->Due())
                self->TimedOut();
            else
                self->Arm();
        });
    }

    void TimedOut() {
        const auto now = Clock::now();
        if (refused_) return Close();
        if (!greeted_ && now >= After(accepted_, limits_.frameTimeout)) {
            Refuse(std::string(nonce_.empty() ? "no hello" : "no proof") + " within " +
                   Ms(limits_.frameTimeout));
        } else if (reader_.Buffered() > 0 && now >= After(frameBegan_, limits_.frameTimeout)) {
            Refuse("a frame was not complete within " + Ms(limits_.frameTimeout));
        } else if (writing_) {
            Close();  // it does not read: a refusal would not get through either
        } else if (asio::error_code ec; socket_.available(ec) > 0) {
            // A request came in just now, not yet read: refusing would fail it for nothing.
            lastProgress_ = now;
            Arm();
        } else {
            Refuse("idle for " + Ms(limits_.idleTimeout));
        }
    }

    Server::Impl& server_;
    asio::io_context& io_;  // the context of the socket's strand
    const Limits& limits_;
    const std::shared_ptr<const CommandHandler> handler_;
    const std::shared_ptr<const WatchSource> watchSource_;
    const std::shared_ptr<const auth::Users> users_;
    tcp::socket socket_;
    asio::steady_timer deadline_, delay_;
    std::optional<std::list<std::weak_ptr<Session>>::iterator> self_;

    wire::FrameReader reader_;
    std::size_t held_ = 0;  // bytes of reader_ counted in the server's partial bytes
    bool counted_;          // counted in the server's connections
    bool greeted_ = false, reading_ = false, writing_ = false, refused_ = false, closed_ = false;
    Clock::time_point accepted_, lastProgress_, frameBegan_, refusedAt_, armedFor_ = kNever;

    std::unordered_set<std::uint32_t> ids_;  // requests in flight
    std::size_t inFlight_ = 0;
    std::deque<wire::Frame> waiting_;  // requests that the ordering rule holds back
    int runningReads_ = 0;
    bool runningChange_ = false;
    struct Delayed {
        std::uint32_t id;
        std::string frame;
    };
    std::multimap<Clock::time_point, Delayed> delayed_;
    std::deque<std::string> out_;  // the front is on its way while writing_

    std::uint16_t version_ = wire::kVersion;  // as the greeting chose
    std::string nonce_;                       // the challenge sent, until its proof comes
    std::string user_;                        // who the greeting proved, with its grants
    unsigned grants_ = 0;

    struct WatchState {
        std::unique_ptr<sim::SignalWatch> watch;
        bool inFlight;  // a push of it is on its way or not yet acknowledged
    };
    // By the id of the WatchStart that began it. Last: the watches end before what their
    // controller is held by.
    std::map<std::uint32_t, WatchState> watches_;
};

void Server::Impl::Accept(Listener& l) {
    asio::io_context& io = NextContext();
    l.acceptor.async_accept(
        asio::make_strand(io), [this, &l, &io](const asio::error_code& ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted) return;
            if (ec) {
                l.retry.expires_after(kAcceptRetry);
                l.retry.async_wait([this, &l](const asio::error_code& e) {
                    if (!e) Accept(l);
                });
                return;
            }
            const bool counted = connections.fetch_add(1) < limits.maxConnections;
            if (!counted) connections.fetch_sub(1);
            auto session = std::make_shared<Session>(*this, io, l.handler, l.watches,
                                                     std::move(socket), counted);
            {
                std::lock_guard lock(sessionsMutex);
                if (stopped) return;
                session->Register(sessions.insert(sessions.end(), session));
            }
            session->Start();
            Accept(l);
        });
}

void Server::Impl::Stop() {
    {
        std::lock_guard lock(sessionsMutex);
        if (stopped) return;
        stopped = true;
    }
    for (auto& io : contexts) io->stop();
    for (std::thread& t : threads) t.join();
    threads.clear();
    // No thread runs the contexts now: everything may be closed from here.
    asio::error_code ec;
    for (auto& l : listeners) {
        l->acceptor.close(ec);
        l->retry.cancel();
    }
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard lock(sessionsMutex);
        for (auto& w : sessions)
            if (auto s = w.lock()) open.push_back(std::move(s));
    }
    for (auto& s : open) s->Close();
    open.clear();
    // Handlers never run hold the last references to sessions: they go with their context, after
    // every other object of it.
    listeners.clear();
    work.clear();
    for (auto& io : contexts) io->shutdown();
    contexts.clear();
}

Server::Server(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}

Server::Server(CommandHandler handler, Limits limits)
    : impl_(std::make_unique<Impl>(limits)), handler_(std::move(handler)) {}

Server::~Server() = default;

void Server::RequireUsers(std::shared_ptr<const auth::Users> users) {
    impl_->users = std::move(users);
}

int Server::Listen(const std::string& host, std::uint16_t port, CommandHandler handler,
                   std::string* why, WatchSource watches) {
    asio::error_code ec;
    tcp::endpoint where;
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) {
        where = tcp::endpoint(address, port);
    } else {
        tcp::resolver resolver(*impl_->contexts.front());
        const auto found = resolver.resolve(host, std::to_string(port), ec);
        if (ec || found.empty()) {
            *why = "cannot resolve \"" + host + "\": " + ec.message();
            return -1;
        }
        where = found.begin()->endpoint();
    }
    if (!impl_->users && !where.address().is_loopback()) {
        *why =
            "without users (--users) only loopback addresses are served, with full access "
            "for anyone on this machine";
        return -1;
    }
    auto l =
        std::make_unique<Listener>(impl_->NextContext(), std::move(handler), std::move(watches));
    auto fail = [&](const char* what) {
        *why = std::string(what) + ": " + ec.message();
        return -1;
    };
    if (l->acceptor.open(where.protocol(), ec); ec) return fail("cannot make a socket");
    // A restarted server takes its port back at once instead of waiting out TIME_WAIT, where the
    // system lets no second server share the port for it.
    if (host::kReuseListenAddress) l->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (l->acceptor.bind(where, ec); ec) return fail("cannot bind");
    if (l->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
        return fail("cannot listen");
    l->port = l->acceptor.local_endpoint(ec).port();
    impl_->listeners.push_back(std::move(l));
    return static_cast<int>(impl_->listeners.size() - 1);
}

void Server::Run() {
    Impl& s = *impl_;
    if (!s.threads.empty()) return;
    for (auto& io : s.contexts) s.work.emplace_back(io->get_executor());
    for (auto& l : s.listeners) s.Accept(*l);
    for (auto& io : s.contexts)
        for (unsigned i = 0; i < s.threadsEach; ++i) s.threads.emplace_back([&io] { io->run(); });
}

bool Server::Start(const std::string& host, std::uint16_t port, std::string* why) {
    if (Listen(host, port, handler_, why) < 0) return false;
    Run();
    return true;
}

std::size_t Server::Listeners() const noexcept {
    return impl_->listeners.size();
}

std::uint16_t Server::Port(std::size_t listener) const noexcept {
    return listener < impl_->listeners.size() ? impl_->listeners[listener]->port : 0;
}

std::size_t Server::Connections() const noexcept {
    return impl_->connections;
}

void Server::Stop() {
    impl_->Stop();
}

}  // namespace zel::simserver
