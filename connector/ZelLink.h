// The two ways a connection reaches its controller: over TCP with the wire protocol, or the
// embedded controller in this process. A link carries requests that a Requests table tracks;
// it ends each one there, by an answer or a failure.
#pragma once

#include "connector/ZelIoPool.h"
#include "connector/ZelRequests.h"
#include "simulator/ZelSimulator.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zel::conn {

struct RequestText {
    std::string access, url, command, options;
};

class Link {
  public:
    virtual ~Link() = default;
    // Starts carrying request id of table; returns without waiting for the answer, which (like
    // any failure) ends the request in the table.
    virtual void Send(const std::shared_ptr<Requests>& table, std::uint32_t id,
                      const RequestText& request) = 0;
    // Carries the synchronous request id of table, whose caller waits for it anyway: the link may
    // use the caller's thread to read the answer itself instead of having another thread hand it
    // over. Returns once the request has ended, or when the link no longer needs the thread (its
    // deadline passed, or others share the socket); the caller then collects it with Wait.
    virtual void SendSync(const std::shared_ptr<Requests>& table, std::uint32_t id,
                          const RequestText& request) {
        Send(table, id, request);
    }
    // A request that ended without the link (timed out, cancelled): nothing is kept for it.
    virtual void Forget(const Requests& table, std::uint32_t id) = 0;
};

// A controller in this process: answers are made on the caller's thread, and an answer the
// controller wants delayed is handed over when its time comes.
using CommandHandler = std::function<sim::Answer(std::string_view access, std::string_view command,
                                                 std::string_view options)>;

class EmbeddedLink final : public Link {
  public:
    explicit EmbeddedLink(CommandHandler handler) : handler_(std::move(handler)) {}
    void Send(const std::shared_ptr<Requests>& table, std::uint32_t id,
              const RequestText& request) override;
    void Forget(const Requests&, std::uint32_t) override {}

  private:
    CommandHandler handler_;
};

// Where a TCP watch's batches go. The link calls it without its lock, one call at a time for the
// watch, pushes and failures in the order they happened.
class WatchTarget {
  public:
    enum class Handed {
        Taken,  // the sink took the records
        Lost,   // the records were lost (the next push is a full one)
        Later,  // held for a thread of the target's, which calls delivered
    };
    virtual ~WatchTarget() = default;
    // Whether the sink returns at once and never waits on the link: its pushes are then handed
    // over on the thread that read them, and many may be on their way (a window the link grants
    // the controller and acknowledges in bulk). Otherwise one push at a time, or more while the
    // target keeps up. Asked once, when the watch starts.
    virtual bool Immediate() const noexcept = 0;
    // A push: every watched record (full) or the changed ones. An immediate target hands them to
    // its sink at once and says whether it took them; another holds them and returns Later, and
    // calls delivered(taken) when its sink is done with them (from any thread, with no lock of the
    // link held; an immediate target gets none).
    virtual Handed Push(bool full, std::string records, std::uint64_t coalesced,
                        std::function<void(bool taken)> delivered) = 0;
    // The watch broke (its connection was lost, or the controller refused to start it again):
    // hr and what say why. A fresh full push follows once it runs again.
    virtual void Failed(HRESULT hr, const std::string& what) = 0;
};

struct TcpTarget {
    std::string host;
    std::uint16_t port = 0;
    // Bounds connecting and the greeting, and how long the controller may take to accept the
    // bytes of a request before its socket is given up.
    std::uint32_t connectTimeoutMs = 0;
    unsigned maxSockets = 1;  // sockets the link may open under concurrent load
    // The user the link proves to a controller that asks, and its secret; no user: none asked.
    std::string user = {}, secret = {};
    // A socket with no request on it for this long is closed (the next request opens another),
    // so that the controller never closes it for idleness under a request on its way.
    std::uint32_t idleCloseMs = 0;
    // Over TLS: the controller's certificate checked against the CA file (with the host) and/or
    // the pinned fingerprint (64 hex digits). Never plain TCP then, whatever the controller does.
    bool tls = false;
    std::string caFile = {}, fingerprint = {};
    // Version 4: a socket with work on it that has sent nothing for this long sends a heartbeat
    // (0: none). Whatever this says, a socket the controller has sent nothing for twice its own
    // interval (and 100 ms) is given up, its requests failing and its watches starting again.
    std::uint32_t heartbeatMs = 0;
};

// The link to one TCP controller, shared by every connection of the process that names the same
// target: one multiplexed stream per socket, sockets added while all are busy, all of it driven
// by the pool's I/O threads. The link numbers the requests on the wire itself, since the tables
// of several connections share it. Sends never block: a socket the controller stops reading queues
// up to a bound and is given up after the send timeout.
class TcpLink final : public Link {
  public:
    // The process's link for target, made when no connection holds one.
    static std::shared_ptr<TcpLink> For(const TcpTarget& target, IoPool& pool);
    ~TcpLink() override;
    void Send(const std::shared_ptr<Requests>& table, std::uint32_t id,
              const RequestText& request) override;
    // A request alone on its socket (nothing else in flight) is read by its caller, which waits
    // on the socket itself until the answer or the deadline, routing whatever else arrives
    // meanwhile; the pool reads for everything else, and takes the socket back as soon as the
    // caller has its answer.
    void SendSync(const std::shared_ptr<Requests>& table, std::uint32_t id,
                  const RequestText& request) override;
    void Forget(const Requests& table, std::uint32_t id) override;

    // Starts a watch with request id of table, a WatchStart, which ends like any request: its
    // answer says whether the watch runs. From then on the watch's batches go to target; when
    // its connection is lost the link connects again and starts it again, for as long as the
    // watch lasts. Returns the handle for StopWatch.
    std::uint64_t StartWatch(const std::shared_ptr<Requests>& table, std::uint32_t id,
                             const RequestText& request, std::shared_ptr<WatchTarget> target);
    // Ends the watch (the controller is told); its target is not called once this returns (a call
    // under way ends first; from within that call this returns at once). Takes no memory, so
    // that it cannot fail: what it sends was made when the watch started.
    void StopWatch(std::uint64_t handle);

    class Core;

  private:
    explicit TcpLink(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    // The sockets and their state; their handlers hold it, so it outlives this handle until
    // they have all returned.
    const std::shared_ptr<Core> core_;
};

}  // namespace zel::conn
