// IZelIOWatch and IZelIOWatch2: a watch is the connection's; the server checks the filters, makes
// the option text as a search would, and relays each pushed batch to the caller's sink as decoded
// records.
#include "connection/ZelConnectionWatch.h"
#include "search/ZelRecordDecoders.h"
#include "search/ZelSearchOptions.h"
#include "service/ZelIOSystemImpl.h"

#include "com/ZelComObject.h"

#include <algorithm>
#include <new>

using zel::Site;

namespace {

// Between the connection and the caller's sink: decodes a batch's records into an array that
// lives for the one call. Its own error text carries a decoding failure to the sink.
class CZelWatchRelay : public CZelObjectBase, public IZelConnectionWatchSink {
  public:
    explicit CZelWatchRelay(IZelIOWatchSink* sink) noexcept
        : sink_(sink), inline_(sink_.Offers(IID_IZelIOWatchSinkInline)) {}

    IUnknown* LookupInterface(REFIID riid) noexcept {
        static const zel::InterfaceEntry<CZelWatchRelay> kMap[] = {
            {&IID_IZelConnectionWatchSink, zel::CastTo<CZelWatchRelay, IZelConnectionWatchSink>}};
        // Returns at once as the caller's sink does: decoding a batch waits for nothing.
        if (inline_ && IsEqualIID(riid, IID_IZelConnectionWatchSinkInline))
            return static_cast<IZelConnectionWatchSink*>(this);
        return zel::FindInterface(this, kMap, riid);
    }

    HRESULT STDMETHODCALLTYPE OnWatch(ULONG cookie, HRESULT status, LONG full, BSTR records,
                                      ULONGLONG coalesced) override {
        return zel::Guard([&]() -> HRESULT {
            ZelIOWatchBatch batch{cookie, status, full, 0, nullptr, coalesced, nullptr};
            if (FAILED(status)) {
                batch.errorText = records;
                sink_->OnSignals(&batch);
                return S_OK;
            }
            const UINT length = SysStringLen(records);
            size_t n = 0;
            for (UINT i = 0; i < length; ++i) n += records[i] == OLESTR('\t') ? 1 : 0;
            ZelIOSignalObjectEx* signals = zel::AllocRecordArray<ZelIOSignalObjectEx>(n);
            HRESULT hr = signals || n == 0 ? S_OK : Report(E_OUTOFMEMORY, Site::WatchAlloc);
            if (SUCCEEDED(hr) && n > 0) {
                hr = createSignalArrayEx(*this, records, records + length, static_cast<LONG>(n),
                                         signals);
                if (FAILED(hr)) Append(Site::WatchRecords);
            }
            if (SUCCEEDED(hr)) {
                batch.count = static_cast<ULONG>(n);
                batch.signals = signals;
                sink_->OnSignals(&batch);
            } else {
                zel::Bstr text;
                GetErrorText(text.put());
                batch.status = hr;
                batch.errorText = text.get();
                sink_->OnSignals(&batch);
            }
            FreeRecordArray(signals, n);
            return hr;  // a failure: the records were lost, and the next batch must be full
        });
    }

  private:
    zel::ComPtr<IZelIOWatchSink> sink_;
    const bool inline_;  // the caller's sink returns at once
};

}  // namespace

HRESULT CZelIOSystemImpl::StartWatch(ZelIOSignalSearchProperties Filter1,
                                     ZelIOSignalSearchProperties Filter2, IZelIOWatchSink* pSink,
                                     ULONG* pCookie) {
    return StartWatchWithin(nullptr, Filter1, Filter2, pSink, pCookie);
}

HRESULT CZelIOSystemImpl::StartWatch2(ZelInParams* pRip, ZelIOSignalSearchProperties Filter1,
                                      ZelIOSignalSearchProperties Filter2, IZelIOWatchSink* pSink,
                                      ULONG* pCookie) {
    // No callback could learn of a start that went on after its call returned.
    if (pRip && pRip->callType != Sync) {
        if (pCookie) *pCookie = 0;
        return Report(E_INVALIDARG, Site::WatchInParams);
    }
    return StartWatchWithin(pRip, Filter1, Filter2, pSink, pCookie);
}

