// zelio serve: an HTTP and WebSocket server (web/) over the tool's sessions. The API answers with
// the records of zelio --json; the panel's values come through one watch per controller and
// view, each WebSocket one view. A view keeps the latest record of each changed signal until its
// socket has taken the message before: a slow browser gets the latest state, with the changes it
// missed counted, and never more than one message waits for it.
#include "tools/zelio/Serve.h"

#include "service/types/ZelIOWriteWatch.h"
#include "tools/zelio/Search.h"
#include "tools/zelio/SignalFilter.h"
#include "web/ZelCoalescer.h"
#include "web/ZelPanelAssets.h"
#include "web/ZelWebAccess.h"
#include "web/ZelWebServer.h"
#include "web/ZelWebSocket.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace zelio {
namespace {

using zel::web::Need;
using zel::web::Request;
using zel::web::Response;

// The port when --listen names none.
constexpr uint16_t kDefaultPort = 8400;
// A controller found unreachable is tried again by a request at most this often.
constexpr auto kRetryAfter = std::chrono::seconds(2);

struct ServeArgs {
    std::string listen = "127.0.0.1";
    bool readOnly = false;
    std::string tlsCertificate, tlsKey;  // PEM files; both or neither
};

// "127.0.0.1", "127.0.0.1:8400", "[::1]:0", ":8400".
bool SplitListen(const std::string& text, std::string* address, uint16_t* port) {
    std::string host = text, portText;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return false;
            portText = text.substr(close + 2);
        }
    } else if (const size_t colon = text.find(':');
               colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    *address = host.empty() ? "127.0.0.1" : host;
    *port = kDefaultPort;
    if (portText.empty()) return true;
    unsigned long n = 0;
    const auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), n);
    if (ec != std::errc() || p != portText.data() + portText.size() || n > 65535) return false;
    *port = static_cast<uint16_t>(n);
    return true;
}

