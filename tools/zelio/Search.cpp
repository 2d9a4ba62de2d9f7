#include "tools/zelio/Search.h"

#include "platform/ZelHolders.h"
#include "tools/zelio/Text.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace zelio {
namespace {

using Clock = std::chrono::steady_clock;

// Receives the answer of an asynchronous request from the connection.
class ResultWaiter final : public IZelCallback {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IZelCallback)) {
            *ppv = static_cast<IZelCallback*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE OnResult(ZelOutParams* result) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_) return S_OK;  // a second answer would be a connection fault; the first counts
        status_ = result ? result->status : E_POINTER;
        if (result && result->data.vt == VT_BSTR)
            text_.reset(
                SysAllocStringLen(result->data.bstrVal, SysStringLen(result->data.bstrVal)));
        done_ = true;
        cv_.notify_all();
        return S_OK;
    }

    // The answer's status and text, or false when none came in time.
    bool Wait(std::chrono::milliseconds limit, HRESULT* status, zel::Bstr* text) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, limit, [this] { return done_; })) return false;
        *status = status_;
        *text = std::move(text_);
        return true;
    }

  private:
    std::atomic<ULONG> refs_{1};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    HRESULT status_ = S_OK;
    zel::Bstr text_;
};

const char* SignalTypeName(ZelIOSignalType t) {
    switch (t) {
        case ZelIOSignalType_DI:
            return "DI";
        case ZelIOSignalType_DO:
            return "DO";
        case ZelIOSignalType_GI:
            return "GI";
        case ZelIOSignalType_GO:
            return "GO";
        case ZelIOSignalType_AI:
            return "AI";
        case ZelIOSignalType_AO:
            return "AO";
        default:
            return "-";
    }
}

const char* QualityName(ZelIOSignalValueQuality q) {
    return q == IOSignalValueQuality_Good  ? "good"
           : q == IOSignalValueQuality_Bad ? "bad"
                                           : "unknown";
}

const char* SignalStateName(ZelIOSignalLogicalState s) {
    return s == IOSignalLogicalState_Blocked     ? "blocked"
           : s == IOSignalLogicalState_Unblocked ? "unblocked"
                                                 : "unknown";
}

const char* UnitLogicalName(ZelIOUnitLogicalState s) {
    return s == IOUnitLogicalState_Enabled    ? "enabled"
           : s == IOUnitLogicalState_Disabled ? "disabled"
                                              : "unknown";
}

const char* UnitPhysicalName(ZelIOUnitPhysicalState s) {
    static const char* const kNames[] = {"unknown",     "deactivated",  "running", "error",
                                         "unconnected", "unconfigured", "startup", "init"};
    return s >= 0 && s <= IOUnitPhysicalState_Init ? kNames[s] : "unknown";
}

const char* BusLogicalName(ZelIOBusLogicalState s) {
    return s == IOBusLogicalState_Started   ? "started"
           : s == IOBusLogicalState_Stopped ? "stopped"
                                            : "unknown";
}

const char* BusPhysicalName(ZelIOBusPhysicalState s) {
    static const char* const kNames[] = {"unknown", "halted",  "running",
                                         "error",   "startup", "init"};
    return s >= 0 && s <= IOBusPhysicalState_Init ? kNames[s] : "unknown";
}

