#include "tools/zelio/Output.h"

#include "client/ZelRecordWords.h"
#include "platform/ZelHost.h"
#include "platform/ZelUtf8.h"
#include "tools/zelio/Records.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>

namespace zelio {
namespace {

size_t DisplayWidth(const std::string& s) {
    // Counts code points, not bytes: UTF-8 continuation bytes take no column.
    return static_cast<size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A growing text written through a cursor: a piece checks the room once and is copied in. A page
// of JSON or CSV is about a hundred bytes a record in pieces of a few bytes each.
class Buffer {
  public:
    char* Room(size_t n) { return cap_ - size_ >= n ? data_.get() + size_ : Grow(n); }
    void Done(char* end) { size_ = static_cast<size_t>(end - data_.get()); }
    void Append(const char* p, size_t n) {
        std::memcpy(Room(n), p, n);
        size_ += n;
    }
    void Append(std::string_view v) { Append(v.data(), v.size()); }
    void Append(char c) {
        *Room(1) = c;
        ++size_;
    }
    void Clear() { size_ = 0; }
    char* data() { return data_.get(); }
    size_t size() const { return size_; }

  private:
    char* Grow(size_t n) {
        const size_t cap = std::max(cap_ * 2, size_ + n + 4096);
        auto bigger = std::make_unique_for_overwrite<char[]>(cap);
        if (size_) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        cap_ = cap;
        return data_.get() + size_;
    }

    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
    size_t cap_ = 0;
};

// Room that any number takes as text.
constexpr size_t kNumberRoom = 32;

char* PutNumber(char* p, long long v) {
    return std::to_chars(p, p + kNumberRoom, v).ptr;
}

// Digital values as their number, analog ones as the shortest text that reads back the same.
char* PutValue(char* p, const ZelIOSignalValue& v) {
    if (v.bIsDigital) return PutNumber(p, v.value.digital);
    return std::to_chars(p, p + kNumberRoom, v.value.analog).ptr;
}

void AppendNumber(std::string& out, long long v) {
    char buf[kNumberRoom];
    out.append(buf, PutNumber(buf, v));
}

// UTF-16 text as UTF-8; ASCII, nearly all of it, goes straight in.
void AppendUtf8(std::string& out, const OLECHAR* text) {
    if (!text) return;
    const OLECHAR* end = text;
    while (*end) ++end;
    const OLECHAR* p = text;
    size_t n = out.size();
    out.resize(n + static_cast<size_t>(end - p));
    while (p < end && static_cast<char16_t>(*p) < 0x80) out[n++] = static_cast<char>(*p++);
    out.resize(n);
    while (p < end) zel::utf8::AppendUtf8(out, zel::utf8::NextUtf16(p, end));
}

void AppendJsonEscaped(Buffer& out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.Append('\\');
            out.Append(c);
        } else if (u < 0x20) {
            const char escaped[] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 15]};
            out.Append(escaped, sizeof escaped);
        } else {
            out.Append(c);
        }
    }
}

// UTF-16 text as the inside of a JSON string. Names of printable ASCII, nearly every one here,
// are copied unit by unit; from the first unit that is not, the rest is converted and escaped.
void AppendJsonText(Buffer& out, const OLECHAR* text) {
    if (!text) return;
    const OLECHAR* end = text;
    while (*end) ++end;
    const auto length = static_cast<size_t>(end - text);
    char* d = out.Room(length);
    size_t i = 0;
    for (; i < length; ++i) {
        const auto c = static_cast<char16_t>(text[i]);
        if (c >= 0x80 || c < 0x20 || c == '"' || c == '\\') break;
        d[i] = static_cast<char>(c);
    }
    out.Done(d + i);
    if (i == length) return;
    std::string rest;
    AppendUtf8(rest, text + i);
    AppendJsonEscaped(out, rest);
}

long long DaysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The broken-down local time of t and its offset from UTC in seconds.
bool LocalTime(long long t, std::tm* out, long long* offset) {
    if (!zel::host::LocalTime(t, out)) return false;
    *offset = DaysFromCivil(out->tm_year + 1900LL, static_cast<unsigned>(out->tm_mon + 1),
                            static_cast<unsigned>(out->tm_mday)) *
                  86400 +
              out->tm_hour * 3600 + out->tm_min * 60 + out->tm_sec - t;
    return true;
}

// "00" to "99", two digits a copy.
constexpr std::array<char, 200> kPairs = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// v (below 100) as two digits.
char* PutTwo(char* p, long long v) {
    std::memcpy(p, &kPairs[static_cast<size_t>(2 * v)], 2);
    return p + 2;
}

// v as exactly `width` decimal digits (its lowest ones).
char* PutDigits(char* p, long long v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
    return p + width;
}

