// Searches with paging: follows the mark from page to page until the controller says the last
// page came, writing each page as it arrives.
#pragma once

#include "service/types/ZelIOSystem.h"
#include "tools/zelio/Output.h"
#include "tools/zelio/Session.h"

#include <functional>
#include <string>

namespace zelio {

struct PagingOptions {
    LONG pageSize = RetrieveOptimal;  // per request; RetrieveOptimal lets the controller choose
    long long limit = -1;             // at most this many records in all; -1 for no limit
    bool async = false;               // each page through the callback and the Unpack operation
    ULONG timeoutMs = 0;              // per request, for the connection; 0 for its default
    bool progress = false;            // show progress on standard error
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
    long long records = 0;
};

// Runs the search page by page into writer.
SearchOutcome RunSearch(Session& session, const SearchRequest& request, const PagingOptions& paging,
                        RecordWriter& writer);

// Asks only for the number of matching records (RetrieveNoElts).
SearchOutcome CountRecords(Session& session, const SearchRequest& request,
                           const PagingOptions& paging, LONG* count);

// The columns a kind of record is shown with.
std::vector<Column> ColumnsOf(RecordKind kind);

}  // namespace zelio
