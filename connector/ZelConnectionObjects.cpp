#include "connector/ZelConnectionObjects.h"

#include "auth/ZelGrants.h"
#include "connector/ZelText.h"
#include "com/ZelComObject.h"
#include "platform/ZelHolders.h"

#include <asio/post.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

namespace zel::conn {

namespace {

// Made when the module loads, so that a last Release never needs memory for it.
const std::string kReleased = "was cancelled: the connection was released";

std::string Describe(const Resolved& where) {
    return "controller \"" + where.name + "\" at " + where.endpoint.text;
}

std::shared_ptr<Link> MakeLink(const Resolved& where, IoPool& pool, CommandHandler handler) {
    if (where.endpoint.kind == Endpoint::Kind::Embedded)
        return std::make_shared<EmbeddedLink>(std::move(handler));
    return TcpLink::For(TcpTarget{where.endpoint.host, where.endpoint.port, where.connectTimeoutMs,
                                  where.socketsPerLink, where.user, where.secret, where.idleCloseMs,
                                  where.endpoint.tls, where.endpoint.caFile,
                                  where.endpoint.fingerprint, where.heartbeatMs},
                        pool);
}

// Fills a result record with a status and a text that the record then owns.
bool FillRecord(ZelOutParams* out, HRESULT status, std::string_view text) noexcept {
    BSTR b = Utf8ToBstr(text);
    out->status = status;
    if (!b) return false;
    out->data.vt = VT_BSTR;
    out->data.bstrVal = b;
    return true;
}

// Hands one batch to a watch's sink: records, or with a failure status its text. False when the
// records were not taken (memory ran out here or in the sink): the watch's next batch must then
// be a full one.
bool Hand(IZelConnectionWatchSink* sink, ULONG cookie, HRESULT status, bool full,
          const std::string& text, std::uint64_t coalesced) {
    Bstr b(Utf8ToBstr(text));
    if (!b && !text.empty()) {
        sink->OnWatch(cookie, E_OUTOFMEMORY, 0, nullptr, coalesced);
        return false;
    }
    return SUCCEEDED(sink->OnWatch(cookie, status, full ? 1 : 0, b.get(), coalesced));
}

}  // namespace

// A watch over the TCP link: its batches reach the sink on the thread that read them when the
// sink returns at once, otherwise on the pool's delivery threads, one at a time and in order; a
// push is acknowledged once the sink has returned from it. What waits here is bounded by the
// pushes the link allows the controller: one at first, never more than the window.
class TcpWatch final : public WatchTarget, public std::enable_shared_from_this<TcpWatch> {
  public:
    TcpWatch(ULONG cookie, IZelConnectionWatchSink* sink, IoPool& pool, std::string where)
        : cookie_(cookie),
          sink_(sink),
          inline_(sink_.Offers(IID_IZelConnectionWatchSinkInline)),
          pool_(pool),
          where_(std::move(where)) {}

    bool Immediate() const noexcept override { return inline_; }
    Handed Push(bool full, std::string records, std::uint64_t coalesced,
                std::function<void(bool)> delivered) override {
        if (inline_) return Now(S_OK, full, records, coalesced) ? Handed::Taken : Handed::Lost;
        Queue(Batch{S_OK, full, std::move(records), coalesced, std::move(delivered)});
        return Handed::Later;
    }
    void Failed(HRESULT hr, const std::string& what) override {
        std::string text = "Watch " + what + ": " + where_ +
                           " (the watch starts again once the controller is back)";
        if (inline_)
            Now(hr, false, text, 0);
        else
            Queue(Batch{hr, false, std::move(text), 0, {}});
    }

    // Once it returns no call of the sink runs or will come; called from within the sink it
    // returns at once, and the running call is the last.
    void Stop() {
        ComPtr<IZelConnectionWatchSink> sink;
        {
            std::unique_lock lock(m_);
            stopped_ = true;
            batches_.clear();
            if (running_ && deliverer_ == std::this_thread::get_id()) {
                releaseAfter_ = true;  // the sink is in use: its delivery lets it go
                return;
            }
            idle_.wait(lock, [this] { return !running_; });
            sink = std::move(sink_);
        }
        // Released with no lock held: the sink's end may do anything.
    }

    std::uint64_t handle = 0;  // the link's

  private:
    struct Batch {
        HRESULT status;
        bool full;
        std::string text;  // records, or the failure's text
        std::uint64_t coalesced;
        std::function<void(bool)> delivered;  // a push's acknowledgement: taken or not
    };

