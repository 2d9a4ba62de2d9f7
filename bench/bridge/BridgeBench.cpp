// The bridge against Debian's mosquitto and zelio-sim processes, ratios of medians in one run:
//   - latency: a write on the controller until an MQTT subscriber has the bridge's message,
//     against the watch's own latency (the same write until a watch of this process has it)
//     plus twice a broker round trip (a publish until this process's subscription has it);
//     goal: at most 1;
//   - load: one bridge over many animated controllers (1,000 unless ZEL_BENCH_CONTROLLERS says
//     otherwise): changes a second taken, published and coalesced, and the process's resident
//     memory between the first and the last second (goal: flat).
//
//   taskset -c 2-9 build/native/bin/ZelBridgeBench --benchmark_repetitions=3
#include "bench/ZelMedianReporter.h"
#include "bridge/ZelBridge.h"
#include "tests/bridge/BrokerHarness.h"
#include "tests/e2e/SimProcess.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace zb = zel::bridge;
namespace zt = zel::bridge::test;
namespace zc = zel::client;

[[noreturn]] void Die(const std::string& why) {
    std::fprintf(stderr, "ZelBridgeBench: %s\n", why.c_str());
    std::exit(1);
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return 0;
}

// When a value last arrived, by whom.
struct Arrival {
    std::mutex m;
    std::condition_variable cv;
    int value = -1;
    Clock::time_point at;
    void Set(int v, Clock::time_point now = Clock::now()) {
        std::lock_guard hold(m);
        value = v;
        at = now;
        cv.notify_all();
    }
    bool WaitFor(int v, Clock::time_point* when) {
        std::unique_lock hold(m);
        if (!cv.wait_for(hold, 5s, [&] { return value == v; })) return false;
        *when = at;
        return true;
    }
};

// The load's controllers: how many, and the first of their consecutive ports.
int LoadControllers() {
    const char* n = std::getenv("ZEL_BENCH_CONTROLLERS");
    return n ? std::atoi(n) : 1000;
}
std::uint16_t LoadBase() {
    static const auto base = static_cast<std::uint16_t>(21000 + getpid() % 20000);
    return base;
}

// One controller, its bridge, a watch and a subscriber of this process.
struct World {
    zt::Broker broker;
    zel::e2e::SimProcess sim;
    std::string env;
    std::unique_ptr<zb::Bridge> bridge;
    zc::Runtime runtime;
    std::optional<zc::IOSystem> io;
    zc::Watch watch;
    Arrival watched, bridged, echoed;
    std::unique_ptr<zt::Subscriber> sub;

    World() {
        std::string why;
        if (!broker.Start(&why)) Die(why);
        if (!sim.Start({}, 0, &why)) Die(why);
        // Every controller of the run named before the first is opened: the connection
        // component reads the names once.
        env = "ZELIO_CONTROLLERS=bench=" + sim.Endpoint();
        for (int i = 0; i < LoadControllers(); ++i)
            env += ";r" + std::to_string(i) + "=tcp://127.0.0.1:" + std::to_string(LoadBase() + i);
        putenv(env.data());
        zb::BridgeOptions o;
        zb::ParseBrokerUrl(broker.Url(), &o.broker, &why);
        o.node = "bench";
        o.qos = 0;
        bridge = std::make_unique<zb::Bridge>(
            o, std::vector<zb::ControllerSpec>{{"bench", "/bench/IOSYSTEM"}});
        if (!bridge->Start(&why)) Die(why);
        auto opened = zc::IOSystem::Open("/bench/IOSYSTEM");
        if (!opened) Die(opened.error().text);
        io.emplace(std::move(opened.value()));
        zc::SignalFilter only;
        only.name = "go_weld_schedule";
        auto w = io->Watch(only, {}, [this](const zc::WatchBatch& b) {
            for (const zc::SignalEx& s : b.signals)
                watched.Set(static_cast<int>(s.logical.digitalValue));
        });
        if (!w) Die(w.error().text);
        watch = std::move(w.value());
        sub = std::make_unique<zt::Subscriber>(
            broker.port(),
            std::vector<std::string>{"zelio/bench/signals/go_weld_schedule", "bench/echo"});
        sub->OnMessage([this](const zt::Heard& h) {
            const auto now = Clock::now();
            if (h.topic == "bench/echo") return echoed.Set(std::stoi(h.payload), now);
            const auto j = nlohmann::json::parse(h.payload, nullptr, false);
            if (j.is_object()) bridged.Set(j.value("value", -1), now);
        });
    }
};

World& TheWorld() {
    static World w;
    return w;
}

// A write until `seen` has it: this process's watch, or the MQTT subscriber of the bridge's
// message.
void WriteUntil(benchmark::State& state, Arrival World::*seen, const char* missed) {
    World& w = TheWorld();
    int value = 0;
    for (auto _ : state) {
        value = (value + 1) % 200;
        const auto t0 = Clock::now();
        if (!w.io->Write("go_weld_schedule", value)) state.SkipWithError("the write failed");
        Clock::time_point at;
        if (!(w.*seen).WaitFor(value, &at)) state.SkipWithError(missed);
        state.SetIterationTime(Seconds(at - t0));
        std::this_thread::sleep_for(1ms);
    }
}

