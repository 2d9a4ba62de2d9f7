// Watches of the automation object model: the service calls a sink of ours on its own thread; the
// sink keeps what arrived in a queue per watch until the caller's thread takes it in Wait, the
// way the completions of asynchronous requests wait there.
//
// A script that does not call Wait for a while must not make memory grow with the rate of
// change, so the queue coalesces as the service does: changes of a signal already waiting
// replace its record and count as coalesced, and a full batch supersedes every record still
// waiting. After an interruption the service always sends a full batch, so at most an
// interruption, the records and a later interruption wait at any time.
#pragma once

#include "automation/ZelAutoRequests.h"
#include "platform/ZelHolders.h"
#include "service/types/ZelIOWriteWatch.h"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zel::automation {

// Extended records that own their strings, each signal (by name) at most once.
class SignalCopies {
  public:
    SignalCopies() = default;
    SignalCopies(SignalCopies&& other) noexcept;
    SignalCopies& operator=(SignalCopies&& other) noexcept;
    ~SignalCopies();

    // Adds a copy of r, or replaces the record of the same name: true when it replaced one.
    // Throws std::bad_alloc when memory is short, leaving what was there.
    bool Put(const ZelIOSignalObjectEx& r);
    std::size_t size() const noexcept { return records_.size(); }
    const ZelIOSignalObjectEx* data() const noexcept { return records_.data(); }

  private:
    void Release() noexcept;

    std::vector<ZelIOSignalObjectEx> records_;
    std::unordered_map<std::basic_string<OLECHAR>, std::size_t> byName_;
};

// One delivery waiting for the caller's thread: records, or an interruption of the watch.
struct WatchDelivery {
    HRESULT status = S_OK;  // a failure: the watch is interrupted, errorText says why
    Bstr errorText;
    bool full = false;        // records holds every watched signal
    ULONGLONG coalesced = 0;  // changes folded into records beyond one per signal
    SignalCopies records;
};

class WatchQueue {
  public:
    // wake is told whenever a delivery is added, so that Wait looks.
    explicit WatchQueue(std::shared_ptr<CompletionQueue> wake) noexcept : wake_(std::move(wake)) {}

    // A batch from the service (any thread). A batch that cannot be kept for lack of memory
    // becomes an interruption with E_OUTOFMEMORY.
    void Add(const ZelIOWatchBatch& batch) noexcept;
    // The oldest delivery, on the caller's thread.
    std::optional<WatchDelivery> Take();
    std::size_t Waiting() const;

  private:
    void AddLocked(const ZelIOWatchBatch& batch);
    void InterruptLocked(HRESULT status, Bstr text) noexcept;

    std::shared_ptr<CompletionQueue> wake_;
    mutable std::mutex lock_;
    std::deque<WatchDelivery> waiting_;
};

// The sink the service calls for one watch; it adds every batch to queue.
HRESULT NewWatchSink(std::shared_ptr<WatchQueue> queue, IZelIOWatchSink** out) noexcept;

}  // namespace zel::automation
