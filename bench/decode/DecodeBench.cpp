// The record decoders against what bounds them, in one run, for each record kind at 10,000,
// 100,000 and 1,000,000 records:
//   Floor    walks the record text and finds every ";" and tab;
//   Strings  makes and frees the record strings the decoder makes (SysAllocStringLen of each);
//   Swscanf  the straightforward decoder: swscanf with the same patterns on a pointer into a
//            wchar_t copy of the answer (quadratic: the C library measures the rest of the text
//            on every call), at 10,000 and 100,000 only;
//   Bounded  the same, but swscanf sees one record at a time;
//   Ours     the record array, the decoder of the kind, and freeing it all again;
//   Bytes    the same from the answer's bytes, as a search decodes an ASCII answer.
// Ours also counts its allocations per record: the one array and the strings alive behind it.
// And the library's whole path from an answer to records in the caller's hands, against the
// decoder alone on the same answer, in pages of 1,000 plain or extended signals (100 pages an
// iteration):
//   Path     SearchSignals2 (SearchSignalsEx2) of a service object bound to our connection
//            component, whose controller hands back the page's answer text: the connection's
//            hand-over of the answer, the decoder, the enumerator, RemNext in batches of 64
//            and the caller freeing each record's strings;
//   PathInPlace the same, the records read where the enumerator holds them (IZelEnumInternal's
//            GetElements, which hands over the array without a copy) rather than copied out;
//   Decoder  Bytes on the same page.
// The ratios are printed at the end, medians over the repetitions:
//
//   build/native/bin/ZelDecodeBench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true   (on one line)
//
// The heap keeps what is freed (see main).
#include "bench/ZelMedianReporter.h"
#include "com/ZelServerModule.h"
#include "connector/ZelConnectionObjects.h"
#include "platform/ZelPlatformTesting.h"
#include "search/ZelRecordDecoders.h"
#include "service/ZelIOSystemImpl.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

enum Kind { Plain, Extended, Units, Buses };

struct Answer {
    std::basic_string<OLECHAR> text;  // the records, behind the header's tab
    std::string bytes;                // the same as the controller sends them
    std::wstring wide;                // the same, for swscanf
    // Each string the decoder makes: offset and length in text.
    std::vector<std::pair<size_t, size_t>> strings;
};

// Mixed records: 70 % digital, 30 % analog, names like sig_00042.
std::string Record(Kind kind, int i) {
    char buf[256];
    const bool analog = i % 10 >= 7;
    const char* types[] = {"IOSigDI", "IOSigDO", "IOSigGI", "IOSigGO"};
    const char* type = analog ? (i % 2 ? "IOSigAI" : "IOSigAO") : types[i % 4];
    switch (kind) {
        case Plain:
            if (analog)
                std::snprintf(buf, sizeof buf, "sig_%05d;%s;%X;%X;%d.25;%d\t", i, type,
                              0x5F000000 + i, i % 1000, i % 100, 1 + i % 2);
            else
                std::snprintf(buf, sizeof buf, "sig_%05d;%s;%X;%X;%d;%d\t", i, type, 0x5F000000 + i,
                              i % 1000, i % 2, 1 + i % 2);
            break;
        case Extended:
            if (analog)
                std::snprintf(buf, sizeof buf, "sig_%05d;%s;u;1;%X;%X;%d.5;%X;%X;%d.75;V;31\t", i,
                              type, 0x5F000000 + i, i % 1000, i % 100, 0x5F000000 + i, i % 1000,
                              i % 100);
            else
                std::snprintf(buf, sizeof buf, "sig_%05d;%s;b;1;%X;%X;%d;%X;%X;%d;;3\t", i, type,
                              0x5F000000 + i, i % 1000, i % 2, 0x5F000000 + i, i % 1000, i % 2);
            break;
        case Units:
            std::snprintf(buf, sizeof buf, "unit_%05d;DNetUnit;bus_%03d;addr_%d;2;%d;3\t", i, i % 8,
                          i % 64, 1 + i % 7);
            break;
        case Buses:
            std::snprintf(buf, sizeof buf, "bus_%05d;DeviceNet;2;%d;3\t", i, 1 + i % 5);
            break;
    }
    return buf;
}