    void Queue(Batch b) {
        std::lock_guard lock(m_);
        if (stopped_) return;
        batches_.push_back(std::move(b));
        if (posted_) return;
        posted_ = true;
        asio::post(pool_.Delivery(), [self = shared_from_this()] { self->Deliver(); });
    }

    // A batch to a sink that returns at once, on this thread; false when it was not taken. The
    // link calls one at a time; a stop waits for it as for a delivery.
    bool Now(HRESULT status, bool full, const std::string& text, std::uint64_t coalesced) {
        {
            std::lock_guard lock(m_);
            if (stopped_) return true;  // nobody waits for it any more
            running_ = true;
            deliverer_ = std::this_thread::get_id();
        }
        const bool taken = Hand(sink_.get(), cookie_, status, full, text, coalesced);
        ComPtr<IZelConnectionWatchSink> ended;
        std::lock_guard lock(m_);
        running_ = false;
        deliverer_ = {};
        idle_.notify_all();
        // Stopped from within the sink: let go of it once the lock is (ended goes last).
        if (releaseAfter_) ended = std::move(sink_);
        return taken;
    }

    void Deliver() {
        ComPtr<IZelConnectionWatchSink> ended;
        std::unique_lock lock(m_);
        while (!batches_.empty() && !stopped_) {
            Batch b = std::move(batches_.front());
            batches_.pop_front();
            running_ = true;
            deliverer_ = std::this_thread::get_id();
            lock.unlock();
            const bool taken = Hand(sink_.get(), cookie_, b.status, b.full, b.text, b.coalesced);
            if (b.delivered) b.delivered(taken);
            lock.lock();
            running_ = false;
            deliverer_ = {};
            idle_.notify_all();
        }
        posted_ = false;
        // Stopped from within the sink: let go of it now. A stop from elsewhere has done so
        // itself, before it returned.
        if (releaseAfter_) ended = std::move(sink_);
        lock.unlock();
    }

    const ULONG cookie_;
    ComPtr<IZelConnectionWatchSink> sink_;
    const bool inline_;  // the sink returns at once: called on the reading thread
    IoPool& pool_;
    const std::string where_;
    ModuleLockHold moduleLock_;  // the module stays while deliveries may come

