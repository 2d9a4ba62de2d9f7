/*
 * Wraps the connection component's COM calls so that tests deal in std::string and plain structs,
 * and supplies the peers those calls talk to. The request helpers convert texts to BSTRs, call
 * Execute and copy what they need out of the result record before clearing it. Asynchronous
 * answers arrive at RecordingCallback on another thread, where a mutex and a condition variable
 * hand them to the waiting test. TestServer runs the simulator's server and keeps its port across
 * restarts, while RawController gives each accepted socket to a script that speaks the wire format
 * by hand, usually through ReadFrame.
 */
#include "ConnTestSupport.h"

#include "wire/ZelWire.h"

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

namespace zel::conntest {

Created CreateConnection(const std::string& url) {
    Created c;
    ComPtr<IZelConnectionFactory> factory;
    EXPECT_EQ(S_OK, CreateComObject<conn::CZelConnectionFactory>(IID_IZelConnectionFactory,
                                                                 factory.put_void()));
    ZelOutParams out{};
    // Makes the record a valid empty variant, so the VariantClear below is correct even if
    // creation never touched it.
    VariantInit(&out.data);
    Bstr u = B(url);
    c.hr = factory->CreateConnection(nullptr, &out, u.get(), IID_IZelConnection,
                                     c.connection.put_void());
    c.recordStatus = out.status;
    // Copied as UTF-8 before VariantClear frees the BSTR.
    if (out.data.vt == VT_BSTR) c.recordText = U(out.data.bstrVal);
    VariantClear(&out.data);
    c.text = ErrorTextOf(factory.get());
    return c;
}

Result ExecuteSync(IZelConnection* c, const std::string& access, const std::string& command,
                   const std::string& options, ULONG timeoutMs) {
    ZelInParams in{};
    in.callType = Sync;
    in.timeOut = timeoutMs;
    ZelOutParams out{};
    VariantInit(&out.data);
    Bstr a = B(access), cmd = B(command), o = B(options), url = B("/test/IOSYSTEM");
    Result r;
    r.hr = c->Execute(&in, &out, a.get(), url.get(), cmd.get(), o.get());
    r.status = out.status;
    // A successful hr means only that an answer came; the controller's own verdict is in status.
    // On failure the text comes from the connection object, as the record must then be empty.
    if (SUCCEEDED(r.hr)) {
        EXPECT_EQ(VT_BSTR, out.data.vt);
        if (out.data.vt == VT_BSTR) r.text = U(out.data.bstrVal);
    } else {
        EXPECT_EQ(VT_EMPTY, out.data.vt) << "a failed Execute leaves the record empty";
        r.text = ErrorTextOf(c);
    }
    VariantClear(&out.data);
    return r;
}

HRESULT ExecuteAsync(IZelConnection* c, IUnknown* cb, ULONG userDef, const std::string& access,
                     const std::string& command, const std::string& options, ULONG timeoutMs) {
    ZelInParams in{};
    in.riid = &IID_IZelCallback;
    in.pCallback = cb;
    in.callType = Async;
    in.timeOut = timeoutMs;
    in.userDef = userDef;
    ZelOutParams out{};
    VariantInit(&out.data);
    Bstr a = B(access), cmd = B(command), o = B(options), url = B("/test/IOSYSTEM");
    const HRESULT hr = c->Execute(&in, &out, a.get(), url.get(), cmd.get(), o.get());
    // The answer goes to the callback, so the record must still be as VariantInit left it, whether
    // or not the request was accepted.
    EXPECT_EQ(VT_EMPTY, out.data.vt) << "an asynchronous request leaves the record alone";
    return hr;
}

ComPtr<RecordingCallback> RecordingCallback::Make() {
    // The count starts at 0, so the ComPtr has to add the first reference; the last Release then
    // deletes the object.
    return ComPtr<RecordingCallback>(new RecordingCallback());
}

HRESULT RecordingCallback::QueryInterface(REFIID riid, void** ppv) {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IZelCallback)) {
        *ppv = static_cast<IZelCallback*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG RecordingCallback::Release() {
    // The result of the atomic decrement is kept, so exactly one caller sees 0. Reading refs_
    // again could touch a deleted object.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
}

HRESULT RecordingCallback::OnResult(ZelOutParams* r) {
    Call call{r->status, r->data.vt == VT_BSTR ? U(r->data.bstrVal) : std::string(), r->userDef,
              r->data.vt};
    // Runs before the call is recorded and without the lock. The hook may thus trigger further
    // OnResult calls without deadlock, and once WaitFor has counted a call, its hook has finished.
    if (onResult) onResult(call);
    std::lock_guard lock(m_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
    return S_OK;
}

bool RecordingCallback::WaitFor(std::size_t n, std::chrono::milliseconds within) {
    std::unique_lock lock(m_);
    // Satisfied by n or more calls, including ones that came before the wait; n is a total, not a
    // number of new calls.
    return cv_.wait_for(lock, within, [&] { return calls_.size() >= n; });
}

std::vector<RecordingCallback::Call> RecordingCallback::Calls() {
    std::lock_guard lock(m_);
    return calls_;
}

std::size_t RecordingCallback::Count() {
    std::lock_guard lock(m_);
    return calls_.size();
}

TestServer::TestServer(simserver::CommandHandler handler, std::uint16_t port)
    : handler_(std::move(handler)), port_(port) {
    Restart();
}

void TestServer::Restart() {
    // The old server must go first, since it may still hold the port.
    server_.reset();
    std::string why;
    // The port of a server that just stopped may take a moment to come free.
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto s = std::make_unique<simserver::Server>(handler_);
        if (s->Start("127.0.0.1", port_, &why)) {
            // With port 0 the system picks one; storing it makes later restarts use the same
            // number and keeps Endpoint() valid.
            port_ = s->Port();
            server_ = std::move(s);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "cannot start the test server: " << why;
}

simserver::CommandHandler SampleHandler() {
    // The handler owns the controller through the captured pointer. Copies of the handler share
    // it, so the cell's state outlives a server restart.
    std::shared_ptr<sim::Controller> c = sim::Controller::Sample();
    return [c](std::string_view a, std::string_view cmd, std::string_view o) {
        return c->Execute(a, cmd, o);
    };
}

RawController::RawController(std::function<void(net::Socket&)> script)
    : script_(std::move(script)) {
    std::string why;
    listener_ = net::Listen("127.0.0.1", 0, &why);
    EXPECT_TRUE(listener_.Valid()) << why;
    port_ = listener_.LocalPort();
    thread_ = std::thread([this] {
        std::vector<std::thread> clients;
        while (!stop_) {
            std::string why;
            // Accept gives up after 50 ms so that the loop notices stop_ soon.
            net::Socket s = net::Accept(listener_, 50, &why);
            if (!s.Valid()) continue;
            clients.emplace_back(
                [this, s = std::make_shared<net::Socket>(std::move(s))] { script_(*s); });
        }
        // Waits for every script, so a script has to end by itself or the destructor blocks.
        for (auto& t : clients) t.join();
    });
}

RawController::~RawController() {
    stop_ = true;
    thread_.join();
}

bool ReadFrame(net::Socket& s, std::string* body, int timeoutMs, std::string* pending) {
    std::string local;
    // Without pending, bytes beyond the frame are lost on return. With it, a partial frame also
    // survives a timeout and is completed by the next call.
    std::string& buffer = pending ? *pending : local;
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char chunk[4096];
    for (;;) {
        if (buffer.size() >= 4) {
            const auto* b = reinterpret_cast<const unsigned char*>(buffer.data());
            // The length is four bytes, highest first, and excludes itself: 00 00 01 02 gives 258,
            // so 262 bytes must be buffered before the body can be cut out.
            const std::size_t n =
                std::size_t{b[0]} << 24 | std::size_t{b[1]} << 16 | std::size_t{b[2]} << 8 | b[3];
            if (buffer.size() >= 4 + n) {
                *body = buffer.substr(4, n);
                buffer.erase(0, 4 + n);
                return true;
            }
        }
        // The deadline covers the whole frame, so a peer that trickles bytes cannot extend it.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        std::string why;
        if (left <= 0 || s.WaitReadable(static_cast<int>(left), &why) <= 0) return false;
        const long got = s.Recv(chunk, sizeof chunk, &why);
        if (got <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
}

}  // namespace zel::conntest
