/*
 * Runs outside programs for the broker tests and hears a real broker through libmosquitto. A
 * program is forked with its output sent to files and then polled with waitpid, so its output can
 * be read at any time as plain files. The broker is such a child with a generated configuration,
 * and it counts as started once a loopback connection to its port succeeds. The subscriber has a
 * network thread of libmosquitto's, whose callbacks append to a list under a mutex and wake the
 * test thread waiting on the condition variable.
 */
#include "tests/bridge/BrokerHarness.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace zel::bridge::test {
namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool CanConnect(std::uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

}  // namespace

// Binding with port 0 makes the kernel choose an unused port, and getsockname reads the choice
// back. The socket is closed again, so nothing reserves the number until its user binds it.
std::uint16_t FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

// True means that the fork succeeded, not that the program runs: a failed exec shows up later as
// exit status 127.
bool Process::Start(const std::string& exe, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::string& logName) {
    out_ = logName + ".out";
    err_ = logName + ".err";
    std::vector<std::string> all{exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of all, so all must stay unchanged until the exec.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    const pid_t pid = fork();
    if (pid == 0) {
        // putenv keeps the pointer it is given, hence the writable copies, which live until the
        // exec replaces the process.
        for (std::string& e : envCopy) putenv(e.data());
        const int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        execvp(exe.c_str(), argv.data());
        // _exit skips the exit handlers and stdio buffers inherited from the test process, which
        // exit would run and flush a second time.
        _exit(127);
    }
    pid_ = pid;
    return pid > 0;
}

int Process::Stop() {
    // The guard matters: kill with pid -1 would signal every process the user may signal.
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            Kill();
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Unlike Stop, a timeout here leaves the program running and pid_ set, so Stop, Kill or the
// destructor can still end it.
int Process::Wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) return -1;
        std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Process::Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // Reaps the child so that no zombie stays; after that the system may reuse the pid, so it is
    // forgotten.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string Process::Stdout() const {
    return ReadFile(out_);
}

std::string Process::Stderr() const {
    return ReadFile(err_);
}

bool Broker::Start(std::string* why, const std::string& extraConfig) {
    // The port is chosen at the first start and kept, so a broker started again after Kill is
    // found at the same address by clients that reconnect.
    if (port_ == 0) port_ = FreePort();
    const std::string name = "mosquitto-" + std::to_string(port_);
    {
        std::ofstream conf(name + ".conf");
        conf << "per_listener_settings true\npersistence false\nset_tcp_nodelay true\n"
             << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n"
             << extraConfig;
    }
    if (!process_.Start("mosquitto", {"-c", name + ".conf"}, {}, name)) {
        *why = "mosquitto did not start";
        return false;
    }
    // 500 tries with 10 ms between them give mosquitto about 5 s to listen.
    for (int i = 0; i < 500; ++i) {
        if (CanConnect(port_)) return true;
        std::this_thread::sleep_for(10ms);
    }
    *why = "mosquitto does not listen on " + std::to_string(port_) + ": " + process_.Stderr();
    return false;
}

Subscriber::Subscriber(std::uint16_t port, std::vector<std::string> filters, int version)
    : filters_(std::move(filters)) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                         version == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq_, OnConnect);
    mosquitto_message_v5_callback_set(mosq_,
                                      [](mosquitto* m, void* s, const mosquitto_message* msg,
                                         const mosquitto_property* p) { OnMessage(m, s, msg, p); });
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
    mosquitto_loop_start(mosq_);
    // Waits until OnConnect has sent the subscriptions, at most 10 s; the constructor returns
    // normally even if that time runs out.
    std::unique_lock hold(m_);
    heard_.wait_for(hold, 10s, [&] { return subscribed_; });
}

Subscriber::~Subscriber() {
    // The disconnect lets the network loop end, so the unforced stop can join its thread before
    // the client is destroyed.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

void Subscriber::OnConnect(mosquitto* m, void* self, int rc) {
    auto* s = static_cast<Subscriber*>(self);
    if (rc != 0) return;
    // The session is clean, so the broker forgets the subscriptions with the connection; each new
    // connection must make them again.
    for (const std::string& f : s->filters_) mosquitto_subscribe(m, nullptr, f.c_str(), 1);
    std::lock_guard hold(s->m_);
    s->subscribed_ = true;
    s->heard_.notify_all();
}

void Subscriber::OnMessage(mosquitto*, void* self, const void* message, const void* props) {
    auto* s = static_cast<Subscriber*>(self);
    const auto* msg = static_cast<const mosquitto_message*>(message);
    Heard h{
        msg->topic,
        std::string(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen)),
        {},
        msg->retain};
    void* data = nullptr;
    uint16_t length = 0;
    if (mosquitto_property_read_binary(static_cast<const mosquitto_property*>(props),
                                       MQTT_PROP_CORRELATION_DATA, &data, &length, false)) {
        h.correlation.assign(static_cast<const char*>(data), length);
        free(data);
    }
    // onMessage_ runs with m_ held: a handler that calls WaitFor, Latest, All or the setter of
    // this subscriber would deadlock. Publish does not take m_.
    std::lock_guard hold(s->m_);
    if (s->onMessage_) s->onMessage_(h);
    s->all_.push_back(std::move(h));
    s->heard_.notify_all();
}

bool Subscriber::WaitFor(const std::function<bool(const std::vector<Heard>&)>& pred,
                         std::chrono::milliseconds timeout) {
    std::unique_lock hold(m_);
    // pred runs under m_ over the whole list, including messages heard before the call, so it may
    // hold at once.
    return heard_.wait_for(hold, timeout, [&] { return pred(all_); });
}

std::map<std::string, std::string> Subscriber::Latest() {
    std::lock_guard hold(m_);
    std::map<std::string, std::string> latest;
    for (const Heard& h : all_) latest[h.topic] = h.payload;
    return latest;
}

std::vector<Heard> Subscriber::All() {
    std::lock_guard hold(m_);
    return all_;
}

void Subscriber::OnMessage(std::function<void(const Heard&)> f) {
    std::lock_guard hold(m_);
    onMessage_ = std::move(f);
}

bool Subscriber::Publish(const std::string& topic, const std::string& payload,
                         const std::string& responseTopic, const std::string& correlation,
                         int qos) {
    mosquitto_property* props = nullptr;
    if (!responseTopic.empty())
        mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
    if (!correlation.empty())
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                      static_cast<uint16_t>(correlation.size()));
    const int rc =
        mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, false, props);
    mosquitto_property_free_all(&props);
    return rc == MOSQ_ERR_SUCCESS;
}

}  // namespace zel::bridge::test