void BM_WriteToWatch(benchmark::State& state) {
    WriteUntil(state, &World::watched, "the watch did not see it");
}

void BM_WriteToSubscriber(benchmark::State& state) {
    WriteUntil(state, &World::bridged, "the subscriber did not get it");
}

// A publish until this process's own subscription has it.
void BM_BrokerRoundTrip(benchmark::State& state) {
    World& w = TheWorld();
    int value = 0;
    for (auto _ : state) {
        ++value;
        const auto t0 = Clock::now();
        if (!w.sub->Publish("bench/echo", std::to_string(value), {}, {}, 0))
            state.SkipWithError("no publish");
        Clock::time_point at;
        if (!w.echoed.WaitFor(value, &at)) state.SkipWithError("no echo");
        state.SetIterationTime(Seconds(at - t0));
        std::this_thread::sleep_for(1ms);
    }
}

BENCHMARK(BM_WriteToWatch)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_BrokerRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_WriteToSubscriber)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

// Many animated controllers through one bridge, for a few seconds.
void BM_Load(benchmark::State& state) {
    const int controllers = LoadControllers();
    const int animateMs = 15;
    World& w = TheWorld();
    const std::uint16_t base = LoadBase();
    zt::Process sim;
    if (!sim.Start(
            zel::e2e::ProgramDir() + "/zelio-sim",
            {"--listen",
             "127.0.0.1:" + std::to_string(base) + "-" + std::to_string(base + controllers - 1),
             "--generate", "64", "--animate", std::to_string(animateMs), "--max-connections",
             "8192"},
            {}, "load-sim"))
        Die("zelio-sim did not start");
    // One line per listener once it listens.
    for (int i = 0; i < 300; ++i) {
        const std::string out = sim.Stdout();
        if (std::count(out.begin(), out.end(), '\n') >= controllers) break;
        if (i == 299 || !sim.running()) Die("zelio-sim does not listen: " + sim.Stderr());
        std::this_thread::sleep_for(100ms);
    }
    std::vector<zb::ControllerSpec> specs;
    for (int i = 0; i < controllers; ++i)
        specs.push_back({"r" + std::to_string(i), "/r" + std::to_string(i) + "/IOSYSTEM"});
    zb::BridgeOptions o;
    std::string why;
    zb::ParseBrokerUrl(w.broker.Url(), &o.broker, &why);
    o.node = "load";
    o.qos = 0;
    o.root = "load";
    for (auto _ : state) {
        zb::Bridge bridge(o, specs);
        if (!bridge.Start(&why)) Die(why);
        // Until every controller is up, then a measured stretch.
        for (int i = 0; i < 600 && bridge.Counters().up < static_cast<size_t>(controllers); ++i)
            std::this_thread::sleep_for(100ms);
        std::this_thread::sleep_for(2s);
        const zb::BridgeCounters c0 = bridge.Counters();
        const long rss0 = ResidentKiB();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(10s);
        const zb::BridgeCounters c1 = bridge.Counters();
        const long rss1 = ResidentKiB();
        const double s = Seconds(Clock::now() - t0);
        bridge.Stop();
        state.SetIterationTime(s);
        state.counters["up"] = static_cast<double>(c1.up);
        state.counters["changes/s"] = (c1.signals.changes - c0.signals.changes) / s;
        state.counters["published/s"] = (c1.signals.published - c0.signals.published) / s;
        state.counters["coalesced/s"] = (c1.signals.coalesced - c0.signals.coalesced) / s;
        state.counters["messages/s"] = (c1.messages - c0.messages) / s;
        state.counters["rss_start_MiB"] = rss0 / 1024.0;
        state.counters["rss_end_MiB"] = rss1 / 1024.0;
        const auto& k = c1.signals;
        state.counters["balanced"] = k.changes == k.published + k.coalesced + k.pending ? 1 : 0;
    }
    sim.Stop();
}

BENCHMARK(BM_Load)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

class Ratios : public zel::bench::MedianReporter {
    void PrintRatios() override {
        const double watch = Median("BM_WriteToWatch"), rtt = Median("BM_BrokerRoundTrip"),
                     bridged = Median("BM_WriteToSubscriber");
        if (watch > 0 && rtt > 0 && bridged > 0)
            std::printf(
                "write to subscriber / (watch + 2 broker round trips) = %.1f / (%.1f + 2 x %.1f) "
                "us "
                "= %.2f (goal <= 1)\n",
                bridged, watch, rtt, bridged / (watch + 2 * rtt));
    }
};

}  // namespace

int main(int argc, char** argv) {
    Ratios reporter;
    return zel::bench::RunBenchmarks(argc, argv, reporter);
}
