// zelio signals --json over a generated cell served by zelio-sim, against the same paged search
// done by the library alone in this process, against the physical lower bound of the whole
// listing, and the tool's peak memory for 100,000 and 1,000,000 signals (the tool streams, so the
// larger cell should cost about the same memory).
//
//   build/native/bin/ZelToolBench --benchmark_min_time=1
//
// The start beside it, against a bare process, and what a search loads (several builds alternate):
//
//   python3 bench/tool/start.py build/native/bin [main/build/native/bin]
//
// Figures, printed at the end: "tool/library" (goal at most 1.2), the same listing through the
// client layer against the library ("client layer/library"), the tool's time split into its
// start and end (zelio asking for nothing) and the listing, "tool/lower bound" (goal at
// most 5; the bound is the answers' bytes over the loopback bandwidth measured here, plus the time
// the library takes to decode those answers alone) and "peak 1M/100k" (goal at most 1.5).
#include "bench/ZelListing.h"
#include "tools/zelio/Session.h"

#include <benchmark/benchmark.h>

#include "connection/ZelConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
#include <thread>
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

// Runs zelio signals --json with its own default page size and its output thrown away, and
// `extra` (an option, or null) after it; returns its peak resident memory in KiB.
long RunTool(const std::string& url, const char* extra = nullptr) {
    const std::string zelio = ProgramDir() + "zelio";
    const char* argv[] = {zelio.c_str(), "--url", url.c_str(), "signals", "--json", extra, nullptr};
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
    const long long records = zel::bench::ListAll(session.signals(), kPageSize);
    if (records < 0) std::abort();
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

// A session bound to the 100,000-signal cell; false (and the benchmark skipped) when it fails.
bool OpenSmall(zelio::Session& session, benchmark::State& state) {
    TheCells();
    std::string why;
    if (SUCCEEDED(session.Open("/small/IOSYSTEM", &why))) return true;
    state.SkipWithError(why.c_str());
    return false;
}

void BM_LibraryPagedSearch100k(benchmark::State& state) {
    zelio::Session session;
    if (!OpenSmall(session, state)) return;
    long long records = 0;
    Timed(state, "library", [&] { records = LibraryPagedSearch(session); });
    state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_LibraryPagedSearch100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same listing through the client layer, each record converted to the caller's type.
void BM_ClientPagedSearch100k(benchmark::State& state) {
    zelio::Session session;
    if (!OpenSmall(session, state)) return;
    long long records = 0;
    Timed(state, "client", [&] {
        records = 0;
        for (const zel::client::Signal& s : session.io().Signals({}, {}, {kPageSize, {}}))
            records += !s.name.empty();
    });
    state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_ClientPagedSearch100k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ToolJson100k(benchmark::State& state) {
    TheCells();
    long peak = 0;
    Timed(state, "tool", [&] { peak = RunTool("/small/IOSYSTEM"); });
    g_peakKiB["100k"] = peak;
    state.counters["peak_KiB"] = static_cast<double>(peak);
}
BENCHMARK(BM_ToolJson100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the tool spends around the listing: starting, loading the modules, connecting, ending.
// With --limit 0 it asks for nothing.
void BM_ToolStart(benchmark::State& state) {
    TheCells();
    Timed(state, "start", [&] { RunTool("/small/IOSYSTEM", "--limit=0"); });
}
BENCHMARK(BM_ToolStart)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ToolJson1M(benchmark::State& state) {
    TheCells();
    long peak = 0;
    Timed(state, "tool1M", [&] { peak = RunTool("/large/IOSYSTEM"); });
    g_peakKiB["1M"] = peak;
    state.counters["peak_KiB"] = static_cast<double>(peak);
}
BENCHMARK(BM_ToolJson1M)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The answers of the whole paged listing, fetched once through the connection component itself.
struct Answers {
    std::vector<zel::Bstr> texts;
    double bytes = 0;
};

Answers FetchAnswers(zelio::Session& session) {
    Answers a;
    zel::ComPtr<IZelConnectionFactory> factory;
    zel::ComPtr<IZelConnection> connection;
    ZelOutParams created{};
    const zel::Bstr url = zel::client::MakeBstr("/small/IOSYSTEM");
    if (FAILED(CoCreateInstance(CLSID_ZelConnectionFactory, nullptr, CLSCTX_ALL,
                                IID_IZelConnectionFactory, factory.put_void())) ||
        FAILED(factory->CreateConnection(nullptr, &created, url.get(), IID_IZelConnection,
                                         connection.put_void())))
        std::abort();
    VariantClear(&created.data);
    const zel::Bstr get = zel::client::MakeBstr("Get"),
                    command = zel::client::MakeBstr("SignalSearch");
    ZelRetrievalParams rp{};
    do {
        const std::string options =
            "-mark " + std::to_string(rp.mark) + " -noelts " + std::to_string(kPageSize) +
            " -cc 0\t-Method 0 -Invert 0 -Ex 0  -Method2 0 -Invert2 0 -Ex2 0 ";
        const zel::Bstr text = zel::client::MakeBstr(options);
        ZelOutParams out{};
        if (FAILED(connection->Execute(nullptr, &out, get.get(), url.get(), command.get(),
                                       text.get())) ||
            out.data.vt != VT_BSTR)
            std::abort();
        a.bytes += SysStringLen(out.data.bstrVal);  // ASCII: one byte a character on the wire
        zel::ComPtr<IEnumZelIOSignal> page;
        if (FAILED(session.signals()->UnpackSearchSignals(&out.data, &rp, page.put())))
            std::abort();
        a.texts.emplace_back(out.data.bstrVal);  // the record's string is ours now
        out.data.vt = VT_EMPTY;
    } while (!rp.bLast);
    return a;
}

// The library decoding the answers alone: Unpack, every record fetched and its string freed.
void DecodeAll(zelio::Session& session, const Answers& a) {
    for (const zel::Bstr& text : a.texts) {
        zel::Variant v = zel::Variant::FromBstr(SysAllocStringLen(text.get(), text.length()));
        ZelRetrievalParams rp{};
        zel::ComPtr<IEnumZelIOSignal> page;
        if (FAILED(session.signals()->UnpackSearchSignals(v.get(), &rp, page.put()))) std::abort();
        ZelIOSignalObject batch[64];
        ULONG fetched = 0;
        do {
            page->RemNext(64, batch, &fetched);
            for (ULONG i = 0; i < fetched; ++i) SysFreeString(batch[i].name);
        } while (fetched == 64);
    }
}

double g_answerBytes = 0, g_bandwidth = 0;

void BM_LowerBound100k(benchmark::State& state) {
    zelio::Session session;
    if (!OpenSmall(session, state)) return;
    const Answers answers = FetchAnswers(session);
    g_answerBytes = answers.bytes;
    g_bandwidth = zel::bench::LoopbackBandwidth();
    Timed(state, "decode", [&] { DecodeAll(session, answers); });
    state.counters["answer_MB"] = answers.bytes / 1e6;
    state.counters["loopback_MBps"] = g_bandwidth / 1e6;
}
BENCHMARK(BM_LowerBound100k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_seconds.count("tool") && g_seconds.count("library"))
        std::printf("tool/library (100,000 signals, --json, pages of %d): %.2f (goal <= 1.2)\n",
                    kPageSize, g_seconds["tool"] / g_seconds["library"]);
    if (g_seconds.count("client") && g_seconds.count("library"))
        std::printf("client layer/library (100,000 signals, pages of %d): %.1f / %.1f ms = %.2f\n",
                    kPageSize, g_seconds["client"] * 1e3, g_seconds["library"] * 1e3,
                    g_seconds["client"] / g_seconds["library"]);
    if (g_seconds.count("tool") && g_seconds.count("start") && g_seconds.count("library"))
        std::printf("tool: %.1f ms = start and end %.1f ms + listing %.1f ms (library %.1f ms)\n",
                    g_seconds["tool"] * 1e3, g_seconds["start"] * 1e3,
                    (g_seconds["tool"] - g_seconds["start"]) * 1e3, g_seconds["library"] * 1e3);
    if (g_seconds.count("tool") && g_seconds.count("decode") && g_bandwidth > 0) {
        const double bound = g_answerBytes / g_bandwidth + g_seconds["decode"];
        std::printf(
            "tool/lower bound: %.1f ms / (%.1f MB / %.0f MB/s + decode %.1f ms) = %.1f "
            "(goal <= 5)\n",
            g_seconds["tool"] * 1e3, g_answerBytes / 1e6, g_bandwidth / 1e6,
            g_seconds["decode"] * 1e3, g_seconds["tool"] / bound);
    }
    if (g_peakKiB.count("1M") && g_peakKiB.count("100k"))
        std::printf("peak 1M/100k: %ld KiB / %ld KiB = %.2f (goal <= 1.5)\n", g_peakKiB["1M"],
                    g_peakKiB["100k"],
                    static_cast<double>(g_peakKiB["1M"]) / static_cast<double>(g_peakKiB["100k"]));
    return 0;
}