// Fills a row field by field into the strings it already has: rows are kept from page to page,
// so a page of records costs no allocation for its text.
class RowFiller {
  public:
    RowFiller(Row& row, size_t fields) : row_(row) { row_.resize(fields); }
    RowFiller& Text(const char* text) {
        row_[next_++].assign(text);
        return *this;
    }
    RowFiller& Ole(const OLECHAR* text) {
        AssignUtf8(row_[next_++], text);
        return *this;
    }
    RowFiller& Number(unsigned long long v) {
        char buf[24];
        row_[next_++].assign(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
        return *this;
    }
    // Digital values as their number, analog ones as the shortest text that reads back the same.
    RowFiller& Value(const ZelIOSignalValue& v) {
        if (v.bIsDigital) return Number(v.value.digital);
        char buf[32];
        row_[next_++].assign(buf, std::to_chars(buf, buf + sizeof buf, v.value.analog).ptr);
        return *this;
    }

  private:
    Row& row_;
    size_t next_ = 0;
};

void Describe(const ZelIOSignalObject& r, Row& row) {
    RowFiller(row, 5)
        .Ole(r.name)
        .Text(SignalTypeName(r.type))
        .Value(r.signalValue)
        .Number(r.signalValue.time)
        .Text(QualityName(r.signalValue.quality));
}
void Describe(const ZelIOSignalObjectEx& r, Row& row) {
    RowFiller(row, 9)
        .Ole(r.name)
        .Text(SignalTypeName(r.type))
        .Text(SignalStateName(r.logicalState))
        .Value(r.logicalValue)
        .Value(r.physicalValue)
        .Number(r.logicalValue.time)
        .Text(QualityName(r.logicalValue.quality))
        .Ole(r.unit)
        .Number(static_cast<unsigned>(r.accessLevel));
}
void Describe(const ZelIOUnitObject& r, Row& row) {
    RowFiller(row, 7)
        .Ole(r.name)
        .Ole(r.type)
        .Ole(r.bus)
        .Ole(r.address)
        .Text(UnitLogicalName(r.logicalState))
        .Text(UnitPhysicalName(r.physicalState))
        .Number(static_cast<unsigned>(r.accessLevel));
}
void Describe(const ZelIOBusObject& r, Row& row) {
    RowFiller(row, 5)
        .Ole(r.name)
        .Ole(r.type)
        .Text(BusLogicalName(r.logicalState))
        .Text(BusPhysicalName(r.physicalState))
        .Number(static_cast<unsigned>(r.accessLevel));
}

// The strings of records handed out by RemNext are ours to free.
void Free(ZelIOSignalObject& r) {
    SysFreeString(r.name);
}
void Free(ZelIOSignalObjectEx& r) {
    SysFreeString(r.name);
    SysFreeString(r.unit);
}
void Free(ZelIOUnitObject& r) {
    for (BSTR s : {r.name, r.type, r.bus, r.address}) SysFreeString(s);
}
void Free(ZelIOBusObject& r) {
    SysFreeString(r.name);
    SysFreeString(r.type);
}

// Fetches every record of a page into rows (kept, with their strings, from page to page);
// *count says how many rows this page filled.
template <class Record, class Enum>
HRESULT FetchPage(Enum* enumerator, std::vector<Row>* rows, size_t* count) {
    constexpr ULONG kBatch = 64;
    Record batch[kBatch];
    *count = 0;
    for (;;) {
        ULONG fetched = 0;
        const HRESULT hr = enumerator->RemNext(kBatch, batch, &fetched);
        if (FAILED(hr)) return hr;
        for (ULONG i = 0; i < fetched; ++i) {
            if (*count == rows->size()) rows->emplace_back();
            Describe(batch[i], (*rows)[(*count)++]);
            Free(batch[i]);
        }
        if (hr == S_FALSE || fetched < kBatch) return S_OK;
    }
}

// Progress appears once a retrieval has taken this long; ZELIO_PROGRESS_AFTER_MS changes it.
std::chrono::milliseconds After() {
    static const std::chrono::milliseconds after = [] {
        const char* v = std::getenv("ZELIO_PROGRESS_AFTER_MS");
        return std::chrono::milliseconds(v && *v ? std::strtol(v, nullptr, 10) : 500);
    }();
    return after;
}

class Progress {
  public:
    explicit Progress(bool enabled) : enabled_(enabled), start_(Clock::now()) {}
    ~Progress() {
        if (shown_) std::fputs("\r                                        \r", stderr);
    }
    void Update(long long records, int pages) {
        if (!enabled_ || Clock::now() - start_ < After()) return;
        std::fprintf(stderr, "\r%lld records, %d pages...", records, pages);
        std::fflush(stderr);
        shown_ = true;
    }

