#include "connector/ZelLinkCore.h"

#include "auth/ZelAuth.h"

#include "platform/ZelQuote.h"
#include "platform/ZelSocketWait.h"
#include "platform/ZelTrace.h"
#include "wire/ZelWire.h"

#include <asio/bind_allocator.hpp>

#include <map>
#include <mutex>
#include <tuple>

namespace zel::conn {

void EmbeddedLink::Send(const std::shared_ptr<Requests>& table, std::uint32_t id,
                        const RequestText& request) {
    sim::Answer a = handler_(request.access, request.command, request.options);
    Outcome out{S_OK, a.status, std::move(a.text)};
    if (a.delayMs == 0)
        table->Complete(id, std::move(out));
    else
        table->CompleteAt(id, std::move(out), Clock::now() + std::chrono::milliseconds(a.delayMs));
}

namespace {

// What one socket reads at a time; a larger answer arrives in several reads.
constexpr std::size_t kReadChunk = 32 * 1024;
// What one wake-up of a socket reads at most before it lets the other sockets have the thread:
// a whole large answer, so that it costs one wake-up rather than one a chunk.
constexpr std::size_t kReadPerWake = 4 * 1024 * 1024;
// What one write takes from the queue at most, so that a long queue goes out in a few calls.
constexpr std::size_t kWriteBatch = 256 * 1024;
// Bytes of requests a link keeps waiting for a controller that does not take them; a request
// beyond this fails at once instead of growing the queue without end.
constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;
// How long a caller reading its own answer waits on the socket before it looks whether the
// socket was given up meanwhile.
constexpr auto kCallerWaitSlice = std::chrono::milliseconds(50);
// After an extra socket could not be opened, how long the link does with the ones it has.
constexpr auto kExtraSocketPause = std::chrono::seconds(1);

std::string Ms(std::uint32_t ms) {
    return std::to_string(ms) + " ms";
}

std::string CannotProveText(std::uint16_t version, const std::string& user) {
    return "the controller speaks protocol version " + std::to_string(version) +
           ", which cannot prove itself; refused because user " + text::Quote(user) +
           " is configured for it";
}

}  // namespace

void TcpLink::Core::Carry(Endings& endings) {
    for (Ending& e : endings.requests) {
        const auto table = e.table.lock();
        if (!table) continue;
        if (e.hr == S_OK)
            table->Complete(e.id, std::move(e.out));
        else
            table->Fail(e.id, e.hr, e.what);
    }
    for (const std::uint64_t key : endings.watches) Hand(key);
}

void TcpLink::Core::Send(const std::shared_ptr<Requests>& table, std::uint32_t id,
                         const RequestText& request) {
    std::unique_lock lock(m_);
    const ChannelPtr ch = ChooseLocked();
    if (EnqueueLocked(lock, ch, table, id, request, NewWireLocked()) != 0) FlushLocked(lock, ch);
}

void TcpLink::Core::SendSync(const std::shared_ptr<Requests>& table, std::uint32_t id,
                             const RequestText& request) {
    const Clock::time_point until = table->Deadline(id);
    std::unique_lock lock(m_);
    const ChannelPtr ch = ChooseLocked();
    if (EnqueueLocked(lock, ch, table, id, request, NewWireLocked()) == 0) return;
    // Alone on a ready socket: this thread reads the answer itself, which spares the hand-over
    // from the pool's thread (a wake-up of this one) on the way back. Whatever else arrives
    // meanwhile (a push of a watch on the socket, the answer of a request that joined) it routes
    // as the pool would.
    const bool alone = ch->state == State::Ready && ch->load == 1 && ch->reader == Channel::kPool &&
                       ch->frames.Buffered() == 0;
    if (alone) {
        ch->reader = Channel::kCaller;
        ++ch->outside;
    }
    FlushLocked(lock, ch);
    if (lock.owns_lock()) lock.unlock();
    if (alone) ReadOwn(ch, *table, id, until);
}

void TcpLink::Core::ReadOwn(const ChannelPtr& ch, const Requests& table, std::uint32_t id,
                            Clock::time_point until) {
    // Whatever happens here, the socket goes back to the pool.
    struct Back {
        Core& core;
        const ChannelPtr& ch;
        bool done = false;
        ~Back() {
            if (done) return;
            std::lock_guard lock(core.m_);
            try {
                core.HandBackLocked(ch);
            } catch (...) {
                // The wait's memory is the channel's own; only were it in use could this fail,
                // and the socket would be deaf: its requests would end by their timeouts.
            }
        }
    } back{*this, ch};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        // A socket given up meanwhile is shut down, which ends this wait at once where the system
        // lets a shutdown end a wait (Winsock under Wine does not): the wait goes in slices.
        const int ready =
            left.count() > 0
                ? net::WaitReadable(ch->socket.native_handle(),
                                    static_cast<int>(std::min(left, kCallerWaitSlice).count()))
                : 0;
        Taken taken;
        if (ready > 0) taken = TakeOutside(*ch);
        Endings endings;
        std::unique_lock lock(m_);
        bool done = ch->state == State::Dead || ready < 0 || left.count() <= 0;
        if (!done && ready > 0)
            done = !TakenLocked(ch, taken, endings) || !wireOf_.count({&table, id});
        if (done) {
            back.done = true;
            HandBackLocked(ch);
        }
        lock.unlock();
        Carry(endings);
        if (done) return;
    }
}

