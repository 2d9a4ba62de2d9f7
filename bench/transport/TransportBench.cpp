// A synchronous "SignalSearch" of 1,000 signals through the whole path (service object,
// connector, framing, TCP on loopback, zelio-sim's server) against each part it cannot do
// without, measured alone in the same iterations: a bare loopback exchange of the same sizes
// between two plain sockets, the simulator making the answer, and the service decoding it. The
// same search over the embedded endpoint, the same search over TLS against plain TCP (interleaved
// in each iteration), and eight threads on one object against one. And the library's paged
// listing of 100,000 plain signals over TCP (pages of 1,000, every record fetched and freed)
// against its bound in the same run: the answers' bytes over the loopback's bandwidth plus the
// decoder alone on the same answers; zelio-sim's own time for the listing beside it. The ratios
// are printed at the end.
//
//   build/<dir>/bin/ZelTransportBench --benchmark_min_time=1
//
// Eight threads against one with zelio-sim in another process, the two on separate cores:
//
//   bench/transport/threads-apart.sh build/<dir>
#include "bench/ZelBenchConnection.h"
#include "bench/ZelListing.h"
#include "search/ZelRecordDecoders.h"
#include "connector/ZelConnectionObjects.h"
#include "connector/ZelText.h"
#include "wire/ZelWire.h"
#include "com/ZelServerModule.h"
#include "platform/ZelHolders.h"
#include "service/ZelIOSystemImpl.h"
#include "simulator/ZelSimulator.h"
#include "simulator/server/ZelSimServer.h"
#include "tls/ZelTls.h"

#include <benchmark/benchmark.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

namespace {

constexpr const char* kOptions =
    "-mark 0 -noelts 1000 -cc 0\t-Method 0 -Invert 0 -Ex 0  -Method2 0 -Invert2 0 -Ex2 0 ";

void Die(const std::string& why) {
    std::fprintf(stderr, "ZelTransportBench: %s\n", why.c_str());
    std::exit(1);
}

// Everything the benchmarks share, made once.
struct World {
    std::shared_ptr<zel::sim::Controller> controller = zel::sim::Controller::Generate(20000, 3);
    zel::simserver::Server server{
        [c = controller](std::string_view a, std::string_view cmd, std::string_view o) {
            return c->Execute(a, cmd, o);
        }};
    // The same controller over TLS, with a certificate made for the run and pinned.
    zel::simserver::Server tlsServer{
        [c = controller](std::string_view a, std::string_view cmd, std::string_view o) {
            return c->Execute(a, cmd, o);
        }};
    // The listing's controller: 100,000 signals.
    std::shared_ptr<zel::sim::Controller> listed = zel::sim::Controller::Generate(100000, 3);
    zel::simserver::Server listingServer{
        [c = listed](std::string_view a, std::string_view cmd, std::string_view o) {
            return c->Execute(a, cmd, o);
        }};
    std::string cellFile = "/tmp/zel-transport-bench-cell.json";
    std::string certFile = "/tmp/zel-transport-bench.crt", keyFile = "/tmp/zel-transport-bench.key";
    zel::ComPtr<IZelIOSystem> overTcp, embedded, overTls, listing;
    std::string answer;
    std::size_t requestBytes = 0, answerBytes = 0;
    // The bare exchange: a client socket and the server end it talks to.
    asio::io_context io;
    asio::ip::tcp::socket client{io}, served{io};
    std::thread echo;

