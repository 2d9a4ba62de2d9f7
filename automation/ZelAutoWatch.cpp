/*
 * Turns batches pushed by the service into deliveries that another thread can collect. The sink
 * passes each batch to WatchQueue::Add, which merges it into the waiting deliveries under lock_
 * and then wakes the completion queue; Take removes them oldest first. SignalCopies holds deep
 * copies of the records, so a delivery does not depend on the batch it came from. Lost memory
 * travels the same path, as a delivery with a failed status.
 */
#include "automation/ZelAutoWatch.h"

#include "automation/ZelAutoErrors.h"
#include "com/ZelComObject.h"
#include "enum/ZelEnum.h"

#include <new>

namespace zel::automation {
namespace {

using Copy = _ZelCopyZelIOSignalObjectEx;

class CWatchSink : public IZelIOWatchSink {
  public:
    explicit CWatchSink(std::shared_ptr<WatchQueue> queue) noexcept : queue_(std::move(queue)) {}
    virtual ~CWatchSink() = default;

    IUnknown* LookupInterface(REFIID riid) noexcept {
        static const InterfaceEntry<CWatchSink> kMap[] = {
            {&IID_IZelIOWatchSink, CastTo<CWatchSink, IZelIOWatchSink>}};
        return FindInterface(this, kMap, riid);
    }

    // Reports S_OK even when the batch could not be kept; that loss shows up in the queue as an
    // interruption instead.
    HRESULT STDMETHODCALLTYPE OnSignals(ZelIOWatchBatch* pBatch) override {
        if (pBatch) queue_->Add(*pBatch);
        return S_OK;
    }

  private:
    // Shared ownership keeps the queue alive for as long as the service holds the sink.
    std::shared_ptr<WatchQueue> queue_;
};

}  // namespace

SignalCopies::SignalCopies(SignalCopies&& other) noexcept
    : records_(std::move(other.records_)), byName_(std::move(other.byName_)) {
    // The records own their strings through plain struct members, so any left behind would be
    // destroyed twice.
    other.records_.clear();
    other.byName_.clear();
}

SignalCopies& SignalCopies::operator=(SignalCopies&& other) noexcept {
    if (this != &other) {
        Release();
        records_ = std::move(other.records_);
        byName_ = std::move(other.byName_);
        other.records_.clear();
        other.byName_.clear();
    }
    return *this;
}

SignalCopies::~SignalCopies() {
    Release();
}

void SignalCopies::Release() noexcept {
    for (ZelIOSignalObjectEx& r : records_) Copy::destroy(&r);
    records_.clear();
    byName_.clear();
}

bool SignalCopies::Put(const ZelIOSignalObjectEx& r) {
    // SysStringLen gives 0 for a null name, so null and empty names share one key.
    std::basic_string<OLECHAR> name(r.name ? r.name : OLESTR(""), SysStringLen(r.name));
    ZelIOSignalObjectEx copy;
    // Key and copy are made before the containers are touched, so a throw up to here changes
    // nothing.
    if (FAILED(Copy::copy(&copy, &r))) throw std::bad_alloc();
    const auto it = byName_.find(name);
    if (it != byName_.end()) {
        Copy::destroy(&records_[it->second]);
        // Plain assignment hands the copy's strings to the slot; the index in byName_ stays valid.
        records_[it->second] = copy;
        return true;
    }
    bool added = false;
    try {
        records_.push_back(copy);
        added = true;
        byName_.emplace(std::move(name), records_.size() - 1);
    } catch (...) {
        // Only emplace can fail after the push; undoing it keeps both containers the same size.
        if (added) records_.pop_back();
        Copy::destroy(&copy);
        throw;
    }
    return false;
}

void WatchQueue::Add(const ZelIOWatchBatch& batch) noexcept {
    {
        std::lock_guard<std::mutex> hold(lock_);
        try {
            AddLocked(batch);
        } catch (...) {
            InterruptLocked(E_OUTOFMEMORY,
                            Bstr(SysAllocString(ErrorText(ErrorSite::WatchChangesLost))));
        }
    }
    // Woken after lock_ is released, so a thread that reacts with Take need not wait for it.
    wake_->Wake();
}

void WatchQueue::AddLocked(const ZelIOWatchBatch& batch) {
    if (FAILED(batch.status)) {
        const BSTR text = batch.errorText;
        InterruptLocked(batch.status,
                        Bstr(text ? SysAllocStringLen(text, SysStringLen(text)) : nullptr));
        return;
    }
    if (batch.full) {
        WatchDelivery d;
        d.full = true;
        d.coalesced = batch.coalesced;
        for (ULONG i = 0; i < batch.count; ++i)
            if (d.records.Put(batch.signals[i])) ++d.coalesced;
        // Everything waiting is superseded; its changes count as folded into this batch. Of
        // the interruptions only the latest stays, ahead of it.
        std::size_t lastInterruption = waiting_.size();
        // Example: 3 records with 2 coalesced, then an interruption, are waiting; a full batch
        // with 1 coalesced and no repeated names ends with 1 + 3 + 2 = 6, queued behind that
        // interruption.
        for (std::size_t i = 0; i < waiting_.size(); ++i) {
            if (FAILED(waiting_[i].status))
                lastInterruption = i;
            else
                d.coalesced += waiting_[i].records.size() + waiting_[i].coalesced;
        }
        if (lastInterruption < waiting_.size()) {
            std::swap(waiting_.front(), waiting_[lastInterruption]);
            waiting_.resize(1);
        } else {
            waiting_.clear();
        }
        waiting_.push_back(std::move(d));
        return;
    }
    // Changes join the last delivery, even a full one, but never cross an interruption. Batches
    // {A, B} and {A} give two records and one coalesced.
    if (waiting_.empty() || FAILED(waiting_.back().status)) waiting_.emplace_back();
    WatchDelivery& d = waiting_.back();
    for (ULONG i = 0; i < batch.count; ++i)
        if (d.records.Put(batch.signals[i])) ++d.coalesced;
    d.coalesced += batch.coalesced;
}

void WatchQueue::InterruptLocked(HRESULT status, Bstr text) noexcept {
    if (!waiting_.empty() && FAILED(waiting_.back().status)) {
        waiting_.back().status = status;  // the later interruption is the one that counts
        waiting_.back().errorText = std::move(text);
        return;
    }
    try {
        waiting_.emplace_back();
    } catch (...) {
        return;  // not even that can be kept
    }
    waiting_.back().status = status;
    waiting_.back().errorText = std::move(text);
}

std::optional<WatchDelivery> WatchQueue::Take() {
    std::lock_guard<std::mutex> hold(lock_);
    if (waiting_.empty()) return std::nullopt;
    // Moved out under the lock, so the caller owns the delivery and can use it without holding up
    // Add.
    std::optional<WatchDelivery> d(std::move(waiting_.front()));
    waiting_.pop_front();
    return d;
}

std::size_t WatchQueue::Waiting() const {
    std::lock_guard<std::mutex> hold(lock_);
    return waiting_.size();
}

HRESULT NewWatchSink(std::shared_ptr<WatchQueue> queue, IZelIOWatchSink** out) noexcept {
    return CreateComObject<CWatchSink>(IID_IZelIOWatchSink, reinterpret_cast<void**>(out),
                                       std::move(queue));
}

}  // namespace zel::automation
