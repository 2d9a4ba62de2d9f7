// Watches and writes over TCP against the bare loopback round trip, measured in the same run:
//   - a change made on the controller until the sink of a watch over TCP is called with it
//     (service object, connector, framing, loopback, zelio-sim's server), against a bare round
//     trip of a push's size between two plain sockets (goal: at most 1.3 times), back to back and
//     after a pause that lets the threads go idle;
//   - a synchronous WriteSignal over TCP against a bare round trip of the write's sizes plus
//     the controller's own work on the write, measured alone (goal: at most 1.25 times);
//   - one signal changed as fast as the controller takes it, through one watch over TCP whose sink
//     returns at once (goal: at least 200,000 values a second delivered), once with a sink that
//     says so (delivered on the reading thread, a window of pushes) and once with one that does
//     not; none lost that is not counted as coalesced;
//   - changes as fast as the controller takes them through one watch over TCP whose sink takes
//     10 ms a batch: none lost that is not counted as coalesced, memory flat.
// Each iteration times one event; the ratios are of the medians.
//
//   taskset -c 2-9 build/native/bin/ZelTcpWatchBench --benchmark_repetitions=5
#include "bench/ZelBenchConnection.h"
#include "bench/ZelMedianReporter.h"
#include "client/ZelClient.h"
#include "com/ZelServerModule.h"
#include "connector/ZelConnectionObjects.h"
#include "connector/ZelText.h"
#include "platform/ZelHolders.h"
#include "service/ZelIOSystemImpl.h"
#include "service/types/ZelIOWriteWatch.h"
#include "simulator/ZelSimulator.h"
#include "simulator/server/ZelSimServer.h"
#include "wire/ZelWire.h"

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char kCell[] = R"({
  "buses": [{"name": "B1", "type": "T"}],
  "units": [{"name": "U1", "type": "T", "bus": "B1", "address": "1"}],
  "signals": [
    {"name": "go", "type": "GO", "unit": "U1"},
    {"name": "gp", "type": "GO", "unit": "U1"},
    {"name": "gw", "type": "GO", "unit": "U1"},
    {"name": "g1", "type": "GO", "unit": "U1"},
    {"name": "g2", "type": "GO", "unit": "U1"},
    {"name": "g3", "type": "GO", "unit": "U1"},
    {"name": "gt", "type": "GO", "unit": "U1"}
  ]
})";

[[noreturn]] void Die(const std::string& why) {
    std::fprintf(stderr, "ZelTcpWatchBench: %s\n", why.c_str());
    std::exit(1);
}

// The sink of the watched signal: the time the connection called it with each value. It returns
// at once, and says so.
class TimingSink final : public zel::client::Object<IZelIOWatchSink, IZelIOWatchSinkInline> {
  public:
    HRESULT STDMETHODCALLTYPE OnSignals(ZelIOWatchBatch* b) override {
        const auto now = Clock::now();
        if (b->status != S_OK || b->count != 1) return S_OK;
        std::lock_guard lock(m_);
        value_ = b->signals[0].logicalValue.value.digital;
        at_ = now;
        cv_.notify_one();
        return S_OK;
    }
    // When the sink got value, waiting for it (false after a second without).
    bool WaitFor(unsigned value, Clock::time_point* at) {
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, std::chrono::seconds(1), [&] { return value_ == value; }))
            return false;
        *at = at_;
        return true;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    unsigned value_ = ~0u;
    Clock::time_point at_;
};

// A bare exchange between two plain sockets on loopback: the far end answers each message of
// request bytes with one of answer bytes.
class Echo {
  public:
    Echo(std::size_t request, std::size_t answer) : out_(request, 'r'), in_(answer) {
        asio::ip::tcp::acceptor listener(io_, {asio::ip::make_address("127.0.0.1"), 0});
        client_.connect(listener.local_endpoint());
        listener.accept(served_);
        client_.set_option(asio::ip::tcp::no_delay(true));
        served_.set_option(asio::ip::tcp::no_delay(true));
        far_ = std::thread([this, request, answer] {
            std::vector<char> in(request), out(answer, 'x');
            asio::error_code ec;
            while (asio::read(served_, asio::buffer(in), ec) == in.size() && !ec)
                asio::write(served_, asio::buffer(out), ec);
        });
    }
    ~Echo() {
        asio::error_code ignored;
        client_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        far_.join();
    }
    bool RoundTrip() {
        asio::error_code ec;
        asio::write(client_, asio::buffer(out_), ec);
        return !ec && asio::read(client_, asio::buffer(in_), ec) == in_.size() && !ec;
    }

