// Cost of handing out records, against a baseline that only duplicates the same names into a
// caller's array: RemNext in batches of 64 and Clone over 100,000 plain signal records, and what
// the object's lock adds to each call when nobody else holds it. The ratios are printed at the
// end of the run, medians over the repetitions (interleaved, so that load on the machine falls on
// the baseline and the measured runs alike):
//
//   cmake --preset native && cmake --build --preset native --target ZelEnumBench
//   build/native/bin/ZelEnumBench --benchmark_repetitions=10
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
//   (the second command on one line)
#include "enum/ZelEnum.h"

#include "bench/ZelMedianReporter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr size_t kRecords = 100000;
constexpr ULONG kBatch = 64;

using SignalEnumImpl = ZelEnumImpl<IEnumZelIOSignal, &IID_IEnumZelIOSignal, ZelIOSignalObject,
                                   _ZelCopyZelIOSignalObject, _ZelCmp<ZelIOSignalObject>,
                                   _ZelFilter<ZelIOSignalObject>>;

// Names like sig_00042, as a decoder would have allocated them.
BSTR SignalName(size_t i) {
    OLECHAR text[] = OLESTR("sig_00000");
    for (int d = 8; d >= 4; --d, i /= 10) text[d] = static_cast<OLECHAR>(OLESTR('0') + i % 10);
    return SysAllocString(text);
}

// One decoded result held by an enumerator, and the caller's array its records are fetched into.
struct Fixture {
    Fixture() : out(kRecords) {
        ZelIOSignalObject* a = zel::AllocRecordArray<ZelIOSignalObject>(kRecords);
        for (size_t i = 0; i < kRecords; ++i) {
            a[i].name = SignalName(i);
            a[i].type = ZelIOSignalType_DI;
            a[i].signalValue.bIsDigital = 1;
            a[i].signalValue.value.digital = static_cast<ULONG>(i & 1);
        }
        zel::ZelSignalEnum::Create(&object);
        object->InitRange(a, a + kRecords, nullptr, EnumFlag_TakeOwnership);
        object->QueryInterface(IID_IEnumZelIOSignal, enumerator.put_void());
        names = a;
    }
    void FreeOut() {
        for (ZelIOSignalObject& r : out) {
            SysFreeString(r.name);
            r.name = nullptr;
        }
    }

    zel::ZelSignalEnum* object = nullptr;
    zel::ComPtr<IEnumZelIOSignal> enumerator;
    const ZelIOSignalObject* names = nullptr;  // the enumerator's own records
    std::vector<ZelIOSignalObject> out;
};

Fixture& Shared() {
    static Fixture f;
    return f;
}

void FreeOutsideTiming(benchmark::State& state, Fixture& f) {
    state.PauseTiming();
    f.FreeOut();
    state.ResumeTiming();
}

void BM_Baseline_DuplicateNames(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state) {
        for (size_t i = 0; i < kRecords; ++i) f.out[i].name = SysAllocString(f.names[i].name);
        benchmark::ClobberMemory();
        FreeOutsideTiming(state, f);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

// The baseline again, into a new array of the records' size that is released after the strings,
// as a clone's is. The C library's allocator reorganises its free lists when that array comes
// and goes; this shows how much of Clone's distance to the baseline is that and not the copy.
void BM_Baseline_DuplicateNamesIntoNewArray(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state) {
        ZelIOSignalObject* a = zel::AllocRecordArray<ZelIOSignalObject>(kRecords);
        for (size_t i = 0; i < kRecords; ++i) a[i].name = SysAllocString(f.names[i].name);
        benchmark::ClobberMemory();
        state.PauseTiming();
        for (size_t i = 0; i < kRecords; ++i) SysFreeString(a[i].name);
        zel::FreeRecordArrayMemory(a);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

// fetch: one RemNext call of up to kBatch records into out at the given offset.
template <class Fetch>
void FetchAll(benchmark::State& state, Fetch fetch) {
    Fixture& f = Shared();
    for (auto _ : state) {
        f.enumerator->Reset();
        size_t at = 0;
        ULONG fetched = 0;
        while (fetch(f, at, &fetched) == S_OK) at += fetched;
        at += fetched;
        if (at != kRecords) state.SkipWithError("not every record was fetched");
        benchmark::ClobberMemory();
        FreeOutsideTiming(state, f);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_RemNext(benchmark::State& state) {
    FetchAll(state, [](Fixture& f, size_t at, ULONG* fetched) {
        return f.enumerator->RemNext(kBatch, f.out.data() + at, fetched);
    });
}

// The same calls past the object's lock, to show what the lock costs uncontended.
void BM_RemNextWithoutLock(benchmark::State& state) {
    FetchAll(state, [](Fixture& f, size_t at, ULONG* fetched) {
        return static_cast<SignalEnumImpl*>(f.object)->SignalEnumImpl::RemNext(
            kBatch, f.out.data() + at, fetched);
    });
}

void BM_Clone(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state) {
        zel::ComPtr<IEnumZelIOSignal> clone;
        if (FAILED(f.enumerator->Clone(clone.put()))) state.SkipWithError("Clone failed");
        state.PauseTiming();
        clone.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

// One uncontended enter and leave of the object's lock.
void BM_ObjectLockUncontended(benchmark::State& state) {
    zel::MultiThreadModel::ObjectRoot root;
    for (auto _ : state) {
        root.Lock();
        root.Unlock();
    }
}

BENCHMARK(BM_Baseline_DuplicateNames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_DuplicateNamesIntoNewArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemNext)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemNextWithoutLock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Clone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjectLockUncontended)->Unit(benchmark::kNanosecond);

// Prints the ratios against the baseline once every benchmark has run.
class RatioReporter : public zel::bench::MedianReporter {
  protected:
    void PrintRatios() override {
        const double base = Median("BM_Baseline_DuplicateNames");
        const double locked = Median("BM_RemNext");
        const double unlocked = Median("BM_RemNextWithoutLock");
        const double clone = Median("BM_Clone");
        const double newArray = Median("BM_Baseline_DuplicateNamesIntoNewArray");
        if (base <= 0 || locked <= 0 || unlocked <= 0 || clone <= 0 || newArray <= 0) return;
        const double calls = static_cast<double>(kRecords / kBatch + 1);  // the last one short
        std::printf("\nRatios against the baseline (medians; goal <= 1.30):\n");
        std::printf("  RemNext, batches of %lu: %.3f %s\n", static_cast<unsigned long>(kBatch),
                    locked / base, locked / base <= 1.3 ? "met" : "MISSED");
        std::printf("  Clone of %zu records:   %.3f %s\n", kRecords, clone / base,
                    clone / base <= 1.3 ? "met" : "MISSED");
        std::printf("  Clone against the baseline into a new array: %.3f\n", clone / newArray);
        // The lock's share comes from its own figure: the difference between the two fetch runs
        // is below their noise.
        const double lockNs = Median("BM_ObjectLockUncontended");
        const double callNs = locked * 1e6 / calls;
        std::printf(
            "Object lock, uncontended: %.1f ns an enter and leave, %.2f%% of a RemNext call "
            "of %.0f ns (fetch with lock / without: %.3f)\n",
            lockNs, lockNs / callNs * 100, callNs, locked / unlocked);
    }
};

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    return zel::bench::RunBenchmarks(argc, argv, reporter);
}
