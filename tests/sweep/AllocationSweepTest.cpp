// Lack of memory at every allocation of every request kind, synchronous and asynchronous,
// through the fake connection and through the embedded controller: the allocations of a request
// fail one at a time (the platform's strings and task memory, then operator new) until the
// request completes without reaching the failure. Every point must end in the request's own
// result or E_OUTOFMEMORY, leave no string behind, and an asynchronous request must be answered
// by exactly one notification. A watch (embedded controller, and over TCP to a zelio-sim) is
// swept from its start through its first batch, a change and its stop: it is refused without a
// sink call, or its sink is told of the failure in a batch, and it keeps no sink and calls none
// once stopped. The zelio-sim is a process of its own, so that only the client's allocations
// fail.
#include "client/ZelClient.h"
#include "connector/ZelConnectionObjects.h"
#include "com/ZelComObject.h"
#include "com/ZelServerModule.h"
#include "enum/ZelEnum.h"
#include "platform/ZelPlatformTesting.h"
#include "service/ZelIOSystemImpl.h"
#include "service/types/ZelIOWriteWatch.h"
#include "simulator/ZelSimulator.h"
#include "tests/e2e/SimProcess.h"
#include "tests/support/FakeConnection.h"
#include "tests/support/ServiceFixture.h"
#include "tests/support/WatchingConnection.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

// ---- operator new that fails the n-th allocation of the whole program ----

// The replacements below take from malloc and give back to free, which the compiler cannot see
// once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<long> g_newCountdown{0};
std::atomic<bool> g_newFailed{false};
// When set, only this thread's allocations count.
std::atomic<std::thread::id> g_newThread{};

// The native stand-in of InitializeCriticalSection ends the process when it cannot allocate, on
// purpose: the Windows call cannot fail. Its allocation is passed over, and the next one fails.
bool CannotFail(void* caller) noexcept {
    Dl_info info;
    return dladdr(caller, &info) && info.dli_sname &&
           std::strcmp(info.dli_sname, "InitializeCriticalSection") == 0;
}

void* Allocate(std::size_t size, void* caller) noexcept {
    const std::thread::id only = g_newThread.load(std::memory_order_relaxed);
    if (only != std::thread::id() && only != std::this_thread::get_id())
        return std::malloc(size ? size : 1);
    long n = g_newCountdown.load(std::memory_order_relaxed);
    while (n > 0 && !g_newCountdown.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
    }
    if (n == 1) {
        if (!CannotFail(caller)) {
            g_newFailed.store(true);
            return nullptr;
        }
        g_newCountdown.store(1);
    }
    return std::malloc(size ? size : 1);
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* p = Allocate(size, __builtin_return_address(0))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = Allocate(size, __builtin_return_address(0))) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size, __builtin_return_address(0));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size, __builtin_return_address(0));
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

using Clock = std::chrono::steady_clock;
using zeltest::Bstr;

// ---- the two switches ----

enum class Switch { Platform, New };

void Arm(Switch which, ULONG n) {
    if (which == Switch::Platform) {
        zel::testing::FailAllocation(n);
    } else {
        g_newFailed.store(false);
        g_newCountdown.store(static_cast<long>(n));
    }
}

// Switches the failure off; true when it fired. The platform's switch does not say whether it
// fired: what is left of its count shows in probe allocations (at most n of them).
bool Disarm(Switch which, ULONG n) {
    if (which == Switch::New) {
        g_newCountdown.store(0);
        return g_newFailed.load();
    }
    bool fired = true;
    for (ULONG i = 0; i < n && fired; ++i) {
        const BSTR probe = SysAllocString(OLESTR("probe"));
        fired = probe != nullptr;
        SysFreeString(probe);
    }
    zel::testing::FailAllocation(0);
    return fired;
}

// ---- the request kinds ----

// What one request came to: its result, and for an answer the result of decoding it and the
// records fetched from it.
struct Outcome {
    HRESULT hr = S_OK;
    HRESULT status = S_OK;    // asynchronous: the notification's status
    HRESULT unpacked = S_OK;  // asynchronous: the decoding of its answer
    HRESULT fetched = S_OK;   // RemNext over the enumerator
    ULONG records = 0;
    ULONG nullStrings = 0;  // strings of the records fetched that came out null
    DOUBLE observed = 0;    // what the request left in the cell, where it changes the cell
    bool operator==(const Outcome&) const = default;
};

// Every string of the sample cell's records has a text: a null one was lost on the way.
template <class T, BSTR T::*... Strings>
ULONG NullStrings(const zel::detail::RecordCopyPolicy<T, Strings...>*, const T& r) {
    return ((r.*Strings == nullptr ? 1u : 0u) + ...);
}

// Fetches every record, a few at a time, freeing each batch at once.
template <class Copy, class Record, class Enum>
HRESULT Drain(Enum* e, Outcome* out) {
    Record batch[4];
    for (;;) {
        ULONG got = 0;
        const HRESULT hr = e->RemNext(4, batch, &got);
        for (ULONG i = 0; i < got; ++i) {
            out->nullStrings += NullStrings(static_cast<const Copy*>(nullptr), batch[i]);
            Copy::destroy(&batch[i]);
        }
        out->records += got;
        if (hr != S_OK) return hr == S_FALSE ? S_OK : hr;
    }
}