// "2025-12-23T": the date of ISO 8601.
char* PutDate(char* p, long long year, long long month, long long day) {
    p = PutDigits(p, year, 4);
    *p++ = '-';
    p = PutDigits(p, month, 2);
    *p++ = '-';
    p = PutDigits(p, day, 2);
    *p++ = 'T';
    return p;
}

// "00:00:08.750": the time of day of ISO 8601 with milliseconds.
char* PutClock(char* p, long long secs, unsigned milli) {
    p = PutTwo(p, secs / 3600 % 100);
    *p++ = ':';
    p = PutTwo(p, secs / 60 % 60);
    *p++ = ':';
    p = PutTwo(p, secs % 60);
    *p++ = '.';
    return PutDigits(p, milli, 3);
}

// Time stamps (milliseconds since 1970-01-01 UTC) in one style: milliseconds as the records hold
// them, or ISO 8601 in UTC ("Z") or in local time (with its offset). JSON and CSV write one a
// record, so a time is put together from digit pairs, and the date of the last day is kept: the
// records of a page mostly share their days.
class TimeText {
  public:
    static constexpr size_t kRoom = 40;

    explicit TimeText(TimeStyle style) : style_(style) {}
    TimeStyle style() const { return style_; }

    // Writes the text of ms at p (kRoom bytes at most); returns its end.
    char* Put(char* p, ULONGLONG ms) {
        if (style_ == TimeStyle::Ms) return PutNumber(p, static_cast<long long>(ms));
        const auto t = static_cast<long long>(ms / 1000);
        const auto milli = static_cast<unsigned>(ms % 1000);
        std::tm lt{};
        long long offset = 0;
        if (style_ == TimeStyle::Local && LocalTime(t, &lt, &offset)) {
            p = PutDate(p, lt.tm_year + 1900LL, lt.tm_mon + 1, lt.tm_mday);
            p = PutClock(p, lt.tm_hour * 3600LL + lt.tm_min * 60 + lt.tm_sec, milli);
            const long long off = offset < 0 ? -offset : offset;
            *p++ = offset < 0 ? '-' : '+';
            p = PutDigits(p, off / 3600, 2);
            *p++ = ':';
            return PutDigits(p, off / 60 % 60, 2);
        }
        if (const long long day = t / 86400; day != day_) {
            long long year;
            unsigned month, mday;
            zel::client::CivilFromDays(day, &year, &month, &mday);
            PutDate(date_, year, month, mday);
            day_ = day;
        }
        std::memcpy(p, date_, sizeof date_);
        p = PutClock(p + sizeof date_, t % 86400, milli);
        *p++ = 'Z';
        return p;
    }

  private:
    TimeStyle style_;
    long long day_ = -1;  // the day whose date date_ holds
    char date_[11] = {};  // "YYYY-MM-DDT"
};

}  // namespace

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
    std::vector<size_t>* floors;
    TimeStyle time;
    bool steady;
    void Add(const char* key, bool rightAligned, size_t floor = 0) {
        names->push_back(key);
        right->push_back(rightAligned);
        floors->push_back(floor);
    }
    void Text(const char* key, const OLECHAR*) { Add(key, false); }
    void Utf8(const char* key, std::string_view) { Add(key, false); }
    void Word(const char* key, const char*, size_t widest = 0) { Add(key, false, widest); }
    void Number(const char* key, long long) { Add(key, true); }
    // The longest value: a float's shortest text with sign, nine digits, point and exponent.
    void Value(const char* key, const ZelIOSignalValue&) { Add(key, true, steady ? 15 : 0); }
    void Time(const char* key, ULONGLONG) { Add(key, time == TimeStyle::Ms); }
    void Bool(const char* key, bool) { Add(key, false); }
};

