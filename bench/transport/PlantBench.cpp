// A plant: 10,000 service objects bound to 1,000 controllers (one zelio-sim in another process,
// listening on 1,000 loopback addresses), ten objects a controller, each having made one
// request. Measured against a bare loopback exchange in the same run: for every controller, a
// plain socket connects, sends the greeting and one request in one write and reads both answers
// (a connect plus one round trip); the first object of each controller (which makes the link)
// is bound right after it. Then the process's threads and the memory each idle bound object
// holds. With ZEL_PLANT_TLS=1 the plant is 1,000 objects on 20 controllers over TLS (pinned to
// zelio-sim's self-signed certificate), against a bare TLS connect and the same round trip.
//
//   build/<dir>/bin/ZelPlantBench        (ZEL_PLANT_SIM names another zelio-sim)
#include "bench/ZelBenchConnection.h"
#include "connector/ZelConnectionObjects.h"
#include "connector/ZelText.h"
#include "com/ZelServerModule.h"
#include "platform/ZelHolders.h"
#include "service/ZelIOSystemImpl.h"
#include "wire/ZelWire.h"

#include <benchmark/benchmark.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// What the run builds: plain TCP as the default, or the smaller plant over TLS.
struct Plan {
    bool tls = std::getenv("ZEL_PLANT_TLS") != nullptr;
    int controllers = tls ? 20 : 1000;
    int each = tls ? 50 : 10;   // objects a controller
    double goal = tls ? 3 : 2;  // binding + first request against the bare exchange
};
const Plan kPlan;
const int kControllers = kPlan.controllers, kObjectsEach = kPlan.each;

using Clock = std::chrono::steady_clock;
double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

[[noreturn]] void Die(const std::string& why) {
    std::fprintf(stderr, "ZelPlantBench: %s\n", why.c_str());
    std::exit(1);
}

// Index i is zero-based and shifted by one, so the host part never starts at 0.0. The last
// controller, i = 999, gives n = 1000 and so ends in 3.232 (3 * 256 + 232).
std::string Address(int i) {
    const int n = i + 1;  // 127.77.0.1, 127.77.0.2, ...
    return "127.77." + std::to_string(n / 256) + "." + std::to_string(n % 256);
}

// The folder of this program: zelio-sim is built beside it.
std::string ProgramDir() {
    char buf[4096];
    // readlink writes no terminating zero, so the returned count sets the length of the string.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    const std::string p(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    return p.substr(0, p.rfind('/'));
}

// zelio-sim with the 1,000 listeners, started and waited for; stopped at the end.
class Sim {
  public:
    explicit Sim(std::uint16_t port) {
        const std::string self = ProgramDir();
        const char* named = std::getenv("ZEL_PLANT_SIM");
        const std::string exe = named ? named : self + "/zelio-sim";
        const std::string listen =
            Address(0) + "-" + Address(kControllers - 1) + ":" + std::to_string(port);
        const std::string cert = "/tmp/zel-plant-" + std::to_string(getpid()) + ".crt",
                          key = "/tmp/zel-plant-" + std::to_string(getpid()) + ".key";
        int out[2];
        if (pipe(out) != 0) Die("no pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            if (kPlan.tls)
                execl(exe.c_str(), exe.c_str(), "--listen", listen.c_str(), "--generate", "100",
                      "--idle-timeout", "0", "--tls-self-signed", "--tls-cert", cert.c_str(),
                      "--tls-key", key.c_str(), static_cast<char*>(nullptr));
            else
                execl(exe.c_str(), exe.c_str(), "--listen", listen.c_str(), "--generate", "100",
                      "--idle-timeout", "0", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[256];
        int listening = 0;
        while (listening < kControllers && std::fgets(line, sizeof line, f))
            listening += std::string(line).find("listening on") != std::string::npos;
        if (listening < kControllers) Die("zelio-sim (" + exe + ") did not start " + listen);
        if (kPlan.tls) {
            const std::string said = std::fgets(line, sizeof line, f) ? line : "";
            const auto at = said.find("SHA256:");
            if (at == std::string::npos) Die("zelio-sim printed no fingerprint");
            fingerprint = said.substr(at, said.find_first_of(" \n", at) - at);
            std::remove(cert.c_str());
            std::remove(key.c_str());
        }
        out_ = f;
    }
    std::string fingerprint;  // over TLS: the certificate's
    ~Sim() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        std::fclose(out_);
    }

  private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

// The kernel keeps one entry per thread in this directory; names starting with a dot are the
// directory links, not threads.
int Threads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

long RssKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        // Drops the rest of the line so that the next word read is again a key.
        status.ignore(1 << 20, '\n');
    }
    return 0;
}

// Both answers of the bare exchange, read from s.
template <class Stream>
void ReadTwoFrames(Stream& s) {
    zel::wire::FrameReader reader;
    char buf[4096];
    int frames = 0;
    while (frames < 2) {
        const std::size_t n = s.read_some(asio::buffer(buf));
        reader.Feed(buf, n);
        zel::wire::Frame f;
        std::string why;
        while (reader.Next(&f, &why) == zel::wire::FrameReader::Result::Frame) ++frames;
    }
}