  private:
    asio::io_context io_;
    asio::ip::tcp::socket client_{io_}, served_{io_};
    std::vector<char> out_, in_;
    std::thread far_;
};

struct World {
    std::shared_ptr<zel::sim::Controller> controller;
    zel::simserver::Server server;
    zel::ComPtr<IZelIOSystem> io;
    zel::ComPtr<IZelIOSignalAccess> access;
    zel::ComPtr<IZelIOWatch> watch;
    const zel::ComPtr<TimingSink> sink = zel::client::Make<TimingSink>();
    ULONG cookie = 0;
    std::unique_ptr<Echo> push, write;  // of a push and its acknowledgement, of a write

    World() {
        std::string why;
        controller = zel::sim::Controller::FromJson(kCell, &why);
        if (!controller) Die(why);
        auto c = controller;
        if (server.Listen(
                "127.0.0.1", 0,
                [c](std::string_view a, std::string_view cmd, std::string_view o) {
                    return c->Execute(a, cmd, o);
                },
                &why,
                [c](std::string_view o, std::function<void()> wake, zel::sim::Answer* refusal) {
                    return c->Watch(o, std::move(wake), refusal);
                }) < 0)
            Die(why);
        server.Run();
        setenv("ZELIO_CONTROLLERS",
               ("bench=tcp://127.0.0.1:" + std::to_string(server.Port())).c_str(), 1);
        DWORD registration = 0;
        if (!zel::bench::RegisterConnectionFactory(&registration))
            Die("cannot register the connection factory");
        if (FAILED(zel::CreateComObject<CZelIOSystem2>(IID_IZelIOSystem, io.put_void())))
            Die("cannot make a service object");
        zel::Bstr url(zel::conn::Utf8ToBstr("/bench/IOSYSTEM"));
        if (FAILED(io->Init(url.get()))) Die("cannot bind");
        io->QueryInterface(IID_IZelIOSignalAccess, access.put_void());
        io->QueryInterface(IID_IZelIOWatch, watch.put_void());
        zel::Bstr name(zel::conn::Utf8ToBstr("go"));
        ZelIOSignalSearchProperties byName{};
        byName.method = 0x01;
        byName.name = name.get();
        if (!access || !watch || FAILED(watch->StartWatch(byName, {}, sink.get(), &cookie)))
            Die("cannot watch");

        const auto record = controller->Execute("Get", "SignalSearch",
                                                "-mark 0 -noelts -1 -cc 0\t-Method 1 -Invert 0 "
                                                "-Ex 1 -Name go -Method2 0 -Invert2 0 -Ex2 1 ");
        push = std::make_unique<Echo>(
            zel::wire::EncodePushDone(1).size(),
            zel::wire::EncodePush(1, false, 0, record.text.substr(record.text.find('\t') + 1))
                .size());
        write =
            std::make_unique<Echo>(zel::wire::EncodeRequest(1, "Set", "/bench/IOSYSTEM",
                                                            "SignalWrite", "-Name gw -Value 999")
                                       .size(),
                                   zel::wire::EncodeAnswer(1, S_OK, "").size());
    }
    ~World() { watch->StopWatch(cookie); }
};

World& TheWorld() {
    static World w;
    return w;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Changes signals as fast as the controller takes them for ms on a thread of its own; the
// changes made and the seconds it took. names: the signals in turn.
std::pair<std::uint64_t, double> ChangeFor(zel::sim::Controller& controller, std::int64_t ms,
                                           const std::vector<std::string>& names) {
    std::atomic<bool> running{true};
    std::uint64_t made = 0;
    std::thread writer([&] {
        std::uint64_t i = 0;
        char options[48];
        while (running.load(std::memory_order_relaxed)) {
            std::snprintf(options, sizeof options, "-Name %s -Value %llu",
                          names[i % names.size()].c_str(),
                          static_cast<unsigned long long>(i / names.size() % 1000));
            if (controller.Execute("Set", "SimSetValue", options).status == S_OK) ++i;
        }
        made = i;
    });
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    running = false;
    writer.join();
    return {made, Seconds(Clock::now() - start)};
}

// Changes come one after another as soon as the sink has the last (its acknowledgement may still
// be on its way, and the next push then waits for it), or each after a pause that lets every
// thread go idle; the round trips they are set against come the same way.
constexpr auto kPause = std::chrono::microseconds(300);

void RoundTrips(benchmark::State& state, Echo& echo, bool pause) {
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!echo.RoundTrip()) state.SkipWithError("exchange failed");
        state.SetIterationTime(Seconds(Clock::now() - t0));
        if (pause) std::this_thread::sleep_for(kPause);
    }
}

