// zelio-sim's TCP server: accepts any number of clients, speaks the wire protocol with each
// (docs/protocol.md) and answers their requests through a command handler, honouring the delay
// the controller asks for. A client that breaks the protocol is refused and closed alone.
// A client's requests keep their order where it matters: a "Get" runs side by side with the
// other "Get"s around it, and anything else waits for every earlier request and holds back every
// later one. So one client's threads are served in parallel, while a change is never overtaken
// by, nor overtakes, a read sent around it. Requests run on a pool of worker threads.
#pragma once

#include "wire/ZelSocket.h"
#include "wire/ZelWire.h"
#include "simulator/ZelSimulator.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zel::simserver {

using CommandHandler = std::function<sim::Answer(std::string_view access, std::string_view command,
                                                 std::string_view options)>;

class Server {
  public:
    explicit Server(CommandHandler handler) : handler_(std::move(handler)) {}
    ~Server() { Stop(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on host:port (port 0: any free port) and starts accepting.
    bool Start(const std::string& host, std::uint16_t port, std::string* why);
    std::uint16_t Port() const noexcept { return port_; }
    // Stops accepting, closes every client and waits for their threads.
    void Stop();

  private:
    class Session;
    struct Job {
        std::shared_ptr<Session> session;
        wire::Frame frame;
    };
    void AcceptLoop();
    void Reap(bool all);
    void Post(std::vector<Job> jobs);
    void Work();

    CommandHandler handler_;
    net::Socket listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex m_;
    std::list<std::shared_ptr<Session>> sessions_;

    std::mutex jobsMutex_;
    std::condition_variable jobsCv_;
    std::deque<Job> jobs_;
    std::vector<std::thread> workers_;
};

}  // namespace zel::simserver
