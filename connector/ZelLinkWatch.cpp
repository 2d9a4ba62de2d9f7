// The link's watches: started with a WatchStart, fed by pushes that the target acknowledges, and
// started again on a fresh socket after their connection was lost.
#include "connector/ZelLinkCore.h"
#include "platform/ZelTrace.h"

#include <asio/post.hpp>

#include <string>

namespace zel::conn {

namespace {

// Made when the module loads, so that telling it needs no memory here.
const std::string kNoMemoryForPush = "lost a batch of changes for lack of memory";

// Tells target that a push of its watch was lost for lack of memory, if memory allows.
void TellLost(WatchTarget& target) {
    try {
        target.Failed(E_OUTOFMEMORY, kNoMemoryForPush);
    } catch (const std::bad_alloc&) {
    }
}

std::string OldVersionText(std::uint16_t version) {
    return "Watches need protocol version " + std::to_string(wire::kWatchVersion) +
           ", and the controller speaks version " + std::to_string(version);
}

}  // namespace

std::uint64_t TcpLink::Core::StartWatch(const std::shared_ptr<Requests>& table, std::uint32_t id,
                                        const RequestText& request,
                                        std::shared_ptr<WatchTarget> target) {
    std::unique_lock lock(m_);
    const ChannelPtr ch = ChooseLocked();
    if (ch->state == State::Ready && ch->version < wire::kWatchVersion) {
        const std::uint16_t version = ch->version;
        lock.unlock();
        table->Complete(id, Outcome{S_OK, E_NOTIMPL, OldVersionText(version)});
        return 0;
    }
    // Made before the request is queued, and registered before the lock goes, so that the answer
    // and the first push find it: once queued, nothing may fail and leave the target held by a
    // watch its caller was told did not start.
    // Its stop too, so that stopping it needs no memory.
    const std::uint64_t key = nextWatch_++;
    const std::uint32_t wire = NewWireLocked();
    const std::uint32_t stopWire = NewWireLocked();
    std::map<std::uint64_t, Watch> made;
    Watch& w = made[key];
    w.start = request;
    w.immediate = target->Immediate();
    w.channel = ch.get();
    w.wire = wire;
    w.stop = StopFrameLocked(*ch, stopWire, wire, request.url);
    std::unordered_map<std::uint32_t, WireWatch> wires;
    wires.emplace(wire, WireWatch{key, ch.get()});
    std::unordered_map<std::uint32_t, Channel*> owns;
    owns.emplace(stopWire, ch.get());
    auto watchNode = made.extract(key);
    auto wireNode = wires.extract(wire);
    auto ownNode = owns.extract(stopWire);
    byWire_.reserve(byWire_.size() + 1);
    own_.reserve(own_.size() + 1);
    if (EnqueueLocked(lock, ch, table, id, request, wire) == 0) return 0;
    watchNode.mapped().target = std::move(target);
    watches_.insert(std::move(watchNode));
    byWire_.insert(std::move(wireNode));
    own_.insert(std::move(ownNode));
    FlushLocked(lock, ch);
    return key;
}

void TcpLink::Core::StopWatch(std::uint64_t key) {
    // Nothing here takes memory: a stop that failed would leave the controller watching for a
    // caller who has let go of the watch (and a last Release cannot fail at all). Whatever is
    // queued ahead of the stop, a writer already busy takes the stop along; otherwise this thread
    // writes it, as it writes a request.
    std::unique_lock lock(m_);
    // A call of its target under way ends first, unless this is within it.
    auto it = watches_.find(key);
    while (it != watches_.end() && it->second.caller != std::thread::id() &&
           it->second.caller != std::this_thread::get_id()) {
        called_.wait(lock);
        it = watches_.find(key);
    }
    if (it == watches_.end()) return;
    Watch& w = it->second;
    w.target.reset();
    if (w.phase == Watch::Phase::Starting) return;  // its answer decides
    ChannelPtr ch;
    if (w.phase == Watch::Phase::Live) {
        byWire_.erase(w.wire);
        ch = ChannelLocked(w.channel);
        if (ch) QueueStopLocked(w, *ch);
    }
    DropStopLocked(w);
    watches_.erase(it);
    if (ch) FlushLocked(lock, ch);
}

bool TcpLink::Core::WatchedLocked(const Channel* c) const {
    for (const auto& [wire, w] : byWire_)
        if (w.channel == c) return true;
    for (const auto& [wire, channel] : own_)
        if (channel == c) return true;
    return false;
}

TcpLink::Core::ChannelPtr TcpLink::Core::ChannelLocked(const Channel* c) const {
    for (const ChannelPtr& ch : channels_)
        if (ch.get() == c) return ch;
    return nullptr;
}

void TcpLink::Core::OwnLocked(const ChannelPtr& ch, std::uint32_t id, std::string frame) {
    if (id != 0) own_[id] = ch.get();
    queuedBytes_ += frame.size();
    ch->queue.emplace_back(id, std::move(frame));
    if (ch->state == State::Ready && !ch->writeBusy) WriteLocked(ch);
}

TcpLink::Core::Frames TcpLink::Core::StopFrameLocked(const Channel& ch, std::uint32_t stopWire,
                                                     std::uint32_t watchWire,
                                                     const std::string& url) const {
    Frames stop;
    stop.emplace_back(
        stopWire,
        RequestFrameLocked(
            ch, stopWire,
            RequestText{"Get", url, "WatchStop", "-cookie " + std::to_string(watchWire)}, nullptr));
    return stop;
}

void TcpLink::Core::QueueStopLocked(Watch& w, Channel& ch) {
    for (const auto& [id, frame] : w.stop) queuedBytes_ += frame.size();
    ch.queue.splice(ch.queue.end(), w.stop);
}

void TcpLink::Core::SendStopLocked(const ChannelPtr& ch, Watch& w) {
    QueueStopLocked(w, *ch);
    if (ch->state == State::Ready && !ch->writeBusy) WriteLocked(ch);
}

void TcpLink::Core::DropStopLocked(Watch& w) {
    for (const auto& [id, frame] : w.stop)
        if (const auto own = own_.find(id); own != own_.end() && own->second == w.channel)
            own_.erase(own);
    w.stop.clear();
}

bool TcpLink::Core::WatchAnswerLocked(const ChannelPtr& ch, const wire::Frame& frame) {
    const auto own = own_.find(frame.id);
    const bool mine = own != own_.end() && own->second == ch.get();
    if (mine) own_.erase(own);
    const auto bw = byWire_.find(frame.id);
    if (bw != byWire_.end() && bw->second.channel == ch.get())
        StartedLocked(ch, bw->second.key, frame);
    if (mine) IdleLocked(*ch);
    return mine;
}

void TcpLink::Core::StartedLocked(const ChannelPtr& ch, std::uint64_t key,
                                  const wire::Frame& frame) {
    const auto it = watches_.find(key);
    if (it == watches_.end()) return;
    Watch& w = it->second;
    if (w.phase != Watch::Phase::Starting || w.wire != frame.id) return;
    const bool started = SUCCEEDED(frame.status);
    if (started && w.target) {
        w.phase = Watch::Phase::Live;
        w.first = false;
        w.failure.clear();
        backoff_ = kFirstRetry;
        // The full push takes the one push a watch starts with. A target that takes pushes as
        // they are read is granted its window now, so that the changes behind the full push
        // need not wait for its delivery; another's grows from one while it keeps up.
        w.credit = 1;
        w.held = 0;
        w.behind = false;
        w.window = 1;
        if (w.immediate && ch->version >= wire::kWindowVersion) {
            w.window = wire::kMaxPushWindow;
            Grant(ch, w);
        }
        return;
    }
    byWire_.erase(frame.id);
    if (started && !w.target) SendStopLocked(ch, w);
    DropStopLocked(w);
    if (!w.target || w.first) {
        watches_.erase(it);  // a first start: the caller hears it from the answer
    } else {
        LoseLocked(key, w, frame.status, "was refused when it started again (" + frame.text + ")");
    }
}

bool TcpLink::Core::PushLocked(const ChannelPtr& ch, wire::Frame& frame, Endings& endings) {
    if (ch->version < wire::kWatchVersion) {
        KillLocked(ch, kBadFrame,
                   "failed: the controller pushed on a connection of protocol version " +
                       std::to_string(ch->version),
                   endings, "a push below protocol version 3");
        return false;
    }
    // A push of a watch that has ended meanwhile is let go.
    const auto bw = byWire_.find(frame.id);
    if (bw == byWire_.end() || bw->second.channel != ch.get()) return true;
    const std::uint64_t key = bw->second.key;
    const auto it = watches_.find(key);
    if (it == watches_.end() || it->second.phase != Watch::Phase::Live || !it->second.target)
        return true;
    Watch& w = it->second;
    // No push beyond those allowed: that bounds what a controller can make us hold.
    if (w.credit == 0) {
        const std::string why =
            "watch " + std::to_string(frame.id) +
            (ch->version >= wire::kWindowVersion ? " was pushed more often than allowed"
                                                 : " was pushed again before its acknowledgement");
        KillLocked(ch, kBadFrame, "failed: the controller sent a push out of turn (" + why + ")",
                   endings, why);
        return false;
    }
    --w.credit;
    ++w.held;
    w.handing.push_back(
        Watch::Handing{frame.id, S_OK, frame.full, frame.coalesced, std::move(frame.text)});
    if (!w.handed) {
        w.handed = true;
        endings.watches.push_back(key);
    }
    return true;
}

void TcpLink::Core::Hand(std::uint64_t key) {
    std::unique_lock lock(m_);
    for (;;) {
        const auto it = watches_.find(key);
        if (it == watches_.end()) return;
        Watch& w = it->second;
        if (w.handing.empty() || !w.target) {
            w.handing.clear();
            w.handed = false;
            return;
        }
        Watch::Handing h = std::move(w.handing.front());
        w.handing.pop_front();
        const std::shared_ptr<WatchTarget> target = w.target;
        const bool immediate = w.immediate;
        w.caller = std::this_thread::get_id();
        lock.unlock();
        // A push lost for lack of memory is told as such, and the watch starts again with a full
        // one; a failure is told again with the next one that differs.
        auto handed = WatchTarget::Handed::Lost;
        try {
            if (FAILED(h.status)) {
                target->Failed(h.status, h.text);
            } else {
                std::function<void(bool)> delivered;
                if (!immediate)
                    delivered = [weak = weak_from_this(), key, wire = h.wire](bool taken) {
                        if (const auto self = weak.lock()) self->Delivered(key, wire, taken);
                    };
                handed = target->Push(h.full, std::move(h.text), h.coalesced, std::move(delivered));
            }
        } catch (const std::bad_alloc&) {
            if (SUCCEEDED(h.status)) TellLost(*target);
        }
        lock.lock();
        called_.notify_all();
        const auto again = watches_.find(key);
        if (again == watches_.end()) return;
        again->second.caller = {};
        if (SUCCEEDED(h.status) && handed != WatchTarget::Handed::Later)
            DeliveredLocked(again->second, h.wire, handed == WatchTarget::Handed::Taken);
    }
}

void TcpLink::Core::HandFailureLocked(std::uint64_t key, Watch& w, HRESULT hr,
                                      const std::string& what) {
    w.handing.push_back(Watch::Handing{0, hr, false, 0, what});
    if (w.handed) return;
    w.handed = true;
    asio::post(pool_.Io(), [weak = weak_from_this(), key] {
        if (const auto self = weak.lock()) self->Hand(key);
    });
}

void TcpLink::Core::Delivered(std::uint64_t key, std::uint32_t wire, bool taken) {
    std::lock_guard lock(m_);
    const auto it = watches_.find(key);
    if (it != watches_.end()) DeliveredLocked(it->second, wire, taken);
}

void TcpLink::Core::DeliveredLocked(Watch& w, std::uint32_t wire, bool taken) {
    if (w.phase != Watch::Phase::Live || w.wire != wire) return;  // a push of an earlier run
    --w.held;
    const ChannelPtr ch = ChannelLocked(w.channel);
    if (!ch) return;
    if (!taken) {
        // Its records were lost: the watch starts again (its sink heard why), and the first push
        // of the new run is a full one. After the retry's wait, so that a sink that keeps losing
        // them cannot make the link ask without pause.
        SendStopLocked(ch, w);
        byWire_.erase(wire);
        w.phase = Watch::Phase::Lost;
        w.channel = nullptr;
        w.wire = 0;
        w.held = w.credit = 0;
        return RetryLocked();
    }
    if (ch->version < wire::kWindowVersion) {
        w.credit = 1;
        return OwnLocked(ch, 0, wire::EncodePushDone(wire));
    }
    if (w.immediate) {
        // In bulk: once a quarter of the window is delivered, which leaves the controller the
        // rest to go on with meanwhile.
        if (w.window - w.credit - w.held >= w.window / 4) Grant(ch, w);
        return;
    }
    // Another push waited while the sink had this one: it is behind, and the window shrinks
    // once it has caught up. One that keeps up is allowed twice as many each time.
    if (w.held > 0) {
        w.behind = true;
        return;
    }
    w.window = w.behind ? std::max(w.window / 2, 1u) : std::min(w.window * 2, wire::kMaxPushWindow);
    w.behind = false;
    Grant(ch, w);
}

void TcpLink::Core::Grant(const ChannelPtr& ch, Watch& w) {
    const std::uint32_t more = w.window - std::min(w.window, w.credit + w.held);
    if (more == 0) return;
    w.credit += more;
    OwnLocked(ch, 0, wire::EncodePushCredit(w.wire, more));
}

void TcpLink::Core::WatchesReadyLocked(const ChannelPtr& ch, Endings& endings) {
    if (ch->version >= wire::kWatchVersion) return;
    for (auto it = watches_.begin(); it != watches_.end();) {
        Watch& w = it->second;
        if (w.channel != ch.get()) {
            ++it;
            continue;
        }
        byWire_.erase(w.wire);
        own_.erase(w.wire);
        DropStopLocked(w);
        if (w.first) {
            // Answered here, as the controller would have: it cannot watch.
            if (const auto f = flights_.find(w.wire); f != flights_.end()) {
                endings.requests.push_back(
                    Ending{std::move(f->second.table),
                           f->second.local,
                           S_OK,
                           Outcome{S_OK, E_NOTIMPL, OldVersionText(ch->version)},
                           {}});
                LandLocked(f);
            }
        }
        if (w.first || !w.target) {
            it = watches_.erase(it);
            continue;
        }
        LoseLocked(it->first, w, E_NOTIMPL, OldVersionText(ch->version));
        ++it;
    }
}

void TcpLink::Core::WatchesLostLocked(const ChannelPtr& ch, HRESULT hr, const std::string& what) {
    for (auto it = own_.begin(); it != own_.end();)
        it = it->second == ch.get() ? own_.erase(it) : std::next(it);
    for (auto it = byWire_.begin(); it != byWire_.end();)
        it = it->second.channel == ch.get() ? byWire_.erase(it) : std::next(it);
    for (auto it = watches_.begin(); it != watches_.end();) {
        Watch& w = it->second;
        if (w.channel != ch.get()) {
            ++it;
        } else if (!w.target || w.first) {
            it = watches_.erase(it);  // a first start fails with its flight
        } else {
            LoseLocked(it->first, w, hr, what);
            ++it;
        }
    }
}

void TcpLink::Core::LoseLocked(std::uint64_t key, Watch& w, HRESULT hr, const std::string& what) {
    DropStopLocked(w);
    w.phase = Watch::Phase::Lost;
    w.channel = nullptr;
    w.wire = 0;
    w.credit = w.held = 0;
    if (what != w.failure) {
        w.failure = what;
        HandFailureLocked(key, w, hr, what);
    }
    RetryLocked();
}

void TcpLink::Core::RetryLocked() {
    if (retryArmed_) return;
    retryArmed_ = true;
    ZEL_TRACE("connection", "watches start again in " + std::to_string(backoff_.count()) + " ms");
    auto timer = std::make_shared<asio::steady_timer>(pool_.Io());
    timer->expires_after(backoff_);
    backoff_ = std::min(backoff_ * 2, kLastRetry);
    retry_ = timer;
    timer->async_wait([weak = weak_from_this(), timer](const asio::error_code& ec) {
        if (const auto self = weak.lock()) self->Retry(ec);
    });
}

void TcpLink::Core::Retry(const asio::error_code& ec) {
    if (ec) return;
    std::lock_guard lock(m_);
    retryArmed_ = false;
    ChannelPtr ch;
    for (auto& [key, w] : watches_) {
        if (w.phase != Watch::Phase::Lost) continue;
        if (!ch) ch = PickLocked(Clock::now());
        RestartLocked(key, w, ch);
    }
}

void TcpLink::Core::RestartLocked(std::uint64_t key, Watch& w, const ChannelPtr& ch) {
    if (ch->state == State::Ready && ch->version < wire::kWatchVersion)
        return LoseLocked(key, w, E_NOTIMPL, OldVersionText(ch->version));
    const std::uint32_t wire = NewWireLocked();
    const std::uint32_t stopWire = NewWireLocked();
    w.stop = StopFrameLocked(*ch, stopWire, wire, w.start.url);
    own_[stopWire] = ch.get();
    w.phase = Watch::Phase::Starting;
    w.channel = ch.get();
    w.wire = wire;
    byWire_[wire] = WireWatch{key, ch.get()};
    OwnLocked(ch, wire, RequestFrameLocked(*ch, wire, w.start, nullptr));
}

std::uint64_t TcpLink::StartWatch(const std::shared_ptr<Requests>& table, std::uint32_t id,
                                  const RequestText& request, std::shared_ptr<WatchTarget> target) {
    return core_->StartWatch(table, id, request, std::move(target));
}

void TcpLink::StopWatch(std::uint64_t handle) {
    core_->StopWatch(handle);
}

}  // namespace zel::conn