void TcpLink::Core::HandBackLocked(const ChannelPtr& ch) {
    LeaveLocked(ch);
    // The wait armed before the caller took over may have fired meanwhile and stood aside.
    if (ch->reader.exchange(Channel::kPool) == Channel::kCallerNoWait && ch->state != State::Dead)
        WaitLocked(ch);
}

TcpLink::Core::ChannelPtr TcpLink::Core::ChooseLocked() {
    if (const auto a = affinity_.find(std::this_thread::get_id()); a != affinity_.end())
        for (const ChannelPtr& c : channels_)
            if (c.get() == a->second.channel) return c;
    return PickLocked(Clock::now());
}

std::uint32_t TcpLink::Core::NewWireLocked() {
    std::uint32_t wire;
    do {
        wire = nextWire_++;
    } while (wire == 0 || flights_.count(wire) || byWire_.count(wire) || own_.count(wire));
    return wire;
}

std::uint32_t TcpLink::Core::EnqueueLocked(std::unique_lock<std::mutex>& lock, const ChannelPtr& ch,
                                           const std::shared_ptr<Requests>& table, std::uint32_t id,
                                           const RequestText& request, std::uint32_t wire) {
    const auto caller = std::this_thread::get_id();
    const Flight made{table, table.get(), id, ch.get(), caller, table->Deadline(id)};
    std::string frame = RequestFrameLocked(*ch, wire, request, &made);
    const std::size_t queued = queuedBytes_, size = frame.size();
    if (!ch->queue.empty() && queued + size > kMaxQueuedBytes) {
        lock.unlock();
        table->Fail(id, kTimedOut,
                    "was not sent: the controller takes no more requests (" +
                        std::to_string(queued) + " bytes wait to be sent to it)");
        return 0;
    }
    const auto flight = flights_.emplace(wire, made).first;
    Affinity* a;
    try {
        wireOf_[{table.get(), id}] = wire;
        a = &affinity_[caller];
        ch->queue.emplace_back(wire, std::move(frame));
    } catch (...) {
        wireOf_.erase({table.get(), id});
        flights_.erase(flight);
        throw;
    }
    a->channel = ch.get();
    ++a->inFlight;
    ++ch->load;
    queuedBytes_ += size;
    return wire;
}

std::string TcpLink::Core::RequestFrameLocked(const Channel& ch, std::uint32_t wire,
                                              const RequestText& r, const Flight* flight) const {
    if (ch.state != State::Ready)
        return wire::EncodeRequest(wire, r.access, r.url, r.command, r.options);
    const bool bounded = ch.version >= wire::kMutualVersion;
    // The table's lock is taken under the link's: a table never calls its link under its own.
    if (flight)
        if (const auto table = flight->table.lock()) table->Bounded(flight->local, bounded);
    if (!bounded) return wire::EncodeRequest(wire, r.access, r.url, r.command, r.options);
    std::uint64_t deadline = 0;
    if (flight && flight->until != Clock::time_point::max()) {
        // The controller's clock runs at least as far as ours since its welcome: when the
        // caller stops waiting here, the deadline has passed there.
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(flight->until - ch.t0).count();
        deadline = ch.clock0 + static_cast<std::uint64_t>(std::max<decltype(ms)>(ms, 0));
    }
    return wire::EncodeRequest2(wire, deadline, r.access, r.url, r.command, r.options);
}

void TcpLink::Core::UpgradeQueueLocked(Channel& ch) {
    // Queued frames count against the queue's bound; the stops held ready for the watches on ch
    // count once they are queued.
    const auto upgrade = [&](std::uint32_t id, std::string& frame, bool queued) {
        wire::Frame f;
        std::string why;
        if (id == 0 ||
            !wire::DecodeBody(std::string_view(frame).substr(wire::kLengthBytes), &f, &why) ||
            f.type != wire::FrameType::Request)
            return;
        const auto flight = flights_.find(id);
        std::string next =
            RequestFrameLocked(ch, id, RequestText{f.access, f.url, f.command, f.options},
                               flight == flights_.end() ? nullptr : &flight->second);
        if (queued) {
            queuedBytes_ += next.size();
            queuedBytes_ -= frame.size();
        }
        frame.swap(next);
    };
    for (auto& [id, frame] : ch.queue) upgrade(id, frame, true);
    for (auto& [key, w] : watches_)
        if (w.channel == &ch)
            for (auto& [id, frame] : w.stop) upgrade(id, frame, false);
}

void TcpLink::Core::FlushLocked(std::unique_lock<std::mutex>& lock, const ChannelPtr& ch) {
    if (ch->state != State::Ready || ch->writeBusy || !BatchLocked(ch)) return;
    // This thread becomes the socket's writer: the others queue behind it meanwhile.
    ch->writeBusy = true;
    ++ch->outside;
    lock.unlock();
    WriteDirect(ch);
}

