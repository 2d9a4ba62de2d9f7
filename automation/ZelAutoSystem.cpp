/*
 * The root object scripts work with. After Init has made the service object, a search or count
 * turns its VARIANT arguments into a Query and hands that to FetchAll, CountAll or StartAsync; a
 * failure is both kept for LastError and raised as error information. Ends of asynchronous
 * requests and watch deliveries collect in queues on other threads' behalf, and callbacks and
 * events run only inside Wait, on the thread that called it. lock_ guards the url, the last error
 * and the tables of outstanding requests and watches, and it is let go before a callback is
 * called.
 */
#include "automation/ZelAutoSystem.h"

#include "automation/ZelAutoText.h"
#include "com/ZelComObject.h"
#include "enum/ZelEnum.h"
#include "service/ZelIOSystemImpl.h"

using namespace zel::automation;

namespace {

// The form in which COM passes an optional argument that was left out. Units and buses have no
// second filter; their methods pass this in its place, and their Prepare ignores it.
const VARIANT kLeftOut = [] {
    VARIANT v;
    v.vt = VT_ERROR;
    v.wReserved1 = v.wReserved2 = v.wReserved3 = 0;
    v.scode = DISP_E_PARAMNOTFOUND;
    return v;
}();

// A query's service interface and filters from the arguments; units and buses take one filter.
template <class Q>
HRESULT PrepareSignals(Q* q, const Service& service, const VARIANT& f1, const VARIANT& f2,
                       std::basic_string<OLECHAR>* why) noexcept {
    q->search = service.signals;
    HRESULT hr = ReadFilter(f1, OLESTR("Filter"), &q->filter, why);
    // Read only when the first filter was good, so that why speaks of the first bad argument.
    if (SUCCEEDED(hr)) hr = ReadFilter(f2, OLESTR("Filter2"), &q->filter2, why);
    return hr;
}
// MakeQuery calls Prepare for any record type, and the overload chosen by the query's type knows
// which service interface and how many filters belong to it.
HRESULT Prepare(Query<ZelIOSignalObject>* q, const Service& service, const VARIANT& f1,
                const VARIANT& f2, std::basic_string<OLECHAR>* why) noexcept {
    return PrepareSignals(q, service, f1, f2, why);
}
HRESULT Prepare(Query<ZelIOSignalObjectEx>* q, const Service& service, const VARIANT& f1,
                const VARIANT& f2, std::basic_string<OLECHAR>* why) noexcept {
    return PrepareSignals(q, service, f1, f2, why);
}
HRESULT Prepare(Query<ZelIOUnitObject>* q, const Service& service, const VARIANT& f1,
                const VARIANT&, std::basic_string<OLECHAR>* why) noexcept {
    q->search = service.units;
    return ReadFilter(f1, OLESTR("Filter"), &q->filter, why);
}
HRESULT Prepare(Query<ZelIOBusObject>* q, const Service& service, const VARIANT& f1, const VARIANT&,
                std::basic_string<OLECHAR>* why) noexcept {
    q->search = service.buses;
    return ReadFilter(f1, OLESTR("Filter"), &q->filter, why);
}

// Calls callback's OnResult (IZelAutoCallback), or else its default member, with the three
// arguments every callback of the object model takes.
void CallBack(IUnknown* callback, const VARIANT& result, LONG code, BSTR text) noexcept {
    // A callback with the typed interface gets a direct call. What OnResult returns is ignored, so
    // a failing callback does not hold up the deliveries after it.
    zel::ComPtr<IZelAutoCallback> typed;
    if (SUCCEEDED(callback->QueryInterface(IID_IZelAutoCallback, typed.put_void())) && typed) {
        typed->OnResult(result, code, text);
        return;
    }
    // The arguments only borrow: the result and the text stay the caller's property, so nothing is
    // cleared here.
    VARIANT args[3];
    args[0] = result;
    args[1].vt = VT_I4;
    args[1].lVal = code;
    args[2].vt = VT_BSTR;
    args[2].bstrVal = text;
    zel::InvokeDefault(callback, args, 3);
}

}  // namespace

// The queue is shared because requests under way and watch queues hold it too; it must be able to
// outlive this object.
CZelAutoSystem::CZelAutoSystem()
    : EventSource(DIID__IZelAutoEvents, CLSID_ZelIOSystemAutomation),
      completions_(std::make_shared<CompletionQueue>()) {}