void BM_BareRoundTrip(benchmark::State& state) {
    RoundTrips(state, *TheWorld().push, false);
}
void BM_BareRoundTripPaused(benchmark::State& state) {
    RoundTrips(state, *TheWorld().push, true);
}

// From the change on the controller to the sink's call with it.
void ChangesToSink(benchmark::State& state, bool pause) {
    World& w = TheWorld();
    unsigned value = 1000;
    for (auto _ : state) {
        ++value;
        const std::string options = "-Name go -Value " + std::to_string(value);
        const auto t0 = Clock::now();
        if (w.controller->Execute("Set", "SimSetValue", options).status != S_OK)
            state.SkipWithError("the change failed");
        Clock::time_point at;
        if (!w.sink->WaitFor(value, &at)) state.SkipWithError("the change did not arrive");
        state.SetIterationTime(Seconds(at - t0));
        if (pause) std::this_thread::sleep_for(kPause);
    }
}

void BM_ChangeToSink(benchmark::State& state) {
    ChangesToSink(state, false);
}
void BM_ChangeToSinkPaused(benchmark::State& state) {
    ChangesToSink(state, true);
}

// A plain socket that speaks the protocol to the server, for the server's part alone.
class PlainClient {
  public:
    explicit PlainClient(std::uint16_t port) {
        s_.connect({asio::ip::make_address("127.0.0.1"), port});
        s_.set_option(asio::ip::tcp::no_delay(true));
    }
    void Write(const std::string& bytes) { asio::write(s_, asio::buffer(bytes)); }
    // The next frame, read with blocking reads; false when the server closed.
    bool Next(zel::wire::Frame* f) {
        std::string why;
        char buffer[4096];
        asio::error_code ec;
        while (reader_.Next(f, &why) != zel::wire::FrameReader::Result::Frame) {
            const std::size_t n = s_.read_some(asio::buffer(buffer), ec);
            if (ec) return false;
            reader_.Feed(buffer, n);
        }
        return true;
    }

  private:
    asio::io_context io_;
    asio::ip::tcp::socket s_{io_};
    zel::wire::FrameReader reader_;
};

// The server's part alone: from the change to its push on a plain socket that watches, which
// acknowledges each push at once.
void BM_ChangeToPushPaused(benchmark::State& state) {
    World& w = TheWorld();
    PlainClient s(w.server.Port());
    s.Write(zel::wire::EncodeHello(1, 3) +
            zel::wire::EncodeRequest(1, "Get", "/bench/IOSYSTEM", "WatchStart",
                                     "-mark 0 -noelts -1 -cc 0\t-Method 1 -Invert 0 -Ex 1 -Name gp "
                                     "-Method2 0 -Invert2 0 -Ex2 1 "));
    zel::wire::Frame f;
    for (int i = 0; i < 3; ++i)  // welcome, answer, full push
        if (!s.Next(&f)) return state.SkipWithError("no watch");
    const std::string done = zel::wire::EncodePushDone(1);
    s.Write(done);
    unsigned value = 5000;
    for (auto _ : state) {
        const std::string options = "-Name gp -Value " + std::to_string(++value);
        const auto t0 = Clock::now();
        w.controller->Execute("Set", "SimSetValue", options);
        if (!s.Next(&f) || f.type != zel::wire::FrameType::Push) state.SkipWithError("no push");
        state.SetIterationTime(Seconds(Clock::now() - t0));
        s.Write(done);
        std::this_thread::sleep_for(kPause);
    }
}