    World() {
        std::string why;
        if (!server.Start("127.0.0.1", 0, &why)) Die(why);
        if (!listingServer.Start("127.0.0.1", 0, &why)) Die(why);
        zel::tls::CertificateRequest request;
        request.names[0] = "127.0.0.1";
        zel::tls::Issued identity;
        if (!zel::tls::MakeCertificate(request, &identity, &why)) Die(why);
        std::ofstream(certFile, std::ios::binary) << identity.certificatePem;
        std::ofstream(keyFile, std::ios::binary) << identity.keyPem;
        auto context = zel::tls::Context::Server(certFile, keyFile, &why);
        if (!context) Die(why);
        tlsServer.ServeTls(std::move(context));
        if (!tlsServer.Start("127.0.0.1", 0, &why)) Die(why);
        std::ofstream(cellFile, std::ios::binary) << controller->ToJson();
        // ZEL_BENCH_CONTROLLER: the TCP object's controller elsewhere (zelio-sim --generate 20000
        // --seed 3 serves the same cell).
        const char* elsewhere = std::getenv("ZEL_BENCH_CONTROLLER");
        const std::string controllers =
            "bench=" +
            (elsewhere ? std::string(elsewhere)
                       : "tcp://127.0.0.1:" + std::to_string(server.Port())) +
            ";embedded=sim:" + cellFile +
            ";tls=tls://127.0.0.1:" + std::to_string(tlsServer.Port()) +
            ",fingerprint=SHA256:" + identity.fingerprint +
            ";listing=tcp://127.0.0.1:" + std::to_string(listingServer.Port());
        setenv("ZELIO_CONTROLLERS", controllers.c_str(), 1);

        // The connection component as Init finds it, registered in this process.
        DWORD cookie = 0;
        if (!zel::bench::RegisterConnectionFactory(&cookie))
            Die("cannot register the connection factory");
        overTcp = Bind("/bench/IOSYSTEM");
        embedded = Bind("/embedded/IOSYSTEM");
        overTls = Bind("/tls/IOSYSTEM");
        listing = Bind("/listing/IOSYSTEM");

        const zel::sim::Answer a = controller->Execute("Get", "SignalSearch", kOptions);
        if (a.status != S_OK || a.text.rfind("-noelts,all,mark,cc 1000,", 0) != 0)
            Die("the search does not give 1,000 signals: " + a.text.substr(0, 80));
        answer = a.text;
        requestBytes =
            zel::wire::EncodeRequest(1, "Get", "/bench/IOSYSTEM", "SignalSearch", kOptions).size();
        answerBytes = zel::wire::EncodeAnswer(1, S_OK, answer).size();

        asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
        client.connect(listener.local_endpoint());
        listener.accept(served);
        client.set_option(asio::ip::tcp::no_delay(true));
        served.set_option(asio::ip::tcp::no_delay(true));
        echo = std::thread([this] {
            std::vector<char> in(requestBytes), out(answerBytes, 'x');
            asio::error_code ec;
            while (asio::read(served, asio::buffer(in), ec) == in.size() && !ec)
                asio::write(served, asio::buffer(out), ec);
        });
    }
    ~World() {
        asio::error_code ignored;
        client.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        echo.join();
        std::remove(cellFile.c_str());
        std::remove(certFile.c_str());
        std::remove(keyFile.c_str());
    }

    static zel::ComPtr<IZelIOSystem> Bind(const char* url) {
        zel::ComPtr<IZelIOSystem> io;
        if (FAILED(zel::CreateComObject<CZelIOSystem2>(IID_IZelIOSystem, io.put_void())))
            Die("cannot make a service object");
        zel::Bstr u(zel::conn::Utf8ToBstr(url));
        if (FAILED(io->Init(u.get()))) Die(std::string("cannot bind to ") + url);
        return io;
    }
};

World& TheWorld() {
    static World w;
    return w;
}

// One synchronous search of 1,000 signals through io.
bool SearchOnce(IZelIOSignalSearch* search) {
    ZelIOSignalSearchProperties none{};
    ZelRetrievalParams rp{};
    rp.noOfElts = 1000;
    zel::ComPtr<IEnumZelIOSignal> e;
    return search->SearchSignals(nullptr, none, &rp, e.put()) == S_OK && rp.noOfElts == 1000;
}

zel::ComPtr<IZelIOSignalSearch> SearchOf(IZelIOSystem* io) {
    zel::ComPtr<IZelIOSignalSearch> search;
    io->QueryInterface(IID_IZelIOSignalSearch, search.put_void());
    return search;
}

// The parts, each alone.
struct Parts {
    World& w = TheWorld();
    zel::ComPtr<IZelIOSignalSearch> decoder = SearchOf(w.overTcp.get());
    zel::Variant data = zel::Variant::FromBstr(zel::conn::Utf8ToBstr(w.answer));
    std::vector<char> out = std::vector<char>(w.requestBytes, 'r'),
                      in = std::vector<char>(w.answerBytes);