struct Request {
    const char* name;
    HRESULT (*run)(IZelIOSystem* io, ZelInParams* rip, Outcome* out);
    // The decoding of an asynchronous answer; null when it has none.
    HRESULT (*unpack)(IZelIOSystem* io, VARIANT* data, Outcome* out);
    // A watch: no in-parameters, so never asynchronous, and only where the connection watches.
    bool watch = false;
    // For a request that changes the cell: puts it back before each run, and reads what the run
    // left, both with no switch armed, so that a change reported and not made shows.
    void (*reset)(IZelIOSystem* io) = nullptr;
    void (*observe)(IZelIOSystem* io, Outcome* out) = nullptr;
};

// ---- an asynchronous caller ----

// Counts its notifications and decodes the answer inside OnResult, as a caller must (the record
// is the connection's and is cleared after OnResult returns). It allocates nothing of its own,
// so that every allocation the switches count is the system's.
class SweepCallback final : public IZelCallback {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IZelCallback)) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IZelCallback*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE OnResult(ZelOutParams* result) override {
        std::lock_guard<std::mutex> lock(m_);
        ++count_;
        outcome_.status = result->status;
        if (request_ && request_->unpack && SUCCEEDED(result->status))
            outcome_.unpacked = request_->unpack(io_, &result->data, &outcome_);
        done_.notify_all();
        return S_OK;
    }

    void Expect(const Request* request, IZelIOSystem* io) {
        std::lock_guard<std::mutex> lock(m_);
        request_ = request;
        io_ = io;
        count_ = 0;
        outcome_ = Outcome{};
    }
    // The notifications so far, after waiting (at most a few seconds) for the first.
    int Await(Outcome* out) {
        std::unique_lock<std::mutex> lock(m_);
        done_.wait_for(lock, std::chrono::seconds(5), [&] { return count_ > 0; });
        out->status = outcome_.status;
        out->unpacked = outcome_.unpacked;
        out->fetched = outcome_.fetched;
        out->records = outcome_.records;
        out->nullStrings = outcome_.nullStrings;
        return count_;
    }
    int Count() {
        std::lock_guard<std::mutex> lock(m_);
        return count_;
    }

  private:
    std::mutex m_;
    std::condition_variable done_;
    const Request* request_ = nullptr;
    IZelIOSystem* io_ = nullptr;
    int count_ = 0;
    Outcome outcome_;
};

// The signal written and read: an analog output that takes remote writes, written with the value
// the sample cell gives it, so that every run finds the same cell. Made before any sweep counts
// strings.
const zel::Bstr kSetpoint = zel::Bstr::Copy(OLESTR("ao_belt_speed_ref"));
constexpr DOUBLE kSetpointValue = 0.5;
constexpr DOUBLE kSetpointBefore = 0.25;  // what each write starts from

zel::ComPtr<IZelIOSignalAccess> Access(IZelIOSystem* io) {
    return zeltest::Query<IZelIOSignalAccess>(io, IID_IZelIOSignalAccess);
}

ZelInParams SyncCall() {
    ZelInParams rip{};
    rip.callType = Sync;
    return rip;
}

void WriteSetpoint(IZelIOSystem* io, DOUBLE value) {
    ZelInParams sync = SyncCall();
    EXPECT_EQ(S_OK, Access(io)->WriteSignal(&sync, kSetpoint.get(), value));
}

DOUBLE ReadSetpoint(IZelIOSystem* io) {
    ZelInParams sync = SyncCall();
    ZelIOSignalObjectEx record{};
    EXPECT_EQ(S_OK, Access(io)->ReadSignal(&sync, kSetpoint.get(), &record));
    const DOUBLE value = record.logicalValue.value.analog;
    _ZelCopyZelIOSignalObjectEx::destroy(&record);
    return value;
}

// Counts a record read, and frees it. A failed read must have handed out nothing: its record is
// left alone, so that a string it kept shows in the live count.
HRESULT Took(HRESULT hr, ZelIOSignalObjectEx* record, Outcome* out) {
    if (FAILED(hr)) return hr;
    ++out->records;
    out->nullStrings +=
        NullStrings(static_cast<const _ZelCopyZelIOSignalObjectEx*>(nullptr), *record);
    _ZelCopyZelIOSignalObjectEx::destroy(record);
    return hr;
}

// A watch's sink, keeping what its batches held and allocating nothing of its own. A call that
// comes after the test has seen the watch end (refused or stopped) is counted as late.
class WatchSink final : public zel::client::Object<IZelIOWatchSink> {
  public:
    HRESULT STDMETHODCALLTYPE OnSignals(ZelIOWatchBatch* batch) override {
        std::lock_guard<std::mutex> lock(m_);
        if (ended_) ++late_;
        // After a failure only a full batch makes the records whole again.
        if (FAILED(batch->status))
            stale_ = true;
        else if (batch->full)
            stale_ = false;
        else if (stale_)
            ++lost_;
        Seen& seen = seen_[batches_ % kKept];
        seen.cookie = batch->cookie;
        seen.status = batch->status;
        seen.records = batch->count;
        seen.nullStrings = 0;
        for (ULONG i = 0; i < batch->count; ++i)
            seen.nullStrings += NullStrings(
                static_cast<const _ZelCopyZelIOSignalObjectEx*>(nullptr), batch->signals[i]);
        ++batches_;
        arrived_.notify_all();
        return S_OK;
    }

