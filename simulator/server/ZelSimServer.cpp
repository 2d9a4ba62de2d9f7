#include "simulator/server/ZelSimServer.h"

#include "auth/ZelAuth.h"
#include "platform/ZelCrypto.h"
#include "platform/ZelHost.h"
#include "platform/ZelQuote.h"
#include "simulator/ZelSimOptions.h"
#include "tls/ZelTls.h"
#include "wire/ZelWire.h"

#include <asio.hpp>

#include <algorithm>
#include <array>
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
// A client that held this much in answers or unfinished frames gives it back to the system when
// it goes, a moment later, so that a burst of large answers leaves no resident size behind.
constexpr std::size_t kReturnAfterBytes = 1u << 20;
constexpr auto kReturnDelay = milliseconds(200);
// Failed proofs from one address: the first few are free (a mistyped secret), after them every
// proof from it waits for its verdict, twice as long after each failure, up to a bound; a proof
// that succeeds ends the wait. An address without failures for a while is forgotten.
constexpr unsigned kFreeFailures = 3;
constexpr auto kFirstFailureDelay = milliseconds(250);
constexpr auto kMaxFailureDelay = milliseconds(4000);
constexpr auto kForgetFailuresAfter = std::chrono::minutes(10);
constexpr std::size_t kMaxFailureRecords = 4096;
// After a failed accept (out of descriptors, say) the listener waits this long before the next.
constexpr auto kAcceptRetry = milliseconds(100);
constexpr std::string_view kServerName = "zelio-sim";
// Until the greeting is done no frame may be larger: a hello or a proof takes a few dozen bytes,
// and a stranger must not make the server hold megabytes of a frame it never finishes.
constexpr std::size_t kMaxGreetingFrame = 4096;
// Frames waiting for a client beyond which its watches make no pushes until one is written: the
// changes coalesce in the controller meanwhile, and however many pushes a client allows, they
// never bring its queue near maxQueued.
constexpr std::size_t kPushBacklog = 64;
// What one write takes from the queue at most: frames, and bytes beyond its first frame.
constexpr std::size_t kWriteFrames = 64;
constexpr std::size_t kWriteBytes = 256 * 1024;
static_assert(auth::kNonceBytes == wire::kChallengeBytes &&
              auth::kProofBytes == wire::kChallengeBytes);

// The controller's steady clock as Welcome2 and Request2 carry it, in ms. Never 0, which a
// deadline uses for none.
std::uint64_t ControllerClock() {
    const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now().time_since_epoch());
    return static_cast<std::uint64_t>(ms.count()) + 1;
}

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

// The failed proofs of each address, for the delay they earn it.
class FailedProofs {
  public:
    // How long the verdict on a proof from this address waits.
    milliseconds Delay(const asio::ip::address& from) {
        std::lock_guard lock(m_);
        const auto it = records_.find(from);
        if (it == records_.end() || Stale(it->second) || it->second.count < kFreeFailures)
            return milliseconds(0);
        const unsigned doublings = std::min(it->second.count - kFreeFailures, 16u);
        return std::min(kFirstFailureDelay * (1u << doublings), kMaxFailureDelay);
    }
    // Counts a failure; returns how many the address has now.
    unsigned Failed(const asio::ip::address& from) {
        std::lock_guard lock(m_);
        if (records_.size() >= kMaxFailureRecords && !records_.count(from)) {
            // The oldest goes: a flood of addresses must not grow this without bound.
            auto oldest = records_.begin();
            for (auto it = records_.begin(); it != records_.end(); ++it)
                if (it->second.last < oldest->second.last) oldest = it;
            records_.erase(oldest);
        }
        Record& r = records_[from];
        if (Stale(r)) r.count = 0;
        r.last = Clock::now();
        return ++r.count;
    }
    void Succeeded(const asio::ip::address& from) {
        std::lock_guard lock(m_);
        records_.erase(from);
    }

  private:
    struct Record {
        unsigned count = 0;
        Clock::time_point last;
    };
    static bool Stale(const Record& r) { return Clock::now() - r.last > kForgetFailuresAfter; }
    std::mutex m_;
    std::map<asio::ip::address, Record> records_;
};

// The bytes made for one client and not yet sent, from the moment an answer is made (on any
// thread) until it is sent or let go, counted against its cap and, in total, the server's.
struct Tally {
    explicit Tally(std::atomic<std::size_t>& t) : total(t) {}
    std::atomic<std::size_t>& total;  // the server's
    std::atomic<std::size_t> bytes{0}, frames{0};
    std::atomic<bool> heavy{false};  // it held kReturnAfterBytes or more at some time
};

