// The table of a connection's requests in flight: identifiers, deadlines, the synchronous wait
// and the delivery of asynchronous results. Every request ends exactly once, with an answer or
// a failure, and Shutdown ends all of them before it returns.
#pragma once

#include "platform/ZelPlatform.h"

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
    // Receives the outcome of an asynchronous request, on the delivery thread.
    using Sink = std::function<void(Outcome&&)>;

    // where names the controller and endpoint in every failure text. keepAlive is held by the
    // delivery thread for as long as it runs (the module lock: the code must stay loaded).
    // Its owner calls Shutdown before letting it go.
    Requests(std::string where, std::shared_ptr<void> keepAlive);
    Requests(const Requests&) = delete;
    Requests& operator=(const Requests&) = delete;

    // A new request; a null sink makes it synchronous (collect it with Wait).
    std::uint32_t Add(const std::string& command, std::uint32_t timeoutMs, Sink sink);
    // Ends a request; ignored when it has already ended (a late answer after a timeout).
    void Complete(std::uint32_t id, Outcome out);
    // Ends a request with out at readyAt (a controller that asked for its answer to be delayed),
    // unless its deadline comes first.
    void CompleteAt(std::uint32_t id, Outcome out, Clock::time_point readyAt);
    // Fails a request with hr and "Request <command> <what>: <where>".
    void Fail(std::uint32_t id, HRESULT hr, const std::string& what);
    // Waits for a synchronous request to end and takes its outcome.
    Outcome Wait(std::uint32_t id);
    // Whether Wait would return at once, and until when it would wait at most.
    bool Ready(std::uint32_t id);
    Clock::time_point DeadlineOf(std::uint32_t id);
    // Fails every request still open with hr and what, delivers every asynchronous outcome and
    // stops delivery; on return no sink runs any more (unless called from inside a sink, which
    // returns to the delivery thread: it then stops once that sink has returned).
    void Shutdown(HRESULT hr, const std::string& what);

    const std::string& Where() const noexcept { return where_; }
    std::string FailureText(const std::string& command, const std::string& what) const;

  private:
    struct Pending {
        std::string command;
        std::uint32_t timeoutMs;
        Clock::time_point deadline;
        Sink sink;  // empty for a synchronous request
        std::optional<Outcome> scheduled;
        Clock::time_point readyAt;
        bool done = false;  // synchronous: outcome is set, the waiter takes it
        Outcome outcome;
    };
    using Table = std::unordered_map<std::uint32_t, Pending>;

    void EndLocked(Table::iterator it, Outcome out);
    Outcome TimeoutOutcome(const Pending& p) const;
    // Ends asynchronous requests whose time has come; returns when the next one is due.
    Clock::time_point ExpireLocked(Clock::time_point now);
    void DeliveryLoop(std::shared_ptr<void> keepAlive);
    void DrainReady(std::unique_lock<std::mutex>& lock);

    const std::string where_;
    const std::shared_ptr<void> keepAlive_;
    std::mutex m_;
    std::condition_variable doneCv_;  // synchronous waiters
    std::condition_variable workCv_;  // the delivery thread
    Table pending_;
    std::deque<std::pair<Sink, Outcome>> ready_;
    std::uint32_t nextId_ = 1;
    bool stopping_ = false;
    std::thread delivery_;
};

}  // namespace zel::conn