    void Begin() {
        std::lock_guard<std::mutex> lock(m_);
        batches_ = 0;
        ended_ = false;
        stale_ = false;
    }
    // The n-th batch's status (1: the first) once it has come, its records added to out; E_FAIL
    // when it does not come within a few seconds, or comes from another watch.
    HRESULT Await(int n, ULONG cookie, Outcome* out) {
        std::unique_lock<std::mutex> lock(m_);
        if (!arrived_.wait_for(lock, std::chrono::seconds(5), [&] { return batches_ >= n; }))
            return E_FAIL;
        const Seen& seen = seen_[(n - 1) % kKept];
        if (seen.cookie != cookie) return E_FAIL;
        if (SUCCEEDED(seen.status)) {
            out->records += seen.records;
            out->nullStrings += seen.nullStrings;
        }
        return seen.status;
    }
    void End() {
        std::lock_guard<std::mutex> lock(m_);
        ended_ = true;
    }
    int Batches() {
        std::lock_guard<std::mutex> lock(m_);
        return batches_;
    }
    // Calls that came after the watch had ended, since the last ask.
    int Late() {
        std::lock_guard<std::mutex> lock(m_);
        return std::exchange(late_, 0);
    }
    // Batches of changes that came after a failure batch without a full one between them, since
    // the last ask.
    int Lost() {
        std::lock_guard<std::mutex> lock(m_);
        return std::exchange(lost_, 0);
    }
    // The references others hold, beside the one of whoever made it.
    ULONG References() {
        AddRef();
        return Release() - 1;
    }

  private:
    struct Seen {
        ULONG cookie;
        HRESULT status;
        ULONG records;
        ULONG nullStrings;
    };
    static constexpr int kKept = 4;
    std::mutex m_;
    std::condition_variable arrived_;
    Seen seen_[kKept] = {};
    int batches_ = 0;
    bool ended_ = false;
    bool stale_ = false;
    int late_ = 0;
    int lost_ = 0;
};

// Made before the sweeps: they fail allocations.
const zel::ComPtr<WatchSink> g_sinkHeld = zel::client::Make<WatchSink>();
WatchSink& g_sink = *g_sinkHeld.get();

// Starts a watch over the analog outputs; a refusal must have called and kept no sink.
HRESULT StartOutputsWatch(IZelIOSystem* io, ULONG* cookie) {
    ZelIOSignalSearchProperties outputs{};
    outputs.method = 0x02;  // by type
    outputs.type = ZelIOSignalType_AO;
    g_sink.Begin();
    *cookie = 7;
    const HRESULT hr = zeltest::Query<IZelIOWatch>(io, IID_IZelIOWatch)
                           ->StartWatch(outputs, ZelIOSignalSearchProperties{}, &g_sink, cookie);
    if (FAILED(hr)) {
        g_sink.End();
        EXPECT_EQ(0u, *cookie);
        EXPECT_EQ(0, g_sink.Batches()) << "a refused watch called its sink";
        EXPECT_EQ(0u, g_sink.References()) << "a refused watch kept its sink";
    }
    return hr;
}

// A watch: its start, its first batch, a write it must report, its stop. The stages go to the
// outcome as the request's result (start), status (first batch), unpacked (the write) and
// fetched (the batch after the write).
HRESULT Watch(IZelIOSystem* io, ZelInParams*, Outcome* out) {
    ULONG cookie = 0;
    const HRESULT hr = StartOutputsWatch(io, &cookie);
    if (FAILED(hr)) return hr;
    out->status = g_sink.Await(1, cookie, out);
    ZelInParams sync = SyncCall();
    out->unpacked = Access(io)->WriteSignal(&sync, kSetpoint.get(), kSetpointValue);
    if (SUCCEEDED(out->unpacked)) out->fetched = g_sink.Await(2, cookie, out);
    EXPECT_EQ(S_OK, zeltest::Query<IZelIOWatch>(io, IID_IZelIOWatch)->StopWatch(cookie));
    g_sink.End();
    EXPECT_EQ(0u, g_sink.References()) << "a stopped watch kept its sink";
    return hr;
}

const zel::Bstr kEmbeddedUrl = zel::Bstr::Copy(OLESTR("/sim/IOSYSTEM"));
const zel::Bstr kSimCommand = zel::Bstr::Copy(OLESTR("SimDelay"));
const zel::Bstr kSet = zel::Bstr::Copy(OLESTR("Set"));
const zel::Bstr kDelayNext = zel::Bstr::Copy(OLESTR("-Delay 60000 -Count 1"));
const zel::Bstr kNoDelay = zel::Bstr::Copy(OLESTR("-Delay 0"));