void TcpLink::Core::WriteDirect(const ChannelPtr& ch) {
    for (;;) {
        // Without the lock, so that a send the system holds up (or a thread switch inside it)
        // keeps no other sender or reader of the link waiting.
        asio::error_code ec;
        const std::size_t n = ch->socket.write_some(asio::buffer(ch->writing), ec);
        std::lock_guard lock(m_);
        const bool whole = !ec && n == ch->writing.size();
        if (ch->state == State::Ready && whole && BatchLocked(ch)) continue;
        LeaveLocked(ch);
        if (ch->state == State::Ready && whole) {
            ch->writeBusy = false;
            IdleLocked(*ch);
        } else if (ch->state == State::Dead) {
            // Given up meanwhile: the refusal it was to say, as after any write.
            ch->writeBusy = false;
            if (!ch->farewell.empty() && whole) {
                ch->writing.swap(ch->farewell);
                ch->farewell.clear();
                WriteOutLocked(ch);
            } else {
                CloseLocked(ch);
            }
        } else {
            // The rest goes out as the controller reads, within the send timeout; a failure
            // shows there too.
            ArmLocked(ch, target_.connectTimeoutMs);
            ch->written = ec ? 0 : n;
            WriteSomeLocked(ch);
        }
        return;
    }
}

void TcpLink::Core::LeaveLocked(const ChannelPtr& ch) {
    if (--ch->outside == 0 && ch->closeWanted) CloseLocked(ch);
}

TcpLink::Core::ChannelPtr TcpLink::Core::PickLocked(Clock::time_point now) {
    // The least busy ready socket, else the least busy one still connecting.
    ChannelPtr best;
    bool allBusy = true;
    for (const ChannelPtr& ch : channels_) {
        if (ch->state == State::Ready && ch->load == 0) allBusy = false;
        const bool better =
            !best || (ch->state == State::Ready && best->state != State::Ready) ||
            ((ch->state == State::Ready) == (best->state == State::Ready) && ch->load < best->load);
        if (better) best = ch;
    }
    if (!best) return OpenLocked();
    // Every socket has work: open another for the requests after this one, unless the last
    // attempt failed a moment ago (the controller may take only so many).
    if (allBusy && channels_.size() < target_.maxSockets && now >= noExtraUntil_) OpenLocked();
    return best;
}

TcpLink::Core::ChannelPtr TcpLink::Core::OpenLocked() {
    // The link's sockets spread over the pool's threads, like the links themselves.
    auto ch = std::make_shared<Channel>(pool_.Io());
    channels_.push_back(ch);
    ArmLocked(ch, target_.connectTimeoutMs);
    asio::error_code ec;
    const auto address = asio::ip::make_address(target_.host, ec);
    auto self = shared_from_this();
    if (!ec) {
        ch->candidates.emplace_back(address, target_.port);
        ConnectNextLocked(ch);
        return ch;
    }
    ch->resolver = std::make_unique<tcp::resolver>(ch->socket.get_executor());
    ch->resolver->async_resolve(
        target_.host, std::to_string(target_.port),
        [self, ch](const asio::error_code& e, const tcp::resolver::results_type& found) {
            std::unique_lock lock(self->m_);
            if (ch->state == State::Dead) return;
            if (e) {
                Endings endings;
                self->KillLocked(ch, kCannotConnect,
                                 "could not reach the controller (" + e.message() + ")", endings);
                lock.unlock();
                self->Carry(endings);
                return;
            }
            for (const auto& entry : found) ch->candidates.push_back(entry.endpoint());
            self->ConnectNextLocked(ch);
        });
    return ch;
}

void TcpLink::Core::ConnectNextLocked(const ChannelPtr& ch) {
    const tcp::endpoint next = ch->candidates.front();
    ch->candidates.erase(ch->candidates.begin());
    asio::error_code ignored;
    ch->socket.close(ignored);
    ZEL_TRACE("connection",
              "link opening to " + next.address().to_string() + ":" + std::to_string(next.port()));
    ch->socket.async_connect(next, [self = shared_from_this(), ch](const asio::error_code& e) {
        self->Connected(ch, e);
    });
}

void TcpLink::Core::Connected(const ChannelPtr& ch, const asio::error_code& ec) {
    Endings endings;
    {
        std::lock_guard lock(m_);
        if (ch->state != State::Connecting) return;  // given up meanwhile
        if (ec && !ch->candidates.empty()) {
            ConnectNextLocked(ch);  // the host's next address
        } else if (ec) {
            KillLocked(ch, kCannotConnect, "could not reach the controller (" + ec.message() + ")",
                       endings);
        } else {
            asio::error_code ignored;
            ch->socket.set_option(tcp::no_delay(true), ignored);
            // Writes and further reads are tried at once, on whichever thread has the bytes.
            ch->socket.non_blocking(true, ignored);
            ch->state = State::Greeting;
            ch->buffer = std::make_unique<char[]>(kReadChunk);
            if (BeginLocked(ch, endings)) WaitLocked(ch);
        }
    }
    Carry(endings);
}

