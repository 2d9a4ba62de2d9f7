// What the broker tests run: programs started and stopped by their process id (Debian's
// mosquitto on a free loopback port with a configuration of its own, the zelio tool), and a
// subscriber that keeps what it hears.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;

namespace zel::bridge::test {

using namespace std::chrono_literals;

// A free loopback TCP port, as the system hands one out.
std::uint16_t FreePort();

// A program with its standard output and error in files of the test's folder.
class Process {
  public:
    Process() = default;
    ~Process() { Kill(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Start(const std::string& exe, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const std::string& logName);
    // SIGTERM and a wait (SIGKILL after 10 s); the exit status, -1 when killed.
    int Stop();
    // Waits for the program to end by itself; its exit status, -1 after the timeout.
    int Wait(std::chrono::milliseconds timeout);
    // SIGKILL: the program gets no chance to say goodbye.
    void Kill();
    bool running() const { return pid_ > 0; }
    std::string Stdout() const;
    std::string Stderr() const;

  private:
    int pid_ = -1;
    std::string out_, err_;
};

// mosquitto on 127.0.0.1:port, anonymous, no persistence (a restart loses every retained
// message); each listener's settings its own, so that extra lines may add a listener with
// other rules.
class Broker {
  public:
    bool Start(std::string* why, const std::string& extraConfig = {});
    void Kill() { process_.Kill(); }
    std::uint16_t port() const { return port_; }
    std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

  private:
    std::uint16_t port_ = 0;
    Process process_;
};

struct Heard {
    std::string topic, payload, correlation;
    bool retained = false;
};

// A client of the test's own, on libmosquitto, that subscribes again after each reconnect.
class Subscriber {
  public:
    Subscriber(std::uint16_t port, std::vector<std::string> filters, int version = 5);
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    // Waits until pred holds over what was heard; false after the timeout.
    bool WaitFor(const std::function<bool(const std::vector<Heard>&)>& pred,
                 std::chrono::milliseconds timeout = 20s);
    // The last payload heard on each topic.
    std::map<std::string, std::string> Latest();
    std::vector<Heard> All();
    bool Publish(const std::string& topic, const std::string& payload,
                 const std::string& responseTopic = {}, const std::string& correlation = {},
                 int qos = 1);
    // Called with each message as it arrives, on the client's network thread.
    void OnMessage(std::function<void(const Heard&)> f);

  private:
    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnMessage(mosquitto*, void* self, const void* message, const void* props);

    std::vector<std::string> filters_;
    mosquitto* mosq_ = nullptr;
    std::mutex m_;
    std::condition_variable heard_;
    std::vector<Heard> all_;
    std::function<void(const Heard&)> onMessage_;
    bool subscribed_ = false;
};

}  // namespace zel::bridge::test
