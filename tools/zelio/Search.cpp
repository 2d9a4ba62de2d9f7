#include "tools/zelio/Search.h"

#include "platform/ZelHolders.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zelio {
namespace {

using Clock = std::chrono::steady_clock;

// Set in the signal handler and read on the threads that deliver answers too: a lock-free atomic
// is both safe in a handler and between threads.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnInterrupt(int) {
    g_interrupted.store(true, std::memory_order_relaxed);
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

// Writes at most cap records of a page (all when cap is negative); *written says how many. The
// records of our enumerators are written where the page holds them, which it does for the call;
// a third party's are fetched into batch.
template <class Record, class Enum>
HRESULT WritePage(Enum* page, long long cap, RecordWriter& writer, std::string_view controller,
                  Batch<Record>& batch, long long* written) {
    constexpr ULONG kMost = 4096;
    const Record* held = nullptr;
    ULONG heldCount = 0;
    const bool inPlace = zel::client::HeldRecords(page, &held, &heldCount);
    *written = 0;
    for (;;) {
        ULONG want = kMost;
        if (cap >= 0) want = static_cast<ULONG>(std::min<long long>(cap - *written, kMost));
        if (want == 0) break;
        const Record* records = nullptr;
        ULONG count = 0;
        HRESULT hr = S_OK;
        if (inPlace) {
            records = held + *written;
            count = std::min<ULONG>(want, heldCount - static_cast<ULONG>(*written));
        } else {
            hr = batch.Fetch(page, want);
            if (FAILED(hr)) return hr;
            records = batch.data();
            count = batch.size();
        }
        writer.WritePage(controller, records, count);
        *written += count;
        if (hr == S_FALSE || count < want) break;
    }
    batch.Clear();
    return S_OK;
}

// A page as it arrived: its records, or why there are none.
template <class Enum>
struct Arrived {
    SearchOutcome out;          // hr, and on failure the operation and the callback's text
    zel::ComPtr<Enum> records;  // null when the page brought none
    ZelRetrievalParams rp{};    // as the answer left them
    bool last = true;           // no request follows it
};

// The pages of one search, asked for one after another through asynchronous requests. Each
// answer is unpacked on the thread that delivers it, which asks for the next page right there:
// so the next page travels while the writer takes this one, and no hand-over to the writing thread
// lies between an answer and the next request. At most kAhead pages wait for the writer; then the
// next request waits until the writer takes one, so memory stays bounded however slow the output.
template <class Enum, class SearchFn, class UnpackFn>
class Chain : public std::enable_shared_from_this<Chain<Enum, SearchFn, UnpackFn>> {
  public:
    using Page = Arrived<Enum>;
    using AskFn = std::function<LONG(long long have)>;
    enum class Wait { Answered, NoAnswer, Interrupted };
    static constexpr size_t kAhead = 2;

    Chain(const PagingOptions& paging, SearchFn search, UnpackFn unpack, AskFn ask)
        : paging_(paging), search_(search), unpack_(unpack), ask_(std::move(ask)) {}

    // Asks for the page that rp describes (one request at a time).
    void Send(const ZelRetrievalParams& rp) {
        {
            std::lock_guard<std::mutex> lock(m_);
            sending_ = true;
            sent_ = rp;
        }
        const auto callback = zel::client::Make<Callback>(this->shared_from_this());
        ZelInParams rip{};
        rip.riid = &IID_IZelCallback;
        rip.pCallback = callback.get();
        rip.callType = Async;
        rip.timeOut = paging_.timeoutMs;
        ZelRetrievalParams asked = rp;
        zel::ComPtr<Enum> none;
        const HRESULT hr = search_(&rip, &asked, none.put());
        std::optional<std::pair<HRESULT, zel::Variant>> early;
        {
            std::lock_guard<std::mutex> lock(m_);
            sending_ = false;
            if (early_) early.emplace(early_->first, std::move(early_->second));
            early_.reset();
        }
        // A refused request was also told to the callback; the caller's code and the object's
        // text tell it best.
        if (FAILED(hr)) return Arrive(Page{{hr, "search", {}, 0, false}, {}, rp, true});
        if (early) Process(early->first, early->second.get());
    }

    // A page that came another way (a synchronous request): the next is asked for as after any.
    void Arrive(Page page) {
        ZelRetrievalParams next{};
        bool ask = false;
        {
            std::lock_guard<std::mutex> lock(m_);
            if (stopped_) return;
            if (SUCCEEDED(page.out.hr)) ask = NextLocked(page.rp, &next);
            page.last = !ask;
            ready_.push_back(std::move(page));
            if (ask && ready_.size() >= kAhead) {
                stalled_ = next;
                ask = false;
            }
        }
        cv_.notify_all();
        if (ask) Send(next);
    }