void TcpLink::Core::ArmLocked(const ChannelPtr& ch, std::uint32_t ms) {
    ch->timer.expires_after(std::chrono::milliseconds(ms));
    ch->timer.async_wait(
        [self = shared_from_this(), ch](const asio::error_code& ec) { self->OnTimer(ch, ec); });
}

void TcpLink::Core::OnTimer(const ChannelPtr& ch, const asio::error_code& ec) {
    if (ec) return;  // re-armed or cancelled
    Endings endings;
    {
        std::lock_guard lock(m_);
        if (ch->timer.expiry() > Clock::now()) return;  // re-armed after this one fired
        const std::string within = Ms(target_.connectTimeoutMs);
        switch (ch->state) {
            case State::Connecting:
                KillLocked(ch, kTimedOut, "got no connection to the controller within " + within,
                           endings);
                break;
            case State::Greeting:
                KillLocked(ch, kTimedOut, "got no greeting from the controller within " + within,
                           endings);
                break;
            case State::Ready:
                if (ch->writeBusy)
                    KillLocked(ch, kConnectionLost,
                               "lost its connection: the controller took no data for " + within,
                               endings);
                else if (ch->load == 0 && !WatchedLocked(ch.get()))
                    // Idle: closed by us before the controller closes it for idleness, which it
                    // could do just as a request is on its way. Nothing is on it to fail.
                    KillLocked(ch, kConnectionLost, "was not sent: the socket was idle", endings);
                break;
            case State::Dead:
                CloseLocked(ch);  // a farewell that did not get out in time
                break;
        }
    }
    Carry(endings);
}

bool TcpLink::Core::BatchLocked(const ChannelPtr& ch) {
    // A request that ended meanwhile (its time ran out) is not sent at all; the link's own frames
    // are.
    const auto wanted = [this](std::uint32_t id) {
        return id == 0 || flights_.count(id) || own_.count(id);
    };
    // The batch's room is taken before a frame leaves the queue, so that a lack of memory cannot
    // lose one half-way: short of it, the frames go one at a time.
    // A lone frame is sent from its own buffer.
    std::size_t room = 0, frames = 0;
    for (const auto& [id, frame] : ch->queue) {
        if (room >= kWriteBatch) break;
        if (wanted(id)) room += frame.size(), ++frames;
    }
    ch->writing.clear();
    bool batch = frames > 1;
    try {
        if (batch) ch->writing.reserve(room);
    } catch (const std::bad_alloc&) {
        batch = false;
    }
    while (!ch->queue.empty() && ch->writing.size() < kWriteBatch) {
        auto& [id, frame] = ch->queue.front();
        const std::size_t size = frame.size();  // a lone frame is swapped out of its place
        if (wanted(id)) {
            if (!batch) {
                if (!ch->writing.empty()) break;
                ch->writing.swap(frame);
            } else if (ch->writing.size() + size > ch->writing.capacity()) {
                break;
            } else {
                ch->writing += frame;
            }
        }
        queuedBytes_ -= size;
        ch->queue.pop_front();
    }
    if (ch->writing.empty()) return false;
    if (ch->tls) ch->writing = SealLocked(*ch, std::move(ch->writing));
    ch->lastSent = Clock::now();
    return true;
}

void TcpLink::Core::WriteLocked(const ChannelPtr& ch) {
    if (!BatchLocked(ch)) return;
    ArmLocked(ch, target_.connectTimeoutMs);
    WriteOutLocked(ch);
}

void TcpLink::Core::WriteOutLocked(const ChannelPtr& ch) {
    ch->writeBusy = true;
    ch->written = 0;
    WriteSomeLocked(ch);
}

void TcpLink::Core::WriteSomeLocked(const ChannelPtr& ch) {
    // Piece by piece rather than one composed write: every step is started under the link's
    // lock, the continuation of a long write included.
    ch->socket.async_write_some(
        asio::buffer(ch->writing) + ch->written,
        [self = shared_from_this(), ch](const asio::error_code& e, std::size_t n) {
            self->Written(ch, e, n);
        });
}

void TcpLink::Core::Written(const ChannelPtr& ch, const asio::error_code& ec, std::size_t n) {
    Endings endings;
    {
        std::lock_guard lock(m_);
        ch->written += n;
        if (!ec && ch->written < ch->writing.size() && ch->socket.is_open()) {
            // Progress: the controller takes data, so its send deadline starts again.
            if (ch->state == State::Ready) ArmLocked(ch, target_.connectTimeoutMs);
            WriteSomeLocked(ch);
            return;
        }
        ch->writeBusy = false;
        if (ch->state == State::Dead) {
            if (!ch->farewell.empty() && !ec) {
                ch->writing.swap(ch->farewell);
                ch->farewell.clear();
                WriteOutLocked(ch);
            } else {
                CloseLocked(ch);
            }
            return;
        }
        if (ec) {
            if (ch->state == State::Greeting)
                KillLocked(ch, kCannotConnect,
                           "could not reach the controller (" + ec.message() + ")", endings);
            else
                KillLocked(ch, kConnectionLost, "lost its connection (" + ec.message() + ")",
                           endings);
        } else if (ch->state == State::Ready) {
            ch->timer.cancel();
            WriteLocked(ch);
            IdleLocked(*ch);
        } else if (ch->state == State::Greeting && !ch->tlsPending.empty()) {
            ch->writing.swap(ch->tlsPending);
            ch->tlsPending.clear();
            WriteOutLocked(ch);
        } else if (ch->state == State::Greeting && !ch->proof.empty()) {
            ch->writing.swap(ch->proof);
            ch->proof.clear();
            WriteOutLocked(ch);
        }
        // Greeting: the hello is out; the deadline stays the connect timeout's.
    }
    Carry(endings);
}