// Callbacks of requests still outstanding are released here, on the thread that holds us; the
// requests themselves end into the queue they share and take nothing of ours.
CZelAutoSystem::~CZelAutoSystem() = default;

IUnknown* CZelAutoSystem::LookupInterface(REFIID riid) noexcept {
    static const zel::InterfaceEntry<CZelAutoSystem> kMap[] = {
        {&IID_IZelAutoSystem, zel::CastTo<CZelAutoSystem, IZelAutoSystem>},
        {&zel::kDualIid, zel::CastTo<CZelAutoSystem, IZelAutoSystem>},
        {&IID_ISupportErrorInfo, zel::CastTo<CZelAutoSystem, ISupportErrorInfo>}};
    // The object's own interfaces come first; whatever is not among them is left to the event
    // source.
    if (IUnknown* p = zel::FindInterface(this, kMap, riid)) return p;
    return LookupEvents(riid);
}

// The one way out for errors: keeps the text for LastError and raises it with hr. The inner block
// ends the lock before RaiseError is called. The caller must not hold lock_.
HRESULT CZelAutoSystem::Fail(HRESULT hr, const OLECHAR* text) noexcept {
    {
        std::lock_guard<std::mutex> hold(lock_);
        lastError_.reset(SysAllocString(text));
    }
    return zel::RaiseError(IID_IZelAutoSystem, hr, text);
}

HRESULT CZelAutoSystem::Fail(HRESULT hr, ErrorSite site) noexcept {
    return Fail(hr, ErrorText(site));
}

// For failures of service calls: prefers the service object's own text and falls back on a general
// one that shows the code. Call it directly after the failed request, while that text still
// belongs to it.
HRESULT CZelAutoSystem::ServiceFail(HRESULT hr) noexcept {
    OLECHAR fallback[64];
    wsprintfW(fallback, ErrorText(ErrorSite::RequestFailed), static_cast<ULONG>(hr));
    const zel::Bstr text = service_.ErrorText(fallback);
    return Fail(hr, text.get());
}

// Tells only that Init has made the service object. If the service then refused the url, this
// still passes, and the request itself reports the error.
HRESULT CZelAutoSystem::CheckStarted() noexcept {
    if (service_.system) return S_OK;
    return Fail(E_ABORT, ErrorSite::NotStarted);
}

HRESULT CZelAutoSystem::Init(BSTR Url) {
    // The service object is made once. A later Init hands the new url to the same object, so the
    // requests and watches that refer to it stay attached.
    if (!service_.system) {
        // Filled in a local first and moved over only when complete: if one interface is missing,
        // service_ stays empty and the next Init starts afresh.
        zel::automation::Service s;
        HRESULT hr = zel::CreateComObject<CZelIOSystem2>(IID_IZelIOSystem, s.system.put_void());
        if (SUCCEEDED(hr)) hr = s.system.As(IID_IZelIOSignalSearch, &s.signals);
        if (SUCCEEDED(hr)) hr = s.system.As(IID_IZelIOUnitSearch, &s.units);
        if (SUCCEEDED(hr)) hr = s.system.As(IID_IZelIOBusSearch, &s.buses);
        if (SUCCEEDED(hr)) hr = s.system.As(IID_IZelHelperBase, &s.helper);
        if (SUCCEEDED(hr)) hr = s.system.As(IID_IZelIOSignalAccess, &s.access);
        if (SUCCEEDED(hr)) hr = s.system.As(IID_IZelIOWatch2, &s.watch);
        if (FAILED(hr)) return Fail(hr, ErrorSite::OutOfMemory);
        service_ = std::move(s);
    }
    const HRESULT hr = service_.system->Init(Url);
    if (FAILED(hr)) return ServiceFail(hr);
    std::lock_guard<std::mutex> hold(lock_);
    // Kept only after success, so Url names the last address the service accepted. Copying by
    // length turns a null BSTR, whose length is 0, into an empty string.
    url_.reset(SysAllocStringLen(Url, SysStringLen(Url)));
    return S_OK;
}

HRESULT CZelAutoSystem::get_Url(BSTR* Url) {
    std::lock_guard<std::mutex> hold(lock_);
    return CopyBstr(url_.get(), Url);
}

