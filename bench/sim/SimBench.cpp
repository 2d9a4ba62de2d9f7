// zelio-sim's answer to a paged signal search, in process, without the transport: 100,000
// generated signals listed in pages of 1,000, plain and extended records, against a copy of
// the same answer bytes measured in the same run (the floor any formatter pays to write them).
// Reports per record: the time, the time over the copy's, and the heap allocations.
#include "bench/ZelMedianReporter.h"
#include "simulator/ZelSimulator.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<uint64_t> allocations{0};

constexpr size_t kSignals = 100000;
constexpr int kPage = 1000;
constexpr double kGoalNs = 40;

std::string Options(size_t mark, bool extended) {
    const char* ex = extended ? "1" : "0";
    return "-mark " + std::to_string(mark) + " -noelts " + std::to_string(kPage) +
           " -cc 0\t-Method 0 -Invert 0 -Ex " + ex + "  -Method2 0 -Invert2 0 -Ex2 " + ex + " ";
}

zel::sim::Controller& Cell() {
    static std::unique_ptr<zel::sim::Controller> c = zel::sim::Controller::Generate(kSignals, 7);
    return *c;
}

struct Listing {
    std::vector<std::string> options;  // one per page
    std::vector<std::string> answers;  // as the controller gives them
};

const Listing& ListingOf(bool extended) {
    static Listing kinds[2];
    Listing& l = kinds[extended];
    if (l.options.empty()) {
        for (size_t mark = 0; mark < kSignals; mark += kPage) {
            l.options.push_back(Options(mark, extended));
            l.answers.push_back(Cell().Execute("Get", "SignalSearch", l.options.back()).text);
        }
    }
    return l;
}

void Copy(benchmark::State& state, bool extended) {
    const Listing& l = ListingOf(extended);
    std::string out;
    for (auto _ : state) {
        for (const std::string& a : l.answers) {
            out.assign(a);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSignals));
}

void Format(benchmark::State& state, bool extended) {
    const Listing& l = ListingOf(extended);
    zel::sim::Controller& c = Cell();
    const uint64_t before = allocations.load();
    for (auto _ : state) {
        for (const std::string& o : l.options) {
            zel::sim::Answer a = c.Execute("Get", "SignalSearch", o);
            benchmark::DoNotOptimize(a.text.data());
        }
    }
    const double records = static_cast<double>(state.iterations() * kSignals);
    state.SetItemsProcessed(static_cast<int64_t>(records));
    state.counters["allocs_per_record"] =
        static_cast<double>(allocations.load() - before) / records;
}

class RatioReporter : public zel::bench::MedianReporter {
  protected:
    void PrintRatios() override {
        // A digest of every page's text, so that runs of two builds show the same output.
        for (bool extended : {false, true}) {
            uint64_t h = 0xCBF29CE484222325ull;
            for (const std::string& a : ListingOf(extended).answers)
                for (unsigned char ch : a) h = (h ^ ch) * 0x100000001B3ull;
            std::printf("%s answers' digest: %016llx\n", extended ? "Extended" : "Plain",
                        static_cast<unsigned long long>(h));
        }
        std::printf("\nPer record (medians; goal <= %.0f ns):\n", kGoalNs);
        for (const char* kind : {"Plain", "Extended"}) {
            const double copy = Median(std::string(kind) + "Copy");
            const double format = Median(std::string(kind) + "Format");
            if (copy <= 0 || format <= 0) continue;
            const double ns = format / kSignals;
            std::printf("  %-8s  %.1f ns, %.2f times the copy of its bytes: %s\n", kind, ns,
                        format / copy, ns <= kGoalNs ? "met" : "MISSED");
        }
    }
};

}  // namespace

void* operator new(size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

int main(int argc, char** argv) {
    for (bool extended : {false, true}) {
        const std::string kind = extended ? "Extended" : "Plain";
        benchmark::RegisterBenchmark((kind + "Copy").c_str(), Copy, extended);
        benchmark::RegisterBenchmark((kind + "Format").c_str(), Format, extended);
    }
    RatioReporter reporter;
    return zel::bench::RunBenchmarks(argc, argv, reporter);
}
