// Requests of the automation layer over the service's custom interfaces: whole searches (every
// page fetched), counts through the count-only retrieval, and their asynchronous forms, whose
// completions wait in a queue until the caller's thread takes them (Wait).
#pragma once

#include "automation/ZelAutoFilters.h"
#include "automation/ZelAutoResults.h"
#include "platform/ZelHolders.h"
#include "service/types/ZelIOSystem.h"
#include "service/types/ZelIOWriteWatch.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace zel::automation {

// The service object's interfaces that requests use.
struct Service {
    ComPtr<IZelIOSystem> system;
    ComPtr<IZelIOSignalSearch> signals;
    ComPtr<IZelIOUnitSearch> units;
    ComPtr<IZelIOBusSearch> buses;
    ComPtr<IZelHelperBase> helper;
    ComPtr<IZelIOSignalAccess> access;
    ComPtr<IZelIOWatch2> watch;

    // The service object's error text, or fallback when it has none.
    Bstr ErrorText(const OLECHAR* fallback) const noexcept;
};

// One search of a kind: the service, the filters it was given, the request and its Unpack.
template <class Record>
struct Query;

template <>
struct Query<ZelIOSignalObject> {
    using Enum = IEnumZelIOSignal;
    ComPtr<IZelIOSignalSearch> search;
    FilterCopy<ZelIOSignalSearchProperties> filter, filter2;
    HRESULT Request(ZelInParams* rip, ZelRetrievalParams* rp, Enum** e) const noexcept {
        return search->SearchSignals2(rip, filter.get(), filter2.get(), rp, e);
    }
    HRESULT Unpack(VARIANT* data, ZelRetrievalParams* rp, Enum** e) const noexcept {
        return search->UnpackSearchSignals(data, rp, e);
    }
};

template <>
struct Query<ZelIOSignalObjectEx> {
    using Enum = IEnumZelIOSignalEx;
    ComPtr<IZelIOSignalSearch> search;
    FilterCopy<ZelIOSignalSearchProperties> filter, filter2;
    HRESULT Request(ZelInParams* rip, ZelRetrievalParams* rp, Enum** e) const noexcept {
        return search->SearchSignalsEx2(rip, filter.get(), filter2.get(), rp, e);
    }
    HRESULT Unpack(VARIANT* data, ZelRetrievalParams* rp, Enum** e) const noexcept {
        return search->UnpackSearchSignalsEx(data, rp, e);
    }
};

template <>
struct Query<ZelIOUnitObject> {
    using Enum = IEnumZelIOUnit;
    ComPtr<IZelIOUnitSearch> search;
    FilterCopy<ZelIOUnitSearchProperties> filter;
    HRESULT Request(ZelInParams* rip, ZelRetrievalParams* rp, Enum** e) const noexcept {
        return search->SearchUnits(rip, filter.get(), rp, e);
    }
    HRESULT Unpack(VARIANT* data, ZelRetrievalParams* rp, Enum** e) const noexcept {
        return search->UnpackSearchUnits(data, rp, e);
    }
};

template <>
struct Query<ZelIOBusObject> {
    using Enum = IEnumZelIOBus;
    ComPtr<IZelIOBusSearch> search;
    FilterCopy<ZelIOBusSearchProperties> filter;
    HRESULT Request(ZelInParams* rip, ZelRetrievalParams* rp, Enum** e) const noexcept {
        return search->SearchBuses(rip, filter.get(), rp, e);
    }
    HRESULT Unpack(VARIANT* data, ZelRetrievalParams* rp, Enum** e) const noexcept {
        return search->UnpackSearchBuses(data, rp, e);
    }
};

// The parameters of a synchronous request; timeoutMs goes to the connection (0: its default).
ZelInParams SyncParams(ULONG timeoutMs) noexcept;

// Synchronous requests. timeoutMs goes to the connection with each request (0: its default).
template <class Record>
HRESULT FetchAll(const Query<Record>& query, ULONG timeoutMs, IZelAutoCollection** out) noexcept;
template <class Record>
HRESULT CountAll(const Query<Record>& query, ULONG timeoutMs, LONG* count) noexcept;

// The end of an asynchronous request, as Wait hands it to the caller.
struct Completion {
    LONG request = 0;
    HRESULT hr = S_OK;
    Bstr text;       // empty on success
    Variant result;  // the collection or the count; Nothing after a failure
};

// Completions, pushed by whatever thread a request ends on and taken by the caller's. A
// request brings the list node of its completion along, so that pushing never allocates.
// Watches keep their deliveries themselves and only wake the caller's thread.
class CompletionQueue {
  public:
    using Node = std::list<Completion>;  // one element
    void Push(Node&& node) noexcept;
    // A watch has something for the caller.
    void Wake() noexcept;

    enum class Arrival { Completion, Woken, TimedOut };
    // Waits until deadline (none: for as long as it takes) for the next completion (into *out)
    // or a wake (a completion comes first).
    Arrival Pop(std::optional<std::chrono::steady_clock::time_point> deadline,
                std::optional<Completion>* out);

  private:
    std::mutex lock_;
    std::condition_variable arrived_;
    std::list<Completion> items_;
    bool woken_ = false;
};

// Starts an asynchronous search (or count) whose end is pushed to queue as request; every end
// is pushed exactly once, also when the request cannot even be sent.
template <class Record>
HRESULT StartAsync(std::unique_ptr<Query<Record>> query, bool countOnly, ULONG timeoutMs,
                   ComPtr<IZelHelperBase> helper, std::shared_ptr<CompletionQueue> queue,
                   LONG request) noexcept;

}  // namespace zel::automation