    // The next page in order, waiting in short steps so that Ctrl+C is seen at once. The
    // connection answers every request once, also on its own timeout; the limit only guards
    // against a connection that breaks that promise.
    Wait Take(Page* page) {
        const auto limit =
            std::chrono::milliseconds(paging_.timeoutMs ? paging_.timeoutMs + 10000 : 120000);
        const auto until = Clock::now() + limit;
        std::optional<ZelRetrievalParams> resume;
        {
            std::unique_lock<std::mutex> lock(m_);
            while (ready_.empty()) {
                if (Interrupted()) return Wait::Interrupted;
                if (Clock::now() >= until) return Wait::NoAnswer;
                cv_.wait_for(lock, std::chrono::milliseconds(50));
            }
            *page = std::move(ready_.front());
            ready_.pop_front();
            resume.swap(stalled_);
        }
        if (resume && !Interrupted()) Send(*resume);  // after Ctrl+C nothing more is asked
        return Wait::Answered;
    }

    // From here on no answer touches the session: waits for one being handled, and any later
    // one is dropped (a request still open ends with the connection).
    void Stop() {
        std::unique_lock<std::mutex> lock(m_);
        stopped_ = true;
        cv_.wait(lock, [&] { return busy_ == 0; });
    }

  private:
    // The callback of one request. The answer is unpacked straight from the connection's record,
    // which holds for the call: the page's text is not copied.
    class Callback final : public zel::client::Object<IZelCallback> {
      public:
        explicit Callback(std::shared_ptr<Chain> chain) : chain_(std::move(chain)) {}
        HRESULT STDMETHODCALLTYPE OnResult(ZelOutParams* result) override {
            if (!result) return E_POINTER;
            if (once_.test_and_set()) return S_OK;  // one answer per request; a second is dropped
            return zel::Guard([&] {
                chain_->Answered(result->status, &result->data);
                return S_OK;
            });
        }

      private:
        std::shared_ptr<Chain> chain_;
        std::atomic_flag once_ = ATOMIC_FLAG_INIT;
    };

    void Answered(HRESULT status, VARIANT* data) {
        {
            std::lock_guard<std::mutex> lock(m_);
            if (stopped_) return;
            // Answered before the request call returned: its sender takes it up then, from a copy.
            if (sending_) {
                const bool text = data->vt == VT_BSTR && data->bstrVal;
                early_.emplace(status, text ? zel::Variant::FromBstr(SysAllocStringLen(
                                                  data->bstrVal, SysStringLen(data->bstrVal)))
                                            : zel::Variant());
                return;
            }
            ++busy_;
        }
        // Done however Process ends: Stop waits for it.
        struct Done {
            Chain& chain;
            ~Done() {
                {
                    std::lock_guard<std::mutex> lock(chain.m_);
                    --chain.busy_;
                }
                chain.cv_.notify_all();
            }
        } done{*this};
        Process(status, data);
    }

    void Process(HRESULT status, VARIANT* data) {
        Page page;
        {
            std::lock_guard<std::mutex> lock(m_);
            page.rp = sent_;
        }
        if (FAILED(status)) {
            const BSTR text = data->vt == VT_BSTR ? data->bstrVal : nullptr;
            page.out = {status, "search", zel::client::ToUtf8(text), 0, false};
        } else {
            page.out.hr = unpack_(data, &page.rp, page.records.put());
            if (FAILED(page.out.hr)) page.out.operation = "unpack";
        }
        Arrive(std::move(page));
    }

    // Whether a page follows the one that rp describes, and the figures to ask for it with.
    bool NextLocked(const ZelRetrievalParams& rp, ZelRetrievalParams* next) {
        const long long inPage = rp.noOfElts > 0 ? rp.noOfElts : 0;
        // A page that brings nothing and does not move the mark would repeat forever.
        const bool stuck = inPage == 0 && rp.mark == markBefore_;
        markBefore_ = rp.mark;
        received_ += inPage;
        if (rp.bLast || stuck || Interrupted()) return false;
        *next = rp;
        next->noOfElts = ask_(received_);
        return next->noOfElts > 0;
    }

