#include "tools/zelio/Output.h"

#include "platform/ZelUtf8.h"
#include "tools/zelio/Records.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

namespace zelio {
namespace {

size_t DisplayWidth(const std::string& s) {
    // Counts code points, not bytes: UTF-8 continuation bytes take no column.
    return static_cast<size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void AppendNumber(std::string& out, long long v) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Digital values as their number, analog ones as the shortest text that reads back the same.
void AppendValue(std::string& out, const ZelIOSignalValue& v) {
    if (v.bIsDigital) return AppendNumber(out, v.value.digital);
    char buf[32];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v.value.analog).ptr);
}

// UTF-16 text as UTF-8; ASCII, nearly all of it, goes straight in.
void AppendUtf8(std::string& out, const OLECHAR* text) {
    if (!text) return;
    const OLECHAR* p = text;
    while (*p && static_cast<char16_t>(*p) < 0x80) out += static_cast<char>(*p++);
    if (!*p) return;
    const OLECHAR* end = p;
    while (*end) ++end;
    while (p < end) zel::utf8::AppendUtf8(out, zel::utf8::NextUtf16(p, end));
}

void AppendJsonEscaped(std::string& out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
}

void CivilFromDays(long long z, long long* year, unsigned* month, unsigned* day) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<long long>(yoe) + era * 400 + (*month <= 2);
}

long long DaysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The broken-down local time of t and its offset from UTC in seconds. The C library's local time
// is one shared buffer: one caller at a time.
bool LocalTime(long long t, std::tm* out, long long* offset) {
    static std::mutex lock;
    const auto tt = static_cast<std::time_t>(t);
    std::lock_guard<std::mutex> hold(lock);
    const std::tm* lt = std::localtime(&tt);
    if (!lt) return false;
    *out = *lt;
    *offset = DaysFromCivil(lt->tm_year + 1900LL, static_cast<unsigned>(lt->tm_mon + 1),
                            static_cast<unsigned>(lt->tm_mday)) *
                  86400 +
              lt->tm_hour * 3600 + lt->tm_min * 60 + lt->tm_sec - t;
    return true;
}

}  // namespace

namespace {

// Appends v as exactly `width` decimal digits.
void AppendDigits(std::string& out, long long v, int width) {
    char buf[20];
    for (int i = width - 1; i >= 0; --i, v /= 10) buf[i] = static_cast<char>('0' + v % 10);
    out.append(buf, static_cast<size_t>(width));
}

// "2025-12-23T00:00:08.750" and the zone: ISO 8601 with milliseconds. Digit by digit: JSON and
// CSV write one per record, and a formatted print per record would cost more than the rest.
void AppendIso(std::string& out, long long year, long long month, long long day, long long secs,
               unsigned milli) {
    AppendDigits(out, year, 4);
    out += '-';
    AppendDigits(out, month, 2);
    out += '-';
    AppendDigits(out, day, 2);
    out += 'T';
    AppendDigits(out, secs / 3600, 2);
    out += ':';
    AppendDigits(out, secs / 60 % 60, 2);
    out += ':';
    AppendDigits(out, secs % 60, 2);
    out += '.';
    AppendDigits(out, milli, 3);
}

}  // namespace

void AppendTime(std::string& out, ULONGLONG ms, TimeStyle style) {
    const auto t = static_cast<long long>(ms / 1000);
    const auto milli = static_cast<unsigned>(ms % 1000);
    if (style == TimeStyle::Ms) return AppendNumber(out, static_cast<long long>(ms));
    std::tm lt{};
    long long offset = 0;
    if (style == TimeStyle::Local && LocalTime(t, &lt, &offset)) {
        AppendIso(out, lt.tm_year + 1900LL, lt.tm_mon + 1, lt.tm_mday,
                  lt.tm_hour * 3600LL + lt.tm_min * 60 + lt.tm_sec, milli);
        const long long off = offset < 0 ? -offset : offset;
        out += offset < 0 ? '-' : '+';
        AppendDigits(out, off / 3600, 2);
        out += ':';
        AppendDigits(out, off / 60 % 60, 2);
        return;
    }
    long long year;
    unsigned month, day;
    CivilFromDays(t / 86400, &year, &month, &day);
    AppendIso(out, year, month, day, t % 86400, milli);
    out += 'Z';
}

