// zelio-sim: virtual controllers served over TCP, one per listener.
#include "auth/ZelAuth.h"
#include "platform/ZelHost.h"
#include "simulator/ZelSimulator.h"
#include "simulator/server/ZelSimLaunch.h"
#include "simulator/server/ZelSimServer.h"
#include "tls/ZelTls.h"

#include <CLI/CLI.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Returns the exit status as well as printing, so a caller can report and leave in one statement,
// `return Fail(...)`. That status is 2, which keeps a failed start apart from the 0 of a normal
// end.
int Fail(const std::string& text) {
    std::fprintf(stderr, "zelio-sim: %s\n", text.c_str());
    return 2;
}

// Gives main its exit status: 0 once the whole JSON text is written, 2 otherwise. The target "-"
// stands for standard output, which is written to but never closed here.
int Write(const zel::sim::Controller& controller, const std::string& to) {
    const std::string json = controller.ToJson();
    std::FILE* f = to == "-" ? stdout : std::fopen(to.c_str(), "wb");
    if (!f) return Fail("cannot write \"" + to + "\": " + std::strerror(errno));
    const bool ok = std::fwrite(json.data(), 1, json.size(), f) == json.size();
    // The write is buffered, so a full disk may only show when fclose flushes; its result counts
    // as much as fwrite's. The close also comes before ok is looked at, so a short write still
    // releases the file.
    if (f != stdout && std::fclose(f) != 0) return Fail("cannot write \"" + to + "\"");
    return ok ? 0 : Fail("cannot write \"" + to + "\"");
}

// What the command line sets. Times and sizes are read in the units the options name and go into
// the limits once parsed.
struct Settings {
    // Holds the default only until parsing: the first --listen given replaces the whole list, so
    // the default address isn't served beside the ones named.
    std::vector<std::string> listen{"127.0.0.1:5516"};
    zel::simserver::CellSource cells;
    std::string writeTo, usersFile, newSecret;
    zel::simserver::Limits limits;
    // These copies start from limits, so the help shows the real defaults (300000, 10000 and 3000
    // ms) and an option left out changes nothing. limits must stay declared above them, since
    // members are initialised in the order of declaration.
    long long idleMs = limits.idleTimeout.count(), frameMs = limits.frameTimeout.count(),
              greetingMs = limits.greetingTimeout.count();
    // Whole MiB: the shift by 20 turns the default 64 * 1024 * 1024 bytes into 64, and main shifts
    // it back after parsing. A default that is no multiple of 1 MiB would be rounded down on the
    // way.
    std::size_t partialMiB = limits.maxPartialBytes >> 20, queuedMiB = limits.maxQueuedBytes >> 20,
                totalQueuedMiB = limits.maxTotalQueuedBytes >> 20;
    std::uint32_t animateMs = 0, animateSeed = 1;
    zel::simserver::TlsFiles tls;
    // Narrowing the count to 32 bits loses nothing: the default is 2000, and the option accepts at
    // most 3600000.
    std::uint32_t heartbeatMs = static_cast<std::uint32_t>(limits.heartbeat.count());
};

// The variable an option fills, whatever its type.
class Target {
  public:
    // Implicit, so that a row names its variable bare.
    template <class T>
    Target(T& value)
        : add_([&value](CLI::App& app, const std::string& name, const std::string& help) {
              // The lambda keeps a reference to the variable, and CLI11 keeps one too and writes
              // through it while parsing. The variable must therefore stay in place until the
              // parse is over.
              return app.add_option(name, value, help);
          }) {}
    CLI::Option* AddTo(CLI::App& app, const std::string& name, const std::string& help) const {
        return add_(app, name, help);
    }

  private:
    // Hides the variable's type: only the constructor knows T, so strings, lists and numbers of
    // different widths fit in one table, while CLI11 still converts the text to the right type.
    std::function<CLI::Option*(CLI::App&, const std::string&, const std::string&)> add_;
};

// One option as data. A row is needed only while AddOptions runs: CLI11 takes its own copies of
// the texts and the check, and the target refers to a Settings member, not to the row.
struct OptionRow {
    const char* name;
    Target target;
    const char* typeName;
    // Empty where any value that converts to the variable's type will do. A check that admits 0
    // goes with options whose 0 switches something off, such as the timeouts; the caps on
    // connections, memory and watches must be positive.
    std::optional<CLI::Validator> check;
    bool showDefault;  // the help shows the value it has before parsing
    const char* help;
};

