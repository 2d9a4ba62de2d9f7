/*
 * Runs searches and counts against the service, either waiting for the answer or delivering it
 * later through a queue. A search goes page by page: FetchAll() loops over the pages, while
 * AsyncRequest asks for the next one from inside OnResult(), and both let TakePage() add a page
 * and decide whether it was the last. ZelRetrievalParams carries the position from one request to
 * the next. An asynchronous request keeps itself alive until Finish() pushes its one Completion
 * into the CompletionQueue, where Pop() takes it out.
 */
#include "automation/ZelAutoRequests.h"

#include "com/ZelComObject.h"
#include "com/ZelDispatch.h"

#include <atomic>

namespace zel::automation {
namespace {

// A page that brings nothing and does not move the mark would repeat forever.
bool LastPage(const ZelRetrievalParams& rp, ULONG markBefore, bool empty) noexcept {
    // With mark at 40 before and after an empty page the search ends; an empty page that moves it
    // to 80 lets the search go on.
    return rp.bLast || (empty && rp.mark == markBefore);
}

HRESULT PageCount(IUnknown* page, bool* empty) noexcept {
    ComPtr<IZelEnumInternal> internal;
    HRESULT hr = page->QueryInterface(IID_IZelEnumInternal, internal.put_void());
    if (FAILED(hr)) return hr;
    ULONG count = 0;
    hr = internal->GetElements(&count, nullptr);
    *empty = count == 0;
    return hr;
}

// Adds a page to set; *last says whether the search is complete with it.
template <class Record>
HRESULT TakePage(ResultSet<Record>& set, IUnknown* page, const ZelRetrievalParams& rp,
                 ULONG markBefore, bool* last) noexcept {
    // No page at all counts as an empty one.
    bool empty = true;
    if (page) {
        HRESULT hr = PageCount(page, &empty);
        if (SUCCEEDED(hr)) hr = set.AddPage(page);
        if (FAILED(hr)) return hr;
    }
    *last = LastPage(rp, markBefore, empty);
    return S_OK;
}

// An asynchronous search or count: the connection calls OnResult once per page request, on its
// delivery thread (or, for a request that fails at once, on the thread that made it).
template <class Record>
class AsyncRequest : public IZelCallback {
  public:
    AsyncRequest(std::unique_ptr<Query<Record>> query, bool countOnly, ULONG timeoutMs,
                 ComPtr<IZelHelperBase> helper, std::shared_ptr<CompletionQueue> queue,
                 LONG request)
        : query_(std::move(query)),
          countOnly_(countOnly),
          timeoutMs_(timeoutMs),
          helper_(std::move(helper)),
          queue_(std::move(queue)),
          set_(std::make_shared<ResultSet<Record>>()),
          node_(1) {
        // The list node is allocated up front, so Finish() needs no memory for a place in the
        // queue even when it reports that memory ran out.
        node_.front().request = request;
        rp_.noOfElts = countOnly ? RetrieveNoElts : RetrieveOptimal;
    }
    virtual ~AsyncRequest() = default;

    IUnknown* LookupInterface(REFIID riid) noexcept {
        static const InterfaceEntry<AsyncRequest> kMap[] = {
            {&IID_IZelCallback, CastTo<AsyncRequest, IZelCallback>}};
        return FindInterface(this, kMap, riid);
    }

    // Sends the next page request; a request that fails at once ends the search.
    void Send() noexcept {
        ComPtr<IZelCallback> hold(this);  // a failure notified inside the call ends us
        if (!alive_) alive_ = hold;
        ZelInParams rip{};
        rip.riid = &IID_IZelCallback;
        rip.pCallback = this;
        rip.callType = Async;
        rip.timeOut = timeoutMs_;
        // Noted before the call, because the answer may arrive on the delivery thread before
        // Request() returns.
        markBefore_ = rp_.mark;
        ComPtr<typename Query<Record>::Enum> unused;
        const HRESULT hr = query_->Request(&rip, &rp_, unused.put());
        // If the failure was already notified inside the call, done_ is set and this Finish() does
        // nothing.
        if (FAILED(hr)) Finish(hr, Bstr(), nullptr);
    }

