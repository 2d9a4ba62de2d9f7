#include "connector/ZelConnectionObjects.h"

#include "auth/ZelGrants.h"
#include "connector/ZelText.h"
#include "com/ZelComObject.h"
#include "platform/ZelHolders.h"

#include <map>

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
    return TcpLink::For(
        TcpTarget{where.endpoint.host, where.endpoint.port, where.connectTimeoutMs,
                  where.socketsPerLink, where.user, where.secret, where.idleCloseMs},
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

}  // namespace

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
    for (auto& [cookie, feed] : watches_) feed->Stop();
    // Every request still open gets its one failure now, before the last Release returns.
    requests_->Shutdown(E_ABORT, kReleased);
}

IUnknown* CZelConnection::LookupInterface(REFIID riid) noexcept {
    static const InterfaceEntry<CZelConnection> kMap[] = {
        {&IID_IZelConnection, CastTo<CZelConnection, IZelConnection>},
        {&IID_IZelBase, CastTo<CZelConnection, IZelBase>},
        {&IID_IZelConnectionWatch, CastTo<CZelConnection, IZelConnectionWatch>},
    };
    return FindInterface(this, kMap, riid);
}

HRESULT CZelConnection::StartWatch(BSTR, BSTR options, IZelConnectionWatchSink* sink,
                                   ULONG* pCookie) {
    return Guard([&] {
        if (!sink || !pCookie) return Fail(E_POINTER, "StartWatch needs a sink and a cookie");
        *pCookie = 0;
        if (!controller_)
            return Fail(E_NOTIMPL, "Watches are offered for embedded controllers only");
        if (std::string denial = auth::Denial(user_, grants_, "WatchStart"); !denial.empty())
            return Fail(E_ACCESSDENIED, denial);
        std::lock_guard guard(watchLock_);
        const ULONG cookie = ++lastCookie_;
        sim::Answer refusal{E_FAIL, "the watch could not be made", 0};
        // The slot first: once the feed runs, nothing may fail and leave it delivering unowned.
        const auto slot = watches_.emplace(cookie, nullptr).first;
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
                    Bstr text(Utf8ToBstr(records));
                    if (!text && !records.empty()) {
                        target->OnWatch(cookie, E_OUTOFMEMORY, 0, nullptr, coalesced);
                        return false;
                    }
                    return SUCCEEDED(
                        target->OnWatch(cookie, status, full ? 1 : 0, text.get(), coalesced));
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
        slot->second = std::move(feed);
        *pCookie = cookie;
        return S_OK;
    });
}

HRESULT CZelConnection::StopWatch(ULONG cookie) {
    return Guard([&] {
        std::unique_ptr<sim::WatchFeed> feed;
        {
            std::lock_guard guard(watchLock_);
            auto it = watches_.find(cookie);
            if (it == watches_.end())
                return Fail(E_INVALIDARG, "No watch " + std::to_string(cookie));
            feed = std::move(it->second);
            watches_.erase(it);
        }
        // Not under the lock: a delivery that is running may start or stop a watch itself.
        feed->Stop();
        return S_OK;
    });
}

HRESULT CZelConnection::Fail(HRESULT hr, const std::string& what) {
    errors_->Set(what + ": " + requests_->Where());
    return hr;
}

HRESULT CZelConnection::Execute(ZelInParams* pRip, ZelOutParams* pOut, BSTR access, BSTR url,
                                BSTR command, BSTR options) {
    return Guard([&] {
        if (!access || !command)
            return Fail(E_INVALIDARG, "Execute needs an access kind and a command");
        return Carry(pRip, pOut,
                     RequestText{BstrToUtf8(access), url ? BstrToUtf8(url) : url_,
                                 BstrToUtf8(command), BstrToUtf8(options)});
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

HRESULT CZelConnection::Carry(ZelInParams* pRip, ZelOutParams* pOut, const RequestText& request) {
    const bool sync = !pRip || pRip->callType == Sync;
    const std::uint32_t timeoutMs = pRip && pRip->timeOut ? pRip->timeOut : defaultTimeoutMs_;
    if (sync) {
        if (!pOut)
            return Fail(E_POINTER, "Request \"" + request.command + "\" has no result record");
        const std::uint32_t id = requests_->Add(request.command, timeoutMs, nullptr);
        Send(id, request);
        Outcome out = requests_->Wait(id);
        if (FAILED(out.hr)) {
            errors_->Set(out.text);
            return out.hr;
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
    Send(id, request);
    return S_OK;
}

void CZelConnection::Send(std::uint32_t id, const RequestText& request) {
    try {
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
                        ControllerName(text, &name, &ignored) ? kUnknownController : E_INVALIDARG,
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