    bool Exchange() {
        asio::error_code ec;
        asio::write(w.client, asio::buffer(out), ec);
        return !ec && asio::read(w.client, asio::buffer(in), ec) == in.size() && !ec;
    }
    void Simulate() {
        benchmark::DoNotOptimize(w.controller->Execute("Get", "SignalSearch", kOptions));
    }
    bool Decode() {
        ZelRetrievalParams rp{};
        rp.noOfElts = 1000;
        zel::ComPtr<IEnumZelIOSignal> e;
        return decoder->UnpackSearchSignals(data.get(), &rp, e.put()) == S_OK;
    }
};

using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The whole call and its parts, interleaved in every iteration, so that whatever the machine
// does meanwhile weighs on all of them alike. The iteration time is the whole call's.
void AgainstParts(benchmark::State& state, IZelIOSystem* io, bool overTcp) {
    Parts parts;
    const auto search = SearchOf(io);
    double whole = 0, exchange = 0, simulate = 0, decode = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!SearchOnce(search.get())) state.SkipWithError("search failed");
        const auto t1 = Clock::now();
        if (overTcp && !parts.Exchange()) state.SkipWithError("exchange failed");
        const auto t2 = Clock::now();
        parts.Simulate();
        const auto t3 = Clock::now();
        if (!parts.Decode()) state.SkipWithError("decode failed");
        const auto t4 = Clock::now();
        whole += Seconds(t1 - t0);
        exchange += Seconds(t2 - t1);
        simulate += Seconds(t3 - t2);
        decode += Seconds(t4 - t3);
        state.SetIterationTime(Seconds(t1 - t0));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["whole_us"] = whole / n * 1e6;
    if (overTcp) state.counters["loopback_us"] = exchange / n * 1e6;
    state.counters["simulator_us"] = simulate / n * 1e6;
    state.counters["decode_us"] = decode / n * 1e6;
    state.counters["ratio"] = whole / (exchange + simulate + decode);
}

void BM_TcpAgainstParts(benchmark::State& state) {
    AgainstParts(state, TheWorld().overTcp.get(), true);
}
void BM_EmbeddedAgainstParts(benchmark::State& state) {
    AgainstParts(state, TheWorld().embedded.get(), false);
}

// The search over TLS and over plain TCP, interleaved in every iteration.
void BM_TlsAgainstTcp(benchmark::State& state) {
    World& w = TheWorld();
    const auto tls = SearchOf(w.overTls.get()), tcp = SearchOf(w.overTcp.get());
    double overTls = 0, overTcp = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!SearchOnce(tls.get())) state.SkipWithError("search over TLS failed");
        const auto t1 = Clock::now();
        if (!SearchOnce(tcp.get())) state.SkipWithError("search over TCP failed");
        const auto t2 = Clock::now();
        overTls += Seconds(t1 - t0);
        overTcp += Seconds(t2 - t1);
        state.SetIterationTime(Seconds(t1 - t0));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["tls_us"] = overTls / n * 1e6;
    state.counters["tcp_us"] = overTcp / n * 1e6;
    state.counters["ratio"] = overTls / overTcp;
}

void BM_ThreadsOnOneObject(benchmark::State& state) {
    const auto search = SearchOf(TheWorld().overTcp.get());
    for (auto _ : state)
        if (!SearchOnce(search.get())) state.SkipWithError("search failed");
    state.SetItemsProcessed(state.iterations());
}

// ---- the listing of 100,000 signals ----

constexpr LONG kListPage = 1000;

// The paged listing's requests, each page's options from the mark of the one before.
std::string PageOptions(ULONG mark) {
    return "-mark " + std::to_string(mark) + " -noelts " + std::to_string(kListPage) +
           " -cc 0\t-Method 0 -Invert 0 -Ex 0  -Method2 0 -Invert2 0 -Ex2 0 ";
}

struct ListingParts {
    std::vector<std::string> options, answers;  // every page's, as zelio-sim makes them
    double bytes = 0;                           // of the answer frames
    double bandwidth = zel::bench::LoopbackBandwidth();

    explicit ListingParts(zel::sim::Controller& c) {
        ULONG mark = 0;
        for (int all = 0; !all;) {
            options.push_back(PageOptions(mark));
            answers.push_back(c.Execute("Get", "SignalSearch", options.back()).text);
            bytes += static_cast<double>(zel::wire::EncodeAnswer(1, S_OK, answers.back()).size());
            int count = 0;
            if (std::sscanf(answers.back().c_str(), "-noelts,all,mark,cc %d,%d,%u", &count, &all,
                            &mark) != 3)
                Die("a page without its header: " + answers.back().substr(0, 80));
        }
    }
    void Simulate(zel::sim::Controller& c) {
        for (const std::string& o : options)
            benchmark::DoNotOptimize(c.Execute("Get", "SignalSearch", o));
    }
    // The decoder alone on every page: the records from the bytes into an array and freed.
    bool Decode() {
        CZelObjectBase reporter;
        for (const std::string& a : answers) {
            const char* text = a.data() + a.find('\t') + 1;
            const char* end = a.data() + a.size();
            ZelIOSignalObject* records = zel::AllocRecordArray<ZelIOSignalObject>(kListPage);
            const HRESULT hr = createObjectArray(reporter, text, end, kListPage, records);
            FreeRecordArray(records, kListPage);
            if (hr != S_OK) return false;
        }
        return true;
    }
};