std::string AccessWords(ULONG bits) {
    static const std::pair<ULONG, const char*> kLevels[] = {
        {ZelIOAccessLevel_Tervo, "tervo"},
        {ZelIOAccessLevel_LocalManual, "local-manual"},
        {ZelIOAccessLevel_LocalAuto, "local-auto"},
        {ZelIOAccessLevel_RemoteManual, "remote-manual"},
        {ZelIOAccessLevel_RemoteAuto, "remote-auto"}};
    ULONG all = 0;
    for (const auto& [bit, word] : kLevels) all |= bit;
    if (bits == 0) return "none";
    if (bits == all) return "all";
    std::string words;
    for (const auto& [bit, word] : kLevels)
        if (bits & bit) words += (words.empty() ? "" : "+") + std::string(word);
    if (bits & ~all) {
        words += words.empty() ? "" : "+";
        AppendNumber(words, bits & ~all);  // bits the contract does not name stay visible
    }
    return words;
}

namespace {

// The sinks that the records' field lists (Records.h) are written into.

// Column names and their alignment, from a field list.
struct HeaderSink {
    std::vector<std::string>* names;
    std::vector<bool>* right;
    TimeStyle time;
    void Add(const char* key, bool rightAligned) {
        names->push_back(key);
        right->push_back(rightAligned);
    }
    void Text(const char* key, const OLECHAR*) { Add(key, false); }
    void Utf8(const char* key, std::string_view) { Add(key, false); }
    void Word(const char* key, const char*) { Add(key, false); }
    void Number(const char* key, long long) { Add(key, true); }
    void Value(const char* key, const ZelIOSignalValue&) { Add(key, true); }
    void Time(const char* key, ULONGLONG) { Add(key, time == TimeStyle::Ms); }
    void Bool(const char* key, bool) { Add(key, false); }
};

struct JsonSink {
    std::string& s;
    TimeStyle time;
    bool first = true;
    void Key(const char* key) {
        s += first ? "{\"" : ", \"";
        first = false;
        s += key;
        s += "\": ";
    }
    void Text(const char* key, const OLECHAR* text) {
        Key(key);
        s += '"';
        const size_t from = s.size();
        AppendUtf8(s, text);
        // Names and words of printable ASCII, nearly every value here, need no escaping.
        if (std::any_of(s.begin() + static_cast<std::ptrdiff_t>(from), s.end(), [](char c) {
                return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
            })) {
            const std::string raw = s.substr(from);
            s.resize(from);
            AppendJsonEscaped(s, raw);
        }
        s += '"';
    }
    void Utf8(const char* key, std::string_view text) {
        Key(key);
        s += '"';
        AppendJsonEscaped(s, text);
        s += '"';
    }
    void Word(const char* key, const char* word) {
        Key(key);
        s += '"';
        s += word;
        s += '"';
    }
    void Number(const char* key, long long v) {
        Key(key);
        AppendNumber(s, v);
    }
    void Value(const char* key, const ZelIOSignalValue& v) {
        Key(key);
        // JSON has no text for infinities and NaN.
        if (!v.bIsDigital && !std::isfinite(v.value.analog))
            s += "null";
        else
            AppendValue(s, v);
    }
    void Time(const char* key, ULONGLONG ms) {
        Key(key);
        if (time == TimeStyle::Ms) return AppendNumber(s, static_cast<long long>(ms));
        s += '"';
        AppendTime(s, ms, time);
        s += '"';
    }
    void Bool(const char* key, bool b) {
        Key(key);
        s += b ? "true" : "false";
    }
};

struct CsvSink {
    std::string& s;
    TimeStyle time;
    std::string cell;
    bool first = true;
    void Put(std::string_view v) {
        if (!first) s += ',';
        first = false;
        if (v.find_first_of(",\"\r\n") == std::string_view::npos) {
            s += v;
            return;
        }
        s += '"';
        for (const char c : v) {
            if (c == '"') s += '"';
            s += c;
        }
        s += '"';
    }
    void Text(const char*, const OLECHAR* text) {
        cell.clear();
        AppendUtf8(cell, text);
        Put(cell);
    }
    void Utf8(const char*, std::string_view text) { Put(text); }
    void Word(const char*, const char* word) { Put(word); }
    void Number(const char*, long long v) {
        if (!first) s += ',';
        first = false;
        AppendNumber(s, v);
    }
    void Value(const char*, const ZelIOSignalValue& v) {
        if (!first) s += ',';
        first = false;
        AppendValue(s, v);
    }
    void Time(const char*, ULONGLONG ms) {
        if (!first) s += ',';
        first = false;
        AppendTime(s, ms, time);  // digits, signs and colons: never quoted
    }
    void Bool(const char*, bool b) { Put(b ? "true" : "false"); }
};

// One table row of strings: a table needs every cell's width before it writes.
struct RowSink {
    std::vector<std::string>& row;
    TimeStyle time;
    std::string& Next() { return row.emplace_back(); }
    void Text(const char*, const OLECHAR* text) { AppendUtf8(Next(), text); }
    void Utf8(const char*, std::string_view text) { Next().assign(text); }
    void Word(const char*, const char* word) { Next().assign(word); }
    void Number(const char*, long long v) { AppendNumber(Next(), v); }
    void Value(const char*, const ZelIOSignalValue& v) { AppendValue(Next(), v); }
    void Time(const char*, ULONGLONG ms) { AppendTime(Next(), ms, time); }
    void Bool(const char*, bool b) { Next().assign(b ? "true" : "false"); }
};

template <class Sink, class Record>
void WriteRecord(Sink& sink, bool controllerColumn, std::string_view controller,
                 const Record& record) {
    if (controllerColumn) sink.Utf8("controller", controller);
    Fields(sink, record);
}

}  // namespace