HRESULT CZelIOSystemImpl::StartWatchWithin(ZelInParams* pRip,
                                           const ZelIOSignalSearchProperties& Filter1,
                                           const ZelIOSignalSearchProperties& Filter2,
                                           IZelIOWatchSink* pSink, ULONG* pCookie) {
    return zel::Guard([&]() -> HRESULT {
        if (pCookie) *pCookie = 0;
        if (!pSink || !pCookie) return Report(E_POINTER, Site::WatchPointer);
        if (!bInitialized) return Report(E_ABORT, Site::WatchNotInit);
        const int cls = zel::ClassIndex(classVersion);
        const ZelIOSignalSearchProperties* filters[] = {&Filter1, &Filter2};
        constexpr Site kFilterSites[] = {Site::WatchFilter1, Site::WatchFilter2};
        for (int i = 0; i < 2; ++i) {
            if (filters[i]->method > zel::kSignalMethodBound[cls] || !zel::IsSendable(*filters[i]))
                return Report(E_INVALIDARG, kFilterSites[i]);
        }
        zel::ComPtr<IZelConnectionWatch> watching;
        if (FAILED(pConnection.As(IID_IZelConnectionWatch, &watching)) || !watching)
            return Report(E_NOTIMPL, Site::WatchUnsupported);
        // A connection without it waits for the start within its own timeout.
        zel::ComPtr<IZelConnectionWatch2> within;
        pConnection.As(IID_IZelConnectionWatch2, &within);
        ZelRetrievalParams everything{};
        everything.noOfElts = RetrieveOptimal;
        OLECHAR text[zel::kOptionChars];
        BuildSignalSearchOptions(everything, Filter1, Filter2, 1, text);
        const zel::Bstr options = zel::Bstr::Copy(text);
        zel::ComPtr<IZelConnectionWatchSink> relay;
        HRESULT hr = options ? zel::CreateComObject<CZelWatchRelay>(IID_IZelConnectionWatchSink,
                                                                    relay.put_void(), pSink)
                             : E_OUTOFMEMORY;
        if (FAILED(hr)) return Report(hr, Site::WatchAlloc);
        // Room for the cookie before the watch runs, so that keeping it cannot fail once it
        // does; each start in progress holds a slot of its own.
        bool room = true;
        {
            std::lock_guard guard(watchLock);
            try {
                watches.reserve(watches.size() + watchesStarting + 1);
                ++watchesStarting;
            } catch (const std::bad_alloc&) {
                room = false;
            }
        }
        if (!room) return Report(E_OUTOFMEMORY, Site::WatchAlloc);
        ULONG cookie = 0;
        hr = within ? within->StartWatch2(pRip, url.get(), options.get(), relay.get(), &cookie)
                    : watching->StartWatch(url.get(), options.get(), relay.get(), &cookie);
        {
            std::lock_guard guard(watchLock);
            --watchesStarting;
            if (SUCCEEDED(hr)) watches.push_back(cookie);  // into the slot held: no allocation
        }
        if (FAILED(hr)) {
            ReportConnection(pConnection.get(), Site::WatchRequest);
            return hr;
        }
        *pCookie = cookie;
        return S_OK;
    });
}

HRESULT CZelIOSystemImpl::StopWatch(ULONG Cookie) {
    return zel::Guard([&]() -> HRESULT {
        {
            std::lock_guard guard(watchLock);
            auto it = std::find(watches.begin(), watches.end(), Cookie);
            if (it == watches.end()) return Report(E_INVALIDARG, Site::StopWatchUnknown, Cookie);
            watches.erase(it);
        }
        // Not under the lock: the connection may wait for a sink call that uses this object.
        zel::ComPtr<IZelConnectionWatch> watching;
        pConnection.As(IID_IZelConnectionWatch, &watching);
        const HRESULT hr = watching ? watching->StopWatch(Cookie) : E_UNEXPECTED;
        if (FAILED(hr)) ReportConnection(pConnection.get(), Site::StopWatchRequest);
        return hr;
    });
}

void CZelIOSystemImpl::StopAllWatches() noexcept {
    std::vector<ULONG> cookies;
    {
        std::lock_guard guard(watchLock);
        cookies.swap(watches);
    }
    if (cookies.empty()) return;
    zel::ComPtr<IZelConnectionWatch> watching;
    pConnection.As(IID_IZelConnectionWatch, &watching);
    if (watching)
        for (ULONG cookie : cookies) watching->StopWatch(cookie);
}