void TcpLink::Core::WaitLocked(const ChannelPtr& ch) {
    // A wait rather than a read, so that a caller may take the socket over while it is armed.
    ch->socket.async_wait(
        tcp::socket::wait_read,
        asio::bind_allocator(
            SlotAllocator<void>(ch->waitMemory),
            [self = shared_from_this(), ch](const asio::error_code& e) { self->Readable(ch, e); }));
}

void TcpLink::Core::Readable(const ChannelPtr& ch, const asio::error_code& waitError) {
    // A caller reads the socket and has what woke this wait: stand aside without the lock.
    std::uint8_t caller = Channel::kCaller;
    if (ch->reader.compare_exchange_strong(caller, Channel::kCallerNoWait)) return;
    Endings endings;
    std::unique_lock lock(m_);
    if (ch->state == State::Dead) return;
    if (ch->reader == Channel::kCaller) {  // it took over just now
        ch->reader = Channel::kCallerNoWait;
        return;
    }
    bool reading;
    if (waitError) {
        LostLocked(ch, waitError, endings);
        reading = false;
    } else if (ch->state == State::Ready) {
        // Read and taken apart without the lock, so that senders and the link's other sockets
        // do not wait on a large answer.
        ch->reader = Channel::kPoolReading;
        ++ch->outside;
        lock.unlock();
        Taken taken = TakeOutside(*ch);
        lock.lock();
        LeaveLocked(ch);
        ch->reader = Channel::kPool;
        if (ch->state == State::Dead) return;  // its requests have failed meanwhile
        reading = TakenLocked(ch, taken, endings);
    } else {
        // The greeting: small, and taken under the lock.
        asio::error_code ec;
        const std::size_t n = ch->socket.read_some(asio::buffer(ch->buffer.get(), kReadChunk), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            reading = true;
        } else if (ec) {
            LostLocked(ch, ec, endings);
            reading = false;
        } else {
            reading = GreetingBytesLocked(ch, n, endings);
        }
    }
    if (reading) WaitLocked(ch);
    lock.unlock();
    Carry(endings);
}

Taken TcpLink::Core::TakeOutside(Channel& ch) {
    Taken t;
    try {
        // A whole large answer in one wake-up, up to a bound that lets the other sockets have
        // the thread.
        for (std::size_t taken = 0; taken < kReadPerWake;) {
            const std::size_t n =
                ch.socket.read_some(asio::buffer(ch.buffer.get(), kReadChunk), t.ec);
            if (t.ec) break;
            if (ch.tls) {
                std::string plain, out;
                if (ch.tls->Feed(ch.buffer.get(), n, &plain, &out, &t.ec, &t.why) ==
                    tls::Session::Result::Failed)
                    break;
                ch.frames.Feed(plain.data(), plain.size());
            } else {
                ch.frames.Feed(ch.buffer.get(), n);
            }
            t.heard = true;
            taken += n;
            if (n < kReadChunk) break;
        }
        if (t.ec == asio::error::would_block || t.ec == asio::error::try_again) t.ec = {};
        wire::Frame frame;
        while ((t.result = ch.frames.Next(&frame, &t.why)) == wire::FrameReader::Result::Frame)
            t.frames.push_back(std::move(frame));
    } catch (const std::bad_alloc&) {
        // Bytes of the stream are lost: the socket ends, after the frames taken so far.
        t.ec = asio::error::no_memory;
        t.result = wire::FrameReader::Result::NeedMore;
    }
    return t;
}

bool TcpLink::Core::TakenLocked(const ChannelPtr& ch, Taken& taken, Endings& endings) {
    if (taken.heard) ch->lastHeard = Clock::now();
    // The answers before a close are still answers: frames first, then the failure.
    for (wire::Frame& f : taken.frames)
        if (!RouteLocked(ch, f, endings)) return false;
    if (taken.result == wire::FrameReader::Result::Error) {
        // Say why before hanging up, so the other side's log shows it.
        KillLocked(ch, kBadFrame,
                   "failed: the controller sent a malformed frame (" + taken.why + ")", endings,
                   taken.why);
        return false;
    }
    if (taken.ec) {
        LostLocked(ch, taken.ec, endings);
        return false;
    }
    return true;
}

void TcpLink::Core::LostLocked(const ChannelPtr& ch, const asio::error_code& ec, Endings& endings) {
    const bool closed = ec == asio::error::eof;
    if (ch->state == State::Greeting)
        KillLocked(ch, kCannotConnect,
                   closed ? "could not reach the controller (the controller closed the "
                            "connection during the greeting)"
                          : "could not reach the controller (" + ec.message() + ")",
                   endings);
    else if (ec == asio::error::no_memory)
        // Bytes of the stream were lost with the memory to take them: the socket ends, and its
        // requests fail as any other request short of memory does.
        KillLocked(ch, E_OUTOFMEMORY, "lost its connection (" + ec.message() + ")", endings);
    else
        KillLocked(ch, kConnectionLost,
                   closed ? "lost its connection: the controller closed it"
                          : "lost its connection (" + ec.message() + ")",
                   endings);
}

