#include "tools/zelio/Output.h"

#include "client/ZelRecordWords.h"
#include "platform/ZelCopy.h"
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

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace zelio {
namespace {

// Inlined into every field of every record: a sink's steps are a few bytes each, and a call or a
// count of a literal's length would cost more than the step.
#define ZELIO_INLINE [[gnu::always_inline]] inline

// A growing text written through a cursor: a piece checks the room once and is copied in. A page
// of JSON or CSV is about a hundred bytes a record in pieces of a few bytes each.
class Buffer {
  public:
    ZELIO_INLINE char* Room(size_t n) { return cap_ - size_ >= n ? data_.get() + size_ : Grow(n); }
    ZELIO_INLINE void Done(char* end) { size_ = static_cast<size_t>(end - data_.get()); }
    ZELIO_INLINE void Append(const char* p, size_t n) {
        std::memcpy(Room(n), p, n);
        size_ += n;
    }
    ZELIO_INLINE void Append(std::string_view v) { Append(v.data(), v.size()); }
    ZELIO_INLINE void Append(char c) {
        *Room(1) = c;
        ++size_;
    }
    void Clear() { size_ = 0; }
    char* data() { return data_.get(); }
    size_t size() const { return size_; }

  private:
    [[gnu::noinline]] char* Grow(size_t n) {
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

// A literal's bytes without its terminator, in a copy of known size.
template <size_t N>
ZELIO_INLINE char* PutLiteral(char* p, const char (&text)[N]) {
    std::memcpy(p, text, N - 1);
    return p + N - 1;
}

// n spaces, the padding of a table's cell; p has room for 16 more than n.
ZELIO_INLINE char* PutSpaces(char* p, size_t n) {
    if (n <= 16)
        std::memcpy(p, "                ", 16);
    else
        std::memset(p, ' ', n);
    return p + n;
}

// Room that any number takes as text.
constexpr size_t kNumberRoom = 32;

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
ZELIO_INLINE char* PutTwo(char* p, long long v) {
    std::memcpy(p, &kPairs[static_cast<size_t>(2 * v)], 2);
    return p + 2;
}

// v below 100,000 (a digital value, mostly 0 or 1 or a byte; an analog value's integer part) in
// digit pairs.
ZELIO_INLINE char* PutSmall(char* p, unsigned v) {
    if (v < 10) {
        *p = static_cast<char>('0' + v);
        return p + 1;
    }
    if (v < 100) return PutTwo(p, v);
    if (v < 1000) {
        *p = static_cast<char>('0' + v / 100);
        return PutTwo(p + 1, v % 100);
    }
    if (v < 10000) return PutTwo(PutTwo(p, v / 100), v % 100);
    *p = static_cast<char>('0' + v / 10000);
    return PutTwo(PutTwo(p + 1, v / 100 % 100), v % 100);
}

ZELIO_INLINE char* PutNumber(char* p, long long v) {
    if (static_cast<unsigned long long>(v) < 100000) return PutSmall(p, static_cast<unsigned>(v));
    return std::to_chars(p, p + kNumberRoom, v).ptr;
}

// Any float's shortest text, apart from the common case below.
[[gnu::noinline]] char* PutAnyFloat(char* p, float f) {
    return std::to_chars(p, p + kNumberRoom, f).ptr;
}

// The shortest text that reads back as f, as std::to_chars writes it. Eighths below 2^15, which
// controllers' scaled values mostly are, are written from their integer part and a table of
// fractions: no shorter decimal lies within half a step of such a float, and fixed notation is
// never longer than the exponent form there.
ZELIO_INLINE char* PutFloat(char* p, float f) {
    static constexpr char kEighths[8][5] = {"", ".125", ".25", ".375", ".5", ".625", ".75", ".875"};
    static constexpr unsigned char kLengths[8] = {0, 4, 3, 4, 2, 4, 3, 4};
    const float eighths = f * 8.0f;  // exact: a power of two
    if (f != 0 && eighths > -262144.0f && eighths < 262144.0f &&
        eighths == static_cast<float>(static_cast<int>(eighths))) {
        const int n = static_cast<int>(eighths);
        const unsigned magnitude = static_cast<unsigned>(n < 0 ? -n : n);
        if (n < 0) *p++ = '-';
        p = PutSmall(p, magnitude >> 3);
        std::memcpy(p, kEighths[magnitude & 7], 4);  // four bytes in every entry
        return p + kLengths[magnitude & 7];
    }
    return PutAnyFloat(p, f);
}

// Digital values as their number, analog ones as the shortest text that reads back the same.
ZELIO_INLINE char* PutValue(char* p, const ZelIOSignalValue& v) {
    if (v.bIsDigital) return PutNumber(p, v.value.digital);
    return PutFloat(p, v.value.analog);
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

// Copy the leading units of a record's text that a format takes as they are, eight at a time,
// into d as bytes; return how many, at most `most` (d has room for them). A record's texts are
// BSTRs, so their length is known without a pass. Without SSE2 they copy none: the callers' loops
// go on unit by unit from where these stop.
#ifdef __SSE2__
// bad(v) marks the units of v that are not plain; a unit from 0x8000 is negative to it.
template <class Bad>
ZELIO_INLINE size_t CopyPlain(const OLECHAR* text, size_t most, char* d, Bad bad) {
    const size_t length = std::min<size_t>(SysStringLen(const_cast<BSTR>(text)), most);
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        if (_mm_movemask_epi8(bad(v))) break;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + i), _mm_packus_epi16(v, v));
    }
    return i;
}
ZELIO_INLINE __m128i Is(__m128i v, char c) {
    return _mm_cmpeq_epi16(v, _mm_set1_epi16(c));
}
// Outside ASCII, or NUL.
ZELIO_INLINE __m128i NotAscii(__m128i v) {
    const __m128i zero = _mm_setzero_si128();
    return _mm_or_si128(_mm_or_si128(_mm_cmplt_epi16(v, zero), _mm_cmpeq_epi16(v, zero)),
                        _mm_cmpgt_epi16(v, _mm_set1_epi16(0x7f)));
}
// JsonPlain's units.
ZELIO_INLINE size_t CopyJsonPlain(const OLECHAR* text, size_t most, char* d) {
    return CopyPlain(text, most, d, [](__m128i v) {
        return _mm_or_si128(_mm_or_si128(_mm_cmplt_epi16(v, _mm_set1_epi16(0x20)),
                                         _mm_cmpgt_epi16(v, _mm_set1_epi16(0x7f))),
                            _mm_or_si128(Is(v, '"'), Is(v, '\\')));
    });
}
// CsvPlain's units but NUL.
ZELIO_INLINE size_t CopyCsvPlain(const OLECHAR* text, size_t most, char* d) {
    return CopyPlain(text, most, d, [](__m128i v) {
        return _mm_or_si128(_mm_or_si128(NotAscii(v), Is(v, ',')),
                            _mm_or_si128(_mm_or_si128(Is(v, '"'), Is(v, '\r')), Is(v, '\n')));
    });
}
// ASCII but NUL.
ZELIO_INLINE size_t CopyAscii(const OLECHAR* text, size_t most, char* d) {
    return CopyPlain(text, most, d, NotAscii);
}
#else
ZELIO_INLINE size_t CopyJsonPlain(const OLECHAR*, size_t, char*) {
    return 0;
}
ZELIO_INLINE size_t CopyCsvPlain(const OLECHAR*, size_t, char*) {
    return 0;
}
ZELIO_INLINE size_t CopyAscii(const OLECHAR*, size_t, char*) {
    return 0;
}
#endif

// The rest of a text from its first unit that is not plain: converted and escaped.
[[gnu::noinline]] void AppendJsonRest(Buffer& out, const OLECHAR* text) {
    std::string rest;
    AppendUtf8(rest, text);
    AppendJsonEscaped(out, rest);
}

// Whether a UTF-16 unit goes into JSON as it is: printable ASCII but the quote and backslash.
ZELIO_INLINE bool JsonPlain(char16_t c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// UTF-16 text as the inside of a JSON string. Names of printable ASCII, nearly every one here,
// are copied unit by unit in the same pass that finds their end; from the first unit that is
// not, the rest is converted and escaped.
ZELIO_INLINE void AppendJsonText(Buffer& out, const OLECHAR* text) {
    if (!text) return;
    constexpr size_t kStep = 64;
    {
        char* d = out.Room(kStep);
        const size_t plain = CopyJsonPlain(text, kStep, d);
        out.Done(d + plain);
        text += plain;
    }
    for (;;) {
        char* d = out.Room(kStep);
        size_t i = 0;
        for (; i < kStep; ++i) {
            const auto c = static_cast<char16_t>(text[i]);
            if (!JsonPlain(c)) break;
            d[i] = static_cast<char>(c);
        }
        out.Done(d + i);
        text += i;
        if (i == kStep) continue;
        if (*text) AppendJsonRest(out, text);
        return;
    }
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

// v as exactly `width` decimal digits (its lowest ones).
ZELIO_INLINE char* PutDigits(char* p, long long v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
    return p + width;
}

// "2025-12-23T": the date of ISO 8601.
ZELIO_INLINE char* PutDate(char* p, long long year, long long month, long long day) {
    p = PutDigits(p, year, 4);
    *p++ = '-';
    p = PutDigits(p, month, 2);
    *p++ = '-';
    p = PutDigits(p, day, 2);
    *p++ = 'T';
    return p;
}

// "00:00:08.750": the time of day of ISO 8601 with milliseconds.
ZELIO_INLINE char* PutClock(char* p, long long secs, unsigned milli) {
    const auto s = static_cast<unsigned>(secs);  // within a day (and a leap second)
    const unsigned minutes = s / 60;
    p = PutTwo(p, minutes / 60 % 100);
    *p++ = ':';
    p = PutTwo(p, minutes % 60);
    *p++ = ':';
    p = PutTwo(p, s - minutes * 60);
    *p++ = '.';
    *p++ = static_cast<char>('0' + milli / 100);
    return PutTwo(p, milli % 100);
}

// Time stamps (milliseconds since 1970-01-01 UTC) in one style: milliseconds as the records hold
// them, or ISO 8601 in UTC ("Z") or in local time (with its offset). JSON and CSV write one a
// record, so a time is put together from digit pairs, and the dates of the last two days are
// kept: the records of a page mostly share their days. Local time keeps the offsets of the hours
// whose two ends have the same one, so that the C library is asked once an hour of records rather
// than once a record.
class TimeText {
  public:
    static constexpr size_t kRoom = 40;

    explicit TimeText(TimeStyle style) : style_(style) {}
    TimeStyle style() const { return style_; }

    // Writes the text of ms at p (kRoom bytes at most); returns its end.
    ZELIO_INLINE char* Put(char* p, ULONGLONG ms) {
        if (style_ == TimeStyle::Ms) return PutNumber(p, static_cast<long long>(ms));
        const auto t = static_cast<long long>(ms / 1000);
        const auto milli = static_cast<unsigned>(ms % 1000);
        if (style_ == TimeStyle::Local) return PutLocal(p, t, milli);
        p = PutDay(p, t);
        p = PutClock(p, t % 86400, milli);
        *p++ = 'Z';
        return p;
    }

  private:
    static constexpr long long kHour = 3600;

    // "YYYY-MM-DDT" of the day that t (seconds) is in.
    ZELIO_INLINE char* PutDay(char* p, long long t) {
        const long long day = t / 86400;
        Day& known = days_[day & 1];
        if (day != known.day) {
            long long year;
            unsigned month, mday;
            zel::client::CivilFromDays(day, &year, &month, &mday);
            PutDate(known.date, year, month, mday);
            known.day = day;
        }
        std::memcpy(p, known.date, sizeof known.date);
        return p + sizeof known.date;
    }

    ZELIO_INLINE static char* PutOffset(char* p, long long offset) {
        const long long off = offset < 0 ? -offset : offset;
        *p++ = offset < 0 ? '-' : '+';
        p = PutTwo(p, off / 3600 % 100);
        *p++ = ':';
        return PutTwo(p, off / 60 % 60);
    }

    ZELIO_INLINE char* PutLocal(char* p, long long t, unsigned milli) {
        const long long hour = t - t % kHour;
        const Hour& known = hours_[static_cast<size_t>(t / kHour) % std::size(hours_)];
        if (known.start != hour) return PutNewHour(p, t, milli);
        const long long local = t + known.offset;
        p = PutDay(p, local);
        p = PutClock(p, local % 86400, milli);
        return PutOffset(p, known.offset);
    }

    // A time in an hour not kept: its offset from the C library, kept when both ends of the hour
    // have it too.
    [[gnu::noinline]] char* PutNewHour(char* p, long long t, unsigned milli) {
        const long long hour = t - t % kHour;
        Hour& known = hours_[static_cast<size_t>(t / kHour) % std::size(hours_)];
        known.start = -1;
        std::tm lt{}, first{}, last{};
        long long offset = 0, firstOffset = 0, lastOffset = 1;
        if (!LocalTime(t, &lt, &offset)) {
            p = PutDay(p, t);  // no local time: UTC's
            p = PutClock(p, t % 86400, milli);
            *p++ = 'Z';
            return p;
        }
        if (hour + offset >= 0 && LocalTime(hour, &first, &firstOffset) &&
            LocalTime(hour + kHour - 1, &last, &lastOffset) && firstOffset == offset &&
            lastOffset == offset) {
            known.start = hour;
            known.offset = offset;
            return PutLocal(p, t, milli);
        }
        // An hour whose offset changes within it, or before 1970 in local time: this record from
        // its own fields.
        p = PutDate(p, lt.tm_year + 1900LL, lt.tm_mon + 1, lt.tm_mday);
        p = PutClock(p, lt.tm_hour * 3600LL + lt.tm_min * 60 + lt.tm_sec, milli);
        return PutOffset(p, offset);
    }

    // An hour whose two ends have the same offset, and that offset.
    struct Hour {
        long long start = -1;
        long long offset = 0;
    };

    TimeStyle style_;
    struct Day {
        long long day = -1;  // the day whose date it holds
        char date[11] = {};  // "YYYY-MM-DDT"
    };
    Day days_[2];     // by the day's parity: a page's records often straddle a midnight
    Hour hours_[64];  // by the hour's number: a page's records are spread over a day or two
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

// The sinks that the records' field lists (Records.h) are written into. The keys are literals.

// Column names and their alignment, from a field list.
struct HeaderSink {
    std::vector<std::string>* names;
    std::vector<char>* right;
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
    void Word(const char* key, std::string_view, size_t widest = 0) { Add(key, false, widest); }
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
    // Room for the key's lead, the key and the most any field but a text puts after it.
    static constexpr size_t kFieldRoom = 64 + TimeText::kRoom;
    // The key with what goes before and after it; returns where its value goes.
    ZELIO_INLINE char* Key(const char* key, size_t extra = 0) {
        const size_t n = std::char_traits<char>::length(key);  // a literal: counted when compiled
        char* p = s.Room(kFieldRoom + n + extra);
        if (first) {
            p = PutLiteral(p, "{\"");
            first = false;
        } else {
            p = PutLiteral(p, ", \"");
        }
        std::memcpy(p, key, n);
        return PutLiteral(p + n, "\": ");
    }
    ZELIO_INLINE void Text(const char* key, const OLECHAR* text) {
        s.Done(PutLiteral(Key(key), "\""));
        AppendJsonText(s, text);
        s.Append('"');
    }
    void Utf8(const char* key, std::string_view text) {
        s.Done(PutLiteral(Key(key), "\""));
        AppendJsonEscaped(s, text);
        s.Append('"');
    }
    // Words are the records' own, as short as any key: they need no escapes.
    ZELIO_INLINE void Word(const char* key, std::string_view word, size_t = 0) {
        char* p = PutLiteral(Key(key, word.size()), "\"");
        p = zel::CopyShort(p, word.data(), word.size());
        *p++ = '"';
        s.Done(p);
    }
    ZELIO_INLINE void Number(const char* key, long long v) { s.Done(PutNumber(Key(key), v)); }
    ZELIO_INLINE void Value(const char* key, const ZelIOSignalValue& v) {
        char* p = Key(key);
        // JSON has no text for infinities and NaN.
        if (!v.bIsDigital && !std::isfinite(v.value.analog))
            s.Done(PutLiteral(p, "null"));
        else
            s.Done(PutValue(p, v));
    }
    ZELIO_INLINE void Time(const char* key, ULONGLONG ms) {
        char* p = Key(key);
        if (time.style() == TimeStyle::Ms) return s.Done(time.Put(p, ms));
        *p = '"';
        p = time.Put(p + 1, ms);
        *p = '"';
        s.Done(p + 1);
    }
    ZELIO_INLINE void Bool(const char* key, bool b) {
        char* p = Key(key);
        s.Done(b ? PutLiteral(p, "true") : PutLiteral(p, "false"));
    }
};

// Whether a UTF-16 unit goes into a CSV cell or a table as it is: ASCII but a CSV cell's quote,
// comma and line ends, which a table writes as they are.
ZELIO_INLINE bool CsvPlain(char16_t c) {
    return c < 0x80 && c != ',' && c != '"' && c != '\r' && c != '\n';
}

struct CsvSink {
    Buffer& s;
    TimeText& time;
    std::string& cell;  // a text field's UTF-8, reused from record to record
    bool first = true;
    static constexpr size_t kFieldRoom = 1 + TimeText::kRoom;
    ZELIO_INLINE char* Comma(size_t room = kFieldRoom) {
        char* p = s.Room(room);
        if (!first) *p++ = ',';
        first = false;
        return p;
    }
    void Put(std::string_view v) {
        char* p = Comma(v.size() + 1);
        if (v.find_first_of(",\"\r\n") == std::string_view::npos) {
            return s.Done(zel::CopyShort(p, v.data(), v.size()));
        }
        s.Done(p);
        s.Append('"');
        for (const char c : v) {
            if (c == '"') s.Append('"');
            s.Append(c);
        }
        s.Append('"');
    }
    // ASCII without a quote, a comma or a line end, nearly every name, is copied as it is found;
    // any other text is converted and quoted as need be.
    ZELIO_INLINE void Text(const char*, const OLECHAR* text) {
        constexpr size_t kLongest = 64;
        if (!text) return Put({});
        const bool wasFirst = first;
        char* p = Comma(kLongest);
        size_t i = CopyCsvPlain(text, kLongest, p);
        for (; i < kLongest && text[i]; ++i) {
            const auto c = static_cast<char16_t>(text[i]);
            if (!CsvPlain(c)) break;
            p[i] = static_cast<char>(c);
        }
        if (!text[i]) return s.Done(p + i);
        first = wasFirst;  // nothing is kept: Put writes the comma again
        cell.clear();
        AppendUtf8(cell, text);
        Put(cell);
    }
    void Utf8(const char*, std::string_view text) { Put(text); }
    ZELIO_INLINE void Word(const char*, std::string_view word, size_t = 0) {
        char* p = Comma(word.size() + 1);  // words need no quotes
        s.Done(zel::CopyShort(p, word.data(), word.size()));
    }
    ZELIO_INLINE void Number(const char*, long long v) { s.Done(PutNumber(Comma(), v)); }
    ZELIO_INLINE void Value(const char*, const ZelIOSignalValue& v) {
        s.Done(PutValue(Comma(), v));
    }
    ZELIO_INLINE void Time(const char*, ULONGLONG ms) {
        s.Done(time.Put(Comma(), ms));  // digits, signs and colons: never quoted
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
    void Word(const char*, std::string_view word, size_t = 0) { Next().assign(word); }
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

// Columns a UTF-8 text takes: its code points, not its bytes (continuation bytes take none).
ZELIO_INLINE size_t DisplayWidth(const char* p, const char* end) {
    size_t n = 0;
    for (; p < end; ++p) n += (static_cast<unsigned char>(*p) & 0xC0) != 0x80;
    return n;
}

// A table's row written straight into the page once the widths are known, as WriteTableRow would
// write the row of strings: cells apart by two spaces, padded to their columns' widths (to the
// left of right-aligned ones), and no space at the end of the line.
struct TableSink {
    Buffer& s;
    TimeText& time;
    std::string& cell;
    const std::vector<size_t>& widths;
    const std::vector<char>& right;
    size_t column = 0;
    size_t start = 0;  // where the row begins in s

    // Pads a left-aligned cell that ends at end and takes `used` columns.
    ZELIO_INLINE void EndLeft(char* end, size_t used) {
        const size_t width = widths[column];
        ++column;
        if (used < width && column < widths.size()) {
            const size_t pad = width - used;
            s.Done(end);
            end = PutSpaces(s.Room(pad + 16), pad);
        }
        s.Done(end);
    }
    ZELIO_INLINE char* Lead(size_t room) {
        char* p = s.Room(room + 2);
        if (column) p = PutLiteral(p, "  ");
        return p;
    }
    // A cell's text; ASCII (words, numbers, times) takes a column a byte.
    ZELIO_INLINE void Left(std::string_view v, bool ascii) {
        char* p = Lead(v.size());
        char* end = zel::CopyShort(p, v.data(), v.size());
        EndLeft(end, ascii ? v.size() : DisplayWidth(p, end));
    }
    // A right-aligned cell: a number or a time, ASCII.
    ZELIO_INLINE void Right(std::string_view v) {
        const size_t width = widths[column];
        const size_t pad = width - std::min(width, v.size());
        char* p = Lead(pad + 16 + v.size());
        ++column;
        p = PutSpaces(p, pad);
        s.Done(zel::CopyShort(p, v.data(), v.size()));
    }
    ZELIO_INLINE void Cell(std::string_view v, bool ascii) {
        if (right[column]) return Right(v);
        Left(v, ascii);
    }
    // ASCII names are copied as they are found; any other text is converted first.
    ZELIO_INLINE void Text(const char*, const OLECHAR* text) {
        constexpr size_t kLongest = 64;
        if (!right[column] && text) {
            char* p = Lead(kLongest);
            size_t i = CopyAscii(text, kLongest, p);
            for (; i < kLongest && text[i]; ++i) {
                const auto c = static_cast<char16_t>(text[i]);
                if (c >= 0x80) break;
                p[i] = static_cast<char>(c);
            }
            if (!text[i]) return EndLeft(p + i, i);
        }
        cell.clear();
        AppendUtf8(cell, text);
        Cell(cell, false);
    }
    void Utf8(const char*, std::string_view text) { Cell(text, false); }
    ZELIO_INLINE void Word(const char*, std::string_view word, size_t = 0) { Cell(word, true); }
    void Number(const char*, long long v) {
        char buf[kNumberRoom];
        Cell({buf, static_cast<size_t>(PutNumber(buf, v) - buf)}, true);
    }
    ZELIO_INLINE void Value(const char*, const ZelIOSignalValue& v) {
        char buf[kNumberRoom];
        Cell({buf, static_cast<size_t>(PutValue(buf, v) - buf)}, true);
    }
    ZELIO_INLINE void Time(const char*, ULONGLONG ms) {
        if (!right[column]) {  // ISO 8601, written in place
            char* p = Lead(TimeText::kRoom);
            char* end = time.Put(p, ms);
            return EndLeft(end, static_cast<size_t>(end - p));
        }
        char buf[TimeText::kRoom];
        Cell({buf, static_cast<size_t>(time.Put(buf, ms) - buf)}, true);
    }
    void Bool(const char*, bool b) { Cell(b ? "true" : "false", true); }
    // The line's end: no trailing spaces (of padding or of the last cells themselves).
    ZELIO_INLINE void EndRow() {
        size_t end = s.size();
        while (end > start && s.data()[end - 1] == ' ') --end;
        char* p = s.data() + end;
        s.Done(p);
        s.Append('\n');
    }
};

template <class Sink, class Record>
ZELIO_INLINE void WriteRecord(Sink& sink, bool controllerColumn, std::string_view controller,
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
        widths_.push_back(std::max(
            DisplayWidth(columns_[i].data(), columns_[i].data() + columns_[i].size()), floors_[i]));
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
    bool widthsKnown;  // a table's: from then on they stay as they are
    {
        std::lock_guard<std::mutex> hold(mutex_);
        Header<Record>();
        widthsKnown = headerDone_;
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
                if (i > 0 && json)
                    page->text.Append(",\n  ", 4);
                else if (i > 0)
                    page->text.Append('\n');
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
            if (widthsKnown) {
                for (size_t i = 0; i < count; ++i) {
                    TableSink sink{page->text, time, page->cell, widths_, rightAligned_};
                    sink.start = page->text.size();
                    WriteRecord(sink, ctl, controller, records[i]);
                    sink.EndRow();
                }
                break;
            }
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
        const size_t pad =
            widths_[i] - std::min(widths_[i], DisplayWidth(cell.data(), cell.data() + cell.size()));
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
            widths_[i] =
                std::max(widths_[i], DisplayWidth(row[i].data(), row[i].data() + row[i].size()));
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
