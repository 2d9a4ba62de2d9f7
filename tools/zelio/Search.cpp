#include "tools/zelio/Search.h"

#include "platform/ZelHolders.h"

#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace zelio {
namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void OnInterrupt(int) {
    g_interrupted = 1;
}

// The answer of one asynchronous request, as the connection hands it to the callback.
class Answer {
  public:
    // The callback to name in the request; it fills this answer.
    static zel::ComPtr<zel::client::Callback> CallbackFor(const std::shared_ptr<Answer>& answer) {
        return zel::client::Make<zel::client::Callback>(
            [answer](HRESULT status, zel::Bstr text, LONG) {
                std::lock_guard<std::mutex> lock(answer->mutex_);
                answer->status_ = status;
                answer->text_ = std::move(text);
                answer->done_ = true;
                answer->cv_.notify_all();
            });
    }

    enum class Wait { Answered, NoAnswer, Interrupted };
    // The answer's status and text. Waits in short steps, so that Ctrl+C is seen at once.
    Wait Take(std::chrono::milliseconds limit, HRESULT* status, zel::Bstr* text) {
        const auto until = Clock::now() + limit;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!done_) {
            if (Interrupted()) return Wait::Interrupted;
            if (Clock::now() >= until) return Wait::NoAnswer;
            cv_.wait_for(lock, std::chrono::milliseconds(50));
        }
        *status = status_;
        *text = std::move(text_);
        return Wait::Answered;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    HRESULT status_ = S_OK;
    zel::Bstr text_;
};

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

// Records fetched from an enumerator, whose strings are freed when the batch is refilled or goes.
template <class Record>
class Batch {
  public:
    ~Batch() { Clear(); }
    void Clear() {
        for (ULONG i = 0; i < count_; ++i) Free(records_[i]);
        count_ = 0;
    }
    template <class Enum>
    HRESULT Fetch(Enum* enumerator, ULONG want) {
        Clear();
        if (records_.size() < want) records_.resize(want);
        const HRESULT hr = enumerator->RemNext(want, records_.data(), &count_);
        if (FAILED(hr)) count_ = 0;
        return hr;
    }
    const Record* data() const { return records_.data(); }
    ULONG size() const { return count_; }

  private:
    std::vector<Record> records_;
    ULONG count_ = 0;
};

// Writes at most cap records of a page (all when cap is negative); *written says how many.
template <class Record, class Enum>
HRESULT WritePage(Enum* page, long long cap, RecordWriter& writer, std::string_view controller,
                  Batch<Record>& batch, long long* written) {
    constexpr ULONG kMost = 4096;
    *written = 0;
    for (;;) {
        ULONG want = kMost;
        if (cap >= 0) want = static_cast<ULONG>(std::min<long long>(cap - *written, kMost));
        if (want == 0) break;
        const HRESULT hr = batch.Fetch(page, want);
        if (FAILED(hr)) return hr;
        writer.WritePage(controller, batch.data(), batch.size());
        *written += batch.size();
        if (hr == S_FALSE || batch.size() < want) break;
    }
    batch.Clear();
    return S_OK;
}

// One asynchronous request in flight: its answer and the retrieval figures it was sent with.
struct Pending {
    std::shared_ptr<Answer> answer;
    ZelRetrievalParams rp{};
};

template <class Enum, class SearchFn>
SearchOutcome Send(const PagingOptions& paging, const ZelRetrievalParams& rp, SearchFn& search,
                   Pending* pending) {
    pending->answer = std::make_shared<Answer>();
    pending->rp = rp;
    const zel::ComPtr<zel::client::Callback> callback = Answer::CallbackFor(pending->answer);
    ZelInParams rip{};
    rip.riid = &IID_IZelCallback;
    rip.pCallback = callback.get();
    rip.callType = Async;
    rip.timeOut = paging.timeoutMs;
    zel::ComPtr<Enum> none;
    SearchOutcome out;
    out.operation = "search";
    out.hr = search(&rip, &pending->rp, none.put());
    return out;
}

template <class Enum, class UnpackFn>
SearchOutcome Receive(const PagingOptions& paging, Pending& pending, UnpackFn& unpack,
                      zel::ComPtr<Enum>* page) {
    SearchOutcome out;
    out.operation = "search";
    HRESULT status = S_OK;
    zel::Bstr text;
    // The connection answers every request once, also on its own timeout; the margin only guards
    // against a connection that breaks that promise.
    const auto limit =
        std::chrono::milliseconds(paging.timeoutMs ? paging.timeoutMs + 10000 : 120000);
    switch (pending.answer->Take(limit, &status, &text)) {
        case Answer::Wait::Interrupted:
            out.interrupted = true;
            return out;
        case Answer::Wait::NoAnswer:
            out.hr = E_FAIL;
            out.text = "no answer arrived through the callback";
            return out;
        case Answer::Wait::Answered:
            break;
    }
    if (FAILED(status)) {
        out.hr = status;
        out.text = zel::client::ToUtf8(text.get());
        return out;
    }
    zel::Variant data = zel::Variant::FromBstr(text.release());
    out.operation = "unpack";
    out.hr = unpack(data.get(), &pending.rp, page->put());
    return out;
}