    const PagingOptions paging_;
    SearchFn search_;
    UnpackFn unpack_;
    AskFn ask_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Page> ready_;
    ZelRetrievalParams sent_{};                              // the request in flight
    bool sending_ = false;                                   // its request call has not returned
    std::optional<std::pair<HRESULT, zel::Variant>> early_;  // its answer, when that came first
    std::optional<ZelRetrievalParams> stalled_;              // the next request, waiting for room
    long long received_ = 0;                                 // records in the pages so far
    ULONG markBefore_ = 0;                                   // the mark before the last page
    int busy_ = 0;                                           // answers being handled
    bool stopped_ = false;
};

template <class Record, class Enum, class SearchFn, class UnpackFn>
SearchOutcome Pages(const PagingOptions& paging, RecordWriter& writer, std::string_view controller,
                    Progress* progress, SearchFn search, UnpackFn unpack) {
    long long total = 0;
    // Records to ask for when `have` have arrived; 0 once the limit is reached.
    auto ask = [&paging](long long have) -> LONG {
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
    if (rp.noOfElts == 0) {
        writer.WritePage<Record>(controller, nullptr, 0);
        return {};
    }
    using Pager = Chain<Enum, SearchFn, UnpackFn>;
    const auto chain = std::make_shared<Pager>(paging, search, unpack, ask);
    struct StopAtEnd {
        Pager& chain;
        ~StopAtEnd() { chain.Stop(); }
    } stopAtEnd{*chain};
    if (paging.async) {
        chain->Send(rp);
    } else {
        ZelInParams rip{};
        rip.callType = Sync;
        rip.timeOut = paging.timeoutMs;
        typename Pager::Page first;
        if (const HRESULT hr = search(&rip, &rp, first.records.put()); FAILED(hr))
            return failed({hr, "search", {}, 0, false});
        first.rp = rp;
        chain->Arrive(std::move(first));
    }
    Batch<Record> batch;
    for (;;) {
        typename Pager::Page page;
        switch (chain->Take(&page)) {
            case Pager::Wait::Interrupted:
                return failed({S_OK, "search", {}, 0, true});
            case Pager::Wait::NoAnswer:
                return failed(
                    {E_FAIL, "search", "no answer arrived through the callback", 0, false});
            case Pager::Wait::Answered:
                break;
        }
        if (FAILED(page.out.hr)) return failed(page.out);
        long long written = 0;
        if (page.records) {
            const long long cap = paging.limit < 0 ? -1 : paging.limit - total;
            if (const HRESULT hr =
                    WritePage(page.records.get(), cap, writer, controller, batch, &written);
                FAILED(hr))
                return failed({hr, "reading the records", {}, 0, false});
        } else {
            writer.WritePage<Record>(controller, nullptr, 0);
        }
        total += written;
        // The answer's cursor is the number of records found, however many are asked for.
        const long long found = page.rp.cursor[0];
        if (progress)
            progress->Add(controller, written,
                          paging.limit < 0 ? found : std::min(paging.limit, found));
        if (Interrupted()) return {S_OK, {}, {}, total, true};
        if (page.last) break;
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
    return g_interrupted.load(std::memory_order_relaxed);
}

void CatchInterrupts() {
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
}

Progress::Progress(bool enabled) : enabled_(enabled), start_(Clock::now()) {}

void Progress::Add(std::string_view controller, long long records, long long total) {
    static const std::chrono::milliseconds after = [] {
        const char* v = std::getenv("ZELIO_PROGRESS_AFTER_MS");
        return std::chrono::milliseconds(v && *v ? std::strtol(v, nullptr, 10) : 500);
    }();
    std::lock_guard<std::mutex> hold(m_);
    records_ += records;
    ++pages_;
    if (const auto it = totals_.find(controller); it != totals_.end())
        it->second = total;
    else
        totals_.emplace(std::string(controller), total);
    if (!enabled_ || Clock::now() - start_ < after) return;
    long long all = 0;
    for (const auto& [name, n] : totals_) all += n;
    const long long percent = all > 0 ? std::min(100LL, records_ * 100 / all) : 100;
    std::fprintf(stderr, "\r%lld of %lld records (%lld%%), %d pages...", records_, all, percent,
                 pages_);
    std::fflush(stderr);
    shown_ = true;
}

void Progress::Clear() {
    std::lock_guard<std::mutex> hold(m_);
    if (!shown_) return;
    shown_ = false;
    std::fputs("\r\x1b[K", stderr);  // back to the line's start, and clear to its end
    std::fflush(stderr);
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
            if (!paging.async) {
                zel::ComPtr<Enum> page;
                ZelInParams rip{};
                rip.callType = Sync;
                rip.timeOut = paging.timeoutMs;
                return SearchOutcome{search(&rip, &rp, page.put()), "search", {}, 0, false};
            }
            using Pager = Chain<Enum, decltype(search), decltype(unpack)>;
            const auto chain =
                std::make_shared<Pager>(paging, search, unpack, [](long long) { return 0; });
            chain->Send(rp);
            typename Pager::Page page;
            const typename Pager::Wait got = chain->Take(&page);
            chain->Stop();
            if (got == Pager::Wait::Interrupted) return SearchOutcome{S_OK, "search", {}, 0, true};
            if (got == Pager::Wait::NoAnswer)
                return SearchOutcome{E_FAIL, "search", "no answer arrived through the callback", 0,
                                     false};
            rp = page.rp;
            return page.out;
        });
    if (SUCCEEDED(out.hr) && !out.interrupted) *count = rp.noOfElts;
    return out;
}

}  // namespace zelio
