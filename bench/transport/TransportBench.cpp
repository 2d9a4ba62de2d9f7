// A synchronous "SignalSearch" of 1,000 signals through the whole path (service object,
// connector, framing, TCP on loopback, zelio-sim's server) against each part it cannot do
// without, measured alone in the same run: a bare loopback exchange of the same sizes between
// two plain sockets, the simulator making the answer, and the service decoding it. The same
// search over the embedded endpoint, and eight threads on one object against one. The ratios
// are printed at the end.
//
//   build/<dir>/bin/ZelTransportBench --benchmark_min_time=1
#include "connector/ZelConnectionObjects.h"
#include "connector/ZelText.h"
#include "connector/ZelWire.h"
#include "module/ZelServerModule.h"
#include "platform/ZelHolders.h"
#include "service/ZelIOSystemImpl.h"
#include "simulator/ZelSimulator.h"
#include "simulator/server/ZelSimServer.h"

#include <benchmark/benchmark.h>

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
    zel::simserver::Server server{[c = controller](std::string_view a, std::string_view cmd,
                                                   std::string_view o) {
        return c->Execute(a, cmd, o);
    }};
    std::string cellFile = "/tmp/zel-transport-bench-cell.json";
    zel::ComPtr<IZelIOSystem> overTcp, embedded;
    std::string answer;
    std::size_t requestBytes = 0, answerBytes = 0;
    // The bare exchange: a client socket and the server end it talks to.
    zel::net::Socket listener, client, served;
    std::thread echo;

    World() {
        std::string why;
        if (!server.Start("127.0.0.1", 0, &why)) Die(why);
        std::ofstream(cellFile, std::ios::binary) << controller->ToJson();
        const std::string controllers = "bench=tcp://127.0.0.1:" + std::to_string(server.Port()) +
                                        ";embedded=sim:" + cellFile;
        setenv("ZELIO_CONTROLLERS", controllers.c_str(), 1);

        // The connection component as Init finds it, registered in this process.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        IClassFactory* factory =
            zel::ClassFactory::Make(&zel::CreateInstance<zel::conn::CZelConnectionFactory>);
        DWORD cookie = 0;
        if (!factory || FAILED(CoRegisterClassObject(CLSID_ZelConnectionFactory, factory,
                                                     CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                                     &cookie)))
            Die("cannot register the connection factory");
        overTcp = Bind("/bench/IOSYSTEM");
        embedded = Bind("/embedded/IOSYSTEM");

        const zel::sim::Answer a = controller->Execute("Get", "SignalSearch", kOptions);
        if (a.status != S_OK || a.text.rfind("-noelts,all,mark,cc 1000,", 0) != 0)
            Die("the search does not give 1,000 signals: " + a.text.substr(0, 80));
        answer = a.text;
        requestBytes = zel::wire::EncodeRequest(1, "Get", "/bench/IOSYSTEM", "SignalSearch", kOptions).size();
        answerBytes = zel::wire::EncodeAnswer(1, S_OK, answer).size();

        listener = zel::net::Listen("127.0.0.1", 0, &why);
        client = zel::net::Connect("127.0.0.1", listener.LocalPort(), 2000, nullptr, &why);
        served = zel::net::Accept(listener, 2000, &why);
        if (!client.Valid() || !served.Valid()) Die("no loopback pair: " + why);
        echo = std::thread([this] {
            std::vector<char> in(requestBytes), out(answerBytes, 'x');
            std::string why;
            while (ReadExactly(served, in.data(), in.size()))
                served.SendAll(out.data(), out.size(), &why);
        });
    }
    ~World() {
        client.Shutdown();
        echo.join();
        std::remove(cellFile.c_str());
    }

    static zel::ComPtr<IZelIOSystem> Bind(const char* url) {
        zel::ComPtr<IZelIOSystem> io;
        if (FAILED(zel::CreateComObject<CZelIOSystem2>(IID_IZelIOSystem, io.put_void())))
            Die("cannot make a service object");
        zel::Bstr u(zel::conn::Utf8ToBstr(url));
        if (FAILED(io->Init(u.get()))) Die(std::string("cannot bind to ") + url);
        return io;
    }
    static bool ReadExactly(zel::net::Socket& s, char* p, std::size_t n) {
        std::string why;
        while (n > 0) {
            const long got = s.Recv(p, n, &why);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
};

World& TheWorld() {
    static World w;
    return w;
}

void Search(benchmark::State& state, IZelIOSystem* io) {
    zel::ComPtr<IZelIOSignalSearch> search;
    io->QueryInterface(IID_IZelIOSignalSearch, search.put_void());
    ZelIOSignalSearchProperties none{};
    for (auto _ : state) {
        ZelRetrievalParams rp{};
        rp.noOfElts = 1000;
        zel::ComPtr<IEnumZelIOSignal> e;
        if (search->SearchSignals(nullptr, none, &rp, e.put()) != S_OK || rp.noOfElts != 1000)
            state.SkipWithError("search failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_WholeCallTcp(benchmark::State& state) { Search(state, TheWorld().overTcp.get()); }
void BM_WholeCallEmbedded(benchmark::State& state) { Search(state, TheWorld().embedded.get()); }

void BM_PartLoopbackExchange(benchmark::State& state) {
    World& w = TheWorld();
    std::vector<char> out(w.requestBytes, 'r'), in(w.answerBytes);
    std::string why;
    for (auto _ : state) {
        w.client.SendAll(out.data(), out.size(), &why);
        if (!World::ReadExactly(w.client, in.data(), in.size())) state.SkipWithError("exchange");
    }
}

void BM_PartSimulatorAnswer(benchmark::State& state) {
    World& w = TheWorld();
    for (auto _ : state) benchmark::DoNotOptimize(w.controller->Execute("Get", "SignalSearch", kOptions));
}

void BM_PartDecode(benchmark::State& state) {
    World& w = TheWorld();
    zel::ComPtr<IZelIOSignalSearch> search;
    w.overTcp->QueryInterface(IID_IZelIOSignalSearch, search.put_void());
    zel::Variant data = zel::Variant::FromBstr(zel::conn::Utf8ToBstr(w.answer));
    for (auto _ : state) {
        ZelRetrievalParams rp{};
        rp.noOfElts = 1000;
        zel::ComPtr<IEnumZelIOSignal> e;
        if (search->UnpackSearchSignals(data.get(), &rp, e.put()) != S_OK) state.SkipWithError("decode");
    }
}

BENCHMARK(BM_WholeCallTcp)->UseRealTime();
BENCHMARK(BM_PartLoopbackExchange)->UseRealTime();
BENCHMARK(BM_PartSimulatorAnswer)->UseRealTime();
BENCHMARK(BM_PartDecode)->UseRealTime();
BENCHMARK(BM_WholeCallEmbedded)->UseRealTime();
BENCHMARK(BM_WholeCallTcp)->Name("BM_ThreadsOnOneObject")->Threads(1)->Threads(8)->UseRealTime();

// Prints the figures the goals are stated in, from the runs above.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred || r.iterations == 0) continue;
            const std::string name = r.benchmark_name();
            time_[name] = r.real_accumulated_time / static_cast<double>(r.iterations);
            if (auto it = r.counters.find("items_per_second"); it != r.counters.end())
                rate_[name] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const double loop = Time("BM_PartLoopbackExchange"), sim = Time("BM_PartSimulatorAnswer"),
                     dec = Time("BM_PartDecode");
        std::printf("\nTCP whole call / (loopback + simulator + decode) = %.1f / (%.1f + %.1f + %.1f) us = %.2f (goal <= 1.25)\n",
                    Time("BM_WholeCallTcp") * 1e6, loop * 1e6, sim * 1e6, dec * 1e6,
                    Time("BM_WholeCallTcp") / (loop + sim + dec));
        std::printf("embedded whole call / (simulator + decode) = %.1f / (%.1f + %.1f) us = %.2f (goal <= 1.25)\n",
                    Time("BM_WholeCallEmbedded") * 1e6, sim * 1e6, dec * 1e6,
                    Time("BM_WholeCallEmbedded") / (sim + dec));
        const double one = Rate("BM_ThreadsOnOneObject/real_time/threads:1"),
                     eight = Rate("BM_ThreadsOnOneObject/real_time/threads:8");
        std::printf("8 threads / 1 thread on one object = %.0f / %.0f searches/s = %.2f (goal >= 4; %u cores)\n",
                    eight, one, one > 0 ? eight / one : 0.0, std::thread::hardware_concurrency());
    }

private:
    double Time(const std::string& name) { return time_[name + "/real_time"]; }
    double Rate(const std::string& name) { return rate_[name]; }
    std::map<std::string, double> time_, rate_;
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
