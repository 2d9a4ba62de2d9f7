// Signals() over 100,000 signals through the automation collection and its enumerator, against
// the same search through the custom interfaces in the same run: SearchSignals page by page
// with RetrieveOptimal and RemNext in batches of 64. Both go through the embedded controller on
// a generated cell and read each record's name and value; the automation side through the
// vtable half (record object, get_Name, get_Value). The ratio is printed at the end, medians over
// the repetitions (interleaved, so that load on the machine falls on both alike):
//
//   cmake --preset native && cmake --build --preset native --target ZelAutomationBench
//   build/native/bin/ZelAutomationBench --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
//   (the second command on one line)
#include "automation/ZelAutoSystem.h"
#include "com/ZelComObject.h"
#include "com/ZelServerModule.h"
#include "connector/ZelConnectionObjects.h"
#include "connector/ZelText.h"
#include "service/ZelIOSystemImpl.h"
#include "simulator/ZelSimCell.h"

#include "bench/ZelBenchConnection.h"
#include "bench/ZelMedianReporter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr size_t kSignals = 100000;
constexpr ULONG kBatch = 64;

void Die(const std::string& why) {
    std::fprintf(stderr, "ZelAutomationBench: %s\n", why.c_str());
    std::exit(1);
}

// The cell, the connection component registered in this process, and one object of each kind
// bound to the cell.
struct World {
    std::string cellFile = "/tmp/zel-automation-bench-cell.json";
    zel::ComPtr<IZelIOSignalSearch> custom;
    zel::ComPtr<IZelAutoSystem> automation;

    World() {
        zel::sim::Cell cell = zel::sim::GenerateCell(kSignals, 5);
        cell.pageSize = 1000;  // a page as a controller would choose it
        std::ofstream(cellFile, std::ios::binary) << zel::sim::CellToJson(cell);
        setenv("ZELIO_CONTROLLERS", ("bench=sim:" + cellFile).c_str(), 1);
        DWORD cookie = 0;
        if (!zel::bench::RegisterConnectionFactory(&cookie))
            Die("cannot register the connection factory");
        zel::Bstr url(zel::conn::Utf8ToBstr("/bench/IOSYSTEM"));
        zel::ComPtr<IZelIOSystem> io;
        if (FAILED(zel::CreateComObject<CZelIOSystem2>(IID_IZelIOSystem, io.put_void())) ||
            FAILED(io->Init(url.get())) || FAILED(io.As(IID_IZelIOSignalSearch, &custom)))
            Die("cannot bind the service object");
        if (FAILED(
                zel::CreateComObject<CZelAutoSystem>(IID_IZelAutoSystem, automation.put_void())) ||
            FAILED(automation->Init(url.get())))
            Die("cannot bind the automation object");
    }
    ~World() { std::remove(cellFile.c_str()); }
};

World& TheWorld() {
    static World world;
    return world;
}

VARIANT Missing() {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ERROR;
    v.scode = DISP_E_PARAMNOTFOUND;
    return v;
}

// Every page through SearchSignals, every record through RemNext: the name copied out and
// freed, the value read.
void BM_CustomInterfaces(benchmark::State& state) {
    IZelIOSignalSearch* search = TheWorld().custom.get();
    ZelIOSignalObject batch[kBatch];
    for (auto _ : state) {
        size_t records = 0;
        ULONG sum = 0;
        ZelRetrievalParams rp{};
        for (;;) {
            rp.noOfElts = RetrieveOptimal;
            zel::ComPtr<IEnumZelIOSignal> page;
            if (FAILED(
                    search->SearchSignals(nullptr, ZelIOSignalSearchProperties{}, &rp, page.put())))
                Die("SearchSignals failed");
            for (;;) {
                ULONG fetched = 0;
                const HRESULT hr = page->RemNext(kBatch, batch, &fetched);
                for (ULONG i = 0; i < fetched; ++i) {
                    sum += batch[i].signalValue.value.digital + SysStringLen(batch[i].name);
                    SysFreeString(batch[i].name);
                }
                records += fetched;
                if (hr != S_OK) break;
            }
            if (rp.bLast) break;
        }
        if (records != kSignals) Die("the custom interfaces found " + std::to_string(records));
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kSignals);
}
BENCHMARK(BM_CustomInterfaces)->Unit(benchmark::kMillisecond);

// Signals() and the collection's enumerator, batches of 64: each record object asked for its
// name and value through the vtable half, then released.
void BM_AutomationCollection(benchmark::State& state) {
    IZelAutoSystem* io = TheWorld().automation.get();
    VARIANT batch[kBatch];
    for (auto _ : state) {
        size_t records = 0;
        double sum = 0;
        zel::ComPtr<IZelAutoCollection> signals;
        if (FAILED(io->Signals(Missing(), Missing(), signals.put()))) Die("Signals() failed");
        zel::ComPtr<IUnknown> unknown;
        zel::ComPtr<IEnumVARIANT> e;
        if (FAILED(signals->get__NewEnum(unknown.put())) ||
            FAILED(unknown.As(IID_IEnumVARIANT, &e)))
            Die("no enumerator");
        for (;;) {
            ULONG fetched = 0;
            const HRESULT hr = e->Next(kBatch, batch, &fetched);
            for (ULONG i = 0; i < fetched; ++i) {
                zel::ComPtr<IZelAutoSignal> s;
                batch[i].punkVal->QueryInterface(IID_IZelAutoSignal, s.put_void());
                zel::Bstr name;
                zel::Variant value;
                s->get_Name(name.put());
                s->get_Value(value.get());
                sum += value.get()->lVal + name.length();
                VariantClear(&batch[i]);
            }
            records += fetched;
            if (hr != S_OK) break;
        }
        if (records != kSignals) Die("the collection held " + std::to_string(records));
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kSignals);
}
BENCHMARK(BM_AutomationCollection)->Unit(benchmark::kMillisecond);

// Prints the ratio once every benchmark has run.
class RatioReporter : public zel::bench::MedianReporter {
  protected:
    void PrintRatios() override {
        const double custom = Median("BM_CustomInterfaces");
        const double automation = Median("BM_AutomationCollection");
        if (custom <= 0 || automation <= 0) return;
        std::printf(
            "\nSignals() over %zu signals through the collection and its enumerator, "
            "against the custom interfaces (medians; goal <= 2.00): %.3f %s\n",
            kSignals, automation / custom, automation / custom <= 2.0 ? "met" : "MISSED");
    }
};

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    return zel::bench::RunBenchmarks(argc, argv, reporter);
}
