// The tool's record writers byte for byte against golden outputs: every format and time style over
// records with the awkward cases (quotes, commas, tabs, control characters, non-ASCII and lone
// surrogates, long and empty names, every type, quality and state, non-finite values), written in
// pages so that the joins between pages and a table's held-back sample are part of the output.
//
// The goldens are in tests/tool/writer/; ZEL_WRITER_GOLDEN_OUT=DIR writes what this build makes
// into DIR instead of comparing, to renew them after a deliberate change.
#include "tools/zelio/Output.h"
#include "tools/zelio/Records.h"

#include <gtest/gtest.h>

#include "platform/ZelHolders.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using zelio::Format;
using zelio::OutputOptions;
using zelio::RecordWriter;
using zelio::TimeStyle;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Compares text with the golden named name, or writes it where ZEL_WRITER_GOLDEN_OUT says.
void ExpectGolden(const std::string& name, const std::string& text) {
    if (const char* out = std::getenv("ZEL_WRITER_GOLDEN_OUT")) {
        std::ofstream(std::string(out) + "/" + name, std::ios::binary) << text;
        return;
    }
    const std::string golden = ReadFile(std::string(ZEL_WRITER_GOLDEN_DIR) + "/" + name);
    ASSERT_FALSE(golden.empty()) << "no golden " << name;
    EXPECT_EQ(golden, text) << name;
}

// Awkward names as UTF-16: the cases JSON escapes, CSV quotes and a table measures.
const std::u16string kNames[] = {
    u"sig_00000",
    u"say \"hi\" \\ back\\",
    u"a,b",
    u"tab\there",
    u"line\r\nend",
    u"\x01"
    u"ctl\x1f"
    u"\x7f",
    u"Pumpe_\u00d6lstand_\u6e29\u5ea6",
    u"clef_\U0001d11e",
    u"lone_\xd800_high",
    u"",
    std::u16string(80, u'n') + u"_long",
    u"\"",
    u"comma,and\"quote\"",
    u"C:\\io\\di_1",
};

ZelIOSignalValue Digital(ULONG v, ULONGLONG time, ZelIOSignalValueQuality q) {
    ZelIOSignalValue s{};
    s.bIsDigital = 1;
    s.value.digital = v;
    s.time = time;
    s.quality = q;
    return s;
}

ZelIOSignalValue Analog(float v, ULONGLONG time, ZelIOSignalValueQuality q) {
    ZelIOSignalValue s{};
    s.value.analog = v;
    s.time = time;
    s.quality = q;
    return s;
}

// Values of every kind: digital ones up to the largest group, analog ones of every shape.
std::vector<ZelIOSignalValue> Values() {
    const float inf = std::numeric_limits<float>::infinity();
    const ZelIOSignalValueQuality q[] = {IOSignalValueQuality_Good, IOSignalValueQuality_Bad,
                                         IOSignalValueQuality_Unknown,
                                         static_cast<ZelIOSignalValueQuality>(3)};
    const ULONGLONG times[] = {0,           1700000000000ULL,   1700023999999ULL, 951782400000ULL,
                               86399999ULL, 253402300799999ULL, 1711846800500ULL};
    std::vector<ZelIOSignalValue> v = {
        Digital(0, 0, q[0]),           Digital(1, 0, q[1]),
        Digital(4294967295u, 0, q[2]), Digital(65535, 0, q[3]),
        Analog(3.25f, 0, q[0]),        Analog(-0.1f, 0, q[1]),
        Analog(1e-38f, 0, q[2]),       Analog(3.4028235e38f, 0, q[0]),
        Analog(-0.0f, 0, q[1]),        Analog(std::nanf(""), 0, q[2]),
        Analog(inf, 0, q[0]),          Analog(-inf, 0, q[1]),
        Analog(16777216.0f, 0, q[2]),
    };
    for (size_t i = 0; i < v.size(); ++i) v[i].time = times[i % std::size(times)];
    return v;
}

// Every type, and a value no type has (one the enumeration can hold: anything else is not a
// value of it).
const ZelIOSignalType kTypes[] = {ZelIOSignalType_DI,
                                  ZelIOSignalType_DO,
                                  ZelIOSignalType_GI,
                                  ZelIOSignalType_GO,
                                  ZelIOSignalType_AI,
                                  ZelIOSignalType_AO,
                                  static_cast<ZelIOSignalType>(3)};

// The records of each kind, owning their strings.
struct Fixture {
    std::vector<zel::Bstr> strings;
    std::vector<ZelIOSignalObject> signals;
    std::vector<ZelIOSignalObjectEx> signalsEx;
    std::vector<ZelIOUnitObject> units;
    std::vector<ZelIOBusObject> buses;
    std::vector<zel::client::SignalEx> readBack;
    std::vector<zelio::WatchRecord> watch;

    BSTR Str(const std::u16string& s) {
        strings.emplace_back(SysAllocStringLen(reinterpret_cast<const OLECHAR*>(s.data()),
                                               static_cast<UINT>(s.size())));
        return strings.back().get();
    }