// A simulator command to the embedded controller, through a connection of its own.
HRESULT SimCommand(const zel::Bstr& options) {
    zel::ComPtr<IZelConnectionFactory> factory;
    HRESULT hr = CoCreateInstance(CLSID_ZelConnectionFactory, nullptr, CLSCTX_ALL,
                                  IID_IZelConnectionFactory, factory.put_void());
    if (FAILED(hr)) return hr;
    ZelInParams sync = SyncCall();
    ZelOutParams out{};
    zel::ComPtr<IZelConnection> connection;
    hr = factory->CreateConnection(&sync, &out, kEmbeddedUrl.get(), IID_IZelConnection,
                                   connection.put_void());
    VariantClear(&out.data);
    if (FAILED(hr)) return hr;
    hr = connection->Execute(&sync, &out, kSet.get(), kEmbeddedUrl.get(), kSimCommand.get(),
                             options.get());
    if (SUCCEEDED(hr)) hr = out.status;
    VariantClear(&out.data);
    return hr;
}

// The controller the sweep's objects are bound to.
const zel::Bstr kTcpUrl = zel::Bstr::Copy(OLESTR("/swp/IOSYSTEM"));
const zel::Bstr* g_controllerUrl = &kEmbeddedUrl;

// An object of its own, made and bound to the sweep's controller, watching until its last
// Release, which must end the watch. The stages: making and binding it (result), the start
// (status), the first batch (unpacked).
HRESULT WatchUntilRelease(IZelIOSystem*, ZelInParams*, Outcome* out) {
    zel::ComPtr<IZelIOSystem> io;
    HRESULT hr = zel::CreateComObject<CZelIOSystem2>(IID_IZelIOSystem, io.put_void());
    if (SUCCEEDED(hr)) hr = io->Init(g_controllerUrl->get());
    if (FAILED(hr)) return hr;
    ULONG cookie = 0;
    out->status = StartOutputsWatch(io.get(), &cookie);
    if (SUCCEEDED(out->status)) out->unpacked = g_sink.Await(1, cookie, out);
    io.reset();
    g_sink.End();
    EXPECT_EQ(0u, g_sink.References()) << "the last Release left a watch with its sink";
    return hr;
}
// An asynchronous request still unanswered at the last Release of an object of its own: the
// controller delays its next answer, and the Release must cancel the request with exactly one
// notification. The stages: making and binding the object with the delay (result), the request
// (status), the notification's status (unpacked).
SweepCallback g_cancelled;

HRESULT CancelledByRelease(IZelIOSystem*, ZelInParams*, Outcome* out) {
    zel::ComPtr<IZelIOSystem> io;
    HRESULT hr = zel::CreateComObject<CZelIOSystem2>(IID_IZelIOSystem, io.put_void());
    if (SUCCEEDED(hr)) hr = io->Init(kEmbeddedUrl.get());
    if (SUCCEEDED(hr)) hr = SimCommand(kDelayNext);
    if (FAILED(hr)) return hr;
    g_cancelled.Expect(nullptr, nullptr);
    ZelInParams rip{};
    rip.callType = Async;
    rip.riid = &IID_IZelCallback;
    rip.pCallback = &g_cancelled;
    out->status = io->Reconfigure(&rip);
    io.reset();
    Outcome notified;
    EXPECT_EQ(1, g_cancelled.Await(&notified)) << "notifications";
    out->unpacked = notified.status;
    return hr;
}

ZelIOSignalSearchProperties AllSignals() {
    ZelIOSignalSearchProperties p{};
    p.type = 0x3F;
    return p;
}

// A search interface with its enumerator and the records' copy policy.
template <class SearchT, const IID* kSearchIid, class EnumT, class CopyT, class RecordT>
struct SearchKind {
    using Search = SearchT;
    using Enum = EnumT;
    using Copy = CopyT;
    using Record = RecordT;
    static constexpr const IID* kIid = kSearchIid;
};
using Signals = SearchKind<IZelIOSignalSearch, &IID_IZelIOSignalSearch, IEnumZelIOSignal,
                           _ZelCopyZelIOSignalObject, ZelIOSignalObject>;
using SignalsEx = SearchKind<IZelIOSignalSearch, &IID_IZelIOSignalSearch, IEnumZelIOSignalEx,
                             _ZelCopyZelIOSignalObjectEx, ZelIOSignalObjectEx>;
using Units = SearchKind<IZelIOUnitSearch, &IID_IZelIOUnitSearch, IEnumZelIOUnit,
                         _ZelCopyZelIOUnitObject, ZelIOUnitObject>;
using Buses = SearchKind<IZelIOBusSearch, &IID_IZelIOBusSearch, IEnumZelIOBus,
                         _ZelCopyZelIOBusObject, ZelIOBusObject>;

// A search or an Unpack of the first page: call(search, page, enumerator) makes the call, and
// every record of the enumerator it gives is fetched.
template <class Kind, class Call>
HRESULT Fetch(IZelIOSystem* io, Outcome* out, Call call) {
    ZelRetrievalParams page{};
    page.noOfElts = -1;
    typename Kind::Enum* e = nullptr;
    const auto search = zeltest::Query<typename Kind::Search>(io, *Kind::kIid);
    const HRESULT hr = call(search.get(), &page, &e);
    if (SUCCEEDED(hr) && e)
        out->fetched = Drain<typename Kind::Copy, typename Kind::Record>(e, out);
    if (e) e->Release();
    return hr;
}