// A frame for a client, counted in its tally for as long as it exists: whole, or an answer's
// head and the text behind it (the controller's own, not copied).
class OutFrame {
  public:
    OutFrame() = default;
    OutFrame(std::shared_ptr<Tally> tally, std::string bytes)
        : tally_(std::move(tally)), bytes_(std::move(bytes)) {
        Count();
    }
    OutFrame(std::shared_ptr<Tally> tally, std::uint32_t id, HRESULT status, std::string text)
        : tally_(std::move(tally)), bytes_(std::move(text)) {
        wire::EncodeAnswerHead(id, status, bytes_.size(), head_);
        headSize_ = sizeof head_;
        Count();
    }
    OutFrame(OutFrame&& o) noexcept { Swap(o); }
    OutFrame& operator=(OutFrame&& o) noexcept {
        OutFrame gone(std::move(*this));
        Swap(o);
        return *this;
    }
    ~OutFrame() {
        if (!tally_) return;
        tally_->bytes.fetch_sub(Size());
        tally_->frames.fetch_sub(1);
        tally_->total.fetch_sub(Size());
    }

    std::size_t Size() const noexcept { return headSize_ + bytes_.size(); }
    std::string_view Head() const noexcept { return {head_, headSize_}; }
    std::string_view Rest() const noexcept { return bytes_; }
    // What is left to send after the first `sent` bytes, as the socket takes it.
    std::array<asio::const_buffer, 2> From(std::size_t sent) const noexcept {
        if (sent < headSize_)
            return {asio::buffer(head_ + sent, headSize_ - sent), asio::buffer(bytes_)};
        return {asio::const_buffer(), asio::buffer(bytes_) + (sent - headSize_)};
    }
    // Whether it fit the caps when it was made: the client's bytes (beyond one frame, which may
    // be as large as a frame may be) and the server's.
    bool Fits(const Limits& l) const noexcept {
        return total_ <= l.maxTotalQueuedBytes && (frames_ == 1 || mine_ <= l.maxQueuedBytes);
    }

  private:
    void Count() noexcept {
        const std::size_t n = Size();
        mine_ = tally_->bytes.fetch_add(n) + n;
        frames_ = tally_->frames.fetch_add(1) + 1;
        total_ = tally_->total.fetch_add(n) + n;
        if (mine_ >= kReturnAfterBytes) tally_->heavy = true;
    }
    void Swap(OutFrame& o) noexcept {
        std::swap(tally_, o.tally_);
        std::swap(bytes_, o.bytes_);
        std::swap(head_, o.head_);
        std::swap(headSize_, o.headSize_);
        std::swap(mine_, o.mine_);
        std::swap(frames_, o.frames_);
        std::swap(total_, o.total_);
    }
    std::shared_ptr<Tally> tally_;
    std::string bytes_;
    char head_[wire::kAnswerHeadBytes] = {};
    std::size_t headSize_ = 0;
    std::size_t mine_ = 0, frames_ = 0, total_ = 0;  // the counts once it was added
};

// Connections not yet greeted count per listener and address: a zelio-sim with many listeners
// stands for as many controllers, each of which a client may reach at the same moment.
using UngreetedKey = std::pair<const Listener*, asio::ip::address>;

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
        returnTimer = std::make_unique<asio::steady_timer>(*contexts.front());
    }
    ~Impl() { Stop(); }

    // The context the next client or listener goes to, in turn.
    asio::io_context& NextContext() { return *contexts[nextContext++ % contexts.size()]; }

    void Accept(Listener& l);
    void Stop();

    // Counts a connection that begins its greeting; empty when it may, else the refusal that
    // says why not.
    std::string AdmitUngreeted(const UngreetedKey& key);
    // The connection is greeted, or gone before it was.
    void LeaveUngreeted(const UngreetedKey& key);

    // A client that held much is gone: the allocator gives the memory back soon, once for all
    // that go meanwhile.
    void ReturnMemorySoon();

    const Limits limits;
    std::shared_ptr<const auth::Users> users;     // none: full access, loopback only
    std::shared_ptr<tls::Context> tls;            // none: plain TCP
    std::function<void(const std::string&)> log;  // none: nothing is logged
    FailedProofs failures;
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> partialBytes{0};
    std::atomic<std::size_t> queuedBytes{0};  // answers waiting for their clients to read

    std::mutex ungreetedMutex;
    std::map<UngreetedKey, std::size_t> ungreetedFrom;  // no entry for none
    std::size_t ungreeted = 0;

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
    std::unique_ptr<asio::steady_timer> returnTimer;  // armed while returnPending
    std::atomic<bool> returnPending{false};
};