    std::mutex m_;
    std::condition_variable idle_;
    std::deque<Batch> batches_;
    bool posted_ = false, running_ = false, stopped_ = false, releaseAfter_ = false;
    std::thread::id deliverer_;
};

void CZelConnection::Watching::Stop(TcpLink* link) {
    if (feed) {
        feed->Stop();
    } else {
        link->StopWatch(tcp->handle);  // no more pushes for it first
        tcp->Stop();
    }
}

void ErrorText::Set(std::string_view text) noexcept {
    try {
        std::string copy(text);
        std::lock_guard lock(m_);
        text_.swap(copy);
    } catch (const std::bad_alloc&) {
    }
}

HRESULT ErrorText::Get(BSTR* out) const noexcept {
    if (!out) return E_POINTER;
    std::lock_guard lock(m_);
    *out = nullptr;
    if (text_.empty()) return S_OK;
    // Ended by "; ": the server appends its trace entry right behind the text it takes from here.
    try {
        *out = Utf8ToBstr(text_ + "; ");
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return *out ? S_OK : E_OUTOFMEMORY;
}

// ---- the connection ----

CZelConnection::CZelConnection(const Resolved& where, std::string url, CommandHandler handler,
                               std::shared_ptr<sim::Controller> controller)
    : url_(std::move(url)),
      defaultTimeoutMs_(where.timeoutMs),
      pool_(IoPool::Get(where.ioThreads)),
      errors_(std::make_shared<ErrorText>()),
      link_(MakeLink(where, *pool_, std::move(handler))),
      tcp_(std::dynamic_pointer_cast<TcpLink>(link_)),
      requests_(std::make_shared<Requests>(
          Describe(where), *pool_,
          [link = std::weak_ptr<Link>(link_)](const Requests& table, std::uint32_t id) {
              if (auto l = link.lock()) l->Forget(table, id);
          })),
      controller_(std::move(controller)),
      user_(where.user),
      grants_(where.grants) {}

CZelConnection::~CZelConnection() {
    // No watch's sink is called once the last Release returns.
    for (auto& [cookie, watch] : watches_) watch.Stop(tcp_.get());
    // Every request still open gets its one failure now, before the last Release returns.
    requests_->Shutdown(E_ABORT, kReleased);
}

IUnknown* CZelConnection::LookupInterface(REFIID riid) noexcept {
    static const InterfaceEntry<CZelConnection> kMap[] = {
        {&IID_IZelConnection, CastTo<CZelConnection, IZelConnection>},
        {&IID_IZelConnectionText, CastTo<CZelConnection, IZelConnectionText>},
        {&IID_IZelBase, CastTo<CZelConnection, IZelBase>},
        {&IID_IZelConnectionWatch, CastTo<CZelConnection, IZelConnectionWatch>},
        {&IID_IZelConnectionWatch2, CastTo<CZelConnection, IZelConnectionWatch2>},
    };
    return FindInterface(this, kMap, riid);
}

HRESULT CZelConnection::StartWatch(BSTR url, BSTR options, IZelConnectionWatchSink* sink,
                                   ULONG* pCookie) {
    return StartWatch2(nullptr, url, options, sink, pCookie);
}

HRESULT CZelConnection::StartWatch2(ZelInParams* pRip, BSTR url, BSTR options,
                                    IZelConnectionWatchSink* sink, ULONG* pCookie) {
    return Guard([&] {
        if (!sink || !pCookie) return Fail(E_POINTER, "StartWatch needs a sink and a cookie");
        *pCookie = 0;
        ULONG cookie;
        {
            std::lock_guard guard(watchLock_);
            cookie = ++lastCookie_;
        }
        if (!controller_) {
            const HRESULT hr = StartTcpWatch(cookie, url ? BstrToUtf8(url) : url_,
                                             BstrToUtf8(options), sink, TimeoutOf(pRip));
            if (SUCCEEDED(hr)) *pCookie = cookie;
            return hr;
        }
        if (std::string denial = auth::Denial(user_, grants_, "WatchStart"); !denial.empty())
            return Fail(E_ACCESSDENIED, denial);
        std::lock_guard guard(watchLock_);
        sim::Answer refusal{E_FAIL, "the watch could not be made", 0};
        // The slot first: once the feed runs, nothing may fail and leave it delivering unowned.
        const auto slot = watches_.emplace(cookie, Watching{}).first;
        std::unique_ptr<sim::WatchFeed> feed;
        try {
            // The sink and a module lock travel with the deliveries, so neither goes before the
            // last.
            feed = sim::WatchFeed::Start(
                *controller_, BstrToUtf8(options),
                [cookie, target = ComPtr<IZelConnectionWatchSink>(sink),
                 lock = std::make_shared<ModuleLockHold>()](HRESULT status, bool full,
                                                            const std::string& records,
                                                            std::uint64_t coalesced) {
                    return Hand(target.get(), cookie, status, full, records, coalesced);
                },
                &refusal);
        } catch (...) {
            watches_.erase(slot);
            throw;
        }
        if (!feed) {
            watches_.erase(slot);
            return Fail(refusal.status, refusal.text);
        }
        slot->second.feed = std::move(feed);
        *pCookie = cookie;
        return S_OK;
    });
}

HRESULT CZelConnection::StartTcpWatch(ULONG cookie, std::string url, std::string options,
                                      IZelConnectionWatchSink* sink, std::uint32_t timeoutMs) {
    if (!tcp_) return Fail(E_NOTIMPL, "This connection cannot watch signals");
    auto watch = std::make_shared<TcpWatch>(cookie, sink, *pool_, requests_->Where());
    // The slot first: once the link watches, nothing may fail and leave it delivering to a sink
    // its caller was told did not start.
    std::map<ULONG, Watching> made;
    auto slot = made.extract(made.emplace(cookie, Watching{}).first);
    // Started like a request, so that the answer, its wait and its timeout are a request's; the
    // answer says whether the controller watches.
    const std::uint32_t id = requests_->Add("WatchStart", timeoutMs, nullptr);
    try {
        watch->handle = tcp_->StartWatch(
            requests_, id, RequestText{"Get", std::move(url), "WatchStart", std::move(options)},
            watch);
    } catch (...) {
        requests_->Cancel(id);
        throw;
    }
    Outcome out = requests_->Wait(id);
    if (FAILED(out.hr) || FAILED(out.status)) {
        Watching{nullptr, watch}.Stop(tcp_.get());
        if (FAILED(out.hr)) {
            // A timeout's text says what the controller may still do; of a watch nothing runs on.
            if (out.hr == kTimedOut)
                out.text +=
                    "; no watch is left running: one the controller starts after all is "
                    "stopped at once, and the sink is never called";
            errors_->Set(out.text);
            return out.hr;
        }
        return Fail(out.status, out.text);
    }
    slot.mapped().tcp = std::move(watch);
    std::lock_guard guard(watchLock_);
    watches_.insert(std::move(slot));
    return S_OK;
}

HRESULT CZelConnection::StopWatch(ULONG cookie) {
    return Guard([&] {
        Watching watch;
        {
            std::lock_guard guard(watchLock_);
            auto it = watches_.find(cookie);
            if (it == watches_.end())
                return Fail(E_INVALIDARG, "No watch " + std::to_string(cookie));
            watch = std::move(it->second);
            watches_.erase(it);
        }
        // Not under the lock: a delivery that is running may start or stop a watch itself.
        watch.Stop(tcp_.get());
        return S_OK;
    });
}

HRESULT CZelConnection::Fail(HRESULT hr, const std::string& what) {
    errors_->Set(what + ": " + requests_->Where());
    return hr;
}

HRESULT CZelConnection::Execute(ZelInParams* pRip, ZelOutParams* pOut, BSTR access, BSTR url,
                                BSTR command, BSTR options) {
    return ExecuteText(pRip, pOut, access, url, command, options, nullptr);
}

HRESULT CZelConnection::ExecuteText(ZelInParams* pRip, ZelOutParams* pOut, BSTR access, BSTR url,
                                    BSTR command, BSTR options, IZelAnswerSink* sink) {
    return Guard([&] {
        if (!access || !command)
            return Fail(E_INVALIDARG, "Execute needs an access kind and a command");
        if (sink && pRip && pRip->callType != Sync)
            return Fail(E_INVALIDARG, "An answer is lent as its text to synchronous requests only");
        return Carry(pRip, pOut,
                     RequestText{BstrToUtf8(access), url ? BstrToUtf8(url) : url_,
                                 BstrToUtf8(command), BstrToUtf8(options)},
                     sink);
    });
}

HRESULT CZelConnection::Unsubscribe(ZelInParams* pRip, ZelOutParams* pOut, ULONG cookie) {
    return Guard([&] {
        return Carry(pRip, pOut,
                     RequestText{"Set", url_, "Unsubscribe", "-cookie " + std::to_string(cookie)});
    });
}

HRESULT CZelConnection::Subscribe(ZelInParams*, ZelOutParams*, ZelEventParams*, ULONG*) {
    return Guard([&] { return Fail(E_NOTIMPL, "Event subscriptions are not offered"); });
}

HRESULT CZelConnection::GetErrorText(BSTR* pErrorText) {
    return errors_->Get(pErrorText);
}

HRESULT CZelConnection::Carry(ZelInParams* pRip, ZelOutParams* pOut, const RequestText& request,
                              IZelAnswerSink* lender) {
    const bool sync = !pRip || pRip->callType == Sync;
    const std::uint32_t timeoutMs = TimeoutOf(pRip);
    if (sync) {
        if (!pOut)
            return Fail(E_POINTER, "Request \"" + request.command + "\" has no result record");
        const std::uint32_t id = requests_->Add(request.command, timeoutMs, nullptr);
        Send(id, request, true);
        Outcome out = requests_->Wait(id);
        if (FAILED(out.hr)) {
            errors_->Set(out.text);
            return out.hr;
        }
        // Lent as it came: no BSTR of the whole answer, whose every byte is one character.
        if (lender && SUCCEEDED(out.status) && IsAscii(out.text)) {
            pOut->status = out.status;
            lender->OnAnswer(out.text.data(), static_cast<ULONG>(out.text.size()));
            return S_OK;
        }
        if (!FillRecord(pOut, out.status, out.text)) return E_OUTOFMEMORY;
        return S_OK;
    }

    ComPtr<IZelCallback> callback;
    if (pRip->pCallback) {
        const HRESULT hr = pRip->pCallback->QueryInterface(IID_IZelCallback, callback.put_void());
        if (FAILED(hr))
            return Fail(hr, "Request \"" + request.command + "\": the callback is no IZelCallback");
    }
    // The delivery may outlive this object: it holds only what it needs.
    Requests::Sink sink = [callback, userDef = pRip->userDef, errors = errors_](Outcome&& out) {
        if (FAILED(out.hr)) errors->Set(out.text);
        if (!callback) return;
        ZelOutParams result{};
        VariantInit(&result.data);
        result.userDef = userDef;
        if (!FillRecord(&result, FAILED(out.hr) ? out.hr : out.status, out.text))
            result.status = FAILED(result.status) ? result.status : E_OUTOFMEMORY;
        callback->OnResult(&result);
        VariantClear(&result.data);
    };
    const std::uint32_t id = requests_->Add(request.command, timeoutMs, std::move(sink));
    Send(id, request, false);
    return S_OK;
}

void CZelConnection::Send(std::uint32_t id, const RequestText& request, bool sync) {
    try {
        if (sync)
            link_->SendSync(requests_, id, request);
        else
            link_->Send(requests_, id, request);
    } catch (...) {
        // Not sent (memory ran out): the caller gets the failure, and no outcome follows.
        requests_->Cancel(id);
        throw;
    }
}

// ---- the factory ----

IUnknown* CZelConnectionFactory::LookupInterface(REFIID riid) noexcept {
    static const InterfaceEntry<CZelConnectionFactory> kMap[] = {
        {&IID_IZelConnectionFactory, CastTo<CZelConnectionFactory, IZelConnectionFactory>},
        {&IID_IZelBase, CastTo<CZelConnectionFactory, IZelBase>},
    };
    return FindInterface(this, kMap, riid);
}

HRESULT CZelConnectionFactory::GetErrorText(BSTR* pErrorText) {
    return errors_->Get(pErrorText);
}

HRESULT CZelConnectionFactory::Fail(ZelOutParams* pOut, HRESULT hr,
                                    const std::string& text) noexcept {
    // The server releases the factory right after a failure: the record carries the text too.
    if (pOut) FillRecord(pOut, hr, text);
    errors_->Set(text);
    return hr;
}

HRESULT CZelConnectionFactory::CreateConnection(ZelInParams*, ZelOutParams* pOut, BSTR url,
                                                REFIID riid, void** ppConnection) {
    return Guard([&] {
        if (!ppConnection) return E_POINTER;
        *ppConnection = nullptr;
        const std::string text = BstrToUtf8(url);
        std::string why;
        const auto settings = CurrentSettings(&why);
        if (!settings) return Fail(pOut, kBadSettings, "Connection settings are wrong: " + why);
        Resolved where;
        if (!Resolve(text, *settings, &where, &why)) {
            std::string name;
            std::string ignored;
            return Fail(pOut,
                        where.secretExposed                     ? E_ACCESSDENIED
                        : ControllerName(text, &name, &ignored) ? kUnknownController
                                                                : E_INVALIDARG,
                        why);
        }
        CommandHandler handler;
        std::shared_ptr<sim::Controller> controller;
        if (where.endpoint.kind == Endpoint::Kind::Embedded) {
            controller = OpenEmbeddedController(where.endpoint.cellFile, where.stateFile, &why);
            if (!controller)
                return Fail(pOut, kBadSettings, "Cannot start " + Describe(where) + ": " + why);
            // The grants the settings give this name, checked as zelio-sim checks a user's.
            handler = [controller, user = where.user, grants = where.grants](
                          std::string_view access, std::string_view command,
                          std::string_view options) {
                if (std::string denial = auth::Denial(user, grants, command); !denial.empty())
                    return sim::Answer{E_ACCESSDENIED, std::move(denial), 0};
                return controller->Execute(access, command, options);
            };
        }
        const HRESULT hr = CreateComObject<CZelConnection>(
            riid, ppConnection, where, text, std::move(handler), std::move(controller));
        if (FAILED(hr)) return Fail(pOut, hr, "Cannot make the connection to " + Describe(where));
        if (pOut) pOut->status = S_OK;
        return S_OK;
    });
}

// ---- embedded controllers ----

std::shared_ptr<sim::Controller> OpenEmbeddedController(const std::string& cellFile,
                                                        const std::string& stateFile,
                                                        std::string* why) {
    static std::mutex m;
    static std::map<std::pair<std::string, std::string>, std::weak_ptr<sim::Controller>> open;
    std::lock_guard lock(m);
    std::weak_ptr<sim::Controller>& slot = open[{cellFile, stateFile}];
    std::shared_ptr<sim::Controller> controller = slot.lock();
    if (!controller) {
        controller =
            cellFile.empty() ? sim::Controller::Sample() : sim::Controller::FromFile(cellFile, why);
        if (!controller) {
            if (why->empty()) *why = "the cell could not be loaded";
            return nullptr;
        }
        if (!stateFile.empty() && !controller->KeepState(stateFile, why)) return nullptr;
        slot = controller;
    }
    return controller;
}

}  // namespace zel::conn