// The options in the order the help lists them.
std::vector<OptionRow> OptionRows(Settings& s) {
    return {
        {"--listen", s.listen, "HOST:PORT", std::nullopt, true,
         "where to listen, HOST:PORT (port 0: any free one); may be given many times, and PORT a "
         "range (127.0.0.1:5600-6599) or HOST a range of IPv4 addresses (127.0.0.1-127.0.0.99:"
         "5600): each address is a controller of its own. One line \"zelio-sim listening on "
         "HOST:PORT\" per listener comes first"},
        {"--cell", s.cells.file, "FILE", std::nullopt, false,
         "the cell to serve, a JSON file (default: the bundled sample cell)"},
        {"--generate", s.cells.generate, "N", CLI::NonNegativeNumber, false,
         "serve generated cells of N signals instead (for load tests)"},
        {"--seed", s.cells.seed, "S", std::nullopt, true,
         "the generator's seed for the first listener; listener i takes S + i"},
        {"--write", s.writeTo, "FILE", std::nullopt, false,
         "write the (first listener's) cell as JSON to FILE (- for standard output) and exit"},
        {"--threads", s.limits.threads, "N", std::nullopt, true,
         "pairs of threads serving every listener and client (0: one per core, at least two)"},
        {"--max-connections", s.limits.maxConnections, "N", CLI::PositiveNumber, true,
         "connections open at once across all listeners; one more is refused"},
        {"--max-ungreeted", s.limits.maxUngreeted, "N", CLI::PositiveNumber, true,
         "connections that have not finished the greeting, across all listeners; the rest of "
         "--max-connections stays for greeted clients"},
        {"--max-ungreeted-per-address", s.limits.maxUngreetedPerAddress, "N", CLI::PositiveNumber,
         true,
         "connections from one address to one listener that have not finished the "
         "greeting; one more from it is refused"},
        {"--greeting-timeout", s.greetingMs, "MS", CLI::NonNegativeNumber, true,
         "close a client that has not finished the greeting within this time (0: never)"},
        {"--idle-timeout", s.idleMs, "MS", CLI::NonNegativeNumber, true,
         "close a client with nothing running and nothing moving for this long (0: never)"},
        {"--frame-timeout", s.frameMs, "MS", CLI::NonNegativeNumber, true,
         "close a greeted client whose frame it began is not complete within this time (0: never)"},
        {"--heartbeat-ms", s.heartbeatMs, "MS", CLI::Range(0u, 3600000u), true,
         "send a client of protocol version 4 a heartbeat when it has been sent nothing for this "
         "long, so that it notices when this controller stalls (0: none)"},
        {"--partial-memory", s.partialMiB, "MiB", CLI::PositiveNumber, true,
         "memory that unfinished frames of all clients may hold; the client that would pass it is "
         "refused"},
        {"--users", s.usersFile, "FILE", std::nullopt, false,
         "the users who may connect and what each may do (docs/simulator.md); every client must "
         "then prove a user's secret. Without it every client has full access, and only loopback "
         "addresses are served"},
        {"--new-secret", s.newSecret, "FILE", std::nullopt, false,
         "make FILE, new, readable by you only, with a new random secret, and exit: name it as "
         "file:FILE in the users file and in the client's [users] settings"},
        {"--max-queued", s.limits.maxQueued, "N", CLI::PositiveNumber, true,
         "requests a client may have unanswered: at this many its input waits, and a client with "
         "more answers unsent (it does not read) is dropped"},
        {"--queued-memory", s.queuedMiB, "MiB", CLI::PositiveNumber, true,
         "memory that answers waiting for one client may hold (beyond one answer); a client "
         "that lets more pile up does not read, and is dropped"},
        {"--total-queued-memory", s.totalQueuedMiB, "MiB", CLI::PositiveNumber, true,
         "memory that answers waiting for all clients may hold; the client that would pass it is "
         "dropped"},
        {"--max-watches", s.limits.maxWatches, "N", CLI::PositiveNumber, true,
         "watches a client may have running at once; one more is refused"},
        {"--highest-version", s.limits.highestVersion, "N",
         CLI::Range(std::uint16_t{zel::wire::kVersion}, zel::wire::kHighestVersion), true,
         "the highest protocol version spoken; lower, to stand for an earlier controller"},
        {"--animate", s.animateMs, "MS", CLI::Range(0u, 3600000u), true,
         "every MS milliseconds, move a few inputs and analog outputs to new values, the same from "
         "run to run for the same seed, so that watches show live values (0: never)"},
        {"--animate-seed", s.animateSeed, "S", std::nullopt, true,
         "the animation's seed for the first listener; listener i takes S + i"},
        {"--tls-cert", s.tls.cert, "FILE", std::nullopt, false,
         "serve TLS only (1.2 or 1.3), with this PEM certificate (chain) and --tls-key; the "
         "certificate's SHA-256 fingerprint is printed at the start, for clients to pin"},
        {"--tls-key", s.tls.key, "FILE", std::nullopt, false, "the PEM private key of --tls-cert"}};
}