// The two halves of an asynchronous search: the request, and the Unpack of its answer.
#define ZEL_SWEEP_SEARCH(kind, request, unpack)                                                    \
    [](IZelIOSystem* io, ZelInParams* rip, Outcome* out) {                                         \
        return Fetch<kind>(io, out, [&](auto* s, auto* page, auto** e) { return s->request; });    \
    },                                                                                             \
        [](IZelIOSystem* io, VARIANT* data, Outcome* out) {                                        \
            return Fetch<kind>(io, out, [&](auto* s, auto* page, auto** e) { return s->unpack; }); \
        }

const Request kRequests[] = {
    {"Reconfigure",
     [](IZelIOSystem* io, ZelInParams* rip, Outcome*) { return io->Reconfigure(rip); }, nullptr},
    {"UnblockAllSignals",
     [](IZelIOSystem* io, ZelInParams* rip, Outcome*) { return io->UnblockAllSignals(rip); },
     nullptr},
    {"IsAnySignalBlocked",
     [](IZelIOSystem* io, ZelInParams* rip, Outcome* out) {
         LONG blocked = -1;
         const HRESULT hr = io->IsAnySignalBlocked(rip, &blocked);
         out->records = blocked == 1 ? 1 : 0;
         return hr;
     },
     [](IZelIOSystem* io, VARIANT* data, Outcome* out) {
         LONG blocked = -1;
         const HRESULT hr = io->UnpackIsAnySignalBlocked(data, &blocked);
         out->records = blocked == 1 ? 1 : 0;
         return hr;
     }},
    {"SearchSignals", ZEL_SWEEP_SEARCH(Signals, SearchSignals(rip, AllSignals(), page, e),
                                       UnpackSearchSignals(data, page, e))},
    {"SearchSignalsEx", ZEL_SWEEP_SEARCH(SignalsEx, SearchSignalsEx(rip, AllSignals(), page, e),
                                         UnpackSearchSignalsEx(data, page, e))},
    {"SearchSignals2",
     ZEL_SWEEP_SEARCH(Signals, SearchSignals2(rip, AllSignals(), AllSignals(), page, e),
                      UnpackSearchSignals(data, page, e))},
    {"SearchSignalsEx2",
     ZEL_SWEEP_SEARCH(SignalsEx, SearchSignalsEx2(rip, AllSignals(), AllSignals(), page, e),
                      UnpackSearchSignalsEx(data, page, e))},
    {"SearchUnits", ZEL_SWEEP_SEARCH(Units, SearchUnits(rip, ZelIOUnitSearchProperties{}, page, e),
                                     UnpackSearchUnits(data, page, e))},
    {"SearchBuses", ZEL_SWEEP_SEARCH(Buses, SearchBuses(rip, ZelIOBusSearchProperties{}, page, e),
                                     UnpackSearchBuses(data, page, e))},
    {"Unsubscribe",
     [](IZelIOSystem* io, ZelInParams* rip, Outcome*) {
         return zeltest::Query<IZelSubscribe>(io, IID_IZelSubscribe)->Unsubscribe(rip, 7);
     },
     nullptr},
    {"WriteSignal",
     [](IZelIOSystem* io, ZelInParams* rip, Outcome*) {
         return Access(io)->WriteSignal(rip, kSetpoint.get(), kSetpointValue);
     },
     nullptr, false, [](IZelIOSystem* io) { WriteSetpoint(io, kSetpointBefore); },
     [](IZelIOSystem* io, Outcome* out) { out->observed = ReadSetpoint(io); }},
    {"ReadSignal",
     [](IZelIOSystem* io, ZelInParams* rip, Outcome* out) {
         ZelIOSignalObjectEx record{};
         return Took(Access(io)->ReadSignal(rip, kSetpoint.get(), &record), &record, out);
     },
     [](IZelIOSystem* io, VARIANT* data, Outcome* out) {
         ZelIOSignalObjectEx record{};
         return Took(Access(io)->UnpackReadSignal(data, &record), &record, out);
     }},
    {"Watch", Watch, nullptr, true},
    {"WatchUntilRelease", WatchUntilRelease, nullptr, true},
    // Ends the delay that a request failed before the answer left behind.
    {"CancelledByRelease", CancelledByRelease, nullptr, true, nullptr,
     [](IZelIOSystem*, Outcome*) { EXPECT_EQ(S_OK, SimCommand(kNoDelay)); }},
};

#undef ZEL_SWEEP_SEARCH

// ---- the sweep ----

enum class Backend { Fake, Embedded, Tcp };

// Over TCP: the watches. The other kinds take the same path through the service there, and the
// delay of CancelledByRelease is the embedded controller's.
bool SweptOver(Backend backend, const Request& request) {
    switch (backend) {
        case Backend::Fake:
            return !request.watch;
        case Backend::Embedded:
            return true;
        case Backend::Tcp:
            return request.run == Watch || request.run == WatchUntilRelease;
    }
    return false;
}

struct Totals {
    int points = 0;
};