// The bare exchange: connect (and over TLS the handshake), greeting and one request out in one
// write, both answers in.
double BareExchange(asio::io_context& io, const std::string& host, std::uint16_t port,
                    const std::string& bytes) {
    static asio::ssl::context tls(asio::ssl::context::tls_client);
    const auto t0 = Clock::now();
    asio::ssl::stream<asio::ip::tcp::socket> s(io, tls);
    s.lowest_layer().connect({asio::ip::make_address(host), port});
    s.lowest_layer().set_option(asio::ip::tcp::no_delay(true));
    if (kPlan.tls) {
        s.handshake(asio::ssl::stream_base::client);
        asio::write(s, asio::buffer(bytes));
        ReadTwoFrames(s);
    } else {
        asio::write(s.next_layer(), asio::buffer(bytes));
        ReadTwoFrames(s.next_layer());
    }
    return Micros(Clock::now() - t0);
}

// Controller 7 is bound as "/c7/IOSYSTEM", whose first part must match the "c7=" entry that
// BM_Plant puts in the environment. The returned pointer keeps the object alive.
zel::ComPtr<IZelIOSystem> BindAndAsk(int controller) {
    zel::ComPtr<IZelIOSystem> io;
    if (FAILED(zel::CreateComObject<CZelIOSystem2>(IID_IZelIOSystem, io.put_void())))
        Die("cannot make a service object");
    zel::Bstr url(zel::conn::Utf8ToBstr("/c" + std::to_string(controller) + "/IOSYSTEM"));
    if (FAILED(io->Init(url.get()))) Die("cannot bind to controller " + std::to_string(controller));
    ZelInParams in{};
    in.callType = Sync;
    LONG blocked = 0;
    if (FAILED(io->IsAnySignalBlocked(&in, &blocked)))
        Die("no answer from controller " + std::to_string(controller));
    return io;
}

void BM_Plant(benchmark::State& state) {
    const long rss0 = RssKiB();
    const int threads0 = Threads();
    const auto port = static_cast<std::uint16_t>(20000 + getpid() % 20000);
    Sim sim(port);
    std::string controllers;
    for (int c = 0; c < kControllers; ++c)
        controllers += "c" + std::to_string(c) + (kPlan.tls ? "=tls://" : "=tcp://") + Address(c) +
                       ":" + std::to_string(port) +
                       (kPlan.tls ? ",fingerprint=" + sim.fingerprint : std::string()) + ";";
    setenv("ZELIO_CONTROLLERS", controllers.c_str(), 1);

    DWORD cookie = 0;
    if (!zel::bench::RegisterConnectionFactory(&cookie))
        Die("cannot register the connection factory");
    const std::string bytes = zel::wire::EncodeHello() +
                              zel::wire::EncodeRequest(1, "Get", "/c/IOSYSTEM", "BlockStatus", "");

    asio::io_context io;
    std::vector<zel::ComPtr<IZelIOSystem>> objects;
    objects.reserve(kControllers * kObjectsEach);
    double bare = 0, first = 0, rest = 0;
    for (auto _ : state) {
        for (int c = 0; c < kControllers; ++c) {
            bare += BareExchange(io, Address(c), port, bytes);
            const auto t0 = Clock::now();
            objects.push_back(BindAndAsk(c));
            first += Micros(Clock::now() - t0);
        }
        const auto t1 = Clock::now();
        for (int r = 1; r < kObjectsEach; ++r)
            for (int c = 0; c < kControllers; ++c) objects.push_back(BindAndAsk(c));
        rest = Micros(Clock::now() - t1) / (kControllers * (kObjectsEach - 1));
        state.SetIterationTime(first / 1e6);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // everything idle
    const long rss1 = RssKiB();
    const int threads1 = Threads();
    state.counters["bare_us"] = bare / kControllers;
    state.counters["first_us"] = first / kControllers;
    state.counters["later_us"] = rest;
    state.counters["threads"] = threads1;
    state.counters["KiB_per_object"] =
        static_cast<double>(rss1 - rss0) / (kControllers * kObjectsEach);
    std::printf(
        "\n%d objects on %d controllers%s:\n"
        "  binding + first request, first object of a controller / bare connect + round trip = "
        "%.1f / %.1f us = %.2f (goal <= %.0f); later objects %.1f us\n"
        "  threads %d (%d before; goal <= cores + 4 = %u)\n"
        "  memory per bound idle object %.1f KiB (goal <= 16)\n",
        kControllers * kObjectsEach, kControllers, kPlan.tls ? " over TLS" : "",
        first / kControllers, bare / kControllers, first / bare, kPlan.goal, rest, threads1,
        threads0, std::thread::hardware_concurrency() + 4,
        static_cast<double>(rss1 - rss0) / (kControllers * kObjectsEach));
    objects.clear();
    CoRevokeClassObject(cookie);
}

// One iteration is required: the sums and the object vector grow with each pass, while the
// divisors assume a single one.
BENCHMARK(BM_Plant)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
