// The benchmarks' ratios are of medians taken in the same run: this reporter prints what the
// console reporter prints, keeps each benchmark's times (or its median, when repetitions give
// one), and lets a benchmark program print its ratios once every run is in.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace zel::bench {

class MedianReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            // A benchmark with arguments by its name and arguments: "Plain/Ours/10000".
            const std::string name =
                r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
            if (r.run_type == Run::RT_Iteration)
                times_[name].push_back(r.GetAdjustedRealTime());
            else if (r.aggregate_name == "median")
                medians_[name] = r.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        PrintRatios();
    }

  protected:
    virtual void PrintRatios() = 0;
    // 0 for a benchmark that did not run.
    double Median(const std::string& name) {
        if (auto m = medians_.find(name); m != medians_.end()) return m->second;
        std::vector<double>& v = times_[name];
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

  private:
    std::map<std::string, std::vector<double>> times_;
    std::map<std::string, double> medians_;
};

// A benchmark program's main: runs what the command line selects through the reporter.
inline int RunBenchmarks(int argc, char** argv, MedianReporter& reporter) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace zel::bench
