// Writes result records page by page, so that memory stays bounded: an aligned table for people,
// or JSON or CSV for scripts. A table holds back its first rows (at most kTableSample) to find the
// column widths, then streams with those widths.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace zelio {

enum class Format { Table, Json, Csv };

struct Column {
    std::string name;
    bool numeric;       // right-aligned in tables, unquoted in JSON
    bool word = false;  // one of the tool's own words (DI, good, running...): never needs escaping
};

using Row = std::vector<std::string>;

class RecordWriter {
  public:
    static constexpr size_t kTableSample = 256;

    RecordWriter(Format format, std::FILE* out, std::vector<Column> columns);

    void WritePage(const Row* rows, size_t count);
    void WritePage(const std::vector<Row>& rows) { WritePage(rows.data(), rows.size()); }
    // Ends the output (closes the JSON array); a table or CSV with no rows still shows its header.
    void Finish();

  private:
    void WriteTableRow(const Row& row);
    void WriteCsvRow(const Row& row);
    void WriteHeader();
    void FlushTableSample();

    Format format_;
    std::FILE* out_;
    std::vector<Column> columns_;
    std::vector<std::string> jsonKeys_;  // each field's key with what stands before it
    std::vector<size_t> widths_;
    bool headerDone_ = false;
    size_t written_ = 0;
    std::vector<Row> sample_;  // table rows held back until the widths are known
    std::string page_;         // the JSON of one page, written at once
};

// Writes a single-object result (block status and the like) in the chosen format.
void WriteFields(Format format, std::FILE* out, const std::vector<Column>& columns, const Row& row);

}  // namespace zelio
