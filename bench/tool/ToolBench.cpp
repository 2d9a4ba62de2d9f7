// zelio signals --json over a generated cell served by zelio-sim, against the same paged search
// done by the library alone in this process, and the tool's peak memory for 100,000 and 1,000,000
// signals (the tool streams, so the larger cell should cost about the same memory).
//
//   build/native/bin/ZelToolBench --benchmark_min_time=1
//
// Figures: "tool/library" (goal at most 1.5) and "peak 1M/100k" (goal at most 1.5), printed at the
// end.
#include "tools/zelio/Session.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr LONG kPageSize = 1000;

std::string ProgramDir() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string p(path, n > 0 ? static_cast<size_t>(n) : 0);
    return p.substr(0, p.rfind('/') + 1);
}

// A zelio-sim serving a generated cell on a free loopback port, for the whole run.
class SimServer {
  public:
    explicit SimServer(size_t signals) {
        const std::string sim = ProgramDir() + "zelio-sim";
        const std::string count = std::to_string(signals);
        int out[2];
        if (pipe(out) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const char* argv[] = {sim.c_str(),  "--listen",    "127.0.0.1:0",
                              "--generate", count.c_str(), nullptr};
        if (posix_spawn(&pid_, sim.c_str(), &actions, nullptr, const_cast<char**>(argv), environ) !=
            0)
            std::abort();
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        const size_t colon = line.rfind(':');
        if (colon == std::string::npos) std::abort();
        port_ = std::stoi(line.substr(colon + 1));
    }
    ~SimServer() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }

  private:
    pid_t pid_ = 0;
    int port_ = 0;
};

struct Cells {
    SimServer small{100000};
    SimServer large{1000000};
    Cells() {
        const std::string controllers = "small=tcp://127.0.0.1:" + std::to_string(small.port()) +
                                        ";large=tcp://127.0.0.1:" + std::to_string(large.port());
        setenv("ZELIO_CONTROLLERS", controllers.c_str(), 1);
    }
};

Cells& TheCells() {
    static Cells cells;
    return cells;
}

// Runs zelio with its output thrown away; returns its peak resident memory in KiB.
long RunTool(const std::string& url) {
    const std::string zelio = ProgramDir() + "zelio";
    const std::string page = std::to_string(kPageSize);
    const char* argv[] = {zelio.c_str(), "--url",       url.c_str(),  "signals",
                          "--json",      "--page-size", page.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawn(&pid, zelio.c_str(), &actions, nullptr, const_cast<char**>(argv), environ) != 0)
        std::abort();
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    return usage.ru_maxrss;
}

// The same paged search through the library: every record fetched and its strings freed.
long long LibraryPagedSearch(zelio::Session& session) {
    ZelIOSignalSearchProperties none{};
    ZelRetrievalParams rp{};
    long long records = 0;
    do {
        rp.noOfElts = kPageSize;
        zel::ComPtr<IEnumZelIOSignal> page;
        if (FAILED(session.signals()->SearchSignals2(nullptr, none, none, &rp, page.put())))
            std::abort();
        ZelIOSignalObject batch[64];
        ULONG fetched = 0;
        do {
            page->RemNext(64, batch, &fetched);
            for (ULONG i = 0; i < fetched; ++i) SysFreeString(batch[i].name);
            records += fetched;
        } while (fetched == 64);
    } while (!rp.bLast);
    return records;
}

std::map<std::string, double> g_seconds;  // mean seconds per iteration
std::map<std::string, long> g_peakKiB;

template <class F>
void Timed(benchmark::State& state, const std::string& name, F&& body) {
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        body();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    g_seconds[name] = total / static_cast<double>(state.iterations());
}

void BM_LibraryPagedSearch100k(benchmark::State& state) {
    TheCells();
    zelio::Session session;
    std::string why;
    if (FAILED(session.Open("/small/IOSYSTEM", &why))) {
        state.SkipWithError(why.c_str());
        return;
    }
    long long records = 0;
    Timed(state, "library", [&] { records = LibraryPagedSearch(session); });
    state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_LibraryPagedSearch100k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ToolJson100k(benchmark::State& state) {
    TheCells();
    long peak = 0;
    Timed(state, "tool", [&] { peak = RunTool("/small/IOSYSTEM"); });
    g_peakKiB["100k"] = peak;
    state.counters["peak_KiB"] = static_cast<double>(peak);
}
BENCHMARK(BM_ToolJson100k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ToolJson1M(benchmark::State& state) {
    TheCells();
    long peak = 0;
    Timed(state, "tool1M", [&] { peak = RunTool("/large/IOSYSTEM"); });
    g_peakKiB["1M"] = peak;
    state.counters["peak_KiB"] = static_cast<double>(peak);
}
BENCHMARK(BM_ToolJson1M)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_seconds.count("tool") && g_seconds.count("library"))
        std::printf("tool/library (100,000 signals, --json, pages of %d): %.2f (goal <= 1.5)\n",
                    kPageSize, g_seconds["tool"] / g_seconds["library"]);
    if (g_peakKiB.count("1M") && g_peakKiB.count("100k"))
        std::printf("peak 1M/100k: %ld KiB / %ld KiB = %.2f (goal <= 1.5)\n", g_peakKiB["1M"],
                    g_peakKiB["100k"],
                    static_cast<double>(g_peakKiB["1M"]) / static_cast<double>(g_peakKiB["100k"]));
    return 0;
}
