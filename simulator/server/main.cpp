// zelio-sim: a virtual controller served over TCP.
#include "simulator/ZelSimulator.h"
#include "simulator/server/ZelSimServer.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

std::atomic<bool> g_stop{false};

extern "C" void OnSignal(int) {
    g_stop = true;
}

constexpr const char* kUsage =
    "Usage: zelio-sim [--listen HOST:PORT] [--cell FILE | --generate N [--seed S]] [--write FILE]\n"
    "\n"
    "A virtual robot controller: serves an IO cell (buses, units, signals) to the ZelConnection\n"
    "component over TCP, to any number of clients at once.\n"
    "\n"
    "  --listen HOST:PORT  where to listen (default 127.0.0.1:5516; port 0 picks a free one).\n"
    "                      The address it listens on is printed as the first line of output.\n"
    "  --cell FILE         the cell to serve, a JSON file (default: the bundled sample cell)\n"
    "  --generate N        serve a generated cell of N signals instead (for load tests)\n"
    "  --seed S            the generator's seed (default 1)\n"
    "  --write FILE        write the cell as JSON to FILE (- for standard output) and exit\n"
    "  --help              this text\n"
    "\n"
    "Stops cleanly on SIGINT or SIGTERM (Ctrl+C).\n";

bool ParseListen(const std::string& text, std::string* host, std::uint16_t* port) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    *host = text.substr(0, colon);
    if (host->size() > 2 && host->front() == '[' && host->back() == ']')
        *host = host->substr(1, host->size() - 2);
    char* end = nullptr;
    const unsigned long p = std::strtoul(text.c_str() + colon + 1, &end, 10);
    if (end == text.c_str() + colon + 1 || *end != '\0' || p > 65535) return false;
    *port = static_cast<std::uint16_t>(p);
    return true;
}

int Fail(const std::string& text) {
    std::fprintf(stderr, "zelio-sim: %s\n", text.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1", cellFile, writeTo;
    std::uint16_t port = 5516;
    long long generate = -1;
    unsigned long seed = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--listen" && hasValue) {
            if (!ParseListen(argv[++i], &host, &port))
                return Fail(std::string("--listen needs HOST:PORT, not \"") + argv[i] + "\"");
        } else if (arg == "--cell" && hasValue) {
            cellFile = argv[++i];
        } else if (arg == "--generate" && hasValue) {
            char* end = nullptr;
            generate = std::strtoll(argv[++i], &end, 10);
            if (*end != '\0' || generate < 0)
                return Fail(std::string("--generate needs a count, not \"") + argv[i] + "\"");
        } else if (arg == "--seed" && hasValue) {
            seed = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--write" && hasValue) {
            writeTo = argv[++i];
        } else {
            std::fputs(kUsage, stderr);
            return Fail("unknown or incomplete option \"" + arg + "\"");
        }
    }
    if (!cellFile.empty() && generate >= 0) return Fail("--cell and --generate exclude each other");

    std::string why;
    std::shared_ptr<zel::sim::Controller> controller;
    if (generate >= 0)
        controller = zel::sim::Controller::Generate(static_cast<std::size_t>(generate),
                                                    static_cast<std::uint32_t>(seed));
    else if (!cellFile.empty())
        controller = zel::sim::Controller::FromFile(cellFile, &why);
    else
        controller = zel::sim::Controller::Sample();
    if (!controller) return Fail("cannot load the cell: " + why);

    if (!writeTo.empty()) {
        const std::string json = controller->ToJson();
        std::FILE* f = writeTo == "-" ? stdout : std::fopen(writeTo.c_str(), "wb");
        if (!f) return Fail("cannot write \"" + writeTo + "\": " + std::strerror(errno));
        const bool ok = std::fwrite(json.data(), 1, json.size(), f) == json.size();
        if (f != stdout && std::fclose(f) != 0) return Fail("cannot write \"" + writeTo + "\"");
        return ok ? 0 : Fail("cannot write \"" + writeTo + "\"");
    }

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    zel::simserver::Server server(
        [controller](std::string_view access, std::string_view command, std::string_view options) {
            return controller->Execute(access, command, options);
        });
    if (!server.Start(host, port, &why))
        return Fail("cannot listen on " + host + ":" + std::to_string(port) + ": " + why);
    const bool v6 = host.find(':') != std::string::npos;
    std::printf("zelio-sim listening on %s%s%s:%u\n", v6 ? "[" : "", host.c_str(), v6 ? "]" : "",
                static_cast<unsigned>(server.Port()));
    std::fflush(stdout);
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.Stop();
    std::printf("zelio-sim stopped\n");
    return 0;
}
