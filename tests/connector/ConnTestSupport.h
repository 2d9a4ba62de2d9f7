// Helpers for the connection component's tests: settings in the environment, texts as BSTRs,
// a recording callback, and controllers to talk to (the TCP server in this process, or a raw
// listener that plays a misbehaving one).
#pragma once

#include "connection/ZelConnection.h"
#include "connector/ZelConnectionObjects.h"
#include "tests/sockets/ZelSocket.h"
#include "connector/ZelText.h"
#include "com/ZelComObject.h"
#include "platform/ZelHolders.h"
#include "simulator/ZelSimulator.h"
#include "simulator/server/ZelSimServer.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zel::conntest {

using Clock = std::chrono::steady_clock;

inline Bstr B(const std::string& utf8) {
    return Bstr(conn::Utf8ToBstr(utf8));
}
inline std::string U(BSTR b) {
    return conn::BstrToUtf8(b);
}

template <class I>
std::string ErrorTextOf(I* object) {
    ComPtr<IZelBase> base;
    if (FAILED(object->QueryInterface(IID_IZelBase, base.put_void()))) return "<no IZelBase>";
    Bstr text;
    base->GetErrorText(text.put());
    return U(text.get());
}

struct Created {
    HRESULT hr = E_FAIL;
    ComPtr<IZelConnection> connection;
    std::string text;        // the factory's error text
    std::string recordText;  // the text the result record carried
    HRESULT recordStatus = S_OK;
};
Created CreateConnection(const std::string& url);

struct Result {
    HRESULT hr = E_FAIL;    // what Execute returned
    HRESULT status = S_OK;  // the record's status
    std::string text;       // the record's answer, or the connection's error text
};
Result ExecuteSync(IZelConnection* c, const std::string& access, const std::string& command,
                   const std::string& options = "", ULONG timeoutMs = 0);

// An IZelCallback that records every OnResult; onResult (when set) runs inside it.
class RecordingCallback : public IZelCallback {
  public:
    struct Call {
        HRESULT status;
        std::string text;
        ULONG userDef;
        VARTYPE vt;
    };
    static ComPtr<RecordingCallback> Make();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE OnResult(ZelOutParams* pResult) override;

    // Waits until n calls have arrived (false when they did not within the time).
    bool WaitFor(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(10));
    std::vector<Call> Calls();
    std::size_t Count();

    std::function<void(const Call&)> onResult;

  private:
    RecordingCallback() = default;
    virtual ~RecordingCallback() = default;
    std::atomic<ULONG> refs_{0};
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Call> calls_;
};

// Sends asynchronously to cb with userDef; returns what Execute returned.
HRESULT ExecuteAsync(IZelConnection* c, IUnknown* cb, ULONG userDef, const std::string& access,
                     const std::string& command, const std::string& options = "",
                     ULONG timeoutMs = 0);

// zelio-sim's server in this process on a free loopback port, over a handler.
class TestServer {
  public:
    explicit TestServer(simserver::CommandHandler handler, std::uint16_t port = 0);
    std::uint16_t Port() const { return port_; }
    std::string Endpoint() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    void Stop() { server_.reset(); }
    // Starts again on the same port.
    void Restart();

  private:
    simserver::CommandHandler handler_;
    std::uint16_t port_ = 0;
    std::unique_ptr<simserver::Server> server_;
};

simserver::CommandHandler SampleHandler();

// A loopback listener whose accepted clients get `script` (a function of the socket) run on a
// thread of their own: a controller that misbehaves on purpose.
class RawController {
  public:
    explicit RawController(std::function<void(net::Socket&)> script);
    ~RawController();
    std::uint16_t Port() const { return port_; }
    std::string Endpoint() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

  private:
    std::function<void(net::Socket&)> script_;
    net::Socket listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Reads one whole frame from a raw socket within timeoutMs; false on close or timeout. Bytes
// read beyond the frame stay in *pending for the next call (when given).
bool ReadFrame(net::Socket& s, std::string* body, int timeoutMs = 5000,
               std::string* pending = nullptr);

}  // namespace zel::conntest