struct JsonSink {
    Buffer& s;
    TimeText& time;
    bool first = true;
    void Key(const char* key) {
        if (first)
            s.Append("{\"", 2);
        else
            s.Append(", \"", 3);
        first = false;
        s.Append(key, std::strlen(key));
        s.Append("\": ", 3);
    }
    void Quoted(const char* word) {
        s.Append('"');
        s.Append(word, std::strlen(word));
        s.Append('"');
    }
    void Text(const char* key, const OLECHAR* text) {
        Key(key);
        s.Append('"');
        AppendJsonText(s, text);
        s.Append('"');
    }
    void Utf8(const char* key, std::string_view text) {
        Key(key);
        s.Append('"');
        AppendJsonEscaped(s, text);
        s.Append('"');
    }
    void Word(const char* key, const char* word, size_t = 0) {
        Key(key);
        Quoted(word);
    }
    void Number(const char* key, long long v) {
        Key(key);
        s.Done(PutNumber(s.Room(kNumberRoom), v));
    }
    void Value(const char* key, const ZelIOSignalValue& v) {
        Key(key);
        // JSON has no text for infinities and NaN.
        if (!v.bIsDigital && !std::isfinite(v.value.analog))
            s.Append("null", 4);
        else
            s.Done(PutValue(s.Room(kNumberRoom), v));
    }
    void Time(const char* key, ULONGLONG ms) {
        Key(key);
        if (time.style() == TimeStyle::Ms) return s.Done(time.Put(s.Room(TimeText::kRoom), ms));
        char* p = s.Room(TimeText::kRoom + 2);
        *p = '"';
        p = time.Put(p + 1, ms);
        *p = '"';
        s.Done(p + 1);
    }
    void Bool(const char* key, bool b) {
        Key(key);
        if (b)
            s.Append("true", 4);
        else
            s.Append("false", 5);
    }
};

struct CsvSink {
    Buffer& s;
    TimeText& time;
    std::string& cell;  // a text field's UTF-8, reused from record to record
    bool first = true;
    void Comma() {
        if (!first) s.Append(',');
        first = false;
    }
    void Put(std::string_view v) {
        Comma();
        if (v.find_first_of(",\"\r\n") == std::string_view::npos) return s.Append(v);
        s.Append('"');
        for (const char c : v) {
            if (c == '"') s.Append('"');
            s.Append(c);
        }
        s.Append('"');
    }
    void Text(const char*, const OLECHAR* text) {
        cell.clear();
        AppendUtf8(cell, text);
        Put(cell);
    }
    void Utf8(const char*, std::string_view text) { Put(text); }
    void Word(const char*, const char* word, size_t = 0) { Put(word); }
    void Number(const char*, long long v) {
        Comma();
        s.Done(PutNumber(s.Room(kNumberRoom), v));
    }
    void Value(const char*, const ZelIOSignalValue& v) {
        Comma();
        s.Done(PutValue(s.Room(kNumberRoom), v));
    }
    void Time(const char*, ULONGLONG ms) {
        Comma();
        s.Done(time.Put(s.Room(TimeText::kRoom), ms));  // digits, signs and colons: never quoted
    }
    void Bool(const char*, bool b) { Put(b ? "true" : "false"); }
};

// One table row of strings: a table needs every cell's width before it writes.
struct RowSink {
    std::vector<std::string>& row;
    TimeText& time;
    std::string& Next() { return row.emplace_back(); }
    void Text(const char*, const OLECHAR* text) { AppendUtf8(Next(), text); }
    void Utf8(const char*, std::string_view text) { Next().assign(text); }
    void Word(const char*, const char* word, size_t = 0) { Next().assign(word); }
    void Number(const char*, long long v) { AppendNumber(Next(), v); }
    void Value(const char*, const ZelIOSignalValue& v) {
        char buf[kNumberRoom];
        Next().assign(buf, PutValue(buf, v));
    }
    void Time(const char*, ULONGLONG ms) {
        char buf[TimeText::kRoom];
        Next().assign(buf, time.Put(buf, ms));
    }
    void Bool(const char*, bool b) { Next().assign(b ? "true" : "false"); }
};

template <class Sink, class Record>
void WriteRecord(Sink& sink, bool controllerColumn, std::string_view controller,
                 const Record& record) {
    if (controllerColumn) sink.Utf8("controller", controller);
    Fields(sink, record);
}

// What goes before a page of a JSON array: the array's start, or the comma after the last page.
constexpr size_t kJsonLead = 4;

}  // namespace

// One page's text, kept from page to page so that its buffer is allocated once.
struct RecordWriter::Page {
    Buffer text;                                 // JSON, NDJSON, CSV
    std::vector<std::vector<std::string>> rows;  // a table's
    std::string cell;                            // CSV's scratch
};

RecordWriter::RecordWriter(std::FILE* out, const OutputOptions& options)
    : out_(out), options_(options) {}

RecordWriter::RecordWriter(std::string* text, const OutputOptions& options)
    : text_(text), options_(options) {}

void RecordWriter::Put(const char* data, size_t size) {
    if (text_)
        text_->append(data, size);
    else
        std::fwrite(data, 1, size, out_);
}

void RecordWriter::FlushOut() {
    if (out_) std::fflush(out_);
}

RecordWriter::~RecordWriter() = default;

template <class Record>
void RecordWriter::Header() {
    if (!columns_.empty()) return;
    HeaderSink sink{&columns_, &rightAligned_, &floors_, options_.time, options_.steady};
    WriteRecord(sink, options_.controllerColumn, {}, Record{});
    for (size_t i = 0; i < columns_.size(); ++i)
        widths_.push_back(std::max(DisplayWidth(columns_[i]), floors_[i]));
}

