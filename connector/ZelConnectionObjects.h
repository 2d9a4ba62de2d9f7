// The connection component's two objects: the factory (CLSID_ZelConnectionFactory) that
// resolves a controller's name to an endpoint, and the connection that carries its requests.
#pragma once

#include "connection/ZelConnection.h"
#include "connection/ZelConnectionText.h"
#include "connection/ZelConnectionWatch.h"
#include "settings/ZelEndpoint.h"
#include "connector/ZelIoPool.h"
#include "connector/ZelLink.h"
#include "connector/ZelRequests.h"

#include "simulator/ZelSimulator.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zel::conn {

// A last-error text shared between an object and the deliveries it outlives.
class ErrorText {
  public:
    // Keeps the old text when memory is short: a delivery must not fail for its error text.
    void Set(std::string_view text) noexcept;
    // A new BSTR copy (null when there is none) for IZelBase::GetErrorText.
    HRESULT Get(BSTR* out) const noexcept;

  private:
    mutable std::mutex m_;
    std::string text_;
};

class TcpWatch;

class CZelConnection : public IZelConnection,
                       public IZelConnectionText,
                       public IZelConnectionWatch2,
                       public IZelBase {
  public:
    // handler: the embedded controller, or empty for a TCP endpoint; controller: the embedded
    // controller, which the connection's watches watch.
    CZelConnection(const Resolved& where, std::string url, CommandHandler handler,
                   std::shared_ptr<sim::Controller> controller = nullptr);
    virtual ~CZelConnection();

    IUnknown* LookupInterface(REFIID riid) noexcept;

    HRESULT STDMETHODCALLTYPE Execute(ZelInParams* pRip, ZelOutParams* pOut, BSTR access, BSTR url,
                                      BSTR command, BSTR options) override;
    // A null sink: as Execute.
    HRESULT STDMETHODCALLTYPE ExecuteText(ZelInParams* pRip, ZelOutParams* pOut, BSTR access,
                                          BSTR url, BSTR command, BSTR options,
                                          IZelAnswerSink* sink) override;
    HRESULT STDMETHODCALLTYPE Subscribe(ZelInParams* pRip, ZelOutParams* pOut, ZelEventParams* pRep,
                                        ULONG* pCookie) override;
    HRESULT STDMETHODCALLTYPE Unsubscribe(ZelInParams* pRip, ZelOutParams* pOut,
                                          ULONG cookie) override;
    HRESULT STDMETHODCALLTYPE GetErrorText(BSTR* pErrorText) override;
    // Watches of an embedded controller, each delivered from a thread of its own; over TCP, the
    // link's watches, delivered on the pool's delivery threads. StartWatch waits for a TCP start
    // as StartWatch2 does with no pRip.
    HRESULT STDMETHODCALLTYPE StartWatch(BSTR url, BSTR options, IZelConnectionWatchSink* sink,
                                         ULONG* pCookie) override;
    HRESULT STDMETHODCALLTYPE StopWatch(ULONG cookie) override;
    HRESULT STDMETHODCALLTYPE StartWatch2(ZelInParams* pRip, BSTR url, BSTR options,
                                          IZelConnectionWatchSink* sink, ULONG* pCookie) override;

  private:
    // lender (may be null) takes a synchronous answer that is a success and all ASCII.
    HRESULT Carry(ZelInParams* pRip, ZelOutParams* pOut, const RequestText& request,
                  IZelAnswerSink* lender = nullptr);
    // The caller's timeout, or the connection's when pRip gives none.
    std::uint32_t TimeoutOf(const ZelInParams* pRip) const noexcept {
        return pRip && pRip->timeOut ? pRip->timeOut : defaultTimeoutMs_;
    }
    HRESULT StartTcpWatch(ULONG cookie, std::string url, std::string options,
                          IZelConnectionWatchSink* sink, std::uint32_t timeoutMs);
    HRESULT Fail(HRESULT hr, const std::string& what);
    // Hands request id to the link; a synchronous one lends the link this thread meanwhile.
    void Send(std::uint32_t id, const RequestText& request, bool sync);

    const std::string url_;
    const std::uint32_t defaultTimeoutMs_;
    // Destroyed last: the link's sockets and the table's timers live on its threads.
    const std::shared_ptr<IoPool> pool_;
    const std::shared_ptr<ErrorText> errors_;
    const std::shared_ptr<Link> link_;
    const std::shared_ptr<TcpLink> tcp_;  // link_ when it is one
    const std::shared_ptr<Requests> requests_;
    const std::shared_ptr<sim::Controller> controller_;
    const std::string user_;  // an embedded controller's user and the grants it has there
    const unsigned grants_;
    std::mutex watchLock_;
    ULONG lastCookie_ = 0;
    // One of the two, by the controller.
    struct Watching {
        std::unique_ptr<sim::WatchFeed> feed;  // ended before the controller
        std::shared_ptr<TcpWatch> tcp;         // a watch of link
        void Stop(TcpLink* link);
    };
    std::map<ULONG, Watching> watches_;
};

class CZelConnectionFactory : public IZelConnectionFactory, public IZelBase {
  public:
    virtual ~CZelConnectionFactory() = default;
    IUnknown* LookupInterface(REFIID riid) noexcept;

    HRESULT STDMETHODCALLTYPE CreateConnection(ZelInParams* pRip, ZelOutParams* pOut, BSTR url,
                                               REFIID riid, void** ppConnection) override;
    HRESULT STDMETHODCALLTYPE GetErrorText(BSTR* pErrorText) override;

  private:
    HRESULT Fail(ZelOutParams* pOut, HRESULT hr, const std::string& text) noexcept;
    const std::shared_ptr<ErrorText> errors_ = std::make_shared<ErrorText>();
};

// The embedded controller on a cell file (empty: the bundled sample), kept in a state file when
// one is given, shared by every connection in the process that names the same cell and state
// file, so that run-time changes are seen by all.
std::shared_ptr<sim::Controller> OpenEmbeddedController(const std::string& cellFile,
                                                        const std::string& stateFile,
                                                        std::string* why);

}  // namespace zel::conn
