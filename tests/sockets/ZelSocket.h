// Blocking stream sockets with bounded waits for test controllers, the end-to-end tests and the
// fuzz targets (production reaches sockets through Asio); every failure comes with a text.
#pragma once

#include "platform/ZelSocketWait.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zel::net {

// Makes the socket API usable in this process (Winsock needs it once); idempotent.
bool Startup(std::string* why);

class Socket {
  public:
    Socket() noexcept = default;
    explicit Socket(NativeSocket s) noexcept : s_(s) {}
    ~Socket() { Close(); }
    Socket(Socket&& o) noexcept;
    Socket& operator=(Socket&& o) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool Valid() const noexcept;
    void Close() noexcept;
    // Ends both directions: a thread waiting in WaitReadable or Recv returns at once.
    void Shutdown() noexcept;

    // Sends everything or fails.
    bool SendAll(const char* data, std::size_t n, std::string* why) noexcept;
    // Bytes read (> 0), 0 when the peer closed, -1 on an error.
    long Recv(char* buffer, std::size_t n, std::string* why) noexcept;
    // 1 readable (or closed), 0 nothing within timeoutMs, -1 error.
    int WaitReadable(int timeoutMs, std::string* why) noexcept;
    // The local port after bind or connect, 0 when unknown.
    std::uint16_t LocalPort() const noexcept;
    NativeSocket Native() const noexcept { return s_; }

  private:
    NativeSocket s_ = Invalid();
    static NativeSocket Invalid() noexcept;
};

// Connects to host:port within timeoutMs; gives up early when *cancel turns true.
Socket Connect(const std::string& host, std::uint16_t port, int timeoutMs,
               const std::atomic<bool>* cancel, std::string* why);

// A listening socket on host:port (port 0: the system picks one; LocalPort tells which).
Socket Listen(const std::string& host, std::uint16_t port, std::string* why);
// The next client within timeoutMs; an invalid socket when none came (why is left empty) or on
// an error (why says which).
Socket Accept(Socket& listener, int timeoutMs, std::string* why);

}  // namespace zel::net