class AllocationSweep : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        if (!zel::testing::kPlatformHooks) GTEST_SKIP() << "needs the allocation-failure switch";
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        if (GetParam() == Backend::Fake) {
            ASSERT_EQ(S_OK, fake_.Register());
            AnswerLikeTheEmbeddedController();
        } else {
            // The real connection component, in this process, on the bundled sample cell:
            // embedded, or served by a zelio-sim.
            setenv("ZELIO_CONFIG", "/nonexistent/zelio-sweep.ini", 1);
            unsetenv("ZELIO_CONTROLLERS");
            g_controllerUrl = &kEmbeddedUrl;
            if (GetParam() == Backend::Tcp) {
                std::string why;
                ASSERT_TRUE(sim_.Start({}, 0, &why)) << why;
                setenv("ZELIO_CONTROLLERS", ("swp=" + sim_.Endpoint()).c_str(), 1);
                g_controllerUrl = &kTcpUrl;
            }
            factory_ =
                zel::ClassFactory::Make(&zel::CreateInstance<zel::conn::CZelConnectionFactory>);
            ASSERT_TRUE(factory_);
            ASSERT_EQ(S_OK,
                      CoRegisterClassObject(CLSID_ZelConnectionFactory, factory_,
                                            CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_));
        }
    }
    void TearDown() override {
        if (!zel::testing::kPlatformHooks) return;
        if (GetParam() == Backend::Fake) {
            fake_.Revoke();
        } else {
            CoRevokeClassObject(cookie_);
            if (factory_) factory_->Release();
        }
        CoUninitialize();
        sim_.Stop();
        g_controllerUrl = &kEmbeddedUrl;
    }

    // The fake gives the answers the sample cell gives, made before any switch is armed.
    void AnswerLikeTheEmbeddedController() {
        auto sample = std::shared_ptr<zel::sim::Controller>(zel::sim::Controller::Sample());
        fake_.Respond([sample](const zeltest::ConnectionCall& call) {
            const zel::sim::Answer a = sample->Execute(call.access, call.command, call.options);
            if (FAILED(a.status)) return zeltest::Reply::Answer(a.status);
            return zeltest::Reply::Answer(a.status, zeltest::Ole(a.text.c_str()).c_str());
        });
    }

    zel::ComPtr<IZelIOSystem> Bound() {
        zel::ComPtr<IZelIOSystem> io = zeltest::NewObject(2);
        if (GetParam() == Backend::Fake) {
            EXPECT_EQ(S_OK, io->Init(Bstr(zeltest::kUrl).get()));
        } else {
            EXPECT_EQ(S_OK, io->Init(g_controllerUrl->get()));
        }
        return io;
    }

    // One request with the n-th allocation of the switch failing (n = 0: none). Returns whether
    // the failure was reached.
    bool RunOnce(const Request& request, bool async, Switch which, ULONG n, IZelIOSystem* io,
                 Outcome* out) {
        ZelInParams rip{};
        rip.callType = async ? Async : Sync;
        if (async) {
            rip.riid = &IID_IZelCallback;
            rip.pCallback = &callback_;
            callback_.Expect(&request, io);
        }
        if (request.reset) request.reset(io);
        if (n) Arm(which, n);
        out->hr = request.run(io, &rip, out);
        // The fake never answers a request it took; a failure before it is notified at once.
        const bool answered = !async || GetParam() != Backend::Fake || FAILED(out->hr);
        if (async) {
            const int notified = answered ? callback_.Await(out) : callback_.Count();
            EXPECT_EQ(answered ? 1 : 0, notified) << "notifications";
        }
        const bool fired = n && Disarm(which, n);
        // What an unanswered request did to the cell is no outcome yet.
        if (request.observe && answered) request.observe(io, out);
        return fired;
    }

    // No string left behind once the error text is cleared. An asynchronous delivery clears its
    // record after OnResult returns, so the count may take a moment to settle.
    void ExpectNoStringLeft(IZelIOSystem* io, LONG live) {
        zeltest::SetErrorText(io, nullptr);
        const auto until = Clock::now() + std::chrono::seconds(2);
        while (zel::testing::LiveBstrCount() != live && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(live, zel::testing::LiveBstrCount()) << "strings left behind";
    }

    void Sweep(const Request& request, bool async, Switch which, Totals* totals) {
        const LONG before = zel::testing::LiveBstrCount();
        auto io = Bound();
        ASSERT_TRUE(io);
        const LONG live = zel::testing::LiveBstrCount();
        Outcome whole;
        RunOnce(request, async, which, 0, io.get(), &whole);
        ExpectNoStringLeft(io.get(), live);
        for (ULONG n = 1;; ++n) {
            SCOPED_TRACE(n);
            Outcome got;
            const bool fired = RunOnce(request, async, which, n, io.get(), &got);
            ExpectNoStringLeft(io.get(), live);
            if (!fired) {
                EXPECT_EQ(whole, got) << "a request that met no failure ends as usual";
                break;
            }
            ++totals->points;
            // Either it got through whole (the failure was absorbed without loss), or it ended
            // in E_OUTOFMEMORY at one stage and went no further.
            if (got == whole) continue;
            const HRESULT stages[] = {got.hr, got.status, got.unpacked, got.fetched};
            HRESULT first = S_OK;
            for (HRESULT hr : stages)
                if (first == S_OK && hr != S_OK && hr != S_FALSE) first = hr;
            EXPECT_EQ(E_OUTOFMEMORY, first)
                << std::hex << "hr " << got.hr << " status " << got.status << " unpacked "
                << got.unpacked << " fetched " << got.fetched << std::dec << " records "
                << got.records << " null strings " << got.nullStrings;
            if (HasFailure() || n > 5000) break;
        }
        io.reset();
        EXPECT_EQ(before, zel::testing::LiveBstrCount());
        EXPECT_EQ(0, g_sink.Late()) << "a watch called its sink after it had ended";
        EXPECT_EQ(0, g_sink.Lost()) << "changes followed a failure batch without a full batch";
    }

    zeltest::FakeConnection fake_;
    zel::e2e::SimProcess sim_;
    IClassFactory* factory_ = nullptr;
    DWORD cookie_ = 0;
    SweepCallback callback_;
};