const Answer& Make(Kind kind, int n) {
    static std::map<std::pair<int, int>, Answer> cache;
    Answer& a = cache[{kind, n}];
    if (!a.text.empty()) return a;
    std::string all;
    for (int i = 0; i < n; ++i) {
        const std::string r = Record(kind, i);
        // The strings the decoder makes: the first fields, and an extended record's unit.
        size_t field = 0, start = 0;
        const size_t texts = kind == Units ? 4 : kind == Buses ? 2 : 1;
        for (size_t p = 0; p < r.size(); ++p) {
            if (r[p] != ';') continue;
            const bool unit = kind == Extended && field == 10;
            if ((field < texts || unit) && p > start)
                a.strings.emplace_back(all.size() + start, p - start);
            ++field;
            start = p + 1;
        }
        all += r;
    }
    a.text.assign(all.begin(), all.end());
    a.bytes = all;
    a.wide.assign(all.begin(), all.end());
    return a;
}

template <class Record, class Char>
void RunOurs(benchmark::State& state, Kind kind) {
    const int n = static_cast<int>(state.range(0));
    const Answer& a = Make(kind, n);
    CZelObjectBase reporter;
    const Char* text;
    const Char* end;
    if constexpr (sizeof(Char) == 1) {
        text = a.bytes.data();
        end = text + a.bytes.size();
    } else {
        text = a.text.data();
        end = text + a.text.size();
    }
    long allocations = 0;
    for (auto _ : state) {
        const LONG strings = zel::testing::LiveBstrCount();
        Record* records = zel::AllocRecordArray<Record>(static_cast<size_t>(n));
        if (zel::RecordKind<Record>::Decode(reporter, text, end, n, records) != S_OK)
            state.SkipWithError("decode failed");
        allocations = 1 + (zel::testing::LiveBstrCount() - strings);
        FreeRecordArray(records, static_cast<size_t>(n));
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["allocs_per_record"] = static_cast<double>(allocations) / n;
    state.counters["strings_per_record"] = static_cast<double>(a.strings.size()) / n;
}

// Every ";" and tab of the text, counted in blocks narrow enough for 16-bit lanes.
size_t Separators(const OLECHAR* p, size_t len) {
    size_t total = 0;
    for (size_t block = 0; block < len; block += 0x7FFF) {
        const size_t stop = len - block < 0x7FFF ? len : block + 0x7FFF;
        uint16_t count = 0;
        for (size_t i = block; i < stop; ++i)
            count += static_cast<uint16_t>((p[i] == u';') | (p[i] == u'\t'));
        total += count;
    }
    return total;
}

void Floor(benchmark::State& state, Kind kind) {
    const int n = static_cast<int>(state.range(0));
    const Answer& a = Make(kind, n);
    for (auto _ : state) benchmark::DoNotOptimize(Separators(a.text.data(), a.text.size()));
    state.SetItemsProcessed(state.iterations() * n);
}

void Strings(benchmark::State& state, Kind kind) {
    const int n = static_cast<int>(state.range(0));
    const Answer& a = Make(kind, n);
    std::vector<BSTR> made(a.strings.size());
    for (auto _ : state) {
        for (size_t i = 0; i < a.strings.size(); ++i)
            made[i] = SysAllocStringLen(a.text.data() + a.strings[i].first,
                                        static_cast<UINT>(a.strings[i].second));
        for (BSTR s : made) SysFreeString(s);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// ---- the swscanf decoders ----

BSTR Name(const wchar_t* p, size_t len) {
    OLECHAR buf[128];
    for (size_t i = 0; i < len && i < 127; ++i) buf[i] = static_cast<OLECHAR>(p[i]);
    return SysAllocStringLen(buf, static_cast<UINT>(len < 127 ? len : 127));
}

bool IsAnalogWord(const wchar_t* w, size_t len) {
    return len == 7 && std::wcsncmp(w, L"IOSigA", 6) == 0 && (w[6] == L'I' || w[6] == L'O');
}

// One record from p (NUL-terminated behind it); returns the characters consumed, 0 on failure.
// Strings made are appended to out.
size_t ScanRecord(Kind kind, const wchar_t* p, std::vector<BSTR>& out) {
    int used = -1;
    unsigned long s1, m1, v1, s2, m2, v2, access;
    unsigned short q;
    float f1, f2;
    wchar_t c;
    wchar_t fields[4][100];
    int l, ph;
    unsigned u;
    if (kind == Units || kind == Buses) {
        const int want = kind == Units ? 7 : 5;
        const int got =
            kind == Units
                ? std::swscanf(p, L"%99l[^;];%99l[^;];%99l[^;];%99l[^;];%d;%d;%u\t%n", fields[0],
                               fields[1], fields[2], fields[3], &l, &ph, &u, &used)
                : std::swscanf(p, L"%99l[^;];%99l[^;];%d;%d;%u\t%n", fields[0], fields[1], &l, &ph,
                               &u, &used);
        if (got < want || used < 0) return 0;
        for (int f = 0; f < want - 3; ++f) out.push_back(Name(fields[f], std::wcslen(fields[f])));
        return static_cast<size_t>(used);
    }
    const wchar_t* nameEnd = std::wcschr(p, L';');
    if (!nameEnd) return 0;
    out.push_back(Name(p, static_cast<size_t>(nameEnd - p)));
    const wchar_t* typeEnd = std::wcschr(nameEnd + 1, L';');
    if (!typeEnd) return 0;
    const bool analog = IsAnalogWord(nameEnd + 1, static_cast<size_t>(typeEnd - nameEnd - 1));
    const wchar_t* v = typeEnd + 1;
    int got;
    if (kind == Plain) {
        got = analog ? std::swscanf(v, L"%lx;%lx;%f;%hu\t%n", &s1, &m1, &f1, &q, &used)
                     : std::swscanf(v, L"%lx;%lx;%lu;%hu\t%n", &s1, &m1, &v1, &q, &used);
        if (got < 4 || used < 0) return 0;
    } else {
        got = analog ? std::swscanf(v, L"%lc;%hu;%lx;%lx;%f;%lx;%lx;%f;%99l[^;];%lu\t%n", &c, &q,
                                    &s1, &m1, &f1, &s2, &m2, &f2, fields[0], &access, &used)
                     : std::swscanf(v, L"%lc;%hu;%lx;%lx;%lu;%lx;%lx;%lu;%99l[^;];%lu\t%n", &c, &q,
                                    &s1, &m1, &v1, &s2, &m2, &v2, fields[0], &access, &used);
        if (got >= 10 && used >= 0) {
            out.push_back(Name(fields[0], std::wcslen(fields[0])));
        } else {
            used = -1;
            got = analog ? std::swscanf(v, L"%lc;%hu;%lx;%lx;%f;%lx;%lx;%f;;%lu\t%n", &c, &q, &s1,
                                        &m1, &f1, &s2, &m2, &f2, &access, &used)
                         : std::swscanf(v, L"%lc;%hu;%lx;%lx;%lu;%lx;%lx;%lu;;%lu\t%n", &c, &q, &s1,
                                        &m1, &v1, &s2, &m2, &v2, &access, &used);
            if (got < 9 || used < 0) return 0;
        }
    }
    return static_cast<size_t>(v - p) + static_cast<size_t>(used);
}

void Swscanf(benchmark::State& state, Kind kind, bool bounded) {
    const int n = static_cast<int>(state.range(0));
    const Answer& a = Make(kind, n);
    std::vector<BSTR> made;
    made.reserve(a.strings.size());
    wchar_t record[512];
    for (auto _ : state) {
        const wchar_t* p = a.wide.c_str();
        for (int i = 0; i < n; ++i) {
            size_t used;
            if (bounded) {
                // Only this record and its tab are visible to the C library.
                size_t len = 0;
                while (p[len] && p[len] != L'\t' && len < 510) ++len;
                std::wmemcpy(record, p, len + 1);
                record[len + 1] = 0;
                used = ScanRecord(kind, record, made);
            } else {
                used = ScanRecord(kind, p, made);
            }
            if (used == 0) {
                state.SkipWithError("swscanf decode failed");
                break;
            }
            p += used;
        }
        for (BSTR s : made) SysFreeString(s);
        made.clear();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// ---- the library's path ----

constexpr int kPage = 1000;
constexpr int kPages = 100;

// The page answer of kind as the controller sends it: header, tab, records.
const std::string& PageAnswer(Kind kind) {
    static std::map<int, std::string> answers;
    std::string& a = answers[kind];
    if (a.empty())
        a = "-noelts,all,mark,cc " + std::to_string(kPage) + ",0,0,0\t" + Make(kind, kPage).bytes;
    return a;
}

// The connection component's factory, making connections whose controller answers every
// command with the page's answer text.
class PageFactory : public IZelConnectionFactory {
  public:
    virtual ~PageFactory() = default;
    IUnknown* LookupInterface(REFIID riid) noexcept {
        static const zel::InterfaceEntry<PageFactory> kMap[] = {
            {&IID_IZelConnectionFactory, zel::CastTo<PageFactory, IZelConnectionFactory>}};
        return zel::FindInterface(this, kMap, riid);
    }
    HRESULT STDMETHODCALLTYPE CreateConnection(ZelInParams*, ZelOutParams* pOut, BSTR, REFIID riid,
                                               void** pp) override {
        zel::conn::Resolved where;
        where.name = "page";
        where.endpoint.kind = zel::conn::Endpoint::Kind::Embedded;
        if (pOut) pOut->status = S_OK;
        return zel::CreateComObject<zel::conn::CZelConnection>(
            riid, pp, where, "/page/IOSYSTEM",
            [](std::string_view, std::string_view, std::string_view options) {
                const bool extended = options.find("-Ex 1") != std::string_view::npos;
                return zel::sim::Answer{S_OK, PageAnswer(extended ? Extended : Plain), 0};
            });
    }
};

IZelIOSignalSearch* PageSearch() {
    static IZelIOSignalSearch* search = [] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        DWORD cookie = 0;
        IClassFactory* factory = zel::ClassFactory::Make(&zel::CreateInstance<PageFactory>);
        IZelIOSignalSearch* s = nullptr;
        IZelIOSystem* io = nullptr;
        BSTR url = SysAllocString(OLESTR("/page/IOSYSTEM"));
        if (!factory ||
            FAILED(CoRegisterClassObject(CLSID_ZelConnectionFactory, factory, CLSCTX_INPROC_SERVER,
                                         REGCLS_MULTIPLEUSE, &cookie)) ||
            FAILED(zel::CreateComObject<CZelIOSystem2>(IID_IZelIOSystem,
                                                       reinterpret_cast<void**>(&io))) ||
            FAILED(io->Init(url)) ||
            FAILED(io->QueryInterface(IID_IZelIOSignalSearch, reinterpret_cast<void**>(&s))))
            std::abort();
        SysFreeString(url);
        io->Release();
        return s;
    }();
    return search;
}

// One page searched and every record fetched and freed by the caller, or, in place, read where
// the enumerator holds it (IZelEnumInternal); the records fetched.
template <class Record>
long SearchPage(IZelIOSignalSearch* search, bool inPlace) {
    auto take = [inPlace](auto* page) -> long {
        long records = 0;
        if (inPlace) {
            IZelEnumInternal* internal = nullptr;
            ULONG count = 0;
            void* first = nullptr;
            if (FAILED(page->QueryInterface(IID_IZelEnumInternal,
                                            reinterpret_cast<void**>(&internal))))
                return -1;
            internal->GetElements(&count, &first);
            // What a reader does with each record at least: its name's length.
            const Record* r = static_cast<const Record*>(first);
            for (ULONG i = 0; i < count; ++i) benchmark::DoNotOptimize(SysStringLen(r[i].name));
            internal->Release();
            records = count;
        } else {
            Record batch[64];
            ULONG fetched = 0;
            do {
                page->RemNext(64, batch, &fetched);
                for (ULONG i = 0; i < fetched; ++i)
                    zel::RecordKind<Record>::Policy::destroy(&batch[i]);
                records += fetched;
            } while (fetched == 64);
        }
        page->Release();
        return records;
    };
    ZelIOSignalSearchProperties none{};
    ZelRetrievalParams rp{};
    rp.noOfElts = kPage;
    typename zel::RecordKind<Record>::Interface* page = nullptr;
    HRESULT hr;
    if constexpr (std::is_same_v<Record, ZelIOSignalObject>)
        hr = search->SearchSignals2(nullptr, none, none, &rp, &page);
    else
        hr = search->SearchSignalsEx2(nullptr, none, none, &rp, &page);
    return FAILED(hr) ? -1 : take(page);
}

template <class Record>
void Path(benchmark::State& state, bool inPlace) {
    IZelIOSignalSearch* search = PageSearch();
    for (auto _ : state)
        for (int p = 0; p < kPages; ++p)
            if (SearchPage<Record>(search, inPlace) != kPage) state.SkipWithError("search failed");
    state.SetItemsProcessed(state.iterations() * kPage * kPages);
}

template <class Record>
void PathDecoder(benchmark::State& state, Kind kind) {
    const Answer& a = Make(kind, kPage);
    CZelObjectBase reporter;
    const char* text = a.bytes.data();
    const char* end = text + a.bytes.size();
    for (auto _ : state) {
        for (int p = 0; p < kPages; ++p) {
            Record* records = zel::AllocRecordArray<Record>(kPage);
            if (zel::RecordKind<Record>::Decode(reporter, text, end, kPage, records) != S_OK)
                state.SkipWithError("decode failed");
            FreeRecordArray(records, kPage);
        }
    }
    state.SetItemsProcessed(state.iterations() * kPage * kPages);
}

template <class Record>
void Register(const char* kind, Kind k) {
    const std::string name = kind;
    benchmark::RegisterBenchmark((name + "/Floor").c_str(), Floor, k)
        ->Arg(10000)
        ->Arg(100000)
        ->Arg(1000000);
    benchmark::RegisterBenchmark((name + "/Strings").c_str(), Strings, k)
        ->Arg(10000)
        ->Arg(100000)
        ->Arg(1000000);
    benchmark::RegisterBenchmark((name + "/Swscanf").c_str(), Swscanf, k, false)->Arg(10000);
    benchmark::RegisterBenchmark((name + "/Swscanf").c_str(), Swscanf, k, false)
        ->Arg(100000)
        ->Iterations(1);
    benchmark::RegisterBenchmark((name + "/Bounded").c_str(), Swscanf, k, true)
        ->Arg(10000)
        ->Arg(100000)
        ->Arg(1000000);
    benchmark::RegisterBenchmark((name + "/Ours").c_str(), RunOurs<Record, OLECHAR>, k)
        ->Arg(10000)
        ->Arg(100000)
        ->Arg(1000000);
    benchmark::RegisterBenchmark((name + "/Bytes").c_str(), RunOurs<Record, char>, k)
        ->Arg(10000)
        ->Arg(100000)
        ->Arg(1000000);
    if constexpr (std::is_same_v<Record, ZelIOSignalObject> ||
                  std::is_same_v<Record, ZelIOSignalObjectEx>) {
        benchmark::RegisterBenchmark((name + "/Path").c_str(), Path<Record>, false);
        benchmark::RegisterBenchmark((name + "/PathInPlace").c_str(), Path<Record>, true);
        benchmark::RegisterBenchmark((name + "/Decoder").c_str(), PathDecoder<Record>, k);
    }
}

// The goals' figures: per record, medians of the runs.
class Ratios : public zel::bench::MedianReporter {
    void PrintRatios() override {
        auto ratio = [&](const char* what, const std::string& a, double aRecords,
                         const std::string& b, double bRecords, const char* goal) {
            const double x = Median(a) / aRecords, y = Median(b) / bRecords;
            if (x > 0 && y > 0)
                std::printf("%s: %.1f / %.1f ns a record = %.2f (goal %s)\n", what, x, y, x / y,
                            goal);
        };
        const double page = kPage * kPages;
        ratio("plain path / decoder", "Plain/Path", page, "Plain/Decoder", page, "<= 1.5");
        ratio("plain path in place / decoder", "Plain/PathInPlace", page, "Plain/Decoder", page,
              "<= 1.5");
        ratio("extended path / decoder", "Extended/Path", page, "Extended/Decoder", page, "<= 1.5");
        ratio("extended path in place / decoder", "Extended/PathInPlace", page, "Extended/Decoder",
              page, "<= 1.5");
        ratio("extended decode 1M / 10k, from a BSTR", "Extended/Ours/1000000", 1e6,
              "Extended/Ours/10000", 1e4, "<= 1.2");
        ratio("extended decode 1M / 10k, from bytes", "Extended/Bytes/1000000", 1e6,
              "Extended/Bytes/10000", 1e4, "<= 1.2");
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Freed memory stays in the heap, as in a client that decodes answers one after another.
    // Otherwise glibc maps every block above 32 MB afresh and trims the heap behind the freed
    // strings, so that each 1,000,000-record iteration alone pays the kernel for fresh zeroed
    // pages (the 40 MB record array, the strings) and linearity would measure the kernel.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    Register<ZelIOSignalObject>("Plain", Plain);
    Register<ZelIOSignalObjectEx>("Extended", Extended);
    Register<ZelIOUnitObject>("Units", Units);
    Register<ZelIOBusObject>("Buses", Buses);
    Ratios reporter;
    return zel::bench::RunBenchmarks(argc, argv, reporter);
}