HRESULT CZelAutoSystem::get_Timeout(LONG* Ms) {
    // The timeout is atomic and needs no lock; each request reads it once when it starts, so a
    // change does not touch those under way.
    if (!Ms) return E_POINTER;
    *Ms = timeoutMs_.load();
    return S_OK;
}

HRESULT CZelAutoSystem::put_Timeout(LONG Ms) {
    // With negative values refused, the casts to ULONG at the requests cannot turn one into a huge
    // timeout. 0 is allowed and means the connection's default.
    if (Ms < 0) return Fail(E_INVALIDARG, ErrorSite::TimeoutRange);
    timeoutMs_.store(Ms);
    return S_OK;
}

HRESULT CZelAutoSystem::get_LastError(BSTR* Text) {
    std::lock_guard<std::mutex> hold(lock_);
    return CopyBstr(lastError_.get(), Text);
}

HRESULT CZelAutoSystem::NewSignalFilter(IZelAutoSignalFilter** Filter) {
    return zel::automation::NewSignalFilter(Filter);
}
HRESULT CZelAutoSystem::NewUnitFilter(IZelAutoUnitFilter** Filter) {
    return zel::automation::NewUnitFilter(Filter);
}
HRESULT CZelAutoSystem::NewBusFilter(IZelAutoBusFilter** Filter) {
    return zel::automation::NewBusFilter(Filter);
}

// Builds the query on the heap, because Async hands it over to a request that outlives the call;
// Search and Count just drop it when they return. The service must have been started, since
// Prepare takes its interfaces from service_.
template <class Record>
HRESULT CZelAutoSystem::MakeQuery(const VARIANT& f1, const VARIANT& f2,
                                  QueryPtr<Record>* q) noexcept {
    *q = QueryPtr<Record>(new (std::nothrow) Query<Record>);
    if (!*q) return Fail(E_OUTOFMEMORY, ErrorSite::OutOfMemory);
    OleText why;
    const HRESULT hr = Prepare(q->get(), service_, f1, f2, &why);
    // ReadFilter explains a bad argument in why. An empty why means that no argument was at fault,
    // and the failure is reported as a lack of memory.
    return FAILED(hr) ? Fail(hr, why.empty() ? ErrorText(ErrorSite::OutOfMemory) : why.c_str())
                      : hr;
}

// The common body of the synchronous searches. The order counts: the result is nulled first, then
// the start is checked, and only then are the filters read, so an unstarted object says so even
// when a filter is bad as well.
template <class Record>
HRESULT CZelAutoSystem::Search(const VARIANT& f1, const VARIANT& f2,
                               IZelAutoCollection** result) noexcept {
    if (!result) return E_POINTER;
    *result = nullptr;
    HRESULT hr = CheckStarted();
    if (FAILED(hr)) return hr;
    QueryPtr<Record> q;
    hr = MakeQuery<Record>(f1, f2, &q);
    if (FAILED(hr)) return hr;
    hr = FetchAll(*q, static_cast<ULONG>(timeoutMs_.load()), result);
    return FAILED(hr) ? ServiceFail(hr) : S_OK;
}

template <class Record>
HRESULT CZelAutoSystem::Count(const VARIANT& f1, const VARIANT& f2, LONG* count) noexcept {
    if (!count) return E_POINTER;
    *count = 0;
    HRESULT hr = CheckStarted();
    if (FAILED(hr)) return hr;
    QueryPtr<Record> q;
    hr = MakeQuery<Record>(f1, f2, &q);
    if (FAILED(hr)) return hr;
    // Goes through the count-only retrieval, so no records are turned into a collection just to be
    // counted.
    hr = CountAll(*q, static_cast<ULONG>(timeoutMs_.load()), count);
    return FAILED(hr) ? ServiceFail(hr) : S_OK;
}