// While it lives (and is on), operator new fails on the thread that made it only.
struct OnlyThisThread {
    const bool on;
    explicit OnlyThisThread(bool onlyHere) : on(onlyHere) {
        if (on) g_newThread.store(std::this_thread::get_id());
    }
    ~OnlyThisThread() { g_newThread.store(std::thread::id()); }
};

TEST_P(AllocationSweep, EveryRequestKindFailsCleanlyAtEveryAllocation) {
    for (const Switch which : {Switch::Platform, Switch::New}) {
        // Over TCP operator new fails on the calling thread only, which makes, sends and (alone
        // on its socket) reads its request. A handler of the link's I/O threads that runs out of
        // memory gives up its step, and the requests it would have ended end by their timeouts:
        // a point there would cost the sweep a timeout each. For the same reason a send that
        // cannot arm its wait leaves the socket to its send timeout, which a later watch on it
        // sees as a lost connection: the watch until the last Release, a new object each point,
        // is swept with the platform's switch only.
        const OnlyThisThread only(which == Switch::New && GetParam() == Backend::Tcp);
        for (const bool async : {false, true}) {
            for (const Request& request : kRequests) {
                if (!SweptOver(GetParam(), request) || (request.watch && async)) continue;
                if (only.on && request.run == WatchUntilRelease) continue;
                SCOPED_TRACE(std::string(request.name) + (async ? " async" : " sync") +
                             (which == Switch::New ? " operator new" : " platform"));
                Totals totals;
                Sweep(request, async, which, &totals);
                RecordProperty(std::string(request.name) + (async ? "-async" : "-sync") +
                                   (which == Switch::New ? "-new" : "-platform"),
                               totals.points);
                if (HasFatalFailure()) return;
            }
        }
    }
}

// A stop cannot run out of memory: the service and the connection let go of the cookie before
// the link stops the watch, so a stop that failed would leave the watch running out of reach, on
// the controller and with its sink held. Each round stops a watch that has had a batch and a
// change with the n-th allocation of the caller's thread failing; the next round's watch and
// write show that the link still serves, and a batch of a stopped watch would show as late or
// under the wrong cookie.
TEST_P(AllocationSweep, StopWatchCannotRunOutOfMemory) {
    if (GetParam() == Backend::Fake) GTEST_SKIP() << "the fake connection does not watch";
    auto io = Bound();
    ASSERT_TRUE(io);
    const auto watch = zeltest::Query<IZelIOWatch>(io.get(), IID_IZelIOWatch);
    const struct {
        Switch which;
        ULONG n;
        DOUBLE written;  // a new value each round, so that each write is a change
    } kRounds[] = {{Switch::Platform, 1, 0.125},
                   {Switch::New, 1, 0.375},
                   {Switch::New, 2, 0.625},
                   {Switch::New, 3, 0.875}};
    for (const auto& round : kRounds) {
        SCOPED_TRACE(round.written);
        ULONG cookie = 0;
        Outcome seen;
        ASSERT_EQ(S_OK, StartOutputsWatch(io.get(), &cookie));
        ASSERT_EQ(S_OK, g_sink.Await(1, cookie, &seen));
        WriteSetpoint(io.get(), round.written);
        ASSERT_EQ(S_OK, g_sink.Await(2, cookie, &seen));
        {
            const OnlyThisThread only(round.which == Switch::New);
            Arm(round.which, round.n);
            EXPECT_EQ(S_OK, watch->StopWatch(cookie));
            Disarm(round.which, round.n);
        }
        g_sink.End();
        EXPECT_EQ(0u, g_sink.References()) << "a stopped watch kept its sink";
        EXPECT_EQ(E_INVALIDARG, watch->StopWatch(cookie)) << "a stopped watch stopped again";
        WriteSetpoint(io.get(), kSetpointBefore);  // a change no watch may report
    }
    WriteSetpoint(io.get(), kSetpointValue);
    EXPECT_EQ(0, g_sink.Late()) << "a watch called its sink after it had ended";
}

