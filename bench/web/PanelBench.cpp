// zelio serve against the watch it is built on, measured in the same run over loopback:
//   - a write on the controller until a WebSocket client of zelio serve sees the new value,
//     against the same write until a watch of the client layer sees it and a bare loopback
//     round trip (goal: the WebSocket at most twice the watch plus one round trip, medians);
//   - 10,000 signals with 1,280 changes a second (zelio-sim --generate 10000 --animate 50)
//     through one view, read at once or by a client that takes 20 ms over each message: the
//     server's memory at the end against its memory once the view has started (goal: flat), and
//     its processor time against the wall time (goal: at most one core).
// zelio and zelio-sim are run from this program's folder.
//
//   build/native/bin/ZelPanelBench
#include "client/ZelClient.h"
#include "web/ZelWebSocket.h"

#include <asio.hpp>
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

[[noreturn]] void Die(const std::string& why) {
    std::fprintf(stderr, "ZelPanelBench: %s\n", why.c_str());
    std::exit(1);
}

std::string Folder() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) Die("cannot find this program's folder");
    std::string p(path, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/') + 1);
}

// The modules beside these programs, not those a registry of the machine's user names: a
// registry of this run's own (empty), unless one is given.
void PrivateRegistry() {
    static const std::string path = "/tmp/ZelPanelBench-registry-" + std::to_string(getpid());
    setenv("ZEL_REGISTRY", path.c_str(), 0);
}

// A program of this folder, started with its output on a pipe; ended with SIGTERM.
class Program {
  public:
    Program(std::vector<std::string> args, const std::string& pattern) {
        int out[2];
        if (pipe(out) != 0) Die("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            const std::string file = Folder() + args[0];
            execv(file.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        std::string text;
        const std::regex re(pattern);
        char buf[512];
        std::smatch m;
        while (!std::regex_search(text, m, re)) {
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) Die(args[0] + " said nothing we know: " + text);
            text.append(buf, static_cast<size_t>(n));
        }
        match_ = m[1];
        // The rest of its output is not read: keep the pipe open so that it never fails a write.
        pipe_ = out[0];
    }
    ~Program() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        close(pipe_);
    }
    const std::string& match() const { return match_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int pipe_ = -1;
    std::string match_;
};

// Resident memory (KiB) and processor time (seconds) of a process, from /proc.
long RssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}
double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A WebSocket client of zelio serve: the view's messages as they come, on a thread of its own.
class ViewClient {
  public:
    ViewClient(unsigned short port, const std::string& query, std::chrono::milliseconds pause)
        : socket_(io_), pause_(pause) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
        socket_.set_option(tcp::no_delay(true));
        const std::string request = "GET /ws?" + query +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Version: 13\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        asio::write(socket_, asio::buffer(request));
        asio::streambuf head;
        asio::read_until(socket_, head, "\r\n\r\n");
        std::string text(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
        if (text.find(" 101 ") == std::string::npos) Die("the upgrade was refused: " + text);
        have_ = text.substr(text.find("\r\n\r\n") + 4);
        Expect("\"kind\": \"full\"");
        thread_ = std::thread([this] { Run(); });
    }
    ~ViewClient() {
        asio::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        thread_.join();
    }
    // From now on, looks for a message that holds needle.
    void Expect(const std::string& needle) {
        std::lock_guard lock(m_);
        want_ = needle;
        seen_ = false;
    }
    // Waits for it; its arrival time.
    Clock::time_point Wait() {
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_; }))
            Die("the view did not show " + want_);
        return at_;
    }
    long long changes() const { return changes_; }

  private:
    void Run() {
        char buf[65536];
        for (;;) {
            while (have_.size() >= 2) {
                const size_t len7 = static_cast<unsigned char>(have_[1]) & 0x7F;
                const size_t hdr = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
                if (have_.size() < hdr) break;
                uint64_t len = len7;
                if (len7 >= 126) {
                    len = 0;
                    for (size_t i = 2; i < hdr; ++i)
                        len = len << 8 | static_cast<unsigned char>(have_[i]);
                }
                if (have_.size() < hdr + len) break;
                Message(std::string_view(have_).substr(hdr, len));
                have_.erase(0, hdr + len);
                if (pause_.count()) std::this_thread::sleep_for(pause_);
            }
            asio::error_code ec;
            const size_t n = socket_.read_some(asio::buffer(buf), ec);
            if (ec) return;
            have_.append(buf, n);
        }
    }
    void Message(std::string_view text) {
        const auto now = Clock::now();
        size_t records = 0;
        for (size_t at = text.find("\"name\""); at != std::string_view::npos;
             at = text.find("\"name\"", at + 1))
            ++records;
        changes_ += static_cast<long long>(records);
        std::lock_guard lock(m_);
        if (!want_.empty() && text.find(want_) != std::string_view::npos) {
            seen_ = true;
            at_ = now;
            want_.clear();
            cv_.notify_all();
        }
    }

    asio::io_context io_;
    tcp::socket socket_;
    std::chrono::milliseconds pause_;
    std::string have_;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::string want_;
    bool seen_ = false;
    Clock::time_point at_;
    std::atomic<long long> changes_{0};
};