void RecordWriter::Order(std::vector<std::string> controllers, bool (*stop)()) {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = stop;
    order_ = std::move(controllers);
    done_.assign(order_.size(), false);
    turn_ = 0;
}

void RecordWriter::WaitTurn(std::string_view controller) {
    std::unique_lock<std::mutex> hold(mutex_);
    const auto mine = [&] { return turn_ >= order_.size() || order_[turn_] == controller; };
    // In short steps: a signal handler cannot notify.
    while (!mine() && !(stop_ && stop_()))
        turnChanged_.wait_for(hold, std::chrono::milliseconds(50));
}

void RecordWriter::Done(std::string_view controller) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        const auto it = std::find(order_.begin(), order_.end(), controller);
        if (it == order_.end()) return;
        done_[static_cast<size_t>(it - order_.begin())] = true;
        while (turn_ < order_.size() && done_[turn_]) ++turn_;
    }
    turnChanged_.notify_all();
}

template <class Record>
void RecordWriter::WritePage(std::string_view controller, const Record* records, size_t count) {
    WaitTurn(controller);
    std::unique_ptr<Page> page;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        Header<Record>();
        if (count == 0) return;
        if (spare_.empty()) {
            page = std::make_unique<Page>();
        } else {
            page = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    TimeText time(options_.time);
    const bool ctl = options_.controllerColumn;
    switch (options_.format) {
        case Format::Json:
        case Format::Ndjson: {
            const bool json = options_.format == Format::Json;
            // Room for the lead, filled in when the page goes out in its turn.
            if (json) page->text.Append("[\n  ", kJsonLead);
            for (size_t i = 0; i < count; ++i) {
                if (i > 0) page->text.Append(json ? ",\n  " : "\n", json ? 4 : 1);
                JsonSink sink{page->text, time};
                WriteRecord(sink, ctl, controller, records[i]);
                page->text.Append('}');
            }
            break;
        }
        case Format::Csv:
            for (size_t i = 0; i < count; ++i) {
                CsvSink sink{page->text, time, page->cell};
                WriteRecord(sink, ctl, controller, records[i]);
                page->text.Append('\n');  // the platform's line end: stdout is a text stream
            }
            break;
        case Format::Table:
            page->rows.resize(count);
            for (size_t i = 0; i < count; ++i) {
                RowSink sink{page->rows[i], time};
                WriteRecord(sink, ctl, controller, records[i]);
            }
            break;
    }
    Emit(std::move(page));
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
    Put(text.data(), text.size());
    headerDone_ = true;
    sample_.clear();
    sample_.shrink_to_fit();
}

void RecordWriter::WriteCsvHeader() {
    if (headerDone_) return;
    Buffer header;
    TimeText time(options_.time);
    std::string cell;
    CsvSink sink{header, time, cell};
    for (const std::string& c : columns_) sink.Put(c);
    header.Append('\n');
    Put(header.data(), header.size());
    headerDone_ = true;
}

void RecordWriter::Emit(std::unique_ptr<Page> page) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!finished_) {
        Buffer& text = page->text;
        switch (options_.format) {
            case Format::Json:
                std::memcpy(text.data(), written_ == 0 ? "[\n  " : ",\n  ", kJsonLead);
                break;
            case Format::Ndjson:
                text.Append('\n');
                break;
            case Format::Csv:
                WriteCsvHeader();
                break;
            case Format::Table:
                if (!headerDone_) {
                    for (auto& row : page->rows) sample_.push_back(std::move(row));
                    if (sample_.size() >= kTableSample) FlushTableSample();
                } else {
                    std::string lines;
                    for (const auto& row : page->rows) WriteTableRow(row, &lines);
                    text.Append(lines);
                }
                break;
        }
        ++written_;
        if (text.size()) Put(text.data(), text.size());  // a held-back table has none
        FlushOut();
    }
    page->text.Clear();
    page->rows.clear();
    spare_.push_back(std::move(page));
}

void RecordWriter::Flush() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!finished_ && options_.format == Format::Table && !headerDone_ && !sample_.empty())
        FlushTableSample();
    FlushOut();
}

void RecordWriter::Finish(bool failed) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (finished_) return;
    finished_ = true;
    if (failed && written_ == 0) return;
    switch (options_.format) {
        case Format::Json:
            if (!options_.lone) written_ == 0 ? Put("[]\n", 3) : Put("\n]\n", 3);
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
    FlushOut();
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
ZELIO_RECORD(zel::client::SignalEx)
ZELIO_RECORD(WatchRecord)
#undef ZELIO_RECORD

}  // namespace zelio
