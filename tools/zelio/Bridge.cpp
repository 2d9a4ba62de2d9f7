/*
 * Turns the command's options into zb::BridgeOptions, starts one zb::Bridge for the whole target
 * list, and waits on the calling thread until the duration is over or an interrupt comes. The
 * options are bound to a shared BridgeArgs when the command is defined; CLI11 fills it while
 * parsing, and the runner reads it afterwards. Options makes the checks that span several options
 * or need the engine, before any bridge exists. The context supplies just the targets' names and
 * URLs and the output format; no controller session is opened here.
 */
#include "tools/zelio/Bridge.h"

#include "bridge/ZelBridge.h"
#include "bridge/ZelBridgeTopics.h"
#include "tools/zelio/Search.h"

#include <asio/ip/host_name.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

namespace zelio {
namespace {

namespace zb = zel::bridge;

// Each default holds when its option is not given. The negative duration, which the parser refuses
// from a user, stands for no end.
struct BridgeArgs {
    std::string broker, mqttVersion = "5", root = "zelio", group, node, clientId;
    int qos = 1;
    std::vector<std::string> allowWrite;
    std::string ca, cert, key, user, passwordFile;
    double interval = 10, duration = -1;
};

// The topic level of a controller: NAME of /NAME/IOSYSTEM, else what the user wrote.
std::string ControllerName(const Target& t) {
    // At least one character must stand between the first slash and the tail. /cell1/IOSYSTEM has
    // 15 characters and the tail 9, so 15 - 9 - 1 = 5 characters from index 1 give cell1.
    // //IOSYSTEM has 10, which is not more than 9 + 1, and falls back to the label.
    constexpr std::string_view kTail = "/IOSYSTEM";
    std::string_view url = t.url;
    if (t.label.starts_with("/") && url.size() > kTail.size() + 1 && url.ends_with(kTail))
        return std::string(url.substr(1, url.size() - kTail.size() - 1));
    return t.label;
}

// The default node id: the host's name, which stays the same from run to run.
std::string HostName() {
    // With an error code to fill, asio does not throw when the lookup fails, and the fixed name
    // below takes over.
    asio::error_code ec;
    const std::string name = asio::ip::host_name(ec);
    return ec || name.empty() ? std::string("zelio") : name;
}

// The options as the engine takes them; a mistake in them is a usage error.
zb::BridgeOptions Options(const BridgeArgs& a) {
    zb::BridgeOptions o;
    std::string why;
    if (!zb::ParseBrokerUrl(a.broker, &o.broker, &why)) throw CLI::ValidationError("--broker", why);
    if (!zb::ValidRoot(a.root, &why)) throw CLI::ValidationError("--root", why);
    // The parser lets through just 3.1.1 and 5; 4 is the protocol level that MQTT 3.1.1 carries on
    // the wire.
    o.broker.version = a.mqttVersion == "5" ? 5 : 4;
    o.broker.clientId = a.clientId;
    o.broker.caFile = a.ca;
    o.broker.certFile = a.cert;
    o.broker.keyFile = a.key;
    o.broker.user = a.user;
    if (a.broker.starts_with("mqtts://") && a.ca.empty())
        throw CLI::ValidationError("--broker-ca", "mqtts:// needs the broker's CA file");
    // The two tests differ when exactly one of the files is given; both or neither pass.
    if ((a.cert.empty()) != (a.key.empty()))
        throw CLI::ValidationError("--broker-cert", "give the certificate and its key together");
    if (!a.passwordFile.empty()) {
        // getline fails on a missing file and on an empty one, which is a usage error. A file that
        // starts with a line break yields an empty password and passes.
        std::ifstream in(a.passwordFile);
        if (!in || !std::getline(in, o.broker.password))
            throw CLI::ValidationError("--broker-password-file",
                                       "cannot read a line from " + a.passwordFile);
        // A file with CRLF line ends can leave the carriage return on the line, where it would
        // count as the password's last character.
        if (!o.broker.password.empty() && o.broker.password.back() == '\r')
            o.broker.password.pop_back();
    }
    o.qos = a.qos;
    o.root = a.root;
    o.group = a.group;
    o.node = a.node.empty() ? HostName() : a.node;
    if (!a.allowWrite.empty()) {
        // The function owns a copy of the patterns, so it does not depend on how long a lives. One
        // matching pattern is enough; without --allow-write, mayWrite keeps its default.
        o.mayWrite = [patterns = a.allowWrite](std::string_view name) {
            for (const std::string& p : patterns)
                if (GlobMatch(p, name)) return true;
            return false;
        };
    }
    o.create = ModuleOptions();
    return o;
}

// Runs until Ctrl+C or the duration, a status line per interval. A broker or a controller that
// is away is no failure: the bridge waits for both.
int RunBridge(const Context& ctx, const BridgeArgs& a) {
    zb::BridgeOptions options = Options(a);
    std::vector<zb::ControllerSpec> controllers;
    for (const Target& t : ctx.targets().list) controllers.push_back({ControllerName(t), t.url});
    zb::Bridge bridge(std::move(options), std::move(controllers));
    if (std::string why; !bridge.Start(&why)) {
        std::fprintf(stderr, "zelio: bridge: %s\n", why.c_str());
        return kExitFailure;
    }
    const bool json =
        ctx.options().format == Format::Json || ctx.options().format == Format::Ndjson;
    using Clock = std::chrono::steady_clock;
    // A steady clock keeps the interval and the duration right when the system's time is changed.
    const auto start = Clock::now();
    const auto every =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(a.interval));
    auto nextStatus = start + every;
    // A duration of 0 makes end equal to start: the loop is not entered, and the bridge is stopped
    // and its status printed once.
    const auto end = a.duration < 0 ? Clock::time_point::max()
                                    : start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(a.duration));
    // The text line goes to standard error in every format, so JSON has standard output to itself.
    // The flush lets a reader on a pipe see each object at once.
    auto status = [&] {
        const zb::BridgeCounters c = bridge.Counters();
        std::fprintf(stderr, "zelio: bridge: %s\n", zb::Bridge::StatusText(c).c_str());
        if (json) {
            std::fprintf(stdout, "%s\n", zb::Bridge::StatusJson(c).c_str());
            std::fflush(stdout);
        }
    };
    while (!Interrupted() && Clock::now() < end) {
        // Short sleeps bound how late an interrupt or the end is noticed, about 50 ms, however
        // long the interval is.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (Clock::now() >= nextStatus) {
            status();
            // Counting on from the planned time, not from now, keeps the lines from drifting: with
            // 10 seconds they fall due 10, 20 and 30 seconds after the start.
            nextStatus += every;
        }
    }
    // Stopped first, so that the last status shows the counters as they are after the stop.
    bridge.Stop();
    status();
    return Interrupted() ? kExitInterrupted : kExitOk;
}

