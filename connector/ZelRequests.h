// The table of a connection's requests in flight: identifiers, deadlines, the synchronous wait
// and the delivery of asynchronous results. Every request ends exactly once, with an answer or
// a failure, and Shutdown ends all of them before it returns.
#pragma once

#include "connector/ZelIoPool.h"
#include "platform/ZelPlatform.h"

#include <asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zel::conn {

using Clock = std::chrono::steady_clock;

// The connector's own failures, as HRESULTs of the Win32 facility (the error codes' meanings
// carry over to any caller that formats them).
inline constexpr HRESULT kTimedOut = static_cast<HRESULT>(0x800705B4);  // ERROR_TIMEOUT
inline constexpr HRESULT kCannotConnect =
    static_cast<HRESULT>(0x800704C9);  // ERROR_CONNECTION_REFUSED
inline constexpr HRESULT kConnectionLost =
    static_cast<HRESULT>(0x800704D4);                                   // ERROR_CONNECTION_ABORTED
inline constexpr HRESULT kBadFrame = static_cast<HRESULT>(0x8007000D);  // ERROR_INVALID_DATA
inline constexpr HRESULT kUnknownController = static_cast<HRESULT>(0x80070490);  // ERROR_NOT_FOUND
inline constexpr HRESULT kBadSettings =
    static_cast<HRESULT>(0x8007064A);  // ERROR_BAD_CONFIGURATION

// How a request ended. hr is S_OK when the controller answered; status and text are then its
// answer. Otherwise hr is the failure and text says what happened.
struct Outcome {
    HRESULT hr = S_OK;
    HRESULT status = S_OK;
    std::string text;
};

class Requests : public std::enable_shared_from_this<Requests> {
  public:
    // Receives the outcome of an asynchronous request, on a delivery thread of the pool. The
    // outcomes of one table are delivered one after another, never two at once.
    using Sink = std::function<void(Outcome&&)>;
    // Told the identifier of a request that ended without its link (a timeout, Shutdown), so
    // that the link forgets it.
    using Abandon = std::function<void(const Requests& table, std::uint32_t id)>;

    // where names the controller and endpoint in every failure text. Timers run on the pool's
    // I/O context and deliveries on its delivery context; the pool must outlive the table's
    // owner, who calls Shutdown before letting it go.
    Requests(std::string where, IoPool& pool, Abandon abandon = nullptr);
    Requests(const Requests&) = delete;
    Requests& operator=(const Requests&) = delete;

    // A new request; a null sink makes it synchronous (collect it with Wait).
    std::uint32_t Add(const std::string& command, std::uint32_t timeoutMs, Sink sink);
    // Takes back a request that could not be sent: it ends without any outcome (its caller
    // reports the failure instead).
    void Cancel(std::uint32_t id) noexcept;
    // Ends a request; ignored when it has already ended (a late answer after a timeout).
    void Complete(std::uint32_t id, Outcome out);
    // Ends a request with out at readyAt (a controller that asked for its answer to be delayed),
    // unless its deadline comes first.
    void CompleteAt(std::uint32_t id, Outcome out, Clock::time_point readyAt);
    // Fails a request with hr and "Request <command> <what>: <where>".
    void Fail(std::uint32_t id, HRESULT hr, const std::string& what);
    // Whether the controller of a request that was sent drops it once its caller has stopped
    // waiting (its deadline travels with it), or may still run it late; the timeout's text says
    // which. Not called (a request never sent, an embedded controller): the text says neither.
    void Bounded(std::uint32_t id, bool bounded);
    // Waits for a synchronous request to end and takes its outcome.
    Outcome Wait(std::uint32_t id);
    // When the synchronous request id stops waiting (its deadline); the past when it is not open.
    Clock::time_point Deadline(std::uint32_t id);
    // Fails every request still open with hr and what, delivers every asynchronous outcome and
    // stops delivery; on return no sink runs any more (unless called from inside a sink, which
    // returns to its delivery: none runs after that sink has returned).
    void Shutdown(HRESULT hr, const std::string& what) noexcept;

    const std::string& Where() const noexcept { return where_; }
    std::string FailureText(const std::string& command, const std::string& what) const;

  private:
    // The caller of a synchronous request. Whoever ends the request hands the outcome over here
    // and wakes the caller after letting go of the table's lock, so that the caller does not
    // wake only to wait for that lock; it wakes no one else.
    struct Waiter {
        std::mutex m;
        std::condition_variable woken;
        std::optional<Outcome> outcome;
        bool poked = false;  // the request's times changed: its caller looks again
    };
    struct Pending {
        std::string command;
        std::uint32_t timeoutMs;
        Clock::time_point deadline;
        enum class Late : std::uint8_t { Unknown, Never, Maybe } late = Late::Unknown;
        Sink sink;                       // asynchronous: the delivery
        std::shared_ptr<Waiter> waiter;  // synchronous: its caller, who takes the entry away
        bool ended = false;              // synchronous: the outcome is with the waiter
        std::optional<Outcome> scheduled;
        Clock::time_point readyAt;
        std::unique_ptr<asio::steady_timer> timer;  // asynchronous: deadline or readyAt
    };
    using Table = std::unordered_map<std::uint32_t, Pending>;

    // Ends a request. A synchronous one's outcome is handed to its waiter, whom the caller wakes
    // once the lock is let go.
    [[nodiscard]] std::shared_ptr<Waiter> EndLocked(Table::iterator it, Outcome out);
    static void Wake(const std::shared_ptr<Waiter>& waiter);
    Outcome TimeoutOutcome(const Pending& p) const;
    // Arms an asynchronous request's timer for whichever comes first, its answer or deadline.
    void ArmLocked(std::uint32_t id, Pending& p);
    void OnTimer(std::uint32_t id);
    void DeliverJob();
    // Delivers everything ready, as the table's one deliverer.
    void DeliverAll(std::unique_lock<std::mutex>& lock);
    void DrainReady(std::unique_lock<std::mutex>& lock);

    const std::string where_;
    IoPool& pool_;
    const Abandon abandon_;
    std::mutex m_;
    std::condition_variable idle_;  // no delivery is running
    Table pending_;
    std::deque<std::pair<Sink, Outcome>> ready_;
    bool jobPosted_ = false;  // a delivery job is queued or running
    // The memory of that one job, so that posting it cannot fail for want of memory.
    alignas(std::max_align_t) unsigned char jobMemory_[128];
    bool delivering_ = false;    // someone is inside DrainReady
    std::thread::id deliverer_;  // who
    std::uint32_t nextId_ = 1;
    bool stopping_ = false;
};

}  // namespace zel::conn