struct RecordWriter::Page {
    std::string text;                            // JSON, NDJSON, CSV
    std::vector<std::vector<std::string>> rows;  // a table's
};

RecordWriter::RecordWriter(std::FILE* out, const OutputOptions& options)
    : out_(out), options_(options) {}

RecordWriter::~RecordWriter() = default;

template <class Record>
void RecordWriter::Header() {
    if (!columns_.empty()) return;
    HeaderSink sink{&columns_, &rightAligned_, options_.time};
    WriteRecord(sink, options_.controllerColumn, {}, Record{});
    for (const std::string& c : columns_) widths_.push_back(DisplayWidth(c));
}

template <class Record>
void RecordWriter::WritePage(std::string_view controller, const Record* records, size_t count) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        Header<Record>();
    }
    Page page;
    const bool ctl = options_.controllerColumn;
    switch (options_.format) {
        case Format::Json:
        case Format::Ndjson:
            for (size_t i = 0; i < count; ++i) {
                if (i) page.text += options_.format == Format::Json ? ",\n  " : "\n";
                JsonSink sink{page.text, options_.time};
                WriteRecord(sink, ctl, controller, records[i]);
                page.text += '}';
            }
            break;
        case Format::Csv:
            for (size_t i = 0; i < count; ++i) {
                CsvSink sink{page.text, options_.time, {}};
                WriteRecord(sink, ctl, controller, records[i]);
                page.text += '\n';  // the platform's line end: stdout is a text stream
            }
            break;
        case Format::Table:
            page.rows.resize(count);
            for (size_t i = 0; i < count; ++i) {
                RowSink sink{page.rows[i], options_.time};
                WriteRecord(sink, ctl, controller, records[i]);
            }
            break;
    }
    if (count) Emit(page);
}