// Must run before the parse and on the same Settings that main reads afterwards, since each option
// is bound to a member of it.
void AddOptions(CLI::App& app, Settings& s) {
    for (const OptionRow& row : OptionRows(s)) {
        CLI::Option* option = row.target.AddTo(app, row.name, row.help)->type_name(row.typeName);
        if (row.check) option->check(*row.check);
        // Takes the text of the variable's value at this moment, so it has to happen before
        // parsing for the help to show the default.
        if (row.showDefault) option->capture_default_str();
    }
    // Looks both options up by name, and get_option throws for an unknown one, so this has to
    // follow the loop. The exclusion holds in either order on the command line.
    app.get_option("--generate")->excludes(app.get_option("--cell"));
    // Kept out of the table because it takes no value: a Target always adds an option that expects
    // one.
    app.add_flag("--tls-self-signed", s.tls.selfSigned,
                 "serve TLS with a self-signed certificate for localhost, 127.0.0.1 and ::1, made "
                 "when neither file exists yet (default files: zelio-sim.crt and zelio-sim.key in "
                 "the current folder) and kept for the next start; for development");
}

}  // namespace

// Runs in stages: parse, then the two modes that do one job and exit (--new-secret, --write), then
// TLS, addresses and users, one controller per address, and at last the wait for a signal. What
// can be wrong in the settings is reported before the server runs.
int main(int argc, char** argv) {
    CLI::App app{
        "zelio-sim: virtual robot controllers. Each listener serves an IO cell (buses, "
        "units, signals) of its own to the ZelConnection component over TCP, to any "
        "number of clients at once. Stops cleanly on SIGINT or SIGTERM (Ctrl+C).",
        "zelio-sim"};
    app.set_version_flag("--version", "zelio-sim " ZELIO_VERSION);
    Settings s;
    AddOptions(app, s);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // Help and version requests are exceptions derived from ParseError, so they need their
        // handlers ahead of the general one. Here exit prints the text and gives 0; caught below,
        // they would end as failures with status 2.
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return Fail(std::string(e.what()) + "\nRun 'zelio-sim --help' for usage.");
    }
    s.limits.idleTimeout = std::chrono::milliseconds(s.idleMs);
    s.limits.frameTimeout = std::chrono::milliseconds(s.frameMs);
    s.limits.greetingTimeout = std::chrono::milliseconds(s.greetingMs);
    s.limits.maxPartialBytes = s.partialMiB << 20;
    s.limits.heartbeat = std::chrono::milliseconds(s.heartbeatMs);
    s.limits.maxQueuedBytes = s.queuedMiB << 20;
    s.limits.maxTotalQueuedBytes = s.totalQueuedMiB << 20;

    std::string why;
    if (!s.newSecret.empty()) {
        if (!zel::auth::MakeSecretFile(s.newSecret, &why)) return Fail(why);
        std::printf("zelio-sim: a new secret is in \"%s\", readable by you only\n",
                    s.newSecret.c_str());
        return 0;
    }
    // Only index 0 is made, so the seed is used as given and further --listen addresses play no
    // part. It returns before the TLS step, so no certificate is made and no port opened.
    if (!s.writeTo.empty()) {
        const auto controller = s.cells.Make(0, &why);
        return controller ? Write(*controller, s.writeTo) : Fail("cannot load the cell: " + why);
    }

    // Stays null for plain TCP; the later tests of this pointer decide whether the server speaks
    // TLS and whether a fingerprint is printed.
    std::shared_ptr<zel::tls::Context> tls;
    if (s.tls.selfSigned) {
        // Fills in only the names not given: --tls-self-signed with --tls-cert my.crt keeps my.crt
        // and takes the default key file. Both names are then set, so the pair check below passes.
        if (s.tls.cert.empty()) s.tls.cert = zel::simserver::kDevCertFile;
        if (s.tls.key.empty()) s.tls.key = zel::simserver::kDevKeyFile;
    }
    // True when exactly one of the two names is empty; both empty means no TLS.
    if (s.tls.cert.empty() != s.tls.key.empty())
        return Fail("--tls-cert and --tls-key go together");
    if (!s.tls.cert.empty()) {
        bool made = false;
        tls = zel::simserver::TlsContext(s.tls, &made, &why);
        if (!tls) return Fail(why);
        if (made)
            std::printf("zelio-sim made the self-signed certificate %s with its key %s\n",
                        s.tls.cert.c_str(), s.tls.key.c_str());
    }

    std::vector<zel::simserver::Endpoint> endpoints;
    for (const std::string& text : s.listen)
        if (!zel::simserver::ParseListen(text, &endpoints, &why)) return Fail(why);

    // Signals are taken before the server starts, so that none arriving meanwhile is lost.
    asio::io_context waiting;
    asio::signal_set signals(waiting, SIGINT, SIGTERM);
    // The handler is empty because the pending wait itself is what matters: it is the only work of
    // this context, so run() further down blocks until a signal completes it and then returns.
    signals.async_wait([](const asio::error_code&, int) {});

    // A few arenas for all the server's threads: each thread's own would keep what a burst of
    // large answers took long after the server gave it back.
    zel::host::LimitAllocatorArenas(4);
    zel::simserver::Server server(s.limits);
    // Users have to be in place before the first Listen, which refuses an address beyond loopback
    // without them. A users file that fails to load ends the program instead of serving without
    // authentication.
    if (!s.usersFile.empty()) {
        auto users = std::make_shared<zel::auth::Users>();
        if (!zel::auth::Users::Load(s.usersFile, users.get(), &why)) return Fail(why);
        server.RequireUsers(std::move(users));
        server.SetLog(
            [](const std::string& line) { std::fprintf(stderr, "zelio-sim: %s\n", line.c_str()); });
    }
    if (tls) server.ServeTls(tls);
    // After the server, so that they stop before it goes; each controller outlives its animation
    // through the handler that holds it.
    std::vector<std::unique_ptr<zel::sim::Animation>> animations;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        // Shared because both handlers passed to Listen keep a copy, so the controller lives on
        // after this loop variable is gone.
        std::shared_ptr<zel::sim::Controller> controller = s.cells.Make(i, &why);
        if (!controller) return Fail("cannot load the cell: " + why);
        // Neighbouring listeners get different movements: with the default seed 1, listener 0 uses
        // 1 and listener 1 uses 2.
        if (s.animateMs > 0)
            animations.push_back(std::make_unique<zel::sim::Animation>(
                *controller, s.animateSeed + static_cast<std::uint32_t>(i), s.animateMs));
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
            return Fail("cannot s.listen on " + zel::simserver::ToString(e) + ": " + why);
    }
    server.Run();
    // Asks the server for the port instead of printing the one requested, since port 0 lets the
    // system choose. The lines come after Run, so whoever reads one can connect at once.
    for (std::size_t i = 0; i < endpoints.size(); ++i)
        std::printf("zelio-sim listening on %s\n",
                    zel::simserver::ToString({endpoints[i].host, server.Port(i)}).c_str());
    if (tls)
        std::printf("zelio-sim serves TLS only, certificate fingerprint %s\n",
                    zel::tls::ShowFingerprint(tls->Fingerprint()).c_str());
    // Standard output is fully buffered when it goes to a pipe or file; without the flush, a
    // script waiting for the lines above would see nothing while the program blocks below.
    std::fflush(stdout);
    waiting.run();
    // Before the server lets go of the controllers: an animation steps its controller until it
    // is destroyed.
    animations.clear();
    server.Stop();
    std::printf("zelio-sim stopped\n");
    return 0;
}
