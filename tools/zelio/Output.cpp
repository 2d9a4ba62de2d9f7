#include "tools/zelio/Output.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace zelio {
namespace {

size_t DisplayWidth(const std::string& s) {
    // Counts code points, not bytes: UTF-8 continuation bytes take no column.
    return static_cast<size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Appends value as a JSON string. Names and words of printable ASCII, nearly every value here, need
// no escaping and skip the JSON library, which otherwise builds a document per value.
void AppendJsonString(std::string* out, const std::string& value) {
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
    });
    if (plain) {
        *out += '"';
        *out += value;
        *out += '"';
    } else {
        *out +=
            nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

// What stands before each field's value: "{\"name\": ", ", \"type\": ", ... made once per output.
std::vector<std::string> JsonKeys(const std::vector<Column>& columns) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < columns.size(); ++i) {
        std::string key = i ? ", " : "{";
        AppendJsonString(&key, columns[i].name);
        key += ": ";
        keys.push_back(std::move(key));
    }
    return keys;
}

void AppendJsonObject(std::string* out, const std::vector<Column>& columns,
                      const std::vector<std::string>& keys, const Row& row) {
    std::string& s = *out;
    for (size_t i = 0; i < columns.size(); ++i) {
        const std::string& value = i < row.size() ? row[i] : std::string();
        s += keys[i];
        if (columns[i].numeric && !value.empty()) {
            s += value;
        } else if (columns[i].word) {
            s += '"';
            s += value;
            s += '"';
        } else {
            AppendJsonString(&s, value);
        }
    }
    s += '}';
}

std::string JsonObject(const std::vector<Column>& columns, const Row& row) {
    std::string s;
    AppendJsonObject(&s, columns, JsonKeys(columns), row);
    return s;
}

}  // namespace

RecordWriter::RecordWriter(Format format, std::FILE* out, std::vector<Column> columns)
    : format_(format), out_(out), columns_(std::move(columns)), jsonKeys_(JsonKeys(columns_)) {
    for (const Column& c : columns_) widths_.push_back(DisplayWidth(c.name));
}

void RecordWriter::WriteTableRow(const Row& row) {
    std::string line;
    for (size_t i = 0; i < columns_.size(); ++i) {
        const std::string& cell = i < row.size() ? row[i] : std::string();
        const size_t pad = widths_[i] - std::min(widths_[i], DisplayWidth(cell));
        if (i) line += "  ";
        if (columns_[i].numeric) line.append(pad, ' ');
        line += cell;
        if (!columns_[i].numeric && i + 1 < columns_.size()) line.append(pad, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    line += '\n';
    std::fputs(line.c_str(), out_);
}

void RecordWriter::WriteCsvRow(const Row& row) {
    std::string line;
    for (size_t i = 0; i < columns_.size(); ++i) {
        const std::string& cell = i < row.size() ? row[i] : std::string();
        if (i) line += ',';
        if (cell.find_first_of(",\"\r\n") == std::string::npos) {
            line += cell;
        } else {
            line += '"';
            for (char c : cell) {
                if (c == '"') line += '"';
                line += c;
            }
            line += '"';
        }
    }
    line += '\n';  // the platform's line end: stdout is a text stream
    std::fputs(line.c_str(), out_);
}

void RecordWriter::WriteHeader() {
    if (headerDone_) return;
    headerDone_ = true;
    Row header;
    for (const Column& c : columns_) header.push_back(c.name);
    format_ == Format::Csv ? WriteCsvRow(header) : WriteTableRow(header);
}

void RecordWriter::FlushTableSample() {
    for (const Row& row : sample_)
        for (size_t i = 0; i < columns_.size() && i < row.size(); ++i)
            widths_[i] = std::max(widths_[i], DisplayWidth(row[i]));
    WriteHeader();
    for (const Row& row : sample_) WriteTableRow(row);
    sample_.clear();
    sample_.shrink_to_fit();
}

void RecordWriter::WritePage(const Row* rows, size_t count) {
    const Row* const end = rows + count;
    switch (format_) {
        case Format::Table:
            if (headerDone_) {
                for (const Row* row = rows; row != end; ++row) WriteTableRow(*row);
                break;
            }
            sample_.insert(sample_.end(), rows, end);
            if (sample_.size() >= kTableSample) FlushTableSample();
            break;
        case Format::Csv:
            WriteHeader();
            for (const Row* row = rows; row != end; ++row) WriteCsvRow(*row);
            break;
        case Format::Json:
            // One write per page: the page's objects are built in one buffer.
            page_.clear();
            for (const Row* row = rows; row != end; ++row) {
                page_ += written_ == 0 ? "[\n  " : ",\n  ";
                AppendJsonObject(&page_, columns_, jsonKeys_, *row);
                ++written_;
            }
            std::fwrite(page_.data(), 1, page_.size(), out_);
            break;
    }
    std::fflush(out_);
}

void RecordWriter::Finish() {
    if (format_ == Format::Json)
        std::fputs(written_ == 0 ? "[]\n" : "\n]\n", out_);
    else if (format_ == Format::Table && !headerDone_)
        FlushTableSample();
    else
        WriteHeader();
    std::fflush(out_);
}

void WriteFields(Format format, std::FILE* out, const std::vector<Column>& columns,
                 const Row& row) {
    switch (format) {
        case Format::Json:
            std::fprintf(out, "%s\n", JsonObject(columns, row).c_str());
            break;
        case Format::Csv:
        case Format::Table: {
            RecordWriter writer(format, out, columns);
            writer.WritePage({row});
            writer.Finish();
            break;
        }
    }
}

}  // namespace zelio
