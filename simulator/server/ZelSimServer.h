// zelio-sim's TCP server: accepts any number of clients, speaks the wire protocol with each
// (docs/protocol.md) and answers their requests through a command handler, honouring the delay
// the controller asks for. A client that breaks the protocol is refused and closed alone.
// Each client's requests run in the order they came, as over one channel to a controller;
// clients run side by side.
#pragma once

#include "connector/ZelSocket.h"
#include "simulator/ZelSimulator.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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
    void AcceptLoop();
    void Reap(bool all);

    CommandHandler handler_;
    net::Socket listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex m_;
    std::list<std::shared_ptr<Session>> sessions_;
};

}  // namespace zel::simserver
