// The tool's record writers alone: 100,000 plain signals held in memory (names, types, values,
// times and qualities as zelio-sim's generated cell has them), written in pages of 1,000 into a
// string as `zelio signals` writes them, in each format. Reports the time a record (goal at most
// 20 ns) and a digest of each output, so that two builds can be checked for the same bytes. A
// table's local times are in the zone of the run (TZ).
//
//   TZ=Europe/Helsinki build/native/bin/ZelWriterBench --benchmark_repetitions=5
#include "tools/zelio/Output.h"

#include <benchmark/benchmark.h>

#include "platform/ZelHolders.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr size_t kRecords = 100000, kPage = 1000;

struct Cell {
    std::vector<zel::Bstr> names;
    std::vector<ZelIOSignalObject> signals;
    Cell() {
        // As zelio-sim generates a cell: by the decade three DI, two DO, a GI, a GO, two AI and
        // an AO; one in twenty bad; bytes in the groups, eighths in the analog ones.
        const ZelIOSignalType decade[] = {
            ZelIOSignalType_DI, ZelIOSignalType_DI, ZelIOSignalType_DI, ZelIOSignalType_DO,
            ZelIOSignalType_DO, ZelIOSignalType_GI, ZelIOSignalType_GO, ZelIOSignalType_AI,
            ZelIOSignalType_AI, ZelIOSignalType_AO};
        std::uint64_t seed = 88172645463325252ULL;
        const auto below = [&](std::uint64_t n) {
            seed ^= seed << 13;
            seed ^= seed >> 7;
            seed ^= seed << 17;
            return seed % n;
        };
        names.reserve(kRecords);
        for (size_t i = 0; i < kRecords; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "sig_%05zu", i);
            OLECHAR wide[16];
            size_t n = 0;
            for (; name[n]; ++n) wide[n] = static_cast<OLECHAR>(name[n]);
            names.emplace_back(SysAllocStringLen(wide, static_cast<UINT>(n)));
            ZelIOSignalObject r{};
            r.name = names.back().get();
            r.type = decade[i % 10];
            r.signalValue.quality =
                below(20) == 0 ? IOSignalValueQuality_Bad : IOSignalValueQuality_Good;
            r.signalValue.time = 1700000000000ULL + below(86400000);
            r.signalValue.bIsDigital = r.type <= ZelIOSignalType_GO ? 1 : 0;
            if (r.type <= ZelIOSignalType_DO)
                r.signalValue.value.digital = static_cast<ULONG>(below(2));
            else if (r.signalValue.bIsDigital)
                r.signalValue.value.digital = static_cast<ULONG>(below(256));
            else
                r.signalValue.value.analog = static_cast<float>(below(20001)) / 8.0f - 1250.0f;
            signals.push_back(r);
        }
    }
};

const Cell& TheCell() {
    static const Cell cell;
    return cell;
}

std::uint64_t Digest(const std::string& s) {
    std::uint64_t h = 14695981039346656037ULL;  // FNV-1a
    for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    return h;
}

void Write(benchmark::State& state, zelio::Format format, zelio::TimeStyle time) {
    const Cell& cell = TheCell();
    zelio::OutputOptions o;
    o.format = format;
    o.time = time;
    std::string text;
    for (auto _ : state) {
        text.clear();
        zelio::RecordWriter writer(&text, o);
        for (size_t at = 0; at < kRecords; at += kPage)
            writer.WritePage("", cell.signals.data() + at, kPage);
        writer.Finish();
        benchmark::DoNotOptimize(text.data());
    }
    const double records = static_cast<double>(state.iterations()) * kRecords;
    state.counters["time_per_record"] =
        benchmark::Counter(records, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["bytes_per_record"] = static_cast<double>(text.size()) / kRecords;
    char digest[32];
    std::snprintf(digest, sizeof digest, "digest %016llx",
                  static_cast<unsigned long long>(Digest(text)));
    state.SetLabel(digest);
}

void BM_Json(benchmark::State& state) {
    Write(state, zelio::Format::Json, zelio::TimeStyle::Utc);
}
void BM_Ndjson(benchmark::State& state) {
    Write(state, zelio::Format::Ndjson, zelio::TimeStyle::Utc);
}
void BM_Csv(benchmark::State& state) {
    Write(state, zelio::Format::Csv, zelio::TimeStyle::Utc);
}
// A table's default: local time.
void BM_Table(benchmark::State& state) {
    Write(state, zelio::Format::Table, zelio::TimeStyle::Local);
}
void BM_TableUtc(benchmark::State& state) {
    Write(state, zelio::Format::Table, zelio::TimeStyle::Utc);
}
BENCHMARK(BM_Json)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ndjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Csv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Table)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableUtc)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
