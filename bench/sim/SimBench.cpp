// zelio-sim's answer to a paged signal search: 100,000 generated signals listed in pages of
// 1,000, plain and extended records.
//   Copy    a copy of the answers' bytes (the floor any formatter pays to write them);
//   Format  the controller making the answers, in process, without the transport;
//   Served  the same pages asked one after another over loopback TCP from zelio-sim's server
//           (version 4, as the library asks), by a plain socket that only reads the frames: the
//           CPU all the server's threads spend on the listing (the process's less the client's).
// Reports per record: the time (the server's CPU for Served), the time over the copy's, and the
// heap allocations of the whole process.
//
//   build/native/bin/ZelSimBench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include "bench/ZelMedianReporter.h"
#include "platform/ZelHost.h"
#include "simulator/ZelSimulator.h"
#include "simulator/server/ZelSimServer.h"
#include "wire/ZelWire.h"

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>

#include <atomic>
#include <ctime>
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

double CpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The controller behind zelio-sim's server, as zelio-sim runs it, and a plain socket greeted
// with version 4 that asks for the pages one after another.
class Served {
  public:
    Served() {
        std::string why;
        if (!server_.Start("127.0.0.1", 0, &why)) std::abort();
        socket_.connect({asio::ip::make_address("127.0.0.1"), server_.Port()});
        socket_.set_option(asio::ip::tcp::no_delay(true));
        asio::write(socket_, asio::buffer(zel::wire::EncodeHello(1, zel::wire::kHighestVersion)));
        ReadFrame();  // the welcome
        for (bool extended : {false, true}) {
            std::uint32_t id = 0;
            for (const std::string& o : ListingOf(extended).options)
                requests_[extended].push_back(zel::wire::EncodeRequest2(
                    ++id, 0, "Get", "/bench/IOSYSTEM", "SignalSearch", o));
        }
    }

    // One listing; false when an answer is not the controller's own text.
    bool List(bool extended, bool check) {
        const Listing& l = ListingOf(extended);
        for (size_t i = 0; i < l.answers.size(); ++i) {
            asio::write(socket_, asio::buffer(requests_[extended][i]));
            const std::string_view frame = ReadFrame();
            // Type, id, status, then the text with its length.
            constexpr size_t kTextAt = 1 + 4 + 4 + 4;
            if (frame.size() < kTextAt ||
                frame[0] != static_cast<char>(zel::wire::FrameType::Answer))
                return false;
            if (check && frame.substr(kTextAt) != l.answers[i]) return false;
        }
        return true;
    }

  private:
    // The next frame's body but heartbeats (the server sends one after a quiet interval), in a
    // buffer that is kept: no allocation once it has grown.
    std::string_view ReadFrame() {
        for (;;) {
            unsigned char length[zel::wire::kLengthBytes];
            asio::read(socket_, asio::buffer(length));
            const size_t n = size_t{length[0]} << 24 | size_t{length[1]} << 16 |
                             size_t{length[2]} << 8 | length[3];
            if (body_.size() < n) body_.resize(n);
            asio::read(socket_, asio::buffer(body_.data(), n));
            if (n != 1 || body_[0] != static_cast<char>(zel::wire::FrameType::Heartbeat))
                return {body_.data(), n};
        }
    }

    zel::simserver::Server server_{[](std::string_view a, std::string_view c, std::string_view o) {
        return Cell().Execute(a, c, o);
    }};
    asio::io_context io_;
    asio::ip::tcp::socket socket_{io_};
    std::vector<char> body_;
    std::vector<std::string> requests_[2];
};

Served& TheServer() {
    static Served s;
    return s;
}

void Serve(benchmark::State& state, bool extended) {
    Served& s = TheServer();
    if (!s.List(extended, true)) return state.SkipWithError("the server's answers differ");
    const uint64_t before = allocations.load();
    for (auto _ : state) {
        const double process = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID),
                     client = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        if (!s.List(extended, false)) state.SkipWithError("the server failed");
        state.SetIterationTime(CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process -
                               (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - client));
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
            for (const char* how : {"Format", "Served"}) {
                const double t = Median(std::string(kind) + how);
                if (copy <= 0 || t <= 0) continue;
                const double ns = t / kSignals;
                std::printf("  %-8s %-6s  %.1f ns%s, %.2f times the copy of its bytes: %s\n", kind,
                            how, ns, how[0] == 'S' ? " of the server's CPU" : "", t / copy,
                            ns <= kGoalNs ? "met" : "MISSED");
            }
        }
    }
};

}  // namespace

// None inlined: where the compiler sees a malloc and a delete together (or a new and a free) it
// takes them for a mismatch.
[[gnu::noinline]] void* operator new(size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

int main(int argc, char** argv) {
    // Every benchmark with the allocator as zelio-sim keeps it, the served ones and the rest alike.
    zel::host::LimitAllocatorArenas(4);
    for (bool extended : {false, true}) {
        const std::string kind = extended ? "Extended" : "Plain";
        benchmark::RegisterBenchmark((kind + "Copy").c_str(), Copy, extended);
        benchmark::RegisterBenchmark((kind + "Format").c_str(), Format, extended);
        benchmark::RegisterBenchmark((kind + "Served").c_str(), Serve, extended)->UseManualTime();
    }
    RatioReporter reporter;
    return zel::bench::RunBenchmarks(argc, argv, reporter);
}