std::string TcpLink::Core::AnswerChallengeLocked(const ChannelPtr& ch, const wire::Frame& challenge,
                                                 HRESULT* hr) {
    if (target_.user.empty())
        return "the controller asks who connects: name a user for it in the [users] section of "
               "the settings";
    if (ch->proved) return "the controller challenged twice";
    if (challenge.versionLow < wire::kAuthVersion || challenge.versionLow > wire::kHighestVersion)
        return "the controller challenged with protocol version " +
               std::to_string(challenge.versionLow);
    if (challenge.versionLow < wire::kMutualVersion) {
        *hr = E_ACCESSDENIED;
        return CannotProveText(challenge.versionLow, target_.user);
    }
    ch->serverNonce = challenge.bytes;
    ch->clientNonce = auth::Nonce();
    const std::string binding = ChannelBinding(*ch);
    const std::string proof =
        ch->clientNonce.empty()
            ? std::string()
            : auth::ClientProof(target_.secret, auth::Greeting{ch->serverNonce, ch->clientNonce,
                                                               target_.user, binding});
    if (proof.empty()) return "the platform's cryptography failed";
    ch->proved = true;
    std::string frame = SealLocked(*ch, wire::EncodeProof2(target_.user, proof, ch->clientNonce));
    if (ch->writeBusy) {
        ch->proof = std::move(frame);  // once the hello is out
    } else {
        ch->writing = std::move(frame);
        WriteOutLocked(ch);
    }
    return {};
}

std::string TcpLink::Core::WelcomeFaultLocked(const Channel& ch, const wire::Frame& welcome,
                                              HRESULT* hr) const {
    *hr = kCannotConnect;
    const bool second = welcome.type == wire::FrameType::Welcome2;
    const std::uint16_t v = welcome.versionLow;
    if ((welcome.type != wire::FrameType::Welcome && !second) || v < wire::kVersion ||
        v > wire::kHighestVersion || second != (v >= wire::kMutualVersion))
        return "the controller did not greet with protocol version " +
               std::to_string(wire::kVersion) + " to " + std::to_string(wire::kHighestVersion);
    if (target_.user.empty()) return {};
    // A user is configured: the controller must prove it holds the user's secret too.
    *hr = E_ACCESSDENIED;
    if (!second) return CannotProveText(v, target_.user);
    if (welcome.bytes.empty() || !ch.proved)
        return "the controller greeted without authentication although user " +
               text::Quote(target_.user) + " is configured for it";
    const std::string binding = ChannelBinding(ch);
    if (!auth::IsServerProof(target_.secret,
                             auth::Greeting{ch.serverNonce, ch.clientNonce, target_.user, binding},
                             welcome.bytes))
        return "the controller could not prove that it holds user " + text::Quote(target_.user) +
               "'s secret";
    return {};
}

bool TcpLink::Core::FramesLocked(const ChannelPtr& ch, Endings& endings) {
    for (;;) {
        wire::Frame frame;
        std::string why;
        const auto r = ch->frames.Next(&frame, &why);
        if (r == wire::FrameReader::Result::NeedMore) return true;
        if (ch->state == State::Greeting) {
            HRESULT hr = kCannotConnect;
            if (r == wire::FrameReader::Result::Error)
                why = "malformed greeting from the controller (" + why + ")";
            else if (frame.type == wire::FrameType::Refuse)
                why = "the controller refused the connection (" + frame.text + ")";
            else if (frame.type == wire::FrameType::Challenge) {
                why = AnswerChallengeLocked(ch, frame, &hr);
                if (why.empty()) continue;  // the welcome comes after the proof
            } else {
                why = WelcomeFaultLocked(*ch, frame, &hr);
                if (why.empty() && ch->frames.Buffered() != 0) {
                    // A frame already behind the welcome would answer a request never sent.
                    hr = kCannotConnect;
                    why = "the controller sent data before any request";
                }
            }
            if (!why.empty()) {
                KillLocked(ch, hr,
                           hr == E_ACCESSDENIED ? "was not sent: " + why
                                                : "could not reach the controller (" + why + ")",
                           endings);
                return false;
            }
            ch->state = State::Ready;
            ch->version = frame.versionLow;
            ch->serverNonce.clear();
            ch->clientNonce.clear();
            if (ch->version >= wire::kMutualVersion) {
                ch->clock0 = frame.clock;
                ch->t0 = ch->lastHeard = ch->lastSent = Clock::now();
                ch->serverBeatMs = frame.heartbeatMs;
                UpgradeQueueLocked(*ch);
                BeatLocked(ch);
            }
            ZEL_TRACE("connection",
                      "link open: greeted with protocol version " + std::to_string(ch->version));
            ch->timer.cancel();
            WatchesReadyLocked(ch, endings);
            if (!ch->writeBusy) WriteLocked(ch);
            IdleLocked(*ch);
            continue;
        }
        if (r == wire::FrameReader::Result::Error) {
            KillLocked(ch, kBadFrame, "failed: the controller sent a malformed frame (" + why + ")",
                       endings, why);
            return false;
        }
        if (!RouteLocked(ch, frame, endings)) return false;
    }
}