const char* BackendName(const ::testing::TestParamInfo<Backend>& info) {
    constexpr const char* kNames[] = {"FakeConnection", "EmbeddedController", "ZelioSimTcp"};
    return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Through, AllocationSweep,
                         ::testing::Values(Backend::Fake, Backend::Embedded, Backend::Tcp),
                         BackendName);

// ---- two watches starting at once on one object ----

// A connection whose StartWatch holds every caller until the test lets it go, in the order they
// came in, with its watch already running.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    int released = 0;
    std::thread::id second;  // the thread that came in second
    std::map<ULONG, zel::ComPtr<IZelConnectionWatchSink>> running;
    ULONG next = 1;
};
Gate* g_gate = nullptr;

class CGatedConnection : public zeltest::WatchingConnection {
  public:
    HRESULT STDMETHODCALLTYPE StartWatch(BSTR, BSTR, IZelConnectionWatchSink* sink,
                                         ULONG* cookie) override {
        std::unique_lock<std::mutex> lock(g_gate->m);
        const int ticket = ++g_gate->inside;
        if (ticket == 2) g_gate->second = std::this_thread::get_id();
        *cookie = g_gate->next++;
        g_gate->running[*cookie] = zel::ComPtr<IZelConnectionWatchSink>(sink);
        g_gate->cv.notify_all();
        g_gate->cv.wait(lock, [&] { return g_gate->released >= ticket; });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE StopWatch(ULONG cookie) override {
        zel::ComPtr<IZelConnectionWatchSink> ending;  // let go of outside the lock
        std::lock_guard<std::mutex> lock(g_gate->m);
        const auto it = g_gate->running.find(cookie);
        if (it == g_gate->running.end()) return E_INVALIDARG;
        ending = std::move(it->second);
        g_gate->running.erase(it);
        return S_OK;
    }
};

// Two StartWatch calls are inside the connection at once; the first returns, then the second,
// with its thread's next allocation failing. Each call holds a slot of its own for its cookie,
// so the second keeps its watch without allocating: both start, and both stop by cookie. (With
// one slot for both, the second failed for lack of memory while its watch ran on in the
// connection, unstoppable, until the object's last Release.)
TEST(ConcurrentStartWatch, EachStartHoldsItsOwnSlotForItsCookie) {
    if (!zel::testing::kPlatformHooks) GTEST_SKIP() << "needs the allocation-failure switch";
    Gate gate;
    g_gate = &gate;
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    zel::ComPtr<IClassFactory> factory;
    ASSERT_EQ(S_OK, zel::CreateComObject<zeltest::WatchingFactory<CGatedConnection>>(
                        IID_IClassFactory, factory.put_void()));
    DWORD registration = 0;
    ASSERT_EQ(S_OK, CoRegisterClassObject(CLSID_ZelConnectionFactory, factory.get(),
                                          CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &registration));
    {
        auto io = zeltest::NewObject(2);
        ASSERT_EQ(S_OK, io->Init(Bstr(zeltest::kUrl).get()));
        const auto watch = zeltest::Query<IZelIOWatch>(io.get(), IID_IZelIOWatch);
        const zel::ComPtr<WatchSink> sinks[2] = {zel::client::Make<WatchSink>(),
                                                 zel::client::Make<WatchSink>()};
        HRESULT results[2] = {E_UNEXPECTED, E_UNEXPECTED};
        ULONG cookies[2] = {};
        std::atomic<int> returned{0};
        std::thread starts[2];
        for (int i = 0; i < 2; ++i)
            starts[i] = std::thread([&, i] {
                results[i] =
                    watch->StartWatch(ZelIOSignalSearchProperties{}, ZelIOSignalSearchProperties{},
                                      sinks[i].get(), &cookies[i]);
                ++returned;
            });
        const auto release = [&](int n) {
            std::lock_guard<std::mutex> lock(gate.m);
            gate.released = n;
            gate.cv.notify_all();
        };
        {
            std::unique_lock<std::mutex> lock(gate.m);
            ASSERT_TRUE(
                gate.cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate.inside == 2; }));
        }
        release(1);
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (returned == 0 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g_newThread.store(gate.second);
        Arm(Switch::New, 1);
        release(2);
        for (std::thread& t : starts) t.join();
        const bool fired = Disarm(Switch::New, 1);
        g_newThread.store(std::thread::id());

        EXPECT_FALSE(fired) << "keeping the second cookie allocated";
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(S_OK, results[i]);
            EXPECT_NE(0u, cookies[i]);
        }
        // Whatever the outcome, the connection runs exactly the watches that started.
        const auto started = static_cast<std::size_t>(SUCCEEDED(results[0])) +
                             static_cast<std::size_t>(SUCCEEDED(results[1]));
        {
            std::lock_guard<std::mutex> lock(gate.m);
            EXPECT_EQ(started, gate.running.size()) << "a refused start left its watch running";
        }
        for (int i = 0; i < 2; ++i) {
            if (SUCCEEDED(results[i])) {
                EXPECT_EQ(S_OK, watch->StopWatch(cookies[i]));
            }
        }
        std::lock_guard<std::mutex> lock(gate.m);
        EXPECT_TRUE(gate.running.empty());
    }
    CoRevokeClassObject(registration);
    CoUninitialize();
    g_gate = nullptr;
}

}  // namespace