std::string Quoted(std::string_view text) {
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The object's error text is its message followed by the trace, "Unit[line]; " per site: the
// message is what a person reads, the trace what a report quotes.
std::pair<std::string, std::string> SplitTrace(const std::string& text) {
    size_t end = text.size();
    for (;;) {
        size_t at = end;
        while (at > 0 && text[at - 1] == ' ') --at;
        if (at == 0 || text[at - 1] != ';' || --at == 0 || text[at - 1] != ']') break;
        const size_t open = text.rfind('[', at - 1);
        if (open == std::string::npos || open + 1 == at - 1) break;
        if (text.find_first_not_of("0123456789", open + 1) != at - 1) break;
        size_t word = open;
        while (word > 0 &&
               (std::isalnum(static_cast<unsigned char>(text[word - 1])) || text[word - 1] == '_'))
            --word;
        if (word == open) break;
        end = word;
    }
    return {text.substr(0, end), text.substr(end)};
}

Response Failure(int status, HRESULT hr, const std::string& text) {
    const auto [message, trace] = SplitTrace(text.empty() ? std::string("failed") : text);
    return Response::Json(status,
                          "{\"error\": " + Quoted(message) + ", \"trace\": " + Quoted(trace) +
                              ", \"code\": " + Quoted(zel::client::DescribeResult(hr)) + "}");
}

// The controller's refusals of a write or read: the caller's to fix, not the link's.
bool IsRefusal(HRESULT hr) {
    return hr == ZEL_E_SIGNAL_UNKNOWN || hr == ZEL_E_SIGNAL_ACCESS ||
           hr == ZEL_E_SIGNAL_NOT_BLOCKED || hr == ZEL_E_SIGNAL_RANGE || hr == E_ACCESSDENIED;
}

Response Refusal(int status, const std::string& text) {
    return Response::Json(status, "{\"error\": " + Quoted(text) + "}");
}

// One controller of the command line: its session, opened at the start and again by a request
// that finds it unreachable, and its link as the watches last saw it.
class Controller {
  public:
    explicit Controller(Target target) : target_(std::move(target)) {}

    const Target& target() const { return target_; }

    // Runs body(session) under the controller's lock, opening the session first if need be.
    // False with *hr and *why when the controller cannot be reached.
    template <class Body>
    bool With(Body&& body, HRESULT* hr, std::string* why) {
        std::lock_guard<std::mutex> hold(m_);
        if (!session_ && !Open(hr, why)) return false;
        body(*session_);
        return true;
    }

    void Open() {
        std::lock_guard<std::mutex> hold(m_);
        HRESULT hr;
        std::string why;
        Open(&hr, &why);
    }

    // The link as a request's outcome shows it: a refusal of the controller's says nothing of it.
    void Answered(HRESULT hr, const std::string& text) {
        if (SUCCEEDED(hr))
            SetLink(true, {});
        else if (!IsRefusal(hr))
            SetLink(false, SplitTrace(text).first + (text.empty() ? "" : " ") + "[" +
                               zel::client::DescribeResult(hr) + "]");
    }

    void SetLink(bool up, std::string text) {
        std::lock_guard<std::mutex> hold(linkMutex_);
        up_ = up;
        linkText_ = std::move(text);
    }

    std::string StateJson() {
        std::lock_guard<std::mutex> hold(linkMutex_);
        return "{\"controller\": " + Quoted(target_.label) + ", \"url\": " + Quoted(target_.url) +
               ", \"link\": " + (up_ ? "\"up\"" : "\"down\"") +
               ", \"error\": " + (linkText_.empty() ? std::string("null") : Quoted(linkText_)) +
               "}";
    }

  private:
    bool Open(HRESULT* hr, std::string* why) {
        const auto now = std::chrono::steady_clock::now();
        if (tried_ && now - lastTry_ < kRetryAfter) {
            *hr = lastHr_;
            *why = lastWhy_;
            return false;
        }
        tried_ = true;
        lastTry_ = now;
        auto session = std::make_unique<Session>();
        std::string reason;
        lastHr_ = session->Open(target_.url, &lastWhy_, &reason);
        if (FAILED(lastHr_)) {
            if (!reason.empty()) lastWhy_ += " (the connection component says: " + reason + ")";
            *hr = lastHr_;
            *why = lastWhy_;
            SetLink(false, lastWhy_);
            return false;
        }
        session_ = std::move(session);
        // Bound is not reached: a TCP link connects on its first request, so one is made.
        ZelInParams rip{};
        rip.callType = Sync;
        LONG blocked = 0;
        Answered(session_->system()->IsAnySignalBlocked(&rip, &blocked), session_->ErrorText());
        return true;
    }

    Target target_;
    std::mutex m_;  // the session's calls; never held while a watch delivers
    std::unique_ptr<Session> session_;
    bool tried_ = false;
    std::chrono::steady_clock::time_point lastTry_;
    HRESULT lastHr_ = S_OK;
    std::string lastWhy_;
    std::mutex linkMutex_;  // taken by the watches' threads, so apart from m_
    bool up_ = false;
    std::string linkText_;
};

// The signal filter of a request's query: the tool's options by their long names.
void FilterFromQuery(const Request& r, SignalFilterOptions* f) {
    const std::pair<const char*, std::optional<std::string>*> fields[] = {
        {"name", &f->name}, {"type", &f->types},        {"unit", &f->unit},
        {"bus", &f->bus},   {"category", &f->category}, {"blocked", &f->blocked}};
    for (const auto& [key, field] : fields)
        if (const auto v = r.Param(key); v && !v->empty()) *field = std::string(*v);
    f->invert = r.Param("invert") == "yes";
}

std::optional<bool> YesNoParam(const Request& r, std::string_view key) {
    const auto v = r.Param(key);
    if (!v || v->empty()) return std::nullopt;
    return ParseYesNo(std::string(*v));
}

// One view of the panel: a watch and its WebSocket. Batches arrive on the connection's threads;
// what they bring waits in pending_ until the socket has written the message before.
class WatchView final : public zel::web::Conversation,
                        public std::enable_shared_from_this<WatchView> {
  public:
    WatchView(Controller& controller, std::shared_ptr<zel::web::Channel> channel, TimeStyle time)
        : controller_(controller), channel_(std::move(channel)), time_(time) {}

    // Starts the watch; on a refusal the view says so on its socket and closes it.
    void Start(const ZelIOSignalSearchProperties& f1, const ZelIOSignalSearchProperties& f2);

    void OnText(std::string_view) override {}

    void OnDrained() override {
        std::lock_guard<std::mutex> hold(m_);
        inFlight_ = false;
        Pump();
    }

    void OnClosed() override {
        // Not under m_: StopWatch waits for a delivery in progress, which takes m_.
        if (watch_) {
            HRESULT hr;
            std::string why;
            controller_.With([&](Session&) { watch_->StopWatch(cookie_); }, &hr, &why);
            watch_ = nullptr;
        }
        std::lock_guard<std::mutex> hold(m_);
        channel_.reset();
    }

    // A batch: an interruption to tell, or records to keep until the socket takes them.
    HRESULT Take(const ZelIOWatchBatch* batch) {
        if (FAILED(batch->status)) {
            const std::string text = zel::client::ToUtf8(batch->errorText);
            controller_.SetLink(false, text);
            std::lock_guard<std::mutex> hold(m_);
            // What waited is stale: a full batch follows once the controller is back.
            pending_.Clear();
            interrupted_ = "{\"kind\": \"interrupted\", \"error\": " + Quoted(text) +
                           ", \"code\": " + Quoted(zel::client::DescribeResult(batch->status)) +
                           "}";
            Pump();
            return S_OK;
        }
        controller_.SetLink(true, {});
        std::string lines;
        OutputOptions o;
        o.format = Format::Ndjson;
        o.time = time_;
        {
            RecordWriter writer(&lines, o);
            writer.WritePage({}, batch->signals, batch->count);
        }
        std::lock_guard<std::mutex> hold(m_);
        interrupted_.clear();
        if (batch->full) pending_.Reset();
        pending_.Fold(batch->coalesced);
        size_t at = 0;
        for (ULONG i = 0; i < batch->count && at < lines.size(); ++i) {
            size_t end = lines.find('\n', at);
            if (end == std::string::npos) end = lines.size();
            pending_.Put(zel::client::ToUtf8(batch->signals[i].name), lines.substr(at, end - at));
            at = end + 1;
        }
        Pump();
        return S_OK;
    }

  private:
    // Sends what waits, unless a message is still on its way. Under m_.
    void Pump() {
        if (inFlight_ || !channel_) return;
        std::string message;
        if (!interrupted_.empty()) {
            message = std::move(interrupted_);
            interrupted_.clear();
        } else if (pending_.waiting()) {
            const zel::web::Coalescer::Taken taken = pending_.Take();
            message = std::string("{\"kind\": \"") + (taken.full ? "full" : "change") +
                      "\", \"coalesced\": " + std::to_string(taken.coalesced) + ", \"signals\": [";
            for (size_t i = 0; i < taken.texts.size(); ++i) {
                if (i) message += ",\n";
                message += taken.texts[i];
            }
            message += "]}";
        } else {
            return;
        }
        inFlight_ = true;
        channel_->SendText(std::move(message));
    }

    Controller& controller_;
    zel::ComPtr<IZelIOWatch> watch_;
    ULONG cookie_ = 0;
    std::mutex m_;
    std::shared_ptr<zel::web::Channel> channel_;
    TimeStyle time_;
    zel::web::Coalescer pending_;  // the latest record of each signal not yet sent
    std::string interrupted_;      // an interruption waiting to be told
    bool inFlight_ = false;
};

// The sink of a view's watch, a counted object: it keeps its view until the watch lets go of it,
// which StopWatch in the view's OnClosed makes happen.
class ViewSink final : public zel::client::Object<IZelIOWatchSink> {
  public:
    explicit ViewSink(std::shared_ptr<WatchView> view) : view_(std::move(view)) {}
    HRESULT STDMETHODCALLTYPE OnSignals(ZelIOWatchBatch* batch) override {
        return zel::Guard([&] { return view_->Take(batch); });
    }

  private:
    std::shared_ptr<WatchView> view_;
};

void WatchView::Start(const ZelIOSignalSearchProperties& f1,
                      const ZelIOSignalSearchProperties& f2) {
    HRESULT hr = S_OK;
    std::string why;
    const bool reached = controller_.With(
        [&](Session& session) {
            hr = session.system()->QueryInterface(IID_IZelIOWatch, watch_.put_void());
            const auto sink = zel::client::Make<ViewSink>(shared_from_this());
            if (SUCCEEDED(hr)) hr = watch_->StartWatch(f1, f2, sink.get(), &cookie_);
            if (FAILED(hr)) {
                why = session.ErrorText();
                watch_ = nullptr;
            }
        },
        &hr, &why);
    if (reached && SUCCEEDED(hr)) return;
    std::lock_guard<std::mutex> hold(m_);
    channel_->SendText("{\"kind\": \"refused\", \"error\": " + Quoted(why) +
                       ", \"code\": " + Quoted(zel::client::DescribeResult(hr)) + "}");
    channel_->Close(zel::web::kCloseInternal, "the watch was refused");
}

class Panel final : public zel::web::Handler {
  public:
    Panel(std::vector<std::unique_ptr<Controller>>& controllers, zel::web::AccessPolicy policy,
          bool readOnly, TimeStyle time)
        : controllers_(controllers), policy_(std::move(policy)), readOnly_(readOnly), time_(time) {}

    Response Serve(const Request& r) override {
        const zel::client::Runtime runtime;  // this thread's share of the component runtime
        Response out = Route(r);
        out.headers.emplace_back("Cache-Control", "no-store");
        out.headers.emplace_back("X-Content-Type-Options", "nosniff");
        // The token is in the page's address: no other site learns it.
        out.headers.emplace_back("Referrer-Policy", "no-referrer");
        out.headers.emplace_back("X-Frame-Options", "DENY");
        return out;
    }

    std::shared_ptr<zel::web::Conversation> Accept(const Request& r,
                                                   std::shared_ptr<zel::web::Channel> channel,
                                                   Response* refusal) override {
        const zel::client::Runtime runtime;
        if (auto no = policy_.Check(r, Need::Socket)) {
            *refusal = *no;
            return nullptr;
        }
        std::string why;
        Controller* c = Find(r, &why);
        SignalFilterOptions first;
        zel::client::SignalFilter filter;
        zel::client::FilterStrings keep;  // held while the watch starts
        ZelIOSignalSearchProperties f1{}, f2{};
        if (c) {
            FilterFromQuery(r, &first);
            why = first.Build(&filter);
            f1 = zel::client::Properties(filter, &keep);
        }
        if (!c || !why.empty()) {
            *refusal = Refusal(400, why);
            return nullptr;
        }
        auto view = std::make_shared<WatchView>(*c, std::move(channel), time_);
        view->Start(f1, f2);
        return view;
    }

    // The host names the server answers to, once it listens; returns the address to open.
    // Beyond loopback the server serves TLS and answers to any name it is reached by: a page
    // of another site that rebinds its own name to this address gets no TLS connection the
    // browser accepts, since the certificate is not for that name.
    std::string Bind(const std::string& address, uint16_t port, bool tls) {
        policy_.scheme = tls ? "https" : "http";
        if (zel::web::IsLoopbackAddress(address)) {
            policy_.hosts = zel::web::LoopbackHosts(address, port);
        } else {
            const bool any = address == "0.0.0.0" || address == "::";
            const std::string host = any ? zel::web::ThisHostName() : address;
            policy_.hosts = {(host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                             std::to_string(port)};
            policy_.anyHost = true;
        }
        return policy_.scheme + "://" + policy_.hosts.front() + "/?token=" + policy_.token;
    }

  private:
    Controller* Find(const Request& r, std::string* why) {
        const auto name = r.Param("controller");
        if (!name && controllers_.size() == 1) return controllers_.front().get();
        for (auto& c : controllers_)
            if (name && c->target().label == *name) return c.get();
        *why = name ? "no controller '" + std::string(*name) + "' is served"
                    : "name the controller: controller=LABEL";
        return nullptr;
    }

    Response Route(const Request& r) {
        const bool get = r.method == "GET" || r.method == "HEAD";
        if (r.path == "/" || r.path == "/index.html") {
            if (auto no = policy_.Check(r, Need::Read)) return *no;
            if (!get) return Refusal(405, "use GET");
            return Page(r);
        }
        for (const zel::web::Asset& a : zel::web::PanelAssets()) {
            if (a.path != r.path || a.path == "/index.html") continue;
            if (auto no = policy_.Check(r, Need::Read)) return *no;
            Response out;
            out.contentType = std::string(a.type);
            out.body = std::string(a.body);
            return out;
        }
        if (r.path == "/api/write") {
            if (r.method != "POST") return Refusal(405, "a write is a POST");
            if (readOnly_) return Refusal(403, "this server is read-only (--read-only)");
            if (auto no = policy_.Check(r, Need::Write)) return *no;
            return Write(r);
        }
        if (!r.path.starts_with("/api/")) return Refusal(404, "no such page");
        if (auto no = policy_.Check(r, Need::Read)) return *no;
        if (!get) return Refusal(405, "use GET");
        if (r.path == "/api/controllers") return Controllers();
        if (r.path == "/api/signals" || r.path == "/api/units" || r.path == "/api/buses")
            return Search(r);
        if (r.path == "/api/read") return Read(r);
        return Refusal(404, "no such API");
    }

    Response Page(const Request& r) {
        std::string html;
        for (const zel::web::Asset& a : zel::web::PanelAssets())
            if (a.path == "/index.html") html = a.body;
        // The page's own script reads the token here for the writes' header: another page
        // cannot read this page.
        const std::string mark = "@TOKEN@";
        if (const size_t at = html.find(mark); at != std::string::npos)
            html.replace(at, mark.size(), policy_.token);
        Response out;
        out.contentType = "text/html; charset=utf-8";
        out.body = std::move(html);
        out.headers.emplace_back("Content-Security-Policy",
                                 "default-src 'none'; script-src 'self'; style-src 'self'; "
                                 "connect-src 'self'; img-src 'self' data:; "
                                 "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
        if (r.Param("token")) out.headers.emplace_back("Set-Cookie", policy_.SetCookie());
        return out;
    }

    Response Controllers() {
        std::string json =
            "{\"readOnly\": " + std::string(readOnly_ ? "true" : "false") + ", \"controllers\": [";
        for (size_t i = 0; i < controllers_.size(); ++i)
            json += (i ? ", " : "") + controllers_[i]->StateJson();
        return Response::Json(200, json + "]}");
    }

    Response Search(const Request& r) {
        std::string why;
        Controller* c = Find(r, &why);
        if (!c) return Refusal(400, why);
        SearchRequest request;
        SignalFilterOptions signal;
        zel::client::FilterStrings keep;
        if (r.path == "/api/signals") {
            request.kind = RecordKind::SignalsEx;
            FilterFromQuery(r, &signal);
            zel::client::SignalFilter filter;
            if (std::string bad = signal.Build(&filter); !bad.empty()) return Refusal(400, bad);
            request.signal1 = zel::client::Properties(filter, &keep);
        } else if (r.path == "/api/units") {
            request.kind = RecordKind::Units;
            zel::client::UnitFilter f;
            if (auto v = r.Param("name")) f.name = std::string(*v);
            if (auto v = r.Param("type")) f.type = std::string(*v);
            if (auto v = r.Param("bus")) f.bus = std::string(*v);
            f.disabled = YesNoParam(r, "disabled");
            request.unit = zel::client::Properties(f, &keep);
        } else {
            request.kind = RecordKind::Buses;
            zel::client::BusFilter f;
            if (auto v = r.Param("name")) f.name = std::string(*v);
            if (auto v = r.Param("type")) f.type = std::string(*v);
            f.stopped = YesNoParam(r, "stopped");
            request.bus = zel::client::Properties(f, &keep);
        }
        std::string json;
        SearchOutcome found;
        HRESULT hr = S_OK;
        std::string text;
        const bool reached = c->With(
            [&](Session& session) {
                OutputOptions o;
                o.format = Format::Json;
                o.time = time_;
                RecordWriter writer(&json, o);
                found = RunSearch(session, request, PagingOptions{}, writer, {}, nullptr);
                writer.Finish();
                if (FAILED(found.hr)) text = found.text.empty() ? session.ErrorText() : found.text;
            },
            &hr, &text);
        if (!reached) return Failure(502, hr, text);
        c->Answered(found.hr, text);
        if (FAILED(found.hr)) return Failure(502, found.hr, text);
        return Response::Json(200, std::move(json));
    }

    // Runs call(access, rip) with a synchronous call's parameters on the controller's signal
    // access; *text is the object's error text when it fails.
    template <class Call>
    static bool WithAccess(Controller& c, Call&& call, HRESULT* hr, std::string* text) {
        return c.With(
            [&](Session& session) {
                zel::ComPtr<IZelIOSignalAccess> access;
                *hr = session.system()->QueryInterface(IID_IZelIOSignalAccess, access.put_void());
                if (FAILED(*hr)) return;
                ZelInParams rip{};
                rip.callType = Sync;
                *hr = call(access.get(), &rip);
                if (FAILED(*hr)) *text = session.ErrorText();
            },
            hr, text);
    }

    Response Read(const Request& r) {
        std::string why;
        Controller* c = Find(r, &why);
        const auto name = r.Param("name");
        if (!c) return Refusal(400, why);
        if (!name || name->empty()) return Refusal(400, "name the signal: name=NAME");
        HRESULT hr = S_OK;
        std::string text, json;
        const zel::Bstr n = zel::client::MakeBstr(*name);
        const bool reached = WithAccess(
            *c,
            [&](IZelIOSignalAccess* access, ZelInParams* rip) {
                ZelIOSignalObjectEx record{};
                const HRESULT read = access->ReadSignal(rip, n.get(), &record);
                if (FAILED(read)) return read;
                const zel::Bstr ownName(record.name), ownUnit(record.unit);  // ours to free
                OutputOptions o;
                o.format = Format::Json;
                o.time = time_;
                o.lone = true;
                RecordWriter writer(&json, o);
                writer.WritePage({}, &record, 1);
                writer.Finish();
                return read;
            },
            &hr, &text);
        if (!reached) return Failure(502, hr, text);
        c->Answered(hr, text);
        if (hr == ZEL_E_SIGNAL_UNKNOWN) return Failure(404, hr, text);
        if (FAILED(hr)) return Failure(IsRefusal(hr) ? 409 : 502, hr, text);
        return Response::Json(200, std::move(json));
    }

    Response Write(const Request& r) {
        const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body.contains("name") || !body["name"].is_string() ||
            !body.contains("value") || !(body["value"].is_number() || body["value"].is_boolean()))
            return Refusal(400, "a write is {\"name\": NAME, \"value\": NUMBER}");
        Request scoped;
        if (body.contains("controller") && body["controller"].is_string())
            scoped.query.emplace_back("controller", body["controller"].get<std::string>());
        std::string why;
        Controller* c = Find(scoped, &why);
        if (!c) return Refusal(400, why);
        const std::string name = body["name"].get<std::string>();
        const double value = body["value"].is_boolean() ? (body["value"].get<bool>() ? 1 : 0)
                                                        : body["value"].get<double>();
        HRESULT hr = S_OK;
        std::string text;
        const zel::Bstr n = zel::client::MakeBstr(name);
        const bool reached = WithAccess(
            *c,
            [&](IZelIOSignalAccess* access, ZelInParams* rip) {
                return access->WriteSignal(rip, n.get(), value);
            },
            &hr, &text);
        if (!reached) return Failure(502, hr, text);
        c->Answered(hr, text);
        if (FAILED(hr)) return Failure(IsRefusal(hr) ? 409 : 502, hr, text);
        return Response::Json(200, "{\"result\": \"ok\"}");
    }

    std::vector<std::unique_ptr<Controller>>& controllers_;
    zel::web::AccessPolicy policy_;  // final once bound, before the server starts
    const bool readOnly_;
    const TimeStyle time_;
};

Command ServeCommand() {
    return {
        "serve",
        "serve a live IO panel in the browser and a JSON API until Ctrl+C (loopback unless TLS)",
        [](CLI::App& cmd) -> Runner {
            auto args = std::make_shared<ServeArgs>();
            cmd.add_option("--listen", args->listen,
                           "the address and port to listen on (default 127.0.0.1:8400; port 0 "
                           "takes a free one); beyond loopback only with TLS")
                ->type_name("ADDR[:PORT]");
            cmd.add_flag("--read-only", args->readOnly, "serve no writes at all");
            auto* cert = cmd.add_option("--tls-cert", args->tlsCertificate,
                                        "serve HTTPS with this certificate (PEM, with its chain)")
                             ->type_name("FILE");
            auto* key = cmd.add_option("--tls-key", args->tlsKey, "the certificate's key (PEM)")
                            ->type_name("FILE");
            cert->needs(key);
            key->needs(cert);
            return [args](const Context& ctx) {
                std::string address;
                uint16_t port = 0;
                if (!SplitListen(args->listen, &address, &port))
                    throw CLI::ValidationError("--listen takes ADDRESS[:PORT], not '" +
                                               args->listen + "'");
                const bool tls = !args->tlsCertificate.empty();
                if (!zel::web::IsLoopbackAddress(address) && !tls)
                    throw CLI::ValidationError(
                        "--listen " + args->listen +
                        ": beyond loopback addresses (127.0.0.1, ::1) the panel is served only "
                        "with TLS: give --tls-cert and --tls-key");
                // Named by nothing, the panel shows every configured controller, or else the
                // embedded one.
                Targets every;
                std::string none;
                const bool named = ctx.options().urls != std::vector<std::string>{kDefaultUrl} ||
                                   std::getenv("ZELIO_URL");
                const Targets& targets = !named && ResolveTargets({"/*/IOSYSTEM"}, &every, &none)
                                             ? every
                                             : ctx.targets();
                std::vector<std::unique_ptr<Controller>> controllers;
                for (const Target& t : targets.list)
                    controllers.push_back(std::make_unique<Controller>(t));
                {
                    std::vector<std::thread> opening;
                    for (auto& c : controllers)
                        opening.emplace_back([&c] {
                            const zel::client::Runtime runtime;
                            c->Open();
                        });
                    for (std::thread& t : opening) t.join();
                }
                zel::web::AccessPolicy policy;
                policy.token = zel::web::NewToken();
                if (policy.token.empty()) {
                    std::fprintf(stderr, "zelio: the system's random generator failed\n");
                    return kExitFailure;
                }
                // The times of zelio --json unless --time says otherwise.
                const GlobalOptions& g = ctx.options();
                Panel panel(controllers, std::move(policy), args->readOnly,
                            g.timeGiven ? g.time : TimeStyle::Utc);
                zel::web::Server server(panel);
                std::string why;
                if (tls && !server.UseTls(args->tlsCertificate, args->tlsKey, &why)) {
                    std::fprintf(stderr, "zelio: %s\n", why.c_str());
                    return kExitFailure;
                }
                if (!server.Listen(address, port, &why)) {
                    std::fprintf(stderr, "zelio: %s\n", why.c_str());
                    return kExitFailure;
                }
                // Port 0 learns its port here, before anything is served.
                const std::string url = panel.Bind(address, server.port(), tls);
                server.Start();
                std::printf("zelio: serving %zu controller%s%s; open %s\n", controllers.size(),
                            controllers.size() == 1 ? "" : "s", args->readOnly ? " read-only" : "",
                            url.c_str());
                std::fflush(stdout);
                CatchInterrupts();
                while (!Interrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                server.Stop();
                return kExitOk;
            };
        }};
}

}  // namespace

std::vector<Command> ServeCommands() {
    return {ServeCommand()};
}

}  // namespace zelio
