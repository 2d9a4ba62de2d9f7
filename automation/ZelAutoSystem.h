// CZelAutoSystem: the root object of the automation object model (ProgID
// ZelIOSystem.Automation), over a service object of the second class.
#pragma once

#include "automation/ZelAutoErrors.h"
#include "automation/ZelAutoRequests.h"
#include "automation/ZelAutoWatch.h"
#include "automation/ZelAutomation.h"
#include "com/ZelDispatch.h"
#include "com/ZelEvents.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class CZelAutoSystem : public zel::Dual<IZelAutoSystem, IID_IZelAutoSystem>,
                       public zel::ErrorInfoFor<IID_IZelAutoSystem>,
                       public zel::EventSource {
  public:
    CZelAutoSystem();
    ~CZelAutoSystem() override;

    IUnknown* LookupInterface(REFIID riid) noexcept;

    HRESULT STDMETHODCALLTYPE Init(BSTR Url) override;
    HRESULT STDMETHODCALLTYPE get_Url(BSTR* Url) override;
    HRESULT STDMETHODCALLTYPE get_Timeout(LONG* Ms) override;
    HRESULT STDMETHODCALLTYPE put_Timeout(LONG Ms) override;
    HRESULT STDMETHODCALLTYPE get_LastError(BSTR* Text) override;
    HRESULT STDMETHODCALLTYPE NewSignalFilter(IZelAutoSignalFilter** Filter) override;
    HRESULT STDMETHODCALLTYPE NewUnitFilter(IZelAutoUnitFilter** Filter) override;
    HRESULT STDMETHODCALLTYPE NewBusFilter(IZelAutoBusFilter** Filter) override;
    HRESULT STDMETHODCALLTYPE Signals(VARIANT Filter, VARIANT Filter2,
                                      IZelAutoCollection** Result) override;
    HRESULT STDMETHODCALLTYPE SignalsEx(VARIANT Filter, VARIANT Filter2,
                                        IZelAutoCollection** Result) override;
    HRESULT STDMETHODCALLTYPE Units(VARIANT Filter, IZelAutoCollection** Result) override;
    HRESULT STDMETHODCALLTYPE Buses(VARIANT Filter, IZelAutoCollection** Result) override;
    HRESULT STDMETHODCALLTYPE CountSignals(VARIANT Filter, VARIANT Filter2, LONG* Count) override;
    HRESULT STDMETHODCALLTYPE CountUnits(VARIANT Filter, LONG* Count) override;
    HRESULT STDMETHODCALLTYPE CountBuses(VARIANT Filter, LONG* Count) override;
    HRESULT STDMETHODCALLTYPE IsAnySignalBlocked(VARIANT_BOOL* Blocked) override;
    HRESULT STDMETHODCALLTYPE UnblockAllSignals() override;
    HRESULT STDMETHODCALLTYPE Reconfigure() override;
    HRESULT STDMETHODCALLTYPE SignalsAsync(VARIANT Callback, VARIANT Filter, VARIANT Filter2,
                                           LONG* Request) override;
    HRESULT STDMETHODCALLTYPE SignalsExAsync(VARIANT Callback, VARIANT Filter, VARIANT Filter2,
                                             LONG* Request) override;
    HRESULT STDMETHODCALLTYPE UnitsAsync(VARIANT Callback, VARIANT Filter, LONG* Request) override;
    HRESULT STDMETHODCALLTYPE BusesAsync(VARIANT Callback, VARIANT Filter, LONG* Request) override;
    HRESULT STDMETHODCALLTYPE CountSignalsAsync(VARIANT Callback, VARIANT Filter, VARIANT Filter2,
                                                LONG* Request) override;
    HRESULT STDMETHODCALLTYPE CountUnitsAsync(VARIANT Callback, VARIANT Filter,
                                              LONG* Request) override;
    HRESULT STDMETHODCALLTYPE CountBusesAsync(VARIANT Callback, VARIANT Filter,
                                              LONG* Request) override;
    HRESULT STDMETHODCALLTYPE Wait(VARIANT TimeoutMs, VARIANT_BOOL* Done) override;
    HRESULT STDMETHODCALLTYPE WriteSignal(BSTR Name, VARIANT Value) override;
    HRESULT STDMETHODCALLTYPE ReadSignal(BSTR Name, IZelAutoSignalEx** Signal) override;
    HRESULT STDMETHODCALLTYPE Watch(VARIANT Callback, VARIANT Filter, LONG* Cookie) override;
    HRESULT STDMETHODCALLTYPE StopWatch(LONG Cookie) override;

  private:
    using OleText = std::basic_string<OLECHAR>;
    template <class Record>
    using QueryPtr = std::unique_ptr<zel::automation::Query<Record>>;

    // Records text as the last error and raises it with hr.
    HRESULT Fail(HRESULT hr, const OLECHAR* text) noexcept;
    HRESULT Fail(HRESULT hr, zel::automation::ErrorSite site) noexcept;
    // A failure of the service: its error text.
    HRESULT ServiceFail(HRESULT hr) noexcept;
    // E_ABORT, reported, before the first Init.
    HRESULT CheckStarted() noexcept;

    // The query of a search with its filter arguments read (units and buses take one); a
    // failure is already raised.
    template <class Record>
    HRESULT MakeQuery(const VARIANT& f1, const VARIANT& f2, QueryPtr<Record>* q) noexcept;
    template <class Record>
    HRESULT Search(const VARIANT& f1, const VARIANT& f2, IZelAutoCollection** result) noexcept;
    template <class Record>
    HRESULT Count(const VARIANT& f1, const VARIANT& f2, LONG* count) noexcept;
    template <class Record>
    HRESULT Async(const VARIANT& callback, const VARIANT& f1, const VARIANT& f2, bool countOnly,
                  LONG* request) noexcept;
    // Calls the request's callback and the event sinks with its completion.
    void Deliver(zel::automation::Completion& c) noexcept;
    // Calls each watch's callback with what waits for it, until a callback stops its watch.
    void DeliverWatches() noexcept;
    ZelInParams Sync() const noexcept { return zel::automation::SyncParams(timeoutMs_.load()); }

    struct WatchEntry {
        zel::ComPtr<IUnknown> callback;
        std::shared_ptr<zel::automation::WatchQueue> queue;
    };

    zel::automation::Service service_;
    std::atomic<LONG> timeoutMs_{0};
    std::mutex lock_;  // the URL, the last error, the outstanding requests
    zel::Bstr url_;
    zel::Bstr lastError_;
    std::map<LONG, zel::ComPtr<IUnknown>> outstanding_;  // request -> its callback (or null)
    std::map<ULONG, WatchEntry> watches_;                // by the service's cookie
    LONG nextRequest_ = 0;
    std::shared_ptr<zel::automation::CompletionQueue> completions_;
};