// Starts a request and returns its number at once; the result comes later through Wait. Errors
// found before the start are returned here and cause no callback.
template <class Record>
HRESULT CZelAutoSystem::Async(const VARIANT& callback, const VARIANT& f1, const VARIANT& f2,
                              bool countOnly, LONG* request) noexcept {
    if (!request) return E_POINTER;
    *request = 0;
    const VARIANT& cb = zel::Dereferenced(callback);
    IUnknown* target = zel::ObjectIn(cb);
    // A callback left out, Null or Nothing is a valid wish for none; the end is then told by the
    // event alone. A string or a number yields no target and is not one of these forms, so it is a
    // type mismatch.
    const bool none = zel::IsMissing(cb) || cb.vt == VT_NULL ||
                      ((cb.vt == zel::kVtObject || cb.vt == VT_UNKNOWN) && !target);
    if (!target && !none) return Fail(DISP_E_TYPEMISMATCH, ErrorSite::CallbackType);
    HRESULT hr = CheckStarted();
    if (FAILED(hr)) return hr;
    QueryPtr<Record> q;
    hr = MakeQuery<Record>(f1, f2, &q);
    if (FAILED(hr)) return hr;
    LONG id = 0;
    try {
        // The request is entered before it starts, because Deliver drops a completion whose number
        // it does not find, and the end may reach the queue before StartAsync returns.
        std::lock_guard<std::mutex> hold(lock_);
        id = ++nextRequest_;
        outstanding_.emplace(id, zel::ComPtr<IUnknown>(target));
    } catch (...) {
        return Fail(E_OUTOFMEMORY, ErrorSite::OutOfMemory);
    }
    hr = StartAsync(std::move(q), countOnly, static_cast<ULONG>(timeoutMs_.load()), service_.helper,
                    completions_, id);
    // A request that did not start pushes no end, so its entry has to go: left behind, it would
    // keep Wait from ever reporting that all is done.
    if (FAILED(hr)) {
        std::lock_guard<std::mutex> hold(lock_);
        outstanding_.erase(id);
        return Fail(hr, ErrorSite::OutOfMemory);
    }
    *request = id;
    return S_OK;
}

// From here on the public methods only choose the record type, and whether to fetch or to count;
// the checks and the work are in Search, Count and Async.
HRESULT CZelAutoSystem::Signals(VARIANT Filter, VARIANT Filter2, IZelAutoCollection** Result) {
    return Search<ZelIOSignalObject>(Filter, Filter2, Result);
}
HRESULT CZelAutoSystem::SignalsEx(VARIANT Filter, VARIANT Filter2, IZelAutoCollection** Result) {
    return Search<ZelIOSignalObjectEx>(Filter, Filter2, Result);
}
HRESULT CZelAutoSystem::Units(VARIANT Filter, IZelAutoCollection** Result) {
    return Search<ZelIOUnitObject>(Filter, kLeftOut, Result);
}
HRESULT CZelAutoSystem::Buses(VARIANT Filter, IZelAutoCollection** Result) {
    return Search<ZelIOBusObject>(Filter, kLeftOut, Result);
}
HRESULT CZelAutoSystem::CountSignals(VARIANT Filter, VARIANT Filter2, LONG* Count_) {
    return Count<ZelIOSignalObject>(Filter, Filter2, Count_);
}
HRESULT CZelAutoSystem::CountUnits(VARIANT Filter, LONG* Count_) {
    return Count<ZelIOUnitObject>(Filter, kLeftOut, Count_);
}
HRESULT CZelAutoSystem::CountBuses(VARIANT Filter, LONG* Count_) {
    return Count<ZelIOBusObject>(Filter, kLeftOut, Count_);
}
HRESULT CZelAutoSystem::SignalsAsync(VARIANT Callback, VARIANT Filter, VARIANT Filter2,
                                     LONG* Request) {
    return Async<ZelIOSignalObject>(Callback, Filter, Filter2, false, Request);
}
HRESULT CZelAutoSystem::SignalsExAsync(VARIANT Callback, VARIANT Filter, VARIANT Filter2,
                                       LONG* Request) {
    return Async<ZelIOSignalObjectEx>(Callback, Filter, Filter2, false, Request);
}
HRESULT CZelAutoSystem::UnitsAsync(VARIANT Callback, VARIANT Filter, LONG* Request) {
    return Async<ZelIOUnitObject>(Callback, Filter, kLeftOut, false, Request);
}
HRESULT CZelAutoSystem::BusesAsync(VARIANT Callback, VARIANT Filter, LONG* Request) {
    return Async<ZelIOBusObject>(Callback, Filter, kLeftOut, false, Request);
}
// Counts go through the plain signal record; there is no extended form, as the number of signals
// is all that is wanted.
HRESULT CZelAutoSystem::CountSignalsAsync(VARIANT Callback, VARIANT Filter, VARIANT Filter2,
                                          LONG* Request) {
    return Async<ZelIOSignalObject>(Callback, Filter, Filter2, true, Request);
}
HRESULT CZelAutoSystem::CountUnitsAsync(VARIANT Callback, VARIANT Filter, LONG* Request) {
    return Async<ZelIOUnitObject>(Callback, Filter, kLeftOut, true, Request);
}
HRESULT CZelAutoSystem::CountBusesAsync(VARIANT Callback, VARIANT Filter, LONG* Request) {
    return Async<ZelIOBusObject>(Callback, Filter, kLeftOut, true, Request);
}