bool TcpLink::Core::RouteLocked(const ChannelPtr& ch, wire::Frame& frame, Endings& endings) {
    switch (frame.type) {
        case wire::FrameType::Answer: {
            if (WatchAnswerLocked(ch, frame)) return true;
            // An answer to an identifier that timed out or never existed is dropped.
            const auto it = flights_.find(frame.id);
            if (it == flights_.end() || it->second.channel != ch.get()) return true;
            endings.requests.push_back(Ending{std::move(it->second.table),
                                              it->second.local,
                                              S_OK,
                                              Outcome{S_OK, frame.status, std::move(frame.text)},
                                              {}});
            LandLocked(it);
            return true;
        }
        case wire::FrameType::Push:
            return PushLocked(ch, frame, endings);
        case wire::FrameType::Heartbeat:
            if (ch->version >= wire::kMutualVersion) return true;  // its arrival was the point
            KillLocked(ch, kBadFrame,
                       "failed: the controller sent a heartbeat on a connection of protocol "
                       "version " +
                           std::to_string(ch->version),
                       endings, "a heartbeat below protocol version 4");
            return false;
        case wire::FrameType::Refuse:
            KillLocked(ch, kConnectionLost,
                       "failed: the controller refused the connection (" + frame.text + ")",
                       endings);
            return false;
        default:
            KillLocked(ch, kBadFrame,
                       "failed: the controller sent a frame of type " +
                           std::to_string(static_cast<int>(frame.type)) + " where answers belong",
                       endings);
            return false;
    }
}

void TcpLink::Core::BeatLocked(const ChannelPtr& ch) {
    auto due = Clock::time_point::max();
    if (ch->serverBeatMs > 0)
        due = ch->lastHeard + std::chrono::milliseconds(2 * std::uint64_t{ch->serverBeatMs} + 100);
    if (target_.heartbeatMs > 0)
        due = std::min(due, ch->lastSent + std::chrono::milliseconds(target_.heartbeatMs));
    if (due == Clock::time_point::max()) return;
    ch->beat.expires_at(due);
    ch->beat.async_wait(
        [self = shared_from_this(), ch](const asio::error_code& ec) { self->OnBeat(ch, ec); });
}

void TcpLink::Core::OnBeat(const ChannelPtr& ch, const asio::error_code& ec) {
    if (ec) return;
    Endings endings;
    {
        std::lock_guard lock(m_);
        if (ch->state != State::Ready) return;
        const auto now = Clock::now();
        const std::uint64_t limit = 2 * std::uint64_t{ch->serverBeatMs} + 100;
        if (ch->serverBeatMs > 0 && now - ch->lastHeard >= std::chrono::milliseconds(limit)) {
            // A stalled controller, or a path that died without a reset: its requests would only
            // time out, and its watches would show frozen values without an error.
            KillLocked(ch, kTimedOut,
                       "failed: the controller has sent nothing for " + std::to_string(limit) +
                           " ms (heartbeat every " + Ms(ch->serverBeatMs) +
                           "): the link is given up",
                       endings);
        } else {
            // Only a socket with work on it says it is there: an idle one is to close by
            // idleCloseMs, and the controller needs nothing from it.
            const bool busy = ch->load > 0 || WatchedLocked(ch.get());
            if (target_.heartbeatMs > 0 &&
                now - ch->lastSent >= std::chrono::milliseconds(target_.heartbeatMs)) {
                if (busy && !ch->writeBusy && ch->queue.empty())
                    OwnLocked(ch, 0, wire::EncodeHeartbeat());  // its write notes the time
                else
                    ch->lastSent = now;  // nothing to say, or it is on its way already
            }
            BeatLocked(ch);
        }
    }
    Carry(endings);
}

void TcpLink::Core::CloseLocked(const ChannelPtr& ch) {
    ch->timer.cancel();
    ch->beat.cancel();
    if (ch->outside > 0) {
        ch->closeWanted = true;  // the last of them closes it
        // A caller waiting on the socket for its answer hears of it at once.
        const std::uint8_t reader = ch->reader;
        if (reader == Channel::kCaller || reader == Channel::kCallerNoWait) {
            asio::error_code ignored;
            ch->socket.shutdown(tcp::socket::shutdown_both, ignored);
        }
        return;
    }
    asio::error_code ignored;
    // Cancelled first: a close alone leaves a send the peer never took pending on some
    // systems (Wine), with the buffer of a channel that is about to go.
    ch->socket.cancel(ignored);
    ch->socket.shutdown(tcp::socket::shutdown_both, ignored);
    ch->socket.close(ignored);
}

