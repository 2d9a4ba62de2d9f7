/*
 * Logs the traffic with the connection component to stderr by placing wrappers in front of its
 * objects. ShowRequests registers a class factory in this process under the component's class id.
 * That factory wraps the connection factory it creates, which wraps each connection, and the
 * connection logs its requests and answers. Calls are forwarded to the real objects and their
 * results returned. Only connections made through the registered factory are logged, so
 * ShowRequests has to run before they are created.
 */
#include "tools/zelio/Verbose.h"

#include "client/ZelClient.h"
#include "tools/zelio/Session.h"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace zelio {
namespace {

namespace zc = zel::client;
using Clock = std::chrono::steady_clock;

// Control characters as escapes, so that every request and answer is one line.
std::string Visible(const OLECHAR* text, size_t most) {
    std::string in = zc::ToUtf8(text), out;
    for (const char c : in) {
        // The limit counts bytes of the escaped text and is tested before each character, so a
        // final escape can exceed it by one before the dots are added.
        if (out.size() >= most) return out + "...";
        if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

// One lock for all callers, because answers may arrive on other threads. The line is built whole
// and flushed at once, so it is not mixed with others or held back.
void Log(const std::string& line) {
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    std::fputs(("zelio: " + line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

std::string Millis(Clock::time_point start) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f ms",
                  std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    return buf;
}

// The answer's header: the text up to its first record.
std::string Answer(HRESULT status, const VARIANT& data) {
    std::string s = zc::DescribeResult(status);
    // A null BSTR counts as an empty string, so only the status is shown for it.
    if (data.vt == VT_BSTR && data.bstrVal) {
        std::basic_string<OLECHAR> text(data.bstrVal, SysStringLen(data.bstrVal));
        // Records are not logged: for "12", a tab and more fields, only "12" is quoted. Text
        // without a tab is quoted up to the limit of Visible.
        const size_t tab = text.find(OLESTR('\t'));
        if (tab != text.npos) text.resize(tab);
        s += " \"" + Visible(text.c_str(), 200) + "\"";
    }
    return s;
}

// Stands in front of a real object of interface I, whose error text it passes on.
template <class I>
class InFrontOf : public zc::Object<I, IZelBase> {
  public:
    explicit InFrontOf(zel::ComPtr<I> real) : real(std::move(real)) {}
    HRESULT STDMETHODCALLTYPE GetErrorText(BSTR* text) override {
        zel::ComPtr<IZelBase> base;
        const HRESULT hr = real->QueryInterface(IID_IZelBase, base.put_void());
        return FAILED(hr) ? hr : base->GetErrorText(text);
    }

  protected:
    zel::ComPtr<I> real;
};

// Takes the place of the caller's callback for one asynchronous request. The time shown runs from
// its construction, just before the request is sent, until the answer arrives.
class LoggingCallback final : public zc::Object<IZelCallback> {
  public:
    LoggingCallback(zel::ComPtr<IZelCallback> inner, std::string command)
        : inner_(std::move(inner)), command_(std::move(command)), start_(Clock::now()) {}
    HRESULT STDMETHODCALLTYPE OnResult(ZelOutParams* result) override {
        if (result)
            Log("< " + command_ + " " + Answer(result->status, result->data) + " " +
                Millis(start_));
        // The answer is logged first, so its line comes before anything the caller's callback
        // writes.
        return inner_->OnResult(result);
    }

  private:
    zel::ComPtr<IZelCallback> inner_;
    std::string command_;
    Clock::time_point start_;
};

class LoggingConnection final : public InFrontOf<IZelConnection> {
  public:
    using InFrontOf::InFrontOf;

    HRESULT STDMETHODCALLTYPE Execute(ZelInParams* pRip, ZelOutParams* pOut, BSTR access, BSTR url,
                                      BSTR command, BSTR options) override {
        const std::string name = zc::ToUtf8(command);
        // A call without parameters is treated as synchronous here.
        const bool async = pRip && pRip->callType != Sync;
        Log("> " + zc::ToUtf8(access) + " " + name + " \"" + Visible(options, 400) + "\" " +
            zc::ToUtf8(url) + (async ? " (asynchronous)" : ""));
        const auto start = Clock::now();
        ZelInParams rip{};
        zel::ComPtr<IZelCallback> callback;
        if (async && pRip->pCallback &&
            SUCCEEDED(pRip->pCallback->QueryInterface(IID_IZelCallback, callback.put_void()))) {
            // The callback is exchanged in a copy, so the caller's parameters stay as they were.
            rip = *pRip;
            // This reference ends when Execute returns. By the COM rules, a receiver that answers
            // later has to hold its own.
            const zel::ComPtr<LoggingCallback> logging = zc::Make<LoggingCallback>(callback, name);
            rip.pCallback = logging.get();
            // Must match the pointer above, which is now an IZelCallback whatever interface the
            // caller had named.
            rip.riid = &IID_IZelCallback;
            const HRESULT hr = real->Execute(&rip, pOut, access, url, command, options);
            // Only a failed send is logged here. The answer's line comes from LoggingCallback.
            if (FAILED(hr)) Log("< " + name + " not sent: " + zc::DescribeResult(hr));
            return hr;
        }
        // Also reached by an asynchronous call whose callback is missing or does not offer
        // IZelCallback. It is passed on unchanged, and only its failure is logged.
        const HRESULT hr = real->Execute(pRip, pOut, access, url, command, options);
        if (FAILED(hr))
            Log("< " + name + " failed: " + zc::DescribeResult(hr) + " " + Millis(start));
        else if (!async && pOut)
            Log("< " + name + " " + Answer(pOut->status, pOut->data) + " " + Millis(start));
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Subscribe(ZelInParams* pRip, ZelOutParams* pOut, ZelEventParams* pRep,
                                        ULONG* pCookie) override {
        // Passed on without a log line and with the event parameters unchanged, so events do not
        // run through this class.
        return real->Subscribe(pRip, pOut, pRep, pCookie);
    }
    HRESULT STDMETHODCALLTYPE Unsubscribe(ZelInParams* pRip, ZelOutParams* pOut,
                                          ULONG cookie) override {
        Log("> Unsubscribe " + std::to_string(cookie));
        return real->Unsubscribe(pRip, pOut, cookie);
    }
};

class LoggingFactory final : public InFrontOf<IZelConnectionFactory> {
  public:
    using InFrontOf::InFrontOf;

    HRESULT STDMETHODCALLTYPE CreateConnection(ZelInParams* pRip, ZelOutParams* pOut, BSTR url,
                                               REFIID riid, void** pp) override {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        const auto start = Clock::now();
        zel::ComPtr<IZelConnection> connection;
        // Asks for IZelConnection whatever riid says, because that is what the wrapper forwards
        // to. The wrapper then answers for riid.
        HRESULT hr =
            real->CreateConnection(pRip, pOut, url, IID_IZelConnection, connection.put_void());
        Log("connection for " + zc::ToUtf8(url) + ": " + zc::DescribeResult(hr) + " " +
            Millis(start));
        if (FAILED(hr)) return hr;
        // QueryInterface takes the caller's reference before the temporary one is dropped. If riid
        // is not supported, the wrapper and the connection are released here.
        return zc::Make<LoggingConnection>(std::move(connection))->QueryInterface(riid, pp);
    }
};

class LoggingClassFactory final : public zc::Object<IClassFactory> {
  public:
    explicit LoggingClassFactory(zel::ComPtr<IClassFactory> real) : real_(std::move(real)) {}
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Aggregation is refused here, so the real factory is only ever called without an outer
        // object.
        if (outer) return CLASS_E_NOAGGREGATION;
        zel::ComPtr<IZelConnectionFactory> factory;
        const HRESULT hr =
            real_->CreateInstance(nullptr, IID_IZelConnectionFactory, factory.put_void());
        if (FAILED(hr)) return hr;
        return zel::Guard([&] {
            return zc::Make<LoggingFactory>(std::move(factory))->QueryInterface(riid, ppv);
        });
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override { return real_->LockServer(lock); }

  private:
    zel::ComPtr<IClassFactory> real_;
};

}  // namespace

bool ShowRequests(std::string* why) {
    zel::ComPtr<IClassFactory> real;
    // The real factory must be fetched before the front is registered under the same class id, or
    // the lookup could return the front itself. If the class is not registered, it is loaded from
    // the module instead.
    HRESULT hr = CoGetClassObject(CLSID_ZelConnectionFactory, CLSCTX_INPROC_SERVER, nullptr,
                                  IID_IClassFactory, real.put_void());
    if (FAILED(hr))
        hr = zc::detail::ClassObjectFromModule(ModuleOptions(), ZEL_CLIENT_CONNECTION_MODULE,
                                               CLSID_ZelConnectionFactory, &real, why);
    if (FAILED(hr)) return false;
    const zel::ComPtr<LoggingClassFactory> front = zc::Make<LoggingClassFactory>(std::move(real));
    if (FAILED(zc::detail::RegisterForProcess(CLSID_ZelConnectionFactory, front.get()))) {
        *why = "the request log could not be put in front of the connection component";
        return false;
    }
    return true;
}

}  // namespace zelio