  private:
    bool enabled_;
    bool shown_ = false;
    Clock::time_point start_;
};

// One request of a search, synchronous or through the callback and the Unpack operation.
template <class Enum, class SearchFn, class UnpackFn>
SearchOutcome RequestPage(const PagingOptions& paging, ZelRetrievalParams* rp,
                          zel::ComPtr<Enum>* page, SearchFn&& search, UnpackFn&& unpack) {
    SearchOutcome out;
    ZelInParams rip{};
    rip.callType = Sync;
    rip.timeOut = paging.timeoutMs;
    if (!paging.async) {
        out.hr = search(&rip, rp, page->put());
        out.operation = "search";
        return out;
    }
    zel::ComPtr<ResultWaiter> waiter = zel::ComPtr<ResultWaiter>::Attach(new ResultWaiter);
    rip.riid = &IID_IZelCallback;
    rip.pCallback = waiter.get();
    rip.callType = Async;
    out.operation = "search";
    out.hr = search(&rip, rp, page->put());
    if (FAILED(out.hr)) return out;
    HRESULT status = S_OK;
    zel::Bstr text;
    // The connection answers every request once, also on its own timeout; the margin only guards
    // against a connection that breaks that promise.
    const auto limit =
        std::chrono::milliseconds(paging.timeoutMs ? paging.timeoutMs + 10000 : 120000);
    if (!waiter->Wait(limit, &status, &text)) {
        out.hr = E_FAIL;
        out.text = "no answer arrived through the callback";
        return out;
    }
    if (FAILED(status)) {
        out.hr = status;
        out.text = ToUtf8(text.get());
        return out;
    }
    zel::Variant data = zel::Variant::FromBstr(text.release());
    out.operation = "unpack";
    out.hr = unpack(data.get(), rp, page->put());
    return out;
}

template <class Record, class Enum, class SearchFn, class UnpackFn>
SearchOutcome Pages(const PagingOptions& paging, RecordWriter& writer, SearchFn search,
                    UnpackFn unpack) {
    SearchOutcome total;
    Progress progress(paging.progress);
    ZelRetrievalParams rp{};
    int pages = 0;
    std::vector<Row> rows;
    for (;;) {
        LONG ask = paging.pageSize;
        if (paging.limit >= 0) {
            const long long remaining = paging.limit - total.records;
            if (remaining <= 0) break;
            if (ask < 0 || ask > remaining) ask = static_cast<LONG>(remaining);
        }
        rp.noOfElts = ask;
        const ULONG markBefore = rp.mark;
        zel::ComPtr<Enum> page;
        SearchOutcome one = RequestPage<Enum>(paging, &rp, &page, search, unpack);
        if (FAILED(one.hr)) {
            one.records = total.records;
            return one;
        }
        size_t count = 0;
        if (page) {
            const HRESULT hr = FetchPage<Record>(page.get(), &rows, &count);
            if (FAILED(hr)) return {hr, "reading the records", {}, total.records};
        }
        writer.WritePage(rows.data(), count);
        total.records += static_cast<long long>(count);
        progress.Update(total.records, ++pages);
        // A page that brings nothing and does not move the mark would repeat forever.
        if (rp.bLast || (count == 0 && rp.mark == markBefore)) break;
    }
    writer.Finish();
    return total;
}

}  // namespace

