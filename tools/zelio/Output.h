// Writes result records as they arrive, so that memory stays bounded: an aligned table for people,
// or JSON, NDJSON or CSV for scripts. JSON and CSV are written straight from the records into one
// buffer per page; a table holds back its first rows (at most kTableSample) to find the column
// widths, then streams with those widths. One writer may take pages from several controllers'
// threads at once: each page goes out whole.
#pragma once

#include "platform/ZelPlatform.h"
#include "service/types/ZelIOSystem.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zelio {

enum class Format { Table, Json, Ndjson, Csv };

// How time stamps are shown: milliseconds as the records hold them, or ISO 8601 in UTC ("Z") or
// in local time (with its offset).
enum class TimeStyle { Ms, Utc, Local };

// "none", "all", or the set bits as words joined by "+" ("local-manual+remote-auto").
std::string AccessWords(ULONG bits);

// Results that are not records of a search, written like records.
struct CountResult {
    LONG count;
};
struct BlockedResult {
    bool blocked;
};
struct DoneResult {};

struct OutputOptions {
    Format format = Format::Table;
    TimeStyle time = TimeStyle::Local;
    bool controllerColumn = false;  // several controllers: each record names its own
    bool colour = false;            // a bold table header
    bool lone =
        false;  // one result, not a list: JSON without the array around it (the panel's API)
    bool steady = false;  // a stream of rows (a watch): value columns as wide as any value can be
};

class RecordWriter {
  public:
    static constexpr size_t kTableSample = 256;

    RecordWriter(std::FILE* out, const OutputOptions& options);
    // Appends to *text instead (zelio serve's answers).
    RecordWriter(std::string* text, const OutputOptions& options);
    ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // Several controllers write in the order given: a controller's pages wait until the ones
    // before it are done, or stop() says to give up (Ctrl+C). Without it, pages go out as they
    // come.
    void Order(std::vector<std::string> controllers, bool (*stop)());
    // Waits for controller's turn. Done says that a controller has written all it will, in its
    // turn or before it (one that failed at once): the turn passes every controller that is done.
    void WaitTurn(std::string_view controller);
    void Done(std::string_view controller);

    // controller is the record's controller column (used when the options ask for it).
    template <class Record>
    void WritePage(std::string_view controller, const Record* records, size_t count);
    // Shows the rows a table holds back for its widths now: a watch's first batch, before the
    // changes trickle in.
    void Flush();
    // Ends the output: closes the JSON array; a table or CSV with no rows still shows its header.
    // After a failure that left no records nothing is written: not an empty result. Later pages
    // are dropped.
    void Finish(bool failed = false);

  private:
    struct Page;
    template <class Record>
    void Header();
    // Writes the page in its turn and keeps it for the next.
    void Emit(std::unique_ptr<Page> page);
    void FlushTableSample();
    void WriteCsvHeader();
    void WriteTableRow(const std::vector<std::string>& row, std::string* out) const;
    void Put(const char* data, size_t size);
    void FlushOut();

    std::FILE* out_ = nullptr;
    std::string* text_ = nullptr;
    OutputOptions options_;
    std::mutex mutex_;
    std::vector<std::string> columns_;
    std::vector<char> rightAligned_;  // a byte each: looked up for every cell of a row
    std::vector<size_t> floors_;      // the least width of each column
    std::vector<size_t> widths_;
    bool headerDone_ = false;
    bool finished_ = false;
    size_t written_ = 0;                            // pages written
    std::vector<std::vector<std::string>> sample_;  // table rows held back until widths are known
    std::vector<std::unique_ptr<Page>> spare_;      // written pages, for their buffers
    std::vector<std::string> order_;                // the controllers, in the order they write
    std::vector<bool> done_;                        // which of them are done
    size_t turn_ = 0;                               // the first that is not done
    bool (*stop_)() = nullptr;
    std::condition_variable turnChanged_;
};

}  // namespace zelio