// The server's part alone of a watch on one signal changed as fast as the controller takes it:
// the pushes a plain socket gets a second when it allows the whole window and gives back a
// quarter of it at a time.
void BM_OneSignalToPlainSocket(benchmark::State& state) {
    World& w = TheWorld();
    PlainClient s(w.server.Port());
    s.Write(
        zel::wire::EncodeHello(1, zel::wire::kWindowVersion) +
        zel::wire::EncodeRequest2(1, 0, "Get", "/bench/IOSYSTEM", "WatchStart",
                                  "-mark 0 -noelts -1 -cc 0\t-Method 1 -Invert 0 -Ex 1 -Name gt "
                                  "-Method2 0 -Invert2 0 -Ex2 1 "));
    zel::wire::Frame f;
    for (int i = 0; i < 3; ++i)  // welcome, answer, full push
        if (!s.Next(&f)) return state.SkipWithError("no watch");
    constexpr std::uint32_t kWindow = zel::wire::kMaxPushWindow;
    s.Write(zel::wire::EncodePushCredit(1, kWindow));
    std::uint64_t pushes = 0, values = 0;
    double seconds = 0;
    for (auto _ : state) {
        std::atomic<bool> running{true};
        std::thread reader([&] {
            std::uint32_t returned = 0;
            while (running && s.Next(&f)) {
                if (f.type != zel::wire::FrameType::Push) continue;
                ++pushes;
                values += 1 + f.coalesced;
                if (++returned == kWindow / 4) {
                    s.Write(zel::wire::EncodePushCredit(1, returned));
                    returned = 0;
                }
            }
        });
        const auto [made, took] = ChangeFor(*w.controller, state.range(0), {"gt"});
        seconds += took;
        running = false;
        w.controller->Execute("Set", "SimSetValue", "-Name gt -Value 1001");  // the last push
        reader.join();
    }
    state.counters["pushes_per_s"] = static_cast<double>(pushes) / seconds;
}

// The server's part of a write: the same request from a plain socket, which reads its answer
// with blocking reads, as the bare round trip does.
void BM_WriteFromPlainSocket(benchmark::State& state) {
    World& w = TheWorld();
    PlainClient s(w.server.Port());
    s.Write(zel::wire::EncodeHello(1, 3));
    zel::wire::Frame f;
    if (!s.Next(&f)) return state.SkipWithError("no welcome");
    std::uint32_t id = 0;
    for (auto _ : state) {
        ++id;
        const std::string request =
            zel::wire::EncodeRequest(id, "Set", "/bench/IOSYSTEM", "SignalWrite",
                                     "-Name gw -Value " + std::to_string(id % 1000));
        const auto t0 = Clock::now();
        s.Write(request);
        if (!s.Next(&f) || f.id != id || f.status != S_OK) state.SkipWithError("the write failed");
        state.SetIterationTime(Seconds(Clock::now() - t0));
    }
}

void BM_BareWriteRoundTrip(benchmark::State& state) {
    RoundTrips(state, *TheWorld().write, false);
}

// The controller's own work on the same write, in this process.
void BM_WriteOnController(benchmark::State& state) {
    World& w = TheWorld();
    unsigned value = 0;
    for (auto _ : state) {
        const std::string options = "-Name gw -Value " + std::to_string(++value % 1000);
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(w.controller->Execute("Set", "SignalWrite", options));
        state.SetIterationTime(Seconds(Clock::now() - t0));
    }
}

void BM_WriteOverTcp(benchmark::State& state) {
    World& w = TheWorld();
    zel::Bstr name(zel::conn::Utf8ToBstr("gw"));
    unsigned value = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (w.access->WriteSignal(nullptr, name.get(), ++value % 1000) != S_OK)
            state.SkipWithError("the write failed");
        state.SetIterationTime(Seconds(Clock::now() - t0));
    }
}