// A bare round trip of a change message's size between two loopback sockets.
double LoopbackRoundTripUs() {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket a(io), b(io);
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    a.set_option(tcp::no_delay(true));
    b.set_option(tcp::no_delay(true));
    std::string ping(300, 'p'), got(300, '\0');
    std::thread echo([&] {
        for (int i = 0; i < 201; ++i) {
            asio::read(b, asio::buffer(got));
            asio::write(b, asio::buffer(got));
        }
    });
    std::vector<double> us;
    for (int i = 0; i < 201; ++i) {
        const auto t0 = Clock::now();
        asio::write(a, asio::buffer(ping));
        asio::read(a, asio::buffer(ping));
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    echo.join();
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ChangeToBrowser(benchmark::State& state) {
    PrivateRegistry();
    const Program sim({"zelio-sim", "--listen", "127.0.0.1:0"}, R"(127\.0\.0\.1:(\d+))");
    const std::string endpoint = "tcp://127.0.0.1:" + sim.match();
    const Program serve({"zelio", "--url", endpoint, "serve", "--listen", "127.0.0.1:0"},
                        R"(http://127\.0\.0\.1:(\d+/\?token=[0-9a-f]+))");
    const std::string m = serve.match();
    const auto port = static_cast<unsigned short>(std::stoi(m.substr(0, m.find('/'))));
    const std::string token = m.substr(m.find('=') + 1);

    setenv("ZELIO_CONTROLLERS", ("bench=" + endpoint).c_str(), 1);
    const zel::client::Runtime runtime;
    auto io = zel::client::IOSystem::Open("/bench/IOSYSTEM").value();
    std::mutex mu;
    std::condition_variable cv;
    double watched = -1;
    Clock::time_point watchedAt;
    zel::client::SignalFilter only;
    only.name = "do_lamp_fault";
    auto watch = io.Watch(only, {}, [&](const zel::client::WatchBatch& b) {
                       const auto now = Clock::now();
                       if (b.signals.empty()) return;
                       std::lock_guard lock(mu);
                       watched = b.signals[0].logical.number();
                       watchedAt = now;
                       cv.notify_all();
                   }).value();
    ViewClient view(port, "token=" + token + "&name=do_lamp_fault", std::chrono::milliseconds(0));
    view.Wait();

    std::vector<double> toView, toWatch;
    int value = 0;
    for (auto _ : state) {
        value = 1 - value;
        const std::string needle = "\"value\": " + std::to_string(value) + ",";
        view.Expect(needle);
        const auto t0 = Clock::now();
        io.Write("do_lamp_fault", static_cast<double>(value)).value();
        {
            std::unique_lock lock(mu);
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return watched == value; });
        }
        const Clock::time_point viewAt = view.Wait();
        toView.push_back(std::chrono::duration<double, std::micro>(viewAt - t0).count());
        toWatch.push_back(std::chrono::duration<double, std::micro>(watchedAt - t0).count());
        state.SetIterationTime(toView.back() / 1e6);
    }
    const double rtt = LoopbackRoundTripUs();
    const double view50 = Median(toView), watch50 = Median(toWatch);
    state.counters["view_us"] = view50;
    state.counters["watch_us"] = watch50;
    state.counters["rtt_us"] = rtt;
    // Goal: at most 1.
    state.counters["ratio_to_goal"] = view50 / (2 * watch50 + rtt);
}
BENCHMARK(BM_ChangeToBrowser)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_TenThousandSignals(benchmark::State& state) {
    PrivateRegistry();
    const auto pause = std::chrono::milliseconds(state.range(0));
    const Program sim(
        {"zelio-sim", "--listen", "127.0.0.1:0", "--generate", "10000", "--animate", "50"},
        R"(127\.0\.0\.1:(\d+))");
    const Program serve(
        {"zelio", "--url", "tcp://127.0.0.1:" + sim.match(), "serve", "--listen", "127.0.0.1:0"},
        R"(http://127\.0\.0\.1:(\d+/\?token=[0-9a-f]+))");
    const std::string m = serve.match();
    const auto port = static_cast<unsigned short>(std::stoi(m.substr(0, m.find('/'))));
    ViewClient view(port, "token=" + m.substr(m.find('=') + 1), pause);
    view.Wait();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long rss0 = RssKiB(serve.pid());
    const double cpu0 = CpuSeconds(serve.pid());
    const long long changes0 = view.changes();
    const auto t0 = Clock::now();
    for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(10));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const long rss1 = RssKiB(serve.pid());
    state.counters["rss_start_MiB"] = rss0 / 1024.0;
    state.counters["rss_end_MiB"] = rss1 / 1024.0;
    state.counters["rss_growth"] = static_cast<double>(rss1) / static_cast<double>(rss0);
    // Goal: at most 1.
    state.counters["cores"] = (CpuSeconds(serve.pid()) - cpu0) / wall;
    state.counters["changes_seen_per_s"] = static_cast<double>(view.changes() - changes0) / wall;
}
BENCHMARK(BM_TenThousandSignals)->Arg(0)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
