// The two ways a connection reaches its controller: over TCP with the wire protocol, or the
// embedded controller in this process. A link carries requests that the Requests table tracks;
// it ends each one there, by an answer or a failure.
#pragma once

#include "connector/ZelRequests.h"
#include "wire/ZelSocket.h"
#include "wire/ZelWire.h"
#include "simulator/ZelSimulator.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zel::conn {

struct RequestText {
    std::string access, url, command, options;
};

class Link {
  public:
    virtual ~Link() = default;
    // Starts carrying request id of the table; returns without waiting for the answer.
    // callerWaits: the caller collects the outcome with Wait, on this thread.
    virtual void Send(std::uint32_t id, const RequestText& request, bool callerWaits) = 0;
    // The outcome of a request sent with callerWaits.
    virtual Outcome Wait(std::uint32_t id) = 0;
    // Stops carrying; requests still open stay open (the table's Shutdown ends them).
    virtual void Stop() = 0;
};

// A controller in this process: answers are made on the caller's thread, and an answer the
// controller wants delayed is handed over when its time comes.
using CommandHandler = std::function<sim::Answer(std::string_view access, std::string_view command,
                                                 std::string_view options)>;

class EmbeddedLink final : public Link {
  public:
    EmbeddedLink(std::shared_ptr<Requests> requests, CommandHandler handler)
        : requests_(std::move(requests)), handler_(std::move(handler)) {}
    void Send(std::uint32_t id, const RequestText& request, bool callerWaits) override;
    Outcome Wait(std::uint32_t id) override { return requests_->Wait(id); }
    void Stop() override {}

  private:
    std::shared_ptr<Requests> requests_;
    CommandHandler handler_;
};

// One TCP connection to a controller, made when the first request needs it and made again after
// it broke. Requests are written by the caller's thread; answers are read by whoever holds the
// reading role and matched to their requests by identifier. A caller that waits for its answer
// takes the role itself when it is free, so a lone synchronous request costs no thread switch;
// otherwise (answers for others, asynchronous requests) the link's own thread reads.
class TcpLink final : public Link {
  public:
    TcpLink(std::shared_ptr<Requests> requests, std::string host, std::uint16_t port,
            std::uint32_t connectTimeoutMs);
    ~TcpLink() override;
    void Send(std::uint32_t id, const RequestText& request, bool callerWaits) override;
    Outcome Wait(std::uint32_t id) override;
    void Stop() override;

  private:
    enum class State { Idle, Connecting, Connected };
    void Run();
    std::shared_ptr<net::Socket> ConnectAndGreet(std::string* why);
    // With the reading role: waits up to timeoutMs for data and ends the requests it answers.
    // False when the connection has ended (its requests are then failed).
    bool ReadOnce(const std::shared_ptr<net::Socket>& socket, int timeoutMs);
    void Ended(const std::shared_ptr<net::Socket>& socket, HRESULT hr, const std::string& what);
    void Write(const std::shared_ptr<net::Socket>& socket, std::uint32_t id,
               const std::string& frame);

    const std::shared_ptr<Requests> requests_;
    const std::string host_;
    const std::uint16_t port_;
    const std::uint32_t connectTimeoutMs_;

    std::mutex m_;
    std::condition_variable cv_;
    State state_ = State::Idle;
    std::shared_ptr<net::Socket> socket_;
    std::vector<std::pair<std::uint32_t, std::string>> queued_;  // waiting for the connection
    std::unordered_set<std::uint32_t> sent_;                     // on the current connection
    bool reading_ = false;  // someone holds the reading role of the current connection
    // The role holder's state: frames split across reads survive a change of holder.
    wire::FrameReader frames_;
    std::vector<char> buffer_ = std::vector<char>(64 * 1024);
    std::mutex writeMutex_;  // one frame at a time on the socket
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

}  // namespace zel::conn