Command BridgeCommand() {
    return {
        "bridge",
        "publish the controllers' IO systems on an MQTT broker, plain JSON or Sparkplug B, "
        "until Ctrl+C or --duration",
        [](CLI::App& cmd) -> Runner {
            // Shared, because CLI11 writes into these fields when it parses, after this function
            // has returned; the runner's copy of the pointer keeps them alive until then and
            // through the run.
            auto a = std::make_shared<BridgeArgs>();
            cmd.add_option("--broker", a->broker,
                           "the broker: mqtt://HOST:PORT or mqtts://HOST:PORT")
                ->type_name("URL")
                ->required();
            // The empty description keeps CLI11 from adding the check's own text to the type name
            // in the help.
            cmd.add_option("--mqtt", a->mqttVersion, "the MQTT version (default 5)")
                ->type_name("3.1.1|5")
                ->check(CLI::IsMember({"3.1.1", "5"}).description(""));
            cmd.add_option("--qos", a->qos, "QoS of states and replies (default 1)")
                ->type_name("0|1")
                ->check(CLI::Range(0, 1).description(""));
            cmd.add_option("--root", a->root, "the topic root of plain JSON mode (default zelio)")
                ->type_name("TOPIC");
            cmd.add_option("--sparkplug", a->group, "Sparkplug B mode, in this group")
                ->type_name("GROUP");
            cmd.add_option("--node", a->node,
                           "this bridge's name: the Sparkplug edge node id and its state topic "
                           "(default: the host name)")
                ->type_name("ID");
            cmd.add_option("--client-id", a->clientId, "the MQTT client id (default from --node)")
                ->type_name("ID");
            cmd.add_option("--allow-write", a->allowWrite,
                           "signals a command from the broker may write (a glob); may be repeated "
                           "(default: none)")
                ->type_name("PATTERN");
            cmd.add_option("--broker-ca", a->ca,
                           "TLS: the CA file the broker's certificate is checked against")
                ->type_name("FILE");
            cmd.add_option("--broker-cert", a->cert, "TLS: this client's certificate")
                ->type_name("FILE");
            cmd.add_option("--broker-key", a->key, "TLS: this client's private key")
                ->type_name("FILE");
            cmd.add_option("--broker-user", a->user, "the user name on the broker")
                ->type_name("NAME");
            cmd.add_option("--broker-password-file", a->passwordFile,
                           "the user's password: the first line of FILE")
                ->type_name("FILE");
            // Zero has to be refused: nextStatus would not move on, and a status line would come
            // on every turn of the loop.
            cmd.add_option("--interval", a->interval,
                           "seconds between status lines (default 10); with --json one JSON "
                           "object per line on standard output")
                ->type_name("SECONDS")
                ->check(CLI::PositiveNumber.description(""));
            cmd.add_option("--duration", a->duration, "stop after this many seconds")
                ->type_name("SECONDS")
                ->check(CLI::NonNegativeNumber.description(""));
            return [a](const Context& ctx) { return RunBridge(ctx, *a); };
        }};
}

}  // namespace

std::vector<Command> BridgeCommands() {
    return {BridgeCommand()};
}

}  // namespace zelio