    Fixture() {
        const std::vector<ZelIOSignalValue> values = Values();
        const size_t n = std::max(std::size(kNames), values.size());
        const ZelIOSignalLogicalState states[] = {IOSignalLogicalState_Blocked,
                                                  IOSignalLogicalState_Unblocked,
                                                  static_cast<ZelIOSignalLogicalState>(3)};
        const ULONG access[] = {0, 0x1f, 0x2 | 0x8, 0x4, 0x1 | 0x10};
        for (size_t i = 0; i < n; ++i) {
            const std::u16string& name = kNames[i % std::size(kNames)];
            const ZelIOSignalValue& v = values[i % values.size()];
            const ZelIOSignalType type = kTypes[i % std::size(kTypes)];
            signals.push_back({Str(name), type, v});
            const ZelIOSignalValue& physical = values[(i + 3) % values.size()];
            const auto level = static_cast<ZelIOAccessLevels>(access[i % std::size(access)]);
            signalsEx.push_back({Str(name), type, v, physical, states[i % std::size(states)],
                                 Str(kNames[(i + 5) % std::size(kNames)]), level});
        }
        // A null name, which the contract allows for an empty string.
        signals.push_back({nullptr, ZelIOSignalType_DI, values[0]});

        for (size_t i = 0; i < 10; ++i) {
            units.push_back({Str(kNames[i]), Str(kNames[(i + 1) % std::size(kNames)]),
                             Str(kNames[(i + 2) % std::size(kNames)]),
                             Str(u"10.0.0." + std::u16string(1, static_cast<char16_t>(u'0' + i))),
                             static_cast<ZelIOUnitLogicalState>(i % 4),
                             static_cast<ZelIOUnitPhysicalState>(i % 8),
                             static_cast<ZelIOAccessLevels>(access[i % std::size(access)])});
            buses.push_back({Str(kNames[i]), Str(kNames[(i + 3) % std::size(kNames)]),
                             static_cast<ZelIOBusLogicalState>(i % 4),
                             static_cast<ZelIOBusPhysicalState>(i % 8),
                             static_cast<ZelIOAccessLevels>(access[i % std::size(access)])});
        }

        const char* const utf8Names[] = {"plain",    "say \"hi\" \\",          "a,b", "tab\there",
                                         "\x01\x1f", "\xc3\x96l_\xe6\xb8\xa9", ""};
        const char* const kinds[] = {"full", "change", "resumed"};
        for (size_t i = 0; i < std::size(utf8Names); ++i) {
            zel::client::SignalEx s;
            s.name = utf8Names[i];
            s.type = kTypes[i % std::size(kTypes)];
            s.state = states[i % std::size(states)];
            const ZelIOSignalValue& v = values[i * 2 % values.size()];
            s.logical.digital = v.bIsDigital != 0;
            s.logical.digitalValue = v.value.digital;
            s.logical.analogValue = v.value.analog;
            s.logical.time = v.time;
            s.logical.quality = v.quality;
            s.physical = s.logical;
            s.unit = utf8Names[(i + 1) % std::size(utf8Names)];
            s.access = static_cast<ZelIOAccessLevels>(access[i % std::size(access)]);
            readBack.push_back(s);
            watch.push_back({kinds[i % std::size(kinds)], i * 1000003ULL, s});
        }
    }
};

const Fixture& TheFixture() {
    static const Fixture fixture;
    return fixture;
}

// Writes records in pages of `page`, as a search does, from controller "c1".
template <class Record>
std::string Write(const std::vector<Record>& records, const OutputOptions& o, size_t page = 3) {
    std::string text;
    RecordWriter writer(&text, o);
    for (size_t at = 0; at < records.size(); at += page)
        writer.WritePage("c1", records.data() + at, std::min(page, records.size() - at));
    writer.Finish();
    return text;
}

struct Style {
    const char* name;
    Format format;
    TimeStyle time;
    bool controller;
};

const Style kStyles[] = {
    {"json-utc", Format::Json, TimeStyle::Utc, false},
    {"json-ms-controller", Format::Json, TimeStyle::Ms, true},
    {"ndjson-utc", Format::Ndjson, TimeStyle::Utc, false},
    {"csv-utc", Format::Csv, TimeStyle::Utc, false},
    {"csv-ms-controller", Format::Csv, TimeStyle::Ms, true},
    {"table-utc", Format::Table, TimeStyle::Utc, false},
    {"table-ms-controller", Format::Table, TimeStyle::Ms, true},
};

OutputOptions Options(const Style& s) {
    OutputOptions o;
    o.format = s.format;
    o.time = s.time;
    o.controllerColumn = s.controller;
    return o;
}

TEST(RecordWriter, EveryKindInEveryFormatMatchesItsGolden) {
    const Fixture& f = TheFixture();
    for (const Style& s : kStyles) {
        const OutputOptions o = Options(s);
        const std::string style = s.name;
        ExpectGolden("signals." + style, Write(f.signals, o));
        ExpectGolden("signals-ex." + style, Write(f.signalsEx, o));
        ExpectGolden("units." + style, Write(f.units, o));
        ExpectGolden("buses." + style, Write(f.buses, o));
        ExpectGolden("read." + style, Write(f.readBack, o));
        OutputOptions steady = o;
        steady.steady = true;
        ExpectGolden("watch." + style, Write(f.watch, steady));
    }
}

