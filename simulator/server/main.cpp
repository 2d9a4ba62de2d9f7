// zelio-sim: virtual controllers served over TCP, one per listener.
#include "simulator/ZelSimulator.h"
#include "simulator/server/ZelSimLaunch.h"
#include "simulator/server/ZelSimServer.h"

#include <CLI/CLI.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

int Fail(const std::string& text) {
    std::fprintf(stderr, "zelio-sim: %s\n", text.c_str());
    return 2;
}

int Write(const zel::sim::Controller& controller, const std::string& to) {
    const std::string json = controller.ToJson();
    std::FILE* f = to == "-" ? stdout : std::fopen(to.c_str(), "wb");
    if (!f) return Fail("cannot write \"" + to + "\": " + std::strerror(errno));
    const bool ok = std::fwrite(json.data(), 1, json.size(), f) == json.size();
    if (f != stdout && std::fclose(f) != 0) return Fail("cannot write \"" + to + "\"");
    return ok ? 0 : Fail("cannot write \"" + to + "\"");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "zelio-sim: virtual robot controllers. Each listener serves an IO cell (buses, "
        "units, signals) of its own to the ZelConnection component over TCP, to any "
        "number of clients at once. Stops cleanly on SIGINT or SIGTERM (Ctrl+C).",
        "zelio-sim"};
    app.set_version_flag("--version", "zelio-sim " ZELIO_VERSION);

    std::vector<std::string> listen{"127.0.0.1:5516"};
    zel::simserver::CellSource cells;
    std::string writeTo;
    zel::simserver::Limits limits;
    long long idleMs = limits.idleTimeout.count(), frameMs = limits.frameTimeout.count();
    std::size_t partialMiB = limits.maxPartialBytes >> 20;
    std::uint32_t animateMs = 0, animateSeed = 1;

    app.add_option("--listen", listen,
                   "where to listen, HOST:PORT (port 0: any free one); may be given many times, "
                   "and PORT a range (127.0.0.1:5600-6599) or HOST a range of IPv4 addresses "
                   "(127.0.0.1-127.0.0.99:5600): each address is a controller of its own. One "
                   "line \"zelio-sim listening on HOST:PORT\" per listener comes first")
        ->type_name("HOST:PORT")
        ->capture_default_str();
    auto* cell = app.add_option("--cell", cells.file,
                                "the cell to serve, a JSON file (default: "
                                "the bundled sample cell)")
                     ->type_name("FILE");
    app.add_option("--generate", cells.generate,
                   "serve generated cells of N signals instead (for load tests)")
        ->type_name("N")
        ->check(CLI::NonNegativeNumber)
        ->excludes(cell);
    app.add_option("--seed", cells.seed,
                   "the generator's seed for the first listener; listener i takes S + i")
        ->type_name("S")
        ->capture_default_str();
    app.add_option("--write", writeTo,
                   "write the (first listener's) cell as JSON to FILE (- for standard output) "
                   "and exit")
        ->type_name("FILE");
    app.add_option("--threads", limits.threads,
                   "pairs of threads serving every listener and client (0: one per core, at "
                   "least two)")
        ->type_name("N")
        ->capture_default_str();
    app.add_option("--max-connections", limits.maxConnections,
                   "connections open at once across all listeners; one more is refused")
        ->type_name("N")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--idle-timeout", idleMs,
                   "close a client with nothing running and nothing moving for this long "
                   "(0: never)")
        ->type_name("MS")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_option("--frame-timeout", frameMs,
                   "close a client whose hello, or a frame it began, is not complete within "
                   "this time (0: never)")
        ->type_name("MS")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_option("--partial-memory", partialMiB,
                   "memory that unfinished frames of all clients may hold; the client that "
                   "would pass it is refused")
        ->type_name("MiB")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    std::string usersFile;
    app.add_option("--users", usersFile,
                   "the users who may connect and what each may do (docs/simulator.md); every "
                   "client must then prove a user's secret. Without it every client has full "
                   "access, and only loopback addresses are served")
        ->type_name("FILE");
    app.add_option("--max-queued", limits.maxQueued,
                   "requests a client may have unanswered: at this many its input waits, and "
                   "a client with more answers unsent (it does not read) is dropped")
        ->type_name("N")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();

    app.add_option("--max-watches", limits.maxWatches,
                   "watches a client may have running at once; one more is refused")
        ->type_name("N")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();

    app.add_option("--animate", animateMs,
                   "every MS milliseconds, move a few inputs and analog outputs to new values, "
                   "the same from run to run for the same seed, so that watches show live "
                   "values (0: never)")
        ->type_name("MS")
        ->check(CLI::Range(0u, 3600000u))
        ->capture_default_str();
    app.add_option("--animate-seed", animateSeed,
                   "the animation's seed for the first listener; listener i takes S + i")
        ->type_name("S")
        ->capture_default_str();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return Fail(std::string(e.what()) + "\nRun 'zelio-sim --help' for usage.");
    }
    limits.idleTimeout = std::chrono::milliseconds(idleMs);
    limits.frameTimeout = std::chrono::milliseconds(frameMs);
    limits.maxPartialBytes = partialMiB << 20;

    std::string why;
    if (!writeTo.empty()) {
        const auto controller = cells.Make(0, &why);
        return controller ? Write(*controller, writeTo) : Fail("cannot load the cell: " + why);
    }

    std::vector<zel::simserver::Endpoint> endpoints;
    for (const std::string& text : listen)
        if (!zel::simserver::ParseListen(text, &endpoints, &why)) return Fail(why);

    // Signals are taken before the server starts, so that none arriving meanwhile is lost.
    asio::io_context waiting;
    asio::signal_set signals(waiting, SIGINT, SIGTERM);
    signals.async_wait([](const asio::error_code&, int) {});

    zel::simserver::Server server(limits);
    if (!usersFile.empty()) {
        auto users = std::make_shared<zel::auth::Users>();
        if (!zel::auth::Users::Load(usersFile, users.get(), &why)) return Fail(why);
        server.RequireUsers(std::move(users));
    }
    // After the server, so that they stop before it goes; each controller outlives its animation
    // through the handler that holds it.
    std::vector<std::unique_ptr<zel::sim::Animation>> animations;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        std::shared_ptr<zel::sim::Controller> controller = cells.Make(i, &why);
        if (!controller) return Fail("cannot load the cell: " + why);
        if (animateMs > 0)
            animations.push_back(std::make_unique<zel::sim::Animation>(
                *controller, animateSeed + static_cast<std::uint32_t>(i), animateMs));
        const auto& e = endpoints[i];
        if (server.Listen(
                e.host, e.port,
                [controller](std::string_view access, std::string_view command,
                             std::string_view options) {
                    return controller->Execute(access, command, options);
                },
                &why,
                [controller](std::string_view options, std::function<void()> wake,
                             zel::sim::Answer* refusal) {
                    return controller->Watch(options, std::move(wake), refusal);
                }) < 0)
            return Fail("cannot listen on " + zel::simserver::ToString(e) + ": " + why);
    }
    server.Run();
    for (std::size_t i = 0; i < endpoints.size(); ++i)
        std::printf("zelio-sim listening on %s\n",
                    zel::simserver::ToString({endpoints[i].host, server.Port(i)}).c_str());
    std::fflush(stdout);
    waiting.run();
    // Before the server lets go of the controllers: an animation steps its controller until it
    // is destroyed.
    animations.clear();
    server.Stop();
    std::printf("zelio-sim stopped\n");
    return 0;
}