    HRESULT STDMETHODCALLTYPE OnResult(ZelOutParams* result) override {
        // Finish() gives up alive_, which may be the last other reference; this one keeps the
        // object until the method returns.
        ComPtr<IZelCallback> hold(this);
        if (done_.load()) return S_OK;  // a second answer would be a connection fault
        // Errors travel in the completion; the connection itself gets S_OK in every case.
        if (!result) {
            Finish(E_POINTER, Bstr(), nullptr);
            return S_OK;
        }
        if (FAILED(result->status)) {
            Bstr text;
            if (result->data.vt == VT_BSTR)
                text.reset(
                    SysAllocStringLen(result->data.bstrVal, SysStringLen(result->data.bstrVal)));
            Finish(result->status, std::move(text), nullptr);
            return S_OK;
        }
        ComPtr<typename Query<Record>::Enum> page;
        HRESULT hr = query_->Unpack(&result->data, &rp_, page.put());
        if (FAILED(hr)) {
            Finish(hr, Bstr(), nullptr);
            return S_OK;
        }
        if (countOnly_) {
            Variant count;
            count.get()->vt = VT_I4;
            // A count is complete after one answer, with the number in rp_ once Unpack() has run.
            count.get()->lVal = rp_.noOfElts;
            Finish(S_OK, Bstr(), count.get());
            return S_OK;
        }
        bool last = false;
        hr = TakePage(*set_, page.get(), rp_, markBefore_, &last);
        if (FAILED(hr)) {
            Finish(hr, Bstr(), nullptr);
        } else if (last) {
            ComPtr<IZelAutoCollection> collection;
            // After this move set_ is null. Finish() follows whether or not the collection was
            // made, and done_ then turns a later answer away before it could reach set_.
            hr = NewCollection<Record>(std::move(set_), collection.put());
            Variant v;
            if (SUCCEEDED(hr)) SetObject(v.get(), collection.get());
            Finish(hr, Bstr(), SUCCEEDED(hr) ? v.get() : nullptr);
        } else {
            Send();
        }
        return S_OK;
    }

  private:
    // Pushes the completion, once. A failure without a text of its own takes the service's.
    void Finish(HRESULT hr, Bstr text, VARIANT* value) noexcept {
        // The exchange lets exactly one call through, even if two threads finish at once. A second
        // one would find node_ already given away.
        if (done_.exchange(true)) return;
        Completion& c = node_.front();
        c.hr = hr;
        if (FAILED(hr)) {
            if (!text && helper_) helper_->GetLastErrorInfo(text.put());
            c.text = std::move(text);
            SetObject(c.result.get(), nullptr);
        } else if (value) {
            *c.result.get() = *value;  // takes the value over
            VariantInit(value);
        }
        // Everything in c must be filled in before this: afterwards the node belongs to the queue,
        // and another thread may already have popped it.
        queue_->Push(std::move(node_));
        ComPtr<IZelCallback> last = std::move(alive_);  // the caller's hold keeps us to the end
    }

    std::unique_ptr<Query<Record>> query_;
    bool countOnly_;
    ULONG timeoutMs_;
    ComPtr<IZelHelperBase> helper_;
    std::shared_ptr<CompletionQueue> queue_;
    std::shared_ptr<ResultSet<Record>> set_;
    CompletionQueue::Node node_;
    ZelRetrievalParams rp_{};
    ULONG markBefore_ = 0;
    std::atomic<bool> done_{false};
    ComPtr<IZelCallback> alive_;  // ourselves, until the end is pushed
};

}  // namespace

ZelInParams SyncParams(ULONG timeoutMs) noexcept {
    ZelInParams rip{};
    rip.callType = Sync;
    rip.timeOut = timeoutMs;
    return rip;
}

Bstr Service::ErrorText(const OLECHAR* fallback) const noexcept {
    Bstr text;
    if (helper) helper->GetLastErrorInfo(text.put());
    // An empty text counts as none. The result can still be null, when the fallback cannot be
    // allocated.
    if (!text || text.length() == 0) text.reset(SysAllocString(fallback));
    return text;
}

template <class Record>
HRESULT FetchAll(const Query<Record>& query, ULONG timeoutMs, IZelAutoCollection** out) noexcept {
    return Guard([&]() -> HRESULT {
        auto set = std::make_shared<ResultSet<Record>>();
        ZelRetrievalParams rp{};
        for (;;) {
            ZelInParams rip = SyncParams(timeoutMs);
            // The field works both ways: it takes the request mode in and, as CountAll() shows,
            // can bring a number back. So it is set again for each page, while mark is kept from
            // page to page.
            rp.noOfElts = RetrieveOptimal;
            const ULONG markBefore = rp.mark;
            ComPtr<typename Query<Record>::Enum> page;
            HRESULT hr = query.Request(&rip, &rp, page.put());
            if (FAILED(hr)) return hr;
            bool last = false;
            hr = TakePage(*set, page.get(), rp, markBefore, &last);
            if (FAILED(hr)) return hr;
            if (last) break;
        }
        // The collection is made only once all pages are in; a failure on a later page drops those
        // already fetched.
        return NewCollection<Record>(std::move(set), out);
    });
}

template <class Record>
HRESULT CountAll(const Query<Record>& query, ULONG timeoutMs, LONG* count) noexcept {
    ZelInParams rip = SyncParams(timeoutMs);
    ZelRetrievalParams rp{};
    rp.noOfElts = RetrieveNoElts;
    ComPtr<typename Query<Record>::Enum> page;
    const HRESULT hr = query.Request(&rip, &rp, page.put());
    if (SUCCEEDED(hr)) *count = rp.noOfElts;
    return hr;
}

void CompletionQueue::Push(Node&& node) noexcept {
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Splicing moves the existing list node, so nothing is allocated or copied under the lock.
        items_.splice(items_.end(), node);
    }
    arrived_.notify_all();
}

