// Searches with paging: follows the mark from page to page until the controller says the last
// page came. The next page is asked for (asynchronously) before the current one is written, so
// the controller and the connection work while the tool writes.
#pragma once

#include "service/types/ZelIOSystem.h"
#include "tools/zelio/Output.h"
#include "tools/zelio/Session.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace zelio {

// Records per request unless told otherwise: large enough that the per-request cost vanishes,
// small enough that the first records show at once and memory stays small.
constexpr LONG kDefaultPageSize = 1000;

struct PagingOptions {
    LONG pageSize = kDefaultPageSize;  // per request; RetrieveOptimal lets the controller choose
    long long limit = -1;              // at most this many records in all; -1 for no limit
    bool async = false;                // every request through the callback and Unpack
    ULONG timeoutMs = 0;               // per request, for the connection; 0 for its default
};

enum class RecordKind { Signals, SignalsEx, Units, Buses };

struct SearchRequest {
    RecordKind kind = RecordKind::Signals;
    ZelIOSignalSearchProperties signal1{};  // the BSTRs stay the caller's
    ZelIOSignalSearchProperties signal2{};
    ZelIOUnitSearchProperties unit{};
    ZelIOBusSearchProperties bus{};
};

struct SearchOutcome {
    HRESULT hr = S_OK;
    std::string operation;  // what failed, for the message
    std::string text;       // the failure's text when it came through the callback
    long long records = 0;  // records written before the end or the failure
    bool interrupted = false;
};

// The progress line on standard error, shared by the controllers of one run: records so far of
// the total the answers announce, as a percentage; shown once a retrieval has taken half a second
// (ZELIO_PROGRESS_AFTER_MS changes that).
class Progress {
  public:
    explicit Progress(bool enabled);
    ~Progress() { Clear(); }
    // A page of `records` from controller, whose answers say it has `total` to give.
    void Add(std::string_view controller, long long records, long long total);
    void Clear();

  private:
    bool enabled_;
    std::chrono::steady_clock::time_point start_;
    std::mutex m_;
    std::map<std::string, long long, std::less<>> totals_;
    long long records_ = 0;
    int pages_ = 0;
    bool shown_ = false;
};

// Runs the search page by page into writer, each record with the controller's label.
SearchOutcome RunSearch(Session& session, const SearchRequest& request, const PagingOptions& paging,
                        RecordWriter& writer, std::string_view controller, Progress* progress);

// Asks only for the number of matching records (RetrieveNoElts).
SearchOutcome CountRecords(Session& session, const SearchRequest& request,
                           const PagingOptions& paging, LONG* count);

// Set by Ctrl+C or SIGTERM: no further request is made.
bool Interrupted();
void CatchInterrupts();

}  // namespace zelio