HRESULT CZelAutoSystem::IsAnySignalBlocked(VARIANT_BOOL* Blocked) {
    if (!Blocked) return E_POINTER;
    *Blocked = VARIANT_FALSE;
    HRESULT hr = CheckStarted();
    if (FAILED(hr)) return hr;
    ZelInParams rip = Sync();
    // The service answers with a LONG in which any nonzero value means yes. It is mapped and not
    // cast, since automation's True is -1.
    LONG blocked = 0;
    hr = service_.system->IsAnySignalBlocked(&rip, &blocked);
    if (FAILED(hr)) return ServiceFail(hr);
    *Blocked = blocked ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT CZelAutoSystem::UnblockAllSignals() {
    HRESULT hr = CheckStarted();
    if (FAILED(hr)) return hr;
    ZelInParams rip = Sync();
    hr = service_.system->UnblockAllSignals(&rip);
    return FAILED(hr) ? ServiceFail(hr) : S_OK;
}

HRESULT CZelAutoSystem::Reconfigure() {
    HRESULT hr = CheckStarted();
    if (FAILED(hr)) return hr;
    ZelInParams rip = Sync();
    hr = service_.system->Reconfigure(&rip);
    return FAILED(hr) ? ServiceFail(hr) : S_OK;
}

// Ends one request on the thread that runs Wait: takes its entry out, calls its callback if it has
// one, then fires the completed event.
void CZelAutoSystem::Deliver(Completion& c) noexcept {
    zel::ComPtr<IUnknown> callback;
    {
        // The entry goes before the callback runs and lock_ is free again by then, so a callback
        // may start further requests or call Wait itself. The callback's reference is moved out
        // and released after the lock.
        std::lock_guard<std::mutex> hold(lock_);
        auto it = outstanding_.find(c.request);
        if (it == outstanding_.end()) return;
        callback = std::move(it->second);
        outstanding_.erase(it);
        if (FAILED(c.hr)) lastError_.reset(SysAllocStringLen(c.text.get(), c.text.length()));
    }
    // Any success code becomes 0: S_FALSE, which is 1, would otherwise look like an error to a
    // script that tests for nonzero.
    const LONG code = SUCCEEDED(c.hr) ? 0 : c.hr;
    // For a success without text this gives a BSTR of length zero.
    zel::Bstr text(SysAllocStringLen(c.text.get(), c.text.length()));
    if (callback) CallBack(callback.get(), *c.result.get(), code, text.get());
    // The event carries the request's number in front of the three callback values, because one
    // handler serves all requests. These VARIANTs too only borrow what c and text own.
    VARIANT event[4];
    event[0].vt = VT_I4;
    event[0].lVal = c.request;
    event[1] = *c.result.get();
    event[2].vt = VT_I4;
    event[2].lVal = code;
    event[3].vt = VT_BSTR;
    event[3].bstrVal = text.get();
    Fire(ZEL_DISPID_COMPLETED, event, 4);
}

// Hands out what the watches have gathered, watch by watch, until each queue is empty. Unlike
// request ends, these go to the callback only, and no event is fired.
void CZelAutoSystem::DeliverWatches() noexcept {
    std::vector<std::pair<ULONG, WatchEntry>> watches;
    try {
        std::lock_guard<std::mutex> hold(lock_);
        // Works on a copy of the table, since a callback may start or stop watches and so change
        // watches_ in the middle of the loop. The copies also keep callback and queue alive
        // meanwhile.
        watches.assign(watches_.begin(), watches_.end());
    } catch (...) {
        return;  // no memory for the list: the deliveries wait for the next Wait
    }
    for (auto& [cookie, watch] : watches) {
        for (;;) {
            std::optional<WatchDelivery> d;
            try {
                d = watch.queue->Take();
            } catch (...) {
                // Leaves only this watch; the remaining ones still get their turn.
                break;
            }
            if (!d) break;
            zel::Variant result;
            LONG code = 0;
            zel::Bstr text;
            {
                // A callback may have stopped this watch: nothing of it comes after that.
                std::lock_guard<std::mutex> hold(lock_);
                const auto it = watches_.find(cookie);
                // The cookie alone is not enough: if the callback stopped this watch and a new one
                // got the same number, the entry is there but has another queue.
                if (it == watches_.end() || it->second.queue != watch.queue) break;
                if (FAILED(d->status)) {
                    code = d->status;
                    text = std::move(d->errorText);
                    lastError_.reset(SysAllocStringLen(text.get(), text.length()));
                }
            }
            // A failed delivery carries no batch: its callback gets Nothing, the status and the
            // service's text.
            if (SUCCEEDED(d->status)) {
                zel::ComPtr<IZelAutoWatchBatch> batch;
                const HRESULT hr = NewWatchBatch(d->records.data(), d->records.size(), cookie,
                                                 d->full, d->coalesced, batch.put());
                // The records arrived but could not be wrapped. batch is still null then, so the
                // callback gets Nothing together with the code and a text that says a batch was
                // lost.
                if (FAILED(hr)) {
                    code = hr;
                    text.reset(SysAllocString(ErrorText(ErrorSite::WatchBatchLost)));
                }
                zel::SetObject(result.get(), batch.get());
            } else {
                zel::SetObject(result.get(), nullptr);
            }
            // Called without the lock, so the callback may call StopWatch or read LastError.
            CallBack(watch.callback.get(), *result.get(), code, text.get());
        }
    }
}

HRESULT CZelAutoSystem::WriteSignal(BSTR Name, VARIANT Value) {
    const VARIANT& v = zel::Dereferenced(Value);
    double number = 0;
    // True is -1 in a VARIANT, so a Boolean is turned into 1 or 0 before the general number test.
    if (v.vt == VT_BOOL)
        number = v.boolVal ? 1 : 0;
    else if (!NumberIn(v, &number))
        return Fail(DISP_E_TYPEMISMATCH, ErrorSite::WriteValueType);
    HRESULT hr = CheckStarted();
    if (FAILED(hr)) return hr;
    ZelInParams rip = Sync();
    hr = service_.access->WriteSignal(&rip, Name, number);
    return FAILED(hr) ? ServiceFail(hr) : S_OK;
}

HRESULT CZelAutoSystem::ReadSignal(BSTR Name, IZelAutoSignalEx** Signal) {
    if (!Signal) return E_POINTER;
    *Signal = nullptr;
    HRESULT hr = CheckStarted();
    if (FAILED(hr)) return hr;
    ZelInParams rip = Sync();
    // Starts zeroed, so that the service fills a record without stray pointers.
    ZelIOSignalObjectEx record{};
    hr = service_.access->ReadSignal(&rip, Name, &record);
    if (FAILED(hr)) return ServiceFail(hr);
    hr = NewSignalRecord(record, Signal);
    // The strings in record belong to us. NewSignalRecord has copied what it needs, so they are
    // freed whether or not it succeeded.
    _ZelCopyZelIOSignalObjectEx::destroy(&record);
    return FAILED(hr) ? Fail(hr, ErrorSite::OutOfMemory) : S_OK;
}

HRESULT CZelAutoSystem::Watch(VARIANT Callback, VARIANT Filter, LONG* Cookie) {
    if (!Cookie) return E_POINTER;
    *Cookie = 0;
    IUnknown* target = zel::ObjectIn(zel::Dereferenced(Callback));
    // Here a callback is required, unlike for asynchronous requests: a watch's deliveries have no
    // other way to the caller.
    if (!target) return Fail(DISP_E_TYPEMISMATCH, ErrorSite::WatchCallbackType);
    HRESULT hr = CheckStarted();
    if (FAILED(hr)) return hr;
    FilterCopy<ZelIOSignalSearchProperties> filter;
    OleText why;
    hr = ReadFilter(Filter, OLESTR("Filter"), &filter, &why);
    if (FAILED(hr)) return Fail(hr, why.empty() ? ErrorText(ErrorSite::OutOfMemory) : why.c_str());
    std::shared_ptr<WatchQueue> queue;
    zel::ComPtr<IZelIOWatchSink> sink;
    try {
        // Each watch has a queue of its own but shares completions_, through which it wakes a
        // caller who sits in Wait.
        queue = std::make_shared<WatchQueue>(completions_);
        hr = NewWatchSink(queue, sink.put());
    } catch (...) {
        hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr)) return Fail(hr, ErrorSite::OutOfMemory);
    ULONG cookie = 0;
    ZelInParams rip = Sync();
    // The service takes two filters; the second is given empty and so restricts nothing.
    hr = service_.watch->StartWatch2(&rip, filter.get(), ZelIOSignalSearchProperties{}, sink.get(),
                                     &cookie);
    if (FAILED(hr)) return ServiceFail(hr);
    try {
        // The cookie is known only now, after the start. Deliveries that came earlier stay in the
        // watch's queue until DeliverWatches finds the entry.
        std::lock_guard<std::mutex> hold(lock_);
        watches_.emplace(cookie, WatchEntry{zel::ComPtr<IUnknown>(target), queue});
    } catch (...) {
        // Without an entry nobody could receive or stop this watch, so it is ended again.
        service_.watch->StopWatch(cookie);
        return Fail(E_OUTOFMEMORY, ErrorSite::OutOfMemory);
    }
    *Cookie = static_cast<LONG>(cookie);
    return S_OK;
}