void BM_Listing100k(benchmark::State& state) {
    World& w = TheWorld();
    ListingParts parts(*w.listed);
    const auto search = SearchOf(w.listing.get());
    double whole = 0, simulate = 0, decode = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (zel::bench::ListAll(search.get(), kListPage) != 100000)
            state.SkipWithError("listing failed");
        const auto t1 = Clock::now();
        parts.Simulate(*w.listed);
        const auto t2 = Clock::now();
        if (!parts.Decode()) state.SkipWithError("decode failed");
        const auto t3 = Clock::now();
        whole += Seconds(t1 - t0);
        simulate += Seconds(t2 - t1);
        decode += Seconds(t3 - t2);
        state.SetIterationTime(Seconds(t1 - t0));
    }
    const double n = static_cast<double>(state.iterations());
    const double loopback = parts.bytes / parts.bandwidth;
    state.counters["library_ms"] = whole / n * 1e3;
    state.counters["loopback_ms"] = loopback * 1e3;
    state.counters["decode_ms"] = decode / n * 1e3;
    state.counters["simulator_ms"] = simulate / n * 1e3;
    state.counters["answer_MB"] = parts.bytes / 1e6;
    state.counters["ratio"] = whole / n / (loopback + decode / n);
}

BENCHMARK(BM_TcpAgainstParts)->UseManualTime();
BENCHMARK(BM_EmbeddedAgainstParts)->UseManualTime();
BENCHMARK(BM_TlsAgainstTcp)->UseManualTime();
BENCHMARK(BM_ThreadsOnOneObject)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Listing100k)->UseManualTime()->Unit(benchmark::kMillisecond);

// Prints the figures the goals are stated in, from the runs above.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred || r.iterations == 0) continue;
            for (const auto& [name, counter] : r.counters)
                counters_[r.benchmark_name() + " " + name] = counter.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // The median of repetitions where there are some.
        auto c = [&](const char* bench, const char* counter) {
            const auto median = counters_.find(std::string(bench) + "_median " + counter);
            return median != counters_.end() ? median->second
                                             : counters_[std::string(bench) + " " + counter];
        };
        const char* tcp = "BM_TcpAgainstParts/manual_time";
        const char* emb = "BM_EmbeddedAgainstParts/manual_time";
        std::printf(
            "\nTCP: whole call / (loopback + simulator + decode) = %.1f / (%.1f + %.1f + %.1f) us "
            "= %.2f (goal <= 1.25)\n",
            c(tcp, "whole_us"), c(tcp, "loopback_us"), c(tcp, "simulator_us"), c(tcp, "decode_us"),
            c(tcp, "ratio"));
        std::printf(
            "embedded: whole call / (simulator + decode) = %.1f / (%.1f + %.1f) us = %.2f (goal <= "
            "1.25)\n",
            c(emb, "whole_us"), c(emb, "simulator_us"), c(emb, "decode_us"), c(emb, "ratio"));
        const char* tls = "BM_TlsAgainstTcp/manual_time";
        std::printf("TLS: the search over TLS / over TCP = %.1f / %.1f us = %.2f (goal <= 1.3)\n",
                    c(tls, "tls_us"), c(tls, "tcp_us"), c(tls, "ratio"));
        const double one = c("BM_ThreadsOnOneObject/real_time/threads:1", "items_per_second"),
                     eight = c("BM_ThreadsOnOneObject/real_time/threads:8", "items_per_second");
        std::printf(
            "8 threads / 1 thread on one object = %.0f / %.0f searches/s = %.2f (goal >= 6; %u "
            "cores)\n",
            eight, one, one > 0 ? eight / one : 0.0, std::thread::hardware_concurrency());
        const char* list = "BM_Listing100k/manual_time";
        std::printf(
            "listing of 100,000 signals / (loopback + decode) = %.1f / (%.1f + %.1f) ms = %.2f "
            "(goal <= 2.5; zelio-sim makes the answers in %.1f ms)\n",
            c(list, "library_ms"), c(list, "loopback_ms"), c(list, "decode_ms"), c(list, "ratio"),
            c(list, "simulator_ms"));
    }

  private:
    std::map<std::string, double> counters_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TheWorld();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