void CompletionQueue::Wake() noexcept {
    {
        std::lock_guard<std::mutex> hold(lock_);
        // The flag stays until a Pop() reports it, so a wake with nobody waiting is not lost;
        // several before that count as one.
        woken_ = true;
    }
    arrived_.notify_all();
}

CompletionQueue::Arrival CompletionQueue::Pop(
    std::optional<std::chrono::steady_clock::time_point> deadline, std::optional<Completion>* out) {
    std::unique_lock<std::mutex> hold(lock_);
    const auto ready = [this] { return !items_.empty() || woken_; };
    if (deadline) {
        // The condition is tested before the time, so a completion already queued is returned even
        // when the deadline has passed.
        if (!arrived_.wait_until(hold, *deadline, ready)) return Arrival::TimedOut;
    } else {
        arrived_.wait(hold, ready);
    }
    // Completions go before the wake. With one completion queued and Wake() called, the first
    // Pop() returns Completion, the second Woken, and a third waits again.
    if (items_.empty()) {
        woken_ = false;
        return Arrival::Woken;
    }
    out->emplace(std::move(items_.front()));
    items_.pop_front();
    return Arrival::Completion;
}

template <class Record>
HRESULT StartAsync(std::unique_ptr<Query<Record>> query, bool countOnly, ULONG timeoutMs,
                   ComPtr<IZelHelperBase> helper, std::shared_ptr<CompletionQueue> queue,
                   LONG request) noexcept {
    ComObject<AsyncRequest<Record>>* op = ComObject<AsyncRequest<Record>>::Make(
        std::move(query), countOnly, timeoutMs, std::move(helper), std::move(queue), request);
    if (!op) return E_OUTOFMEMORY;
    ComPtr<IZelCallback> hold(op);
    // A request that fails at once is not reported by the return value: it arrives as a
    // completion, so after S_OK the caller looks to the queue for success and failure alike.
    op->Send();
    return S_OK;
}

#define ZEL_REQUEST_KIND(Record)                                                           \
    template HRESULT FetchAll(const Query<Record>&, ULONG, IZelAutoCollection**) noexcept; \
    template HRESULT CountAll(const Query<Record>&, ULONG, LONG*) noexcept;                \
    template HRESULT StartAsync(std::unique_ptr<Query<Record>>, bool, ULONG,               \
                                ComPtr<IZelHelperBase>, std::shared_ptr<CompletionQueue>,  \
                                LONG) noexcept;
// The templates are defined here and not in a header, so a new record type needs a line of its own
// to link.
ZEL_REQUEST_KIND(ZelIOSignalObject)
ZEL_REQUEST_KIND(ZelIOSignalObjectEx)
ZEL_REQUEST_KIND(ZelIOUnitObject)
ZEL_REQUEST_KIND(ZelIOBusObject)
#undef ZEL_REQUEST_KIND

}  // namespace zel::automation