void TcpLink::Core::KillLocked(const ChannelPtr& ch, HRESULT hr, const std::string& what,
                               Endings& endings, const std::string& farewell) {
    ZEL_TRACE("connection", "link closed: " + what + " (" + zel::trace::Hr(hr) + ")");
    // An extra socket that could not be opened tells the link to make do for a while.
    if (ch->state != State::Ready && ch->load == 0 && channels_.size() > 1)
        noExtraUntil_ = Clock::now() + kExtraSocketPause;
    ch->state = State::Dead;
    if (ch->resolver) ch->resolver->cancel();
    if (farewell.empty()) {
        CloseLocked(ch);
    } else {
        // Written after the write in progress, if any; the timer closes the socket regardless.
        ch->farewell = SealLocked(*ch, wire::EncodeRefuse(farewell));
        ArmLocked(ch, target_.connectTimeoutMs);
        if (!ch->writeBusy) {
            ch->writing.swap(ch->farewell);
            ch->farewell.clear();
            WriteOutLocked(ch);
        }
    }
    for (const auto& [id, frame] : ch->queue) queuedBytes_ -= frame.size();
    ch->queue.clear();
    // The buffers stay with the channel until its last handler lets it go: the system may still
    // be using them for the operations the close cancelled.
    for (auto it = flights_.begin(); it != flights_.end();) {
        if (it->second.channel == ch.get()) {
            endings.requests.push_back(
                Ending{std::move(it->second.table), it->second.local, hr, {}, what});
            it = LandLocked(it);
        } else {
            ++it;
        }
    }
    WatchesLostLocked(ch, hr, what);
    channels_.remove(ch);
}

void TcpLink::Core::IdleLocked(const Channel& ch) noexcept {
    if (ch.state != State::Ready || ch.writeBusy || ch.load != 0 || target_.idleCloseMs == 0 ||
        WatchedLocked(&ch))
        return;
    for (const ChannelPtr& c : channels_) {
        if (c.get() != &ch) continue;
        try {
            ArmLocked(c, target_.idleCloseMs);
        } catch (const std::bad_alloc&) {
            // Closing an idle socket is an economy, not worth failing what made it idle (a
            // request landing, a watch's stop): short of memory it stays open, and the next
            // request that lands on it looks again.
        }
        return;
    }
}

TcpLink::Core::Flights::iterator TcpLink::Core::LandLocked(Flights::iterator it) {
    const Flight& flight = it->second;
    if (--flight.channel->load == 0) IdleLocked(*flight.channel);
    const auto a = affinity_.find(flight.caller);
    if (a != affinity_.end() && --a->second.inFlight == 0) affinity_.erase(a);
    wireOf_.erase({flight.owner, flight.local});
    return flights_.erase(it);
}

void TcpLink::Core::Forget(const Requests& table, std::uint32_t id) {
    std::lock_guard lock(m_);
    const auto wire = wireOf_.find({&table, id});
    if (wire == wireOf_.end()) return;
    const auto it = flights_.find(wire->second);
    if (it != flights_.end()) LandLocked(it);
}

void TcpLink::Core::Close() {
    Endings endings;
    std::lock_guard lock(m_);
    // Every connection stopped its watches before it let the link go; none may start again.
    watches_.clear();
    if (const auto timer = retry_.lock()) timer->cancel();
    while (!channels_.empty()) {
        const ChannelPtr ch = channels_.front();
        KillLocked(ch, E_ABORT, "was cancelled: the link was closed", endings);
    }
    // Every connection that used the link has ended its requests already: nobody to tell.
}

namespace {
using TargetKey =
    std::tuple<std::string, std::uint16_t, std::uint32_t, unsigned, std::uint32_t, std::string,
               std::string, bool, std::string, std::string, std::uint32_t>;
std::mutex g_linksMutex;
std::map<TargetKey, std::weak_ptr<TcpLink>> g_links;
}  // namespace

std::shared_ptr<TcpLink> TcpLink::For(const TcpTarget& target, IoPool& pool) {
    const TargetKey key{target.host,        target.port,        target.connectTimeoutMs,
                        target.maxSockets,  target.idleCloseMs, target.user,
                        target.secret,      target.tls,         target.caFile,
                        target.fingerprint, target.heartbeatMs};
    std::lock_guard lock(g_linksMutex);
    auto& slot = g_links[key];
    if (auto link = slot.lock()) return link;
    // Drop the entries of links that ended, so the table stays the size of what is in use.
    for (auto it = g_links.begin(); it != g_links.end();)
        it = it->second.expired() && it->first != key ? g_links.erase(it) : std::next(it);
    std::shared_ptr<TcpLink> link(new TcpLink(std::make_shared<Core>(target, pool)));
    slot = link;
    return link;
}

TcpLink::~TcpLink() {
    core_->Close();
}

void TcpLink::Send(const std::shared_ptr<Requests>& table, std::uint32_t id,
                   const RequestText& request) {
    core_->Send(table, id, request);
}

void TcpLink::SendSync(const std::shared_ptr<Requests>& table, std::uint32_t id,
                       const RequestText& request) {
    core_->SendSync(table, id, request);
}

void TcpLink::Forget(const Requests& table, std::uint32_t id) {
    core_->Forget(table, id);
}

}  // namespace zel::conn
