// A watch under a stream of changes faster than its consumer: writers change signals as fast as
// they can while the consumer takes a batch only every 10 ms. Every change must come out either
// as a delivered record or counted as coalesced, and memory must not grow with the changes; the
// resident size after the run is set against the size before it, in the same run.
//
//   build/native/bin/ZelWatchBench
#include "simulator/ZelSimulator.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr size_t kSignals = 10000;

long ResidentKb() {
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

size_t Records(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\t' ? 1 : 0;
    return n;
}

void BM_SlowConsumer(benchmark::State& state) {
    const auto duration = std::chrono::milliseconds(state.range(0));
    auto controller = zel::sim::Controller::Generate(kSignals, 5);
    // Every signal of the cell.
    const std::string all =
        "-mark 0 -noelts -1 -cc 0\t-Method 0 -Invert 0 -Ex 1  -Method2 0 -Invert2 0 -Ex2 1 ";
    double changes = 0, delivered = 0, coalesced = 0, seconds = 0, growth = 0, before = 0;
    for (auto _ : state) {
        auto watch = controller->Watch(
            all, [] {}, nullptr);
        if (!watch) {
            state.SkipWithError("no watch");
            return;
        }
        watch->Full();
        std::string records;
        uint64_t folded = 0;
        const long rssBefore = ResidentKb();
        std::atomic<bool> running{true};
        std::atomic<uint64_t> made{0};
        std::thread writer([&] {
            uint64_t i = 0;
            char options[64];
            while (running.load(std::memory_order_relaxed)) {
                std::snprintf(options, sizeof options, "-Name sig_%05zu -Value %llu",
                              static_cast<size_t>((i * 7919) % kSignals),
                              static_cast<unsigned long long>(i % 2));
                if (controller->Execute("Set", "SimSetValue", options).status == S_OK) ++i;
            }
            made = i;
        });
        uint64_t got = 0, counted = 0;
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < duration) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the slow sink
            if (watch->Take(records, folded)) got += Records(records), counted += folded;
        }
        running = false;
        writer.join();
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (watch->Take(records, folded)) got += Records(records), counted += folded;
        const long rssAfter = ResidentKb();
        changes += static_cast<double>(made.load());
        delivered += static_cast<double>(got);
        coalesced += static_cast<double>(counted);
        seconds += elapsed;
        growth += static_cast<double>(rssAfter - rssBefore);
        before += static_cast<double>(rssBefore);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["changes_per_s"] = changes / seconds;
    state.counters["delivered"] = delivered / n;
    state.counters["coalesced"] = coalesced / n;
    state.counters["lost"] = (changes - delivered - coalesced) / n;
    state.counters["rss_before_kb"] = before / n;
    state.counters["rss_growth_kb"] = growth / n;
    state.counters["rss_ratio"] = (before + growth) / before;
}

BENCHMARK(BM_SlowConsumer)->Arg(500)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