long ResidentKb() {
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Counts what a watch over TCP delivers and returns at once; Inline says so to the connection.
template <class... Marker>
class CountingSink final : public zel::client::Object<IZelIOWatchSink, Marker...> {
  public:
    HRESULT STDMETHODCALLTYPE OnSignals(ZelIOWatchBatch* b) override {
        if (b->status == S_OK && !b->full) {
            records.store(records.load(std::memory_order_relaxed) + b->count,
                          std::memory_order_relaxed);
            coalesced.store(coalesced.load(std::memory_order_relaxed) + b->coalesced,
                            std::memory_order_relaxed);
        }
        return S_OK;
    }
    std::atomic<std::uint64_t> records{0}, coalesced{0};
};

// One signal changed as fast as the controller takes it, one watch whose sink returns at once:
// the values it delivers a second, and that none is lost uncounted.
template <class Sink>
void OneSignalAsFastAsItChanges(benchmark::State& state) {
    World& w = TheWorld();
    const auto sink = zel::client::Make<Sink>();
    zel::Bstr name(zel::conn::Utf8ToBstr("gt"));
    ZelIOSignalSearchProperties byName{};
    byName.method = 0x01;
    byName.name = name.get();
    ULONG cookie = 0;
    if (FAILED(w.watch->StartWatch(byName, {}, sink.get(), &cookie)))
        return state.SkipWithError("cannot watch");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the full batch
    std::uint64_t changes = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto [made, took] = ChangeFor(*w.controller, state.range(0), {"gt"});
        changes += made;
        seconds += took;
    }
    // The last changes arrive within a batch or two.
    for (int i = 0; i < 100 && sink->records + sink->coalesced < changes; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    w.watch->StopWatch(cookie);
    state.counters["changes_per_s"] = static_cast<double>(changes) / seconds;
    state.counters["values_per_s"] = static_cast<double>(sink->records) / seconds;
    state.counters["lost"] =
        static_cast<double>(changes) - static_cast<double>(sink->records + sink->coalesced);
}

void BM_OneSignalInlineSink(benchmark::State& state) {
    OneSignalAsFastAsItChanges<CountingSink<IZelIOWatchSinkInline>>(state);
}
void BM_OneSignalThreadedSink(benchmark::State& state) {
    OneSignalAsFastAsItChanges<CountingSink<>>(state);
}

// Counts what a watch over TCP delivers, taking 10 ms over every batch.
class SlowSink final : public zel::client::Object<IZelIOWatchSink> {
  public:
    HRESULT STDMETHODCALLTYPE OnSignals(ZelIOWatchBatch* b) override {
        if (b->status == S_OK && !b->full) {
            records += b->count;
            coalesced += b->coalesced;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return S_OK;
    }
    std::atomic<std::uint64_t> records{0}, coalesced{0};
};

// Writers change three signals as fast as the controller takes it while the sink takes 10 ms a
// batch: every change arrives or is counted as coalesced, and memory stays where it was.
void BM_SlowSinkOverTcp(benchmark::State& state) {
    World& w = TheWorld();
    const auto sink = zel::client::Make<SlowSink>();
    zel::Bstr pattern(zel::conn::Utf8ToBstr("g?"));
    ZelIOSignalSearchProperties byName{};
    byName.method = 0x01;
    byName.name = pattern.get();
    ULONG cookie = 0;
    if (FAILED(w.watch->StartWatch(byName, {}, sink.get(), &cookie)))
        return state.SkipWithError("cannot watch");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the full batch
    const long before = ResidentKb();
    std::uint64_t changes = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto [made, took] = ChangeFor(*w.controller, state.range(0), {"g1", "g2", "g3"});
        changes += made;
        seconds += took;
    }
    // The last changes arrive within a batch or two.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long after = ResidentKb();
    w.watch->StopWatch(cookie);
    state.counters["changes_per_s"] = static_cast<double>(changes) / seconds;
    state.counters["lost"] =
        static_cast<double>(changes) - static_cast<double>(sink->records + sink->coalesced);
    state.counters["rss_growth_kb"] = static_cast<double>(after - before);
    state.counters["rss_ratio"] = static_cast<double>(after) / static_cast<double>(before);
}

BENCHMARK(BM_BareRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChangeToSink)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareRoundTripPaused)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChangeToSinkPaused)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChangeToPushPaused)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareWriteRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteOnController)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteOverTcp)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteFromPlainSocket)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneSignalToPlainSocket)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneSignalInlineSink)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneSignalThreadedSink)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlowSinkOverTcp)->Arg(500)->Arg(4000)->Iterations(1)->Unit(benchmark::kMillisecond);

class Ratios : public zel::bench::MedianReporter {
    void PrintRatios() override {
        const double rtt = Median("BM_BareRoundTrip"), change = Median("BM_ChangeToSink"),
                     rttPaused = Median("BM_BareRoundTripPaused"),
                     changePaused = Median("BM_ChangeToSinkPaused"),
                     writeRtt = Median("BM_BareWriteRoundTrip"),
                     work = Median("BM_WriteOnController"), write = Median("BM_WriteOverTcp");
        if (rtt > 0 && change > 0)
            std::printf("change to sink / bare round trip = %.1f / %.1f us = %.2f (goal <= 1.3)\n",
                        change, rtt, change / rtt);
        if (rttPaused > 0 && changePaused > 0)
            std::printf(
                "after a pause: %.1f / %.1f us = %.2f; the server's part, change to push on a "
                "plain socket: %.1f us\n",
                changePaused, rttPaused, changePaused / rttPaused, Median("BM_ChangeToPushPaused"));
        if (writeRtt > 0 && write > 0)
            std::printf(
                "write over TCP / (bare round trip + controller) = %.1f / (%.1f + %.1f) us = %.2f "
                "(goal <= 1.25); the server's part, the write from a plain socket: %.1f us\n",
                write, writeRtt, work, write / (writeRtt + work),
                Median("BM_WriteFromPlainSocket"));
    }
};

}  // namespace

int main(int argc, char** argv) {
    Ratios reporter;
    return zel::bench::RunBenchmarks(argc, argv, reporter);
}