std::vector<Column> ColumnsOf(RecordKind kind) {
    const Column text{"", false}, number{"", true}, word{"", false, true};
    auto named = [](Column c, const char* name) {
        c.name = name;
        return c;
    };
    switch (kind) {
        case RecordKind::Signals:
            return {named(text, "name"), named(word, "type"), named(number, "value"),
                    named(number, "time"), named(word, "quality")};
        case RecordKind::SignalsEx:
            return {named(text, "name"),    named(word, "type"),       named(word, "state"),
                    named(number, "value"), named(number, "physical"), named(number, "time"),
                    named(word, "quality"), named(text, "unit"),       named(number, "access")};
        case RecordKind::Units:
            return {named(text, "name"),    named(text, "type"),    named(text, "bus"),
                    named(text, "address"), named(word, "logical"), named(word, "physical"),
                    named(number, "access")};
        case RecordKind::Buses:
            return {named(text, "name"), named(text, "type"), named(word, "logical"),
                    named(word, "physical"), named(number, "access")};
    }
    return {};
}

namespace {

// Calls visit.template operator()<Record, Enum>(search, unpack) with the calls of rq's kind.
template <class Visitor>
SearchOutcome WithCalls(Session& session, const SearchRequest& rq, Visitor&& visit) {
    switch (rq.kind) {
        case RecordKind::Signals:
            return visit.template operator()<ZelIOSignalObject, IEnumZelIOSignal>(
                [&](ZelInParams* rip, ZelRetrievalParams* rp, IEnumZelIOSignal** e) {
                    return session.signals()->SearchSignals2(rip, rq.signal1, rq.signal2, rp, e);
                },
                [&](VARIANT* v, ZelRetrievalParams* rp, IEnumZelIOSignal** e) {
                    return session.signals()->UnpackSearchSignals(v, rp, e);
                });
        case RecordKind::SignalsEx:
            return visit.template operator()<ZelIOSignalObjectEx, IEnumZelIOSignalEx>(
                [&](ZelInParams* rip, ZelRetrievalParams* rp, IEnumZelIOSignalEx** e) {
                    return session.signals()->SearchSignalsEx2(rip, rq.signal1, rq.signal2, rp, e);
                },
                [&](VARIANT* v, ZelRetrievalParams* rp, IEnumZelIOSignalEx** e) {
                    return session.signals()->UnpackSearchSignalsEx(v, rp, e);
                });
        case RecordKind::Units:
            return visit.template operator()<ZelIOUnitObject, IEnumZelIOUnit>(
                [&](ZelInParams* rip, ZelRetrievalParams* rp, IEnumZelIOUnit** e) {
                    return session.units()->SearchUnits(rip, rq.unit, rp, e);
                },
                [&](VARIANT* v, ZelRetrievalParams* rp, IEnumZelIOUnit** e) {
                    return session.units()->UnpackSearchUnits(v, rp, e);
                });
        case RecordKind::Buses:
            return visit.template operator()<ZelIOBusObject, IEnumZelIOBus>(
                [&](ZelInParams* rip, ZelRetrievalParams* rp, IEnumZelIOBus** e) {
                    return session.buses()->SearchBuses(rip, rq.bus, rp, e);
                },
                [&](VARIANT* v, ZelRetrievalParams* rp, IEnumZelIOBus** e) {
                    return session.buses()->UnpackSearchBuses(v, rp, e);
                });
    }
    return {E_INVALIDARG, "search", {}, 0};
}

}  // namespace

SearchOutcome RunSearch(Session& session, const SearchRequest& rq, const PagingOptions& paging,
                        RecordWriter& writer) {
    return WithCalls(session, rq, [&]<class Record, class Enum>(auto search, auto unpack) {
        return Pages<Record, Enum>(paging, writer, search, unpack);
    });
}

SearchOutcome CountRecords(Session& session, const SearchRequest& rq, const PagingOptions& paging,
                           LONG* count) {
    PagingOptions once = paging;
    once.limit = -1;
    ZelRetrievalParams rp{};
    rp.noOfElts = RetrieveNoElts;
    SearchOutcome out =
        WithCalls(session, rq, [&]<class Record, class Enum>(auto search, auto unpack) {
            zel::ComPtr<Enum> page;
            return RequestPage<Enum>(once, &rp, &page, search, unpack);
        });
    if (SUCCEEDED(out.hr)) *count = rp.noOfElts;
    return out;
}

}  // namespace zelio