template <class Record, class Enum, class SearchFn, class UnpackFn>
SearchOutcome Pages(const PagingOptions& paging, RecordWriter& writer, std::string_view controller,
                    Progress* progress, SearchFn search, UnpackFn unpack) {
    long long total = 0;
    // Records to ask for when `have` have arrived; 0 once the limit is reached.
    auto ask = [&](long long have) -> LONG {
        if (paging.limit < 0) return paging.pageSize;
        const long long remaining = paging.limit - have;
        if (remaining <= 0) return 0;
        return paging.pageSize < 0 || paging.pageSize > remaining ? static_cast<LONG>(remaining)
                                                                  : paging.pageSize;
    };
    auto failed = [&](SearchOutcome out) {
        out.records = total;
        return out;
    };
    ZelRetrievalParams rp{};
    rp.noOfElts = ask(0);
    zel::ComPtr<Enum> page;
    if (rp.noOfElts == 0) {
        writer.WritePage<Record>(controller, nullptr, 0);
        return {};
    }
    if (paging.async) {
        Pending first;
        if (SearchOutcome out = Send<Enum>(paging, rp, search, &first); FAILED(out.hr))
            return failed(out);
        SearchOutcome out = Receive<Enum>(paging, first, unpack, &page);
        if (FAILED(out.hr) || out.interrupted) return failed(out);
        rp = first.rp;
    } else {
        ZelInParams rip{};
        rip.callType = Sync;
        rip.timeOut = paging.timeoutMs;
        if (const HRESULT hr = search(&rip, &rp, page.put()); FAILED(hr))
            return failed({hr, "search", {}, 0, false});
    }
    ULONG markBefore = 0;
    Batch<Record> batch;
    for (;;) {
        const long long inPage = rp.noOfElts > 0 ? rp.noOfElts : 0;
        // A page that brings nothing and does not move the mark would repeat forever.
        const bool stuck = inPage == 0 && rp.mark == markBefore;
        Pending next;
        SearchOutcome sent;
        const bool more = !rp.bLast && !stuck && ask(total + inPage) > 0 && !Interrupted();
        if (more) {
            ZelRetrievalParams nextRp = rp;
            nextRp.noOfElts = ask(total + inPage);
            sent = Send<Enum>(paging, nextRp, search, &next);
        }
        long long written = 0;
        if (page) {
            const long long cap = paging.limit < 0 ? -1 : paging.limit - total;
            if (const HRESULT hr = WritePage(page.get(), cap, writer, controller, batch, &written);
                FAILED(hr))
                return failed({hr, "reading the records", {}, 0, false});
        } else {
            writer.WritePage<Record>(controller, nullptr, 0);
        }
        total += written;
        if (progress) progress->Add(written);
        if (Interrupted()) return {S_OK, {}, {}, total, true};
        if (!more) break;
        if (FAILED(sent.hr)) return failed(sent);
        markBefore = rp.mark;
        page.reset();
        SearchOutcome got = Receive<Enum>(paging, next, unpack, &page);
        if (FAILED(got.hr) || got.interrupted) return failed(got);
        rp = next.rp;
    }
    return {S_OK, {}, {}, total, false};
}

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
    return {E_INVALIDARG, "search", {}, 0, false};
}

}  // namespace

bool Interrupted() {
    return g_interrupted != 0;
}

void CatchInterrupts() {
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
}

Progress::Progress(bool enabled) : enabled_(enabled), start_(Clock::now()) {}

void Progress::Add(long long records) {
    const long long total = records_ += records;
    const int pages = ++pages_;
    static const std::chrono::milliseconds after = [] {
        const char* v = std::getenv("ZELIO_PROGRESS_AFTER_MS");
        return std::chrono::milliseconds(v && *v ? std::strtol(v, nullptr, 10) : 500);
    }();
    if (!enabled_ || Clock::now() - start_ < after) return;
    std::fprintf(stderr, "\r%lld records, %d pages...", total, pages);
    std::fflush(stderr);
    shown_ = true;
}

void Progress::Clear() {
    if (shown_.exchange(false)) {
        std::fputs("\r                                        \r", stderr);
        std::fflush(stderr);
    }
}

SearchOutcome RunSearch(Session& session, const SearchRequest& rq, const PagingOptions& paging,
                        RecordWriter& writer, std::string_view controller, Progress* progress) {
    return WithCalls(session, rq, [&]<class Record, class Enum>(auto search, auto unpack) {
        return Pages<Record, Enum>(paging, writer, controller, progress, search, unpack);
    });
}

SearchOutcome CountRecords(Session& session, const SearchRequest& rq, const PagingOptions& paging,
                           LONG* count) {
    ZelRetrievalParams rp{};
    rp.noOfElts = RetrieveNoElts;
    SearchOutcome out =
        WithCalls(session, rq, [&]<class Record, class Enum>(auto search, auto unpack) {
            zel::ComPtr<Enum> page;
            if (!paging.async) {
                ZelInParams rip{};
                rip.callType = Sync;
                rip.timeOut = paging.timeoutMs;
                return SearchOutcome{search(&rip, &rp, page.put()), "search", {}, 0, false};
            }
            Pending pending;
            SearchOutcome sent = Send<Enum>(paging, rp, search, &pending);
            if (FAILED(sent.hr)) return sent;
            SearchOutcome got = Receive<Enum>(paging, pending, unpack, &page);
            rp = pending.rp;
            return got;
        });
    if (SUCCEEDED(out.hr) && !out.interrupted) *count = rp.noOfElts;
    return out;
}

}  // namespace zelio