HRESULT CZelAutoSystem::StopWatch(LONG Cookie) {
    HRESULT hr = CheckStarted();
    if (FAILED(hr)) return hr;
    // Once the service's StopWatch has returned, the sink hears nothing more.
    hr = service_.watch->StopWatch(static_cast<ULONG>(Cookie));
    // If the service refuses, the entry stays, and the watch goes on delivering.
    if (FAILED(hr)) return ServiceFail(hr);
    // Declared before the lock so that it is destroyed after it, as locals end in reverse order.
    WatchEntry gone;  // released outside the lock: the callback is the caller's object
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = watches_.find(static_cast<ULONG>(Cookie));
    if (it != watches_.end()) {
        gone = std::move(it->second);
        // Deliveries not yet handed out are dropped with the entry, and Wait no longer counts this
        // watch as something to wait for.
        watches_.erase(it);
    }
    return S_OK;
}

// Runs callbacks and events on the calling thread until nothing is left (*Done is True) or the
// time is up (*Done stays False, with S_OK).
HRESULT CZelAutoSystem::Wait(VARIANT TimeoutMs, VARIANT_BOOL* Done) {
    if (!Done) return E_POINTER;
    *Done = VARIANT_FALSE;
    const VARIANT& t = zel::Dereferenced(TimeoutMs);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Left out or negative means no deadline. 0 sets the deadline to now, which hands out what is
    // already there without waiting.
    if (!zel::IsMissing(t)) {
        LONG ms = 0;
        if (t.vt == VT_I4)
            ms = t.lVal;
        else if (t.vt == VT_I2)
            ms = t.iVal;
        else if (t.vt == VT_R8 && t.dblVal >= -1 && t.dblVal <= 0x7FFFFFFF)
            ms = static_cast<LONG>(t.dblVal);
        else
            return Fail(DISP_E_TYPEMISMATCH, ErrorSite::WaitTimeoutType);
        // A fixed point in time and not a span, so that deliveries in between do not lengthen the
        // wait.
        if (ms >= 0) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    }
    for (;;) {
        // Comes before any waiting in each round, as watches keep their deliveries in their own
        // queues and Pop returns only completions and wakes.
        DeliverWatches();
        {
            std::lock_guard<std::mutex> hold(lock_);
            // A running watch counts as unfinished, so without a deadline Wait returns only after
            // the watch has been stopped, for example by its own callback.
            if (outstanding_.empty() && watches_.empty()) {
                *Done = VARIANT_TRUE;
                return S_OK;
            }
        }
        try {
            std::optional<Completion> c;
            const auto arrival = completions_->Pop(deadline, &c);
            if (arrival == CompletionQueue::Arrival::TimedOut) return S_OK;
            // A wake brings no completion; the next round then collects the watches' deliveries.
            if (c) Deliver(*c);
        } catch (...) {
            return Fail(E_UNEXPECTED, ErrorSite::WaitCompletions);
        }
    }
}