// More rows than a table holds back: the first ones set the widths, later pages stream with them
// (an awkward name after the sample overflows its column).
TEST(RecordWriter, TablePastItsSampleMatchesItsGolden) {
    const Fixture& f = TheFixture();
    std::vector<ZelIOSignalObject> many;
    for (size_t i = 0; i < RecordWriter::kTableSample + 40; ++i)
        many.push_back(f.signals[i % f.signals.size()]);
    // A watch's rows too: UTF-8 names, numbers and the steady widths of its words and values.
    std::vector<zelio::WatchRecord> watch;
    for (size_t i = 0; i < RecordWriter::kTableSample + 40; ++i)
        watch.push_back(f.watch[i % f.watch.size()]);
    for (const Style& s : kStyles) {
        if (s.format != Format::Table) continue;
        ExpectGolden(std::string("many.") + s.name, Write(many, Options(s), 17));
        OutputOptions steady = Options(s);
        steady.steady = true;
        ExpectGolden(std::string("many-watch.") + s.name, Write(watch, steady, 17));
    }
}

#ifndef _WIN32
// Local time with its offset on both sides of a change of the offset: on an hour of UTC, and
// within one (a zone half an hour off); and the first second of 1970 UTC, before 1970 there.
TEST(RecordWriter, LocalTimesMatchTheirGolden) {
    struct Zone {
        const char* name;
        const char* tz;
        ULONGLONG change;  // ms of UTC
    };
    const Zone zones[] = {
        {"helsinki", "Europe/Helsinki", 1711846800000ULL},   // 2024-03-31 03:00, +02:00 to +03:00
        {"st-johns", "America/St_Johns", 1710048600000ULL},  // 2024-03-10 02:00, -03:30 to -02:30
    };
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    for (const Zone& zone : zones) {
        setenv("TZ", zone.tz, 1);
        tzset();
        std::vector<ZelIOSignalObject> records = TheFixture().signals;
        for (size_t i = 0; i < records.size(); ++i)
            records[i].signalValue.time = zone.change - 1500 +
                                          1000 * static_cast<ULONGLONG>(i % 3) +
                                          (i / 3) * 86400000ULL * 40;
        records.back().signalValue.time = 0;
        for (const Format format : {Format::Json, Format::Csv, Format::Table}) {
            OutputOptions o;
            o.format = format;
            o.time = TimeStyle::Local;
            const std::string name = format == Format::Json  ? "json"
                                     : format == Format::Csv ? "csv"
                                                             : "table";
            ExpectGolden("local-" + std::string(zone.name) + "." + name, Write(records, o));
        }
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
#endif

// Analog values as the shortest text that reads back the same, for every eighth the writers
// write without the general conversion and for the floats on either side of that range.
TEST(RecordWriter, AnalogValuesAreTheirShortestText) {
    std::vector<float> values;
    for (int n = -262150; n <= 262150; ++n) values.push_back(static_cast<float>(n) / 8.0f);
    for (const float f : {32768.0f, -32768.0f, 32767.9f, 0.1f, 1e-3f, 1e7f, 16777216.0f,
                          std::nextafter(32768.0f, 0.0f), std::nextafter(0.125f, 1.0f)})
        values.push_back(f);
    std::vector<ZelIOSignalObject> records;
    for (const float f : values) records.push_back({nullptr, ZelIOSignalType_AI, Analog(f, 0, {})});
    OutputOptions o;
    o.format = Format::Csv;
    o.time = TimeStyle::Ms;
    const std::string text = Write(records, o, 1000);
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);  // the header
    for (const float f : values) {
        ASSERT_TRUE(std::getline(lines, line));
        char expected[32];
        const auto end = std::to_chars(expected, expected + sizeof expected, f).ptr;
        const size_t from = line.find(',', 1) + 1;
        ASSERT_EQ(line.substr(from, line.find(',', from) - from), std::string(expected, end))
            << "for " << f;
    }
}

// Nothing to write: an empty list, not nothing; after a failure with no records, nothing at all.
TEST(RecordWriter, EmptyAndFailedOutputs) {
    struct Case {
        Format format;
        bool failed;
        const char* expected;
    };
    const Case cases[] = {
        {Format::Json, false, "[]\n"},
        {Format::Ndjson, false, ""},
        {Format::Csv, false, "name,type,value,time,quality\n"},
        {Format::Table, false, "name  type  value  time  quality\n"},
        {Format::Json, true, ""},
        {Format::Csv, true, ""},
        {Format::Table, true, ""},
    };
    for (const Case& c : cases) {
        std::string text;
        OutputOptions o;
        o.format = c.format;
        RecordWriter writer(&text, o);
        writer.WritePage<ZelIOSignalObject>("c1", nullptr, 0);
        writer.Finish(c.failed);
        EXPECT_EQ(text, c.expected) << static_cast<int>(c.format) << " failed " << c.failed;
    }
}

}  // namespace