// One client. Everything but running its requests happens on its strand: reading, writing,
// the ordering of its requests and its timers, so none of that needs a lock.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(Server::Impl& server, asio::io_context& io,
            std::shared_ptr<const CommandHandler> handler,
            std::shared_ptr<const WatchSource> watchSource, tcp::socket socket, std::string refusal,
            std::optional<UngreetedKey> ungreeted)
        : server_(server),
          io_(io),
          limits_(server.limits),
          handler_(std::move(handler)),
          watchSource_(std::move(watchSource)),
          users_(server.users),
          socket_(std::move(socket)),
          deadline_(socket_.get_executor()),
          delay_(socket_.get_executor()),
          beat_(socket_.get_executor()),
          tally_(std::make_shared<Tally>(server.queuedBytes)),
          ungreeted_(std::move(ungreeted)),
          counted_(refusal.empty()),
          admission_(std::move(refusal)) {}

    ~Session() {
        Release();
        if (tally_->heavy || heldMuch_) server_.ReturnMemorySoon();
        if (!self_) return;
        std::lock_guard lock(server_.sessionsMutex);
        server_.sessions.erase(*self_);
    }

    void Register(std::list<std::weak_ptr<Session>>::iterator self) { self_ = self; }

    // Starts serving; a client beyond a cap gets the refusal that says so, and nothing else.
    void Start() {
        asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
            const auto now = Clock::now();
            self->accepted_ = self->lastProgress_ = now;
            asio::error_code ec;
            self->peer_ = self->socket_.remote_endpoint(ec);
            self->socket_.non_blocking(true, ec);
            self->socket_.set_option(tcp::no_delay(true), ec);
            if (!self->StartTls()) return;
            if (!self->admission_.empty()) self->Refuse(self->admission_);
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
        beat_.cancel();
        socket_.close(ec);
        // What waits to be sent goes now; the frame on its way stays until its write ends.
        out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(writingFrames_), out_.end());
        reader_ = wire::FrameReader();
        waiting_.clear();
        watches_.clear();
    }

  private:
    // ---- the greeting: all of it here ----
    bool Greet(const wire::Frame& frame) {
        if (frame.type != wire::FrameType::Hello) return Refuse("the first frame must be a hello");
        if (frame.versionLow > frame.versionHigh)
            return Refuse("Hello: lowest version " + std::to_string(frame.versionLow) +
                          " is above highest " + std::to_string(frame.versionHigh));
        const std::uint16_t highest = limits_.highestVersion;
        if (frame.versionLow > highest || frame.versionHigh < wire::kVersion)
            return Refuse("protocol versions " + std::to_string(frame.versionLow) + " to " +
                          std::to_string(frame.versionHigh) + " are not spoken here (only " +
                          std::to_string(wire::kVersion) + " to " + std::to_string(highest) + ")");
        version_ = std::min(frame.versionHigh, highest);
        if (!users_) return Welcome("", auth::kAllGrants, {});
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
        const bool mutual = version_ >= wire::kMutualVersion;
        const auto wanted = mutual ? wire::FrameType::Proof2 : wire::FrameType::Proof;
        if (frame.type != wanted)
            return Refuse(std::string("the answer to the challenge must be a ") +
                          (mutual ? "second proof (version 4)" : "proof"));
        const auth::User* user = users_->Find(frame.user);
        const std::string_view secret = user ? std::string_view(user->secret) : nonce_;
        const std::string binding = ChannelBinding();
        const auth::Greeting g{nonce_, frame.nonce, frame.user, binding};
        const std::string expected =
            mutual ? auth::ClientProof(secret, g) : auth::Proof(secret, nonce_, frame.user);
        // Made for an unknown user too: the same work whoever is named.
        const std::string ours = mutual ? auth::ServerProof(secret, g) : std::string();
        nonce_.clear();  // one proof per challenge
        const bool right = user && !expected.empty() && crypto::Equal(expected, frame.bytes);
        if (right && mutual && ours.empty()) return Refuse("the platform's cryptography failed");
        return Judge(right ? user : nullptr, frame.user, user ? "wrong proof" : "no such user",
                     ours);
    }

    // ---- the verdict on a proof: logged when it fails, and slowed after repeated failures ----
    // Returns false while the verdict waits (no frames are taken meanwhile), and when it fails.
    bool Judge(const auth::User* user, const std::string& name, const char* reason,
               std::string proof) {
        const milliseconds wait = server_.failures.Delay(peer_.address());
        if (wait.count() == 0) return Verdict(user, name, reason, wait, proof);
        judging_ = true;
        delay_.expires_after(wait);
        delay_.async_wait([self = shared_from_this(), user, name, reason, wait,
                           proof = std::move(proof)](const asio::error_code& ec) {
            if (ec || self->closed_) return;
            self->judging_ = false;
            if (!self->Verdict(user, name, reason, wait, proof)) return;
            self->TakeFrames();
            if (self->closed_ || self->refused_ || !self->HoldPartial()) return;
            self->Read();
            self->Arm();
        });
        return false;
    }

    // proof: the controller's own, for a client of version 4.
    bool Verdict(const auth::User* user, const std::string& name, const char* reason,
                 milliseconds waited, const std::string& proof) {
        if (user) {
            server_.failures.Succeeded(peer_.address());
            return Welcome(user->name, user->grants, proof);
        }
        const unsigned failures = server_.failures.Failed(peer_.address());
        LogFailure(name, reason + (waited.count() > 0 ? ", after a wait of " + Ms(waited) : "") +
                             " (" + std::to_string(failures) + " in a row from this address)");
        // The same text for every reason: the client learns nothing of which users exist.
        return Refuse("authentication failed for user " + text::Quote(name));
    }

    void LogFailure(std::string_view name, const std::string& reason) const {
        if (!server_.log) return;
        server_.log("authentication failed: user " + text::Quote(name) + " from " +
                    peer_.address().to_string() + " port " + std::to_string(peer_.port()) + ": " +
                    reason);
    }

    bool Welcome(std::string user, unsigned grants, std::string_view proof) {
        greeted_ = true;
        LeaveUngreeted();
        user_ = std::move(user);
        grants_ = grants;
        if (version_ < wire::kMutualVersion) {
            Enqueue(wire::EncodeWelcome(version_, kServerName));
            return true;
        }
        Enqueue(wire::EncodeWelcome2(version_, kServerName,
                                     static_cast<std::uint32_t>(limits_.heartbeat.count()),
                                     ControllerClock(), proof));
        Beat();
        return true;
    }

    // ---- the heartbeat (version 4): sent when nothing else was for the interval ----
    static bool IsHeartbeat(const OutFrame& frame) {
        const std::string_view bytes = frame.Rest();
        return frame.Head().empty() && bytes.size() == wire::kLengthBytes + 1 &&
               bytes[wire::kLengthBytes] == static_cast<char>(wire::FrameType::Heartbeat);
    }

    void Beat() {
        if (limits_.heartbeat.count() <= 0 || closed_ || refused_) return;
        // A write that does not get out is the idle timeout's matter: a heartbeat would only
        // queue behind it.
        const auto now = Clock::now();
        if (!writing_ && now - lastSent_ >= limits_.heartbeat) Enqueue(wire::EncodeHeartbeat());
        beat_.expires_at((writing_ ? now : lastSent_) + limits_.heartbeat);
        beat_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (!ec) self->Beat();
        });
    }

    // ---- reading ----
    // Reads wait for the socket to be readable and then take what is there into one buffer per
    // thread, so an idle client holds no read buffer.
    bool Paused() const { return inFlight_ >= limits_.maxQueued || judging_; }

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
        const auto now = Clock::now(), before = lastProgress_;
        lastProgress_ = now;
        const bool hadPartial = reader_.Buffered() > 0;
        if (!Opened(buffer.data(), n)) return;
        heard_ = false;
        // The read took all there was: a request among these frames is the last one sent.
        drained_ = n < buffer.size();
        const bool tookFrame = TakeFrames();
        drained_ = false;
        if (closed_ || refused_ || !GreetingFrameFits()) return;
        // Heartbeats alone keep no idle client open.
        if (tookFrame && !heard_ && !hadPartial && reader_.Buffered() == 0) lastProgress_ = before;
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

    // Before the greeting is done, what is left unread is part of a greeting frame: one larger
    // than a greeting needs is refused at once. False when it was.
    bool GreetingFrameFits() {
        if (greeted_ || reader_.Buffered() <= kMaxGreetingFrame) return true;
        return Refuse("a frame of the greeting is larger than " +
                      std::to_string(kMaxGreetingFrame) + " bytes");
    }

    void LeaveUngreeted() {
        if (!ungreeted_) return;
        server_.LeaveUngreeted(*ungreeted_);
        ungreeted_.reset();
    }

    // Counts what the reader holds against the server's cap; false when this client passed it.
    bool HoldPartial() {
        const std::size_t now = reader_.Buffered();
        heldMuch_ = heldMuch_ || now >= kReturnAfterBytes;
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
        LeaveUngreeted();
        server_.partialBytes.fetch_sub(held_);
        held_ = 0;
        if (counted_) server_.connections.fetch_sub(1);
        counted_ = false;
    }

    // Returns false when no more frames are to be taken.
    bool Handle(wire::Frame frame) {
        if (frame.type != wire::FrameType::Heartbeat) heard_ = true;
        if (!greeted_) return nonce_.empty() ? Greet(frame) : Authenticate(frame);
        if (frame.type == wire::FrameType::Refuse) {  // the client gives up: nothing more to say
            Close();
            return false;
        }
        // The acknowledgement of the version: of the one push on its way, or of a window.
        if (version_ >= wire::kWindowVersion && frame.type == wire::FrameType::PushCredit)
            return Credit(frame.id, frame.credit);
        if (version_ >= wire::kWatchVersion && version_ < wire::kWindowVersion &&
            frame.type == wire::FrameType::PushDone) {
            PushDone(frame.id);
            return true;
        }
        const bool mutual = version_ >= wire::kMutualVersion;
        if (mutual && frame.type == wire::FrameType::Heartbeat) return true;  // nothing to do
        if (frame.type != (mutual ? wire::FrameType::Request2 : wire::FrameType::Request))
            return Refuse("frame type " + std::to_string(static_cast<int>(frame.type)) +
                          " is not a request of protocol version " + std::to_string(version_));
        if (frame.id == 0) return Refuse("request id 0 is not allowed");
        if (watches_.count(frame.id))
            return Refuse("request id " + std::to_string(frame.id) + " is a watch's");
        if (!ids_.insert(frame.id).second)
            return Refuse("request id " + std::to_string(frame.id) + " is already in flight");
        ++inFlight_;
        const bool alone = waiting_.empty() && runningReads_ == 0 && !runningChange_;
        waiting_.push_back(std::move(frame));
        // A lone request runs on this thread as soon as the client's strand is let go: another
        // thread would only add a thread switch, and running it on the strand would leave the
        // client's next request unread until it is done. The context's other thread serves the
        // sockets meanwhile. When others are queued behind it or still running, the client
        // works in parallel on either thread.
        StartWaiting(alone && drained_ && reader_.Buffered() == 0);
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
                if (Late(frame)) {
                    const sim::Answer a = LateAnswer(frame);
                    Answered(frame.id, OutFrame(tally_, frame.id, a.status, a.text));
                } else {
                    RunWatchCommand(frame);
                }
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
                // Where it would start, after any wait behind other requests or for a thread.
                sim::Answer a = Late(f) ? LateAnswer(f) : self->Execute(f);
                OutFrame answer(self->tally_, f.id, a.status, std::move(a.text));
                // A client that does not read gets no more: an answer beyond its caps goes
                // here, where it was made, before it waits anywhere.
                const bool fits = answer.Fits(self->limits_);
                if (!fits) answer = OutFrame();
                asio::dispatch(
                    self->socket_.get_executor(),
                    [self, f = std::move(f), answer = std::move(answer), delayMs = a.delayMs,
                     fits]() mutable { self->Finished(f, std::move(answer), delayMs, fits); });
            };
            if (here && waiting_.empty())
                asio::defer(io_, std::move(run));
            else
                asio::post(io_, std::move(run));
        }
    }

    // A request whose deadline has passed: its caller has stopped waiting for it and was told
    // that it will not be carried out, so it is not. One that started runs to its end.
    static bool Late(const wire::Frame& frame) {
        return frame.clock != 0 && ControllerClock() > frame.clock;
    }
    static sim::Answer LateAnswer(const wire::Frame& frame) {
        return {kTimedOut,
                frame.command +
                    ": its deadline passed before the controller ran it; nothing was "
                    "done",
                0};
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
    void Finished(const wire::Frame& frame, OutFrame answer, std::uint32_t delayMs, bool fits) {
        if (IsRead(frame))
            --runningReads_;
        else
            runningChange_ = false;
        if (!fits) return Close();
        const bool wasPaused = Paused();
        if (delayMs == 0) {
            Answered(frame.id, std::move(answer));
        } else {
            delayed_.emplace(Clock::now() + milliseconds(delayMs),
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

    void Answered(std::uint32_t id, OutFrame answer) {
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

    // ---- watches (version 3): as many pushes of a watch on their way as the client allows:
    // one per PushDone, or from version 5 the window its PushCredits grant ----
    // Answers the command; a watch started gets its full push right behind the answer.
    void RunWatchCommand(const wire::Frame& frame) {
        std::string full;
        auto [status, text] =
            frame.command == "WatchStart" ? StartWatch(frame, &full) : StopWatch(frame);
        const bool started = frame.command == "WatchStart" && status == S_OK;
        Answered(frame.id, OutFrame(tally_, frame.id, status, std::move(text)));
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
        watches_[id] = WatchState{std::move(watch), 0, false};  // the full push takes the one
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

    // The client allows the watch that many more pushes; an allowance after its watch stopped is
    // no matter. A client that allows a watch more than the window is refused.
    bool Credit(std::uint32_t id, std::uint32_t pushes) {
        auto it = watches_.find(id);
        if (it == watches_.end()) return true;
        WatchState& w = it->second;
        if (pushes > wire::kMaxPushWindow - w.credit)
            return Refuse("watch " + std::to_string(id) + " was allowed more than " +
                          std::to_string(wire::kMaxPushWindow) + " pushes");
        w.credit += pushes;
        Push(id);
        return true;
    }

    // Below version 5: the push on its way was delivered, the next may come (one at a time, however
    // often the client says so).
    void PushDone(std::uint32_t id) {
        auto it = watches_.find(id);
        if (it == watches_.end()) return;
        it->second.credit = 1;
        Push(id);
    }

    // The changes of a watch since its last push, as many pushes of them as the client allows:
    // taken again at once while there are more, since a change that comes meanwhile would wait
    // for its wake, a hand-off between threads each. Made while the queue to the client is short,
    // so that changes coalesce in the controller rather than wait here as stale pushes; the next
    // frame written takes them up.
    void Push(std::uint32_t id) {
        auto it = watches_.find(id);
        if (it == watches_.end()) return;
        WatchState& w = it->second;
        w.wanted = false;
        while (!closed_ && !refused_ && w.credit > 0) {  // a close lets w go
            if (out_.size() >= kPushBacklog) {
                w.wanted = true;
                return;
            }
            std::string records;
            std::uint64_t coalesced = 0;
            if (!w.watch->Take(records, coalesced)) return;
            --w.credit;
            lastProgress_ = Clock::now();
            // Pushes go out by the asynchronous write, so that those made while one is on its
            // way share the next system call.
            Enqueue(OutFrame(tally_, wire::EncodePush(id, false, coalesced, records)),
                    false);  // closes, or not
        }
    }

    // The queue to the client got short: the watches whose changes waited for room push.
    void PushWanted() {
        for (auto& [id, w] : watches_)
            if (w.wanted && out_.size() < kPushBacklog) Push(id);
    }

    // ---- writing ----
    // Queues a whole frame behind those before it. The one way frames leave, on the strand:
    // answers and the greeting alike, and whatever the server may come to send unasked.
    void Enqueue(std::string frame) { Enqueue(OutFrame(tally_, std::move(frame))); }

    void Enqueue(OutFrame frame, bool direct = true) {
        if (closed_ || refused_) return;  // the refusal is the last frame a client gets
        const bool fits = frame.Fits(limits_);
        out_.push_back(std::move(frame));
        // A client whose answers pile up does not read them; it must not cost anyone more.
        if (!fits || out_.size() > limits_.maxQueued) return Close();
        if (!writing_) WriteNext(direct);
    }

    // The frames queued go out together, up to a bound (a watch's pushes that came meanwhile
    // cost one system call). direct: straight into the socket for as long as it takes them
    // whole, so that an answer leaves on the thread that made it, with no other thread woken to
    // finish the write; what the socket does not take waits for it without holding a thread.
    void WriteNext(bool direct = true) {
        do {
            writing_ = true;
            writingBeat_ = true;
            writingFrames_ = 0;
            writeBuffers_.clear();
            std::size_t bytes = 0;
            for (OutFrame& frame : out_) {
                if (writingFrames_ > 0 &&
                    (writingFrames_ == kWriteFrames || bytes + frame.Size() > kWriteBytes))
                    break;
                writingBeat_ = writingBeat_ && IsHeartbeat(frame);
                if (tls_) Seal(frame);
                for (const asio::const_buffer& b : frame.From(0))
                    if (b.size() > 0) writeBuffers_.push_back(b);
                bytes += frame.Size();
                ++writingFrames_;
            }
            lastSent_ = Clock::now();
            std::size_t sent = 0;
            if (direct) {
                asio::error_code ec;
                sent = socket_.send(writeBuffers_, 0, ec);
                if (ec == asio::error::would_block || ec == asio::error::try_again) {
                    ec.clear();
                    sent = 0;
                }
                if (ec) return Wrote(ec);
            }
            if (sent < bytes) {
                DropSent(sent);
                asio::async_write(socket_, writeBuffers_,
                                  [self = shared_from_this()](const asio::error_code& e,
                                                              std::size_t) { self->Wrote(e); });
                return Arm();
            }
        } while (Sent());
    }

    // Leaves in writeBuffers_ what follows the first n bytes of it.
    void DropSent(std::size_t n) {
        auto it = writeBuffers_.begin();
        for (; it != writeBuffers_.end() && n >= it->size(); ++it) n -= it->size();
        writeBuffers_.erase(writeBuffers_.begin(), it);
        if (n > 0) writeBuffers_.front() += n;
    }

    void Wrote(const asio::error_code& ec) {
        if (ec || closed_) {
            writing_ = false;
            return Close();
        }
        if (Sent()) WriteNext(false);  // what came meanwhile, pushes most likely
    }

    // The frames on their way are out; true when another waits to go.
    bool Sent() {
        if (!writingBeat_) lastProgress_ = Clock::now();
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(writingFrames_));
        writingFrames_ = 0;
        // Pushes the window allows join the queue while writing_ still holds, so that they only
        // queue: the caller's loop sends them, without a call deeper for each.
        PushWanted();
        writing_ = false;
        if (!out_.empty()) return true;
        if (refused_) {
            // The refusal is out: say so with a FIN, and let the client take it before the
            // connection is cut (closing on unread input would reset it and lose the refusal).
            asio::error_code ignored;
            socket_.shutdown(tcp::socket::shutdown_send, ignored);
        }
        Arm();
        return false;
    }

    // Sends the refusal after the frame on its way, if any, and nothing after it. Returns false.
    bool Refuse(const std::string& reason) {
        if (closed_ || refused_) return false;
        out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(writingFrames_), out_.end());
        out_.push_back(OutFrame(tally_, wire::EncodeRefuse(reason)));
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

    // ---- TLS: every byte through the session, when the server serves TLS ----
    // What the greeting's proofs are bound to: the TLS exporter; nothing over plain TCP, where a
    // relay can pass the whole greeting on (docs/security.md).
    std::string ChannelBinding() const { return tls_ ? tls_->ChannelBinding() : std::string(); }

    bool StartTls() {
        if (!server_.tls) return true;
        tls_ = tls::Session::Server(server_.tls);
        if (tls_) return true;
        Close();
        return false;
    }

    // Takes n bytes read into the frame reader, through the session if there is one; false when
    // the client was refused for them.
    bool Opened(const char* data, std::size_t n) {
        if (!tls_) {
            reader_.Feed(data, n);
            return true;
        }
        const bool first = !tls_->IsOpen() && !tlsBegun_;
        tlsBegun_ = true;
        std::string plain, out, why;
        asio::error_code ec;
        const auto r = tls_->Feed(data, n, &plain, &out, &ec, &why);
        tlsOut_ += out;
        if (r == tls::Session::Result::Failed || r == tls::Session::Result::Refused) {
            // A client that greets in plain text (not a TLS handshake record) can read why.
            constexpr char kHandshakeRecord = 0x16;
            if (first && n > 0 && data[0] != kHandshakeRecord)
                tlsOut_ += wire::EncodeRefuse(
                    "this controller speaks TLS only: connect to it with tls://host:port");
            Refuse("TLS: " + why);
            return false;
        }
        // The handshake's next flight goes out now, ahead of any frame.
        if (!tlsOut_.empty()) Enqueue(std::string());
        reader_.Feed(plain.data(), plain.size());
        return true;
    }

    // The frame at the front of the queue becomes the bytes the socket is to take: the
    // handshake's still to go, then the frame's records (none before the session is open).
    // The frame made again as the records that carry it (counted as what it now is).
    void Seal(OutFrame& front) {
        std::string bytes = std::move(tlsOut_);
        tlsOut_.clear();
        if (front.Head().empty()) {
            bytes += tls_->Seal(front.Rest());
        } else {
            std::string plain;
            plain.reserve(front.Size());
            plain.append(front.Head()).append(front.Rest());
            bytes += tls_->Seal(plain);
        }
        front = OutFrame(tally_, std::move(bytes));
    }

    // ---- timeouts: one timer, armed for the earliest deadline that applies ----
    Clock::time_point Due() const {
        if (refused_) return refusedAt_ + kLinger;
        Clock::time_point due = kNever;
        // The wait for a verdict is the server's, not the client's.
        if (!greeted_ && !judging_) due = After(accepted_, limits_.greetingTimeout);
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
        if (!greeted_ && !judging_ && now >= After(accepted_, limits_.greetingTimeout)) {
            if (!nonce_.empty()) LogFailure("", "no proof within " + Ms(limits_.greetingTimeout));
            Refuse(std::string(nonce_.empty() ? "no hello" : "no proof") + " within " +
                   Ms(limits_.greetingTimeout));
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
    tcp::endpoint peer_;  // the client's address and port, for the log and the failures
    asio::steady_timer deadline_, delay_, beat_;
    Clock::time_point lastSent_;          // when the last write began
    const std::shared_ptr<Tally> tally_;  // shared with the frames made for it, wherever they are
    std::optional<std::list<std::weak_ptr<Session>>::iterator> self_;
    // Where it is counted among the connections not yet greeted, until it is greeted.
    std::optional<UngreetedKey> ungreeted_;

    std::unique_ptr<tls::Session> tls_;  // none: plain TCP
    std::string tlsOut_;                 // the session's bytes for the next write
    bool tlsBegun_ = false;
    wire::FrameReader reader_;
    std::size_t held_ = 0;   // bytes of reader_ counted in the server's partial bytes
    bool counted_;           // counted in the server's connections
    std::string admission_;  // the refusal a connection beyond a cap gets; empty when admitted
    bool judging_ = false;   // a proof waits for its verdict
    bool greeted_ = false, reading_ = false, writing_ = false, refused_ = false, closed_ = false;
    bool writingBeat_ = false;  // the frame being written is a heartbeat, which is no progress
    bool heard_ = false;        // the frames just taken held more than heartbeats
    bool drained_ = false;      // the frames being taken are from a read that emptied the socket
    Clock::time_point accepted_, lastProgress_, frameBegan_, refusedAt_, armedFor_ = kNever;

    std::unordered_set<std::uint32_t> ids_;  // requests in flight
    std::size_t inFlight_ = 0;
    std::deque<wire::Frame> waiting_;  // requests that the ordering rule holds back
    int runningReads_ = 0;
    bool runningChange_ = false;
    struct Delayed {
        std::uint32_t id;
        OutFrame frame;
    };
    std::multimap<Clock::time_point, Delayed> delayed_;
    std::deque<OutFrame> out_;  // the first writingFrames_ are on their way while writing_
    std::size_t writingFrames_ = 0;
    std::vector<asio::const_buffer> writeBuffers_;  // of the frames on their way
    bool heldMuch_ = false;  // its unfinished frames took kReturnAfterBytes or more

    std::uint16_t version_ = wire::kVersion;  // as the greeting chose
    std::string nonce_;                       // the challenge sent, until its proof comes
    std::string user_;                        // who the greeting proved, with its grants
    unsigned grants_ = 0;

    struct WatchState {
        std::unique_ptr<sim::SignalWatch> watch;
        std::uint32_t credit;  // pushes the client allows it still (the full push took the first)
        bool wanted;           // its changes wait for room in the queue to the client
    };
    // By the id of the WatchStart that began it. Last: the watches end before what their
    // controller is held by.
    std::map<std::uint32_t, WatchState> watches_;
};

void Server::Impl::Accept(Listener& l) {
    asio::io_context& io = NextContext();
    l.acceptor.async_accept(asio::make_strand(io), [this, &l, &io](const asio::error_code& ec,
                                                                   tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            l.retry.expires_after(kAcceptRetry);
            l.retry.async_wait([this, &l](const asio::error_code& e) {
                if (!e) Accept(l);
            });
            return;
        }
        std::string refusal;
        std::optional<UngreetedKey> from;
        if (connections.fetch_add(1) >= limits.maxConnections) {
            connections.fetch_sub(1);
            refusal = "the server is full: " + std::to_string(limits.maxConnections) +
                      " connections are open";
        } else {
            asio::error_code e;
            from = UngreetedKey(&l, socket.remote_endpoint(e).address());
            if (!e) refusal = AdmitUngreeted(*from);
            if (e || !refusal.empty()) {
                connections.fetch_sub(1);
                from.reset();
                if (e) refusal = "the connection is gone: " + e.message();
            }
        }
        auto session = std::make_shared<Session>(*this, io, l.handler, l.watches, std::move(socket),
                                                 std::move(refusal), std::move(from));
        {
            std::lock_guard lock(sessionsMutex);
            if (stopped) return;
            session->Register(sessions.insert(sessions.end(), session));
        }
        session->Start();
        Accept(l);
    });
}

std::string Server::Impl::AdmitUngreeted(const UngreetedKey& from) {
    std::lock_guard lock(ungreetedMutex);
    if (ungreeted >= limits.maxUngreeted)
        return "the server is busy: " + std::to_string(limits.maxUngreeted) +
               " connections are not yet greeted";
    std::size_t& mine = ungreetedFrom[from];
    if (mine >= limits.maxUngreetedPerAddress)
        return std::to_string(mine) + " connections from " + from.second.to_string() +
               " are not yet greeted, the most one address may have";
    ++mine;
    ++ungreeted;
    return {};
}

void Server::Impl::LeaveUngreeted(const UngreetedKey& from) {
    std::lock_guard lock(ungreetedMutex);
    const auto it = ungreetedFrom.find(from);
    if (it == ungreetedFrom.end()) return;
    if (--it->second == 0) ungreetedFrom.erase(it);
    --ungreeted;
}

void Server::Impl::ReturnMemorySoon() {
    if (returnPending.exchange(true)) return;
    returnTimer->expires_after(kReturnDelay);
    returnTimer->async_wait([this](const asio::error_code& ec) {
        if (ec) return;
        returnPending = false;
        host::ReturnFreeMemory();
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
    returnPending = true;  // for good: the sessions that go now are the server's end
    returnTimer.reset();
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

void Server::ServeTls(std::shared_ptr<tls::Context> context) {
    impl_->tls = std::move(context);
}

void Server::SetLog(std::function<void(const std::string&)> log) {
    impl_->log = std::move(log);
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