void RecordWriter::WriteTableRow(const std::vector<std::string>& row, std::string* out) const {
    std::string& line = *out;
    const size_t start = line.size();
    for (size_t i = 0; i < columns_.size(); ++i) {
        const std::string& cell = i < row.size() ? row[i] : std::string();
        const size_t pad = widths_[i] - std::min(widths_[i], DisplayWidth(cell));
        if (i) line += "  ";
        if (rightAligned_[i]) line.append(pad, ' ');
        line += cell;
        if (!rightAligned_[i] && i + 1 < columns_.size()) line.append(pad, ' ');
    }
    while (line.size() > start && line.back() == ' ') line.pop_back();
    line += '\n';
}

void RecordWriter::FlushTableSample() {
    for (const auto& row : sample_)
        for (size_t i = 0; i < columns_.size() && i < row.size(); ++i)
            widths_[i] = std::max(widths_[i], DisplayWidth(row[i]));
    std::string text;
    WriteTableRow(columns_, &text);
    if (options_.colour) text = "\x1b[1m" + text.substr(0, text.size() - 1) + "\x1b[0m\n";
    for (const auto& row : sample_) WriteTableRow(row, &text);
    std::fwrite(text.data(), 1, text.size(), out_);
    headerDone_ = true;
    sample_.clear();
    sample_.shrink_to_fit();
}

void RecordWriter::WriteCsvHeader() {
    if (headerDone_) return;
    std::string header;
    CsvSink sink{header, options_.time, {}};
    for (const std::string& c : columns_) sink.Put(c);
    header += '\n';
    std::fputs(header.c_str(), out_);
    headerDone_ = true;
}

void RecordWriter::Emit(Page& page) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (finished_) return;
    switch (options_.format) {
        case Format::Json:
            if (!options_.lone) std::fputs(written_ == 0 ? "[\n  " : ",\n  ", out_);
            page.text += options_.lone ? "\n" : "";
            break;
        case Format::Ndjson:
            page.text += '\n';
            break;
        case Format::Csv:
            WriteCsvHeader();
            break;
        case Format::Table:
            if (!headerDone_) {
                for (auto& row : page.rows) sample_.push_back(std::move(row));
                if (sample_.size() >= kTableSample) FlushTableSample();
            } else {
                for (const auto& row : page.rows) WriteTableRow(row, &page.text);
            }
            break;
    }
    ++written_;
    std::fwrite(page.text.data(), 1, page.text.size(), out_);
    std::fflush(out_);
}

void RecordWriter::Flush() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!finished_ && options_.format == Format::Table && !headerDone_ && !sample_.empty())
        FlushTableSample();
    std::fflush(out_);
}

void RecordWriter::Finish() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (finished_) return;
    finished_ = true;
    switch (options_.format) {
        case Format::Json:
            if (!options_.lone) std::fputs(written_ == 0 ? "[]\n" : "\n]\n", out_);
            break;
        case Format::Ndjson:
            break;
        case Format::Csv:
            WriteCsvHeader();
            break;
        case Format::Table:
            if (!headerDone_) FlushTableSample();
            break;
    }
    std::fflush(out_);
}

#define ZELIO_RECORD(T) \
    template void RecordWriter::WritePage<T>(std::string_view, const T*, size_t);
ZELIO_RECORD(ZelIOSignalObject)
ZELIO_RECORD(ZelIOSignalObjectEx)
ZELIO_RECORD(ZelIOUnitObject)
ZELIO_RECORD(ZelIOBusObject)
ZELIO_RECORD(CountResult)
ZELIO_RECORD(BlockedResult)
ZELIO_RECORD(DoneResult)
#undef ZELIO_RECORD

}  // namespace zelio
