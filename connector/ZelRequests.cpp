#include "connector/ZelRequests.h"

#include <vector>

namespace zel::conn {

Requests::Requests(std::string where, std::shared_ptr<void> keepAlive)
    : where_(std::move(where)), keepAlive_(std::move(keepAlive)) {}

std::string Requests::FailureText(const std::string& command, const std::string& what) const {
    return "Request \"" + command + "\" " + what + ": " + where_;
}

std::uint32_t Requests::Add(const std::string& command, std::uint32_t timeoutMs, Sink sink) {
    std::unique_lock lock(m_);
    if (sink && !delivery_.joinable() && !stopping_)
        delivery_ = std::thread(&Requests::DeliveryLoop, this, shared_from_this());
    std::uint32_t id;
    do {
        id = nextId_++;
    } while (id == 0 || pending_.count(id));
    Pending& p = pending_[id];
    p.command = command;
    p.timeoutMs = timeoutMs;
    p.deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    p.sink = std::move(sink);
    if (p.sink) workCv_.notify_one();  // its deadline may be the earliest
    return id;
}

void Requests::EndLocked(Table::iterator it, Outcome out) {
    Pending& p = it->second;
    if (!p.sink) {
        p.done = true;
        p.outcome = std::move(out);
        doneCv_.notify_all();
        return;
    }
    ready_.emplace_back(std::move(p.sink), std::move(out));
    pending_.erase(it);
    workCv_.notify_one();
}

void Requests::Complete(std::uint32_t id, Outcome out) {
    std::lock_guard lock(m_);
    auto it = pending_.find(id);
    if (it == pending_.end() || it->second.done) return;
    EndLocked(it, std::move(out));
}

void Requests::CompleteAt(std::uint32_t id, Outcome out, Clock::time_point readyAt) {
    std::lock_guard lock(m_);
    auto it = pending_.find(id);
    if (it == pending_.end() || it->second.done) return;
    if (readyAt <= Clock::now()) return EndLocked(it, std::move(out));
    it->second.scheduled = std::move(out);
    it->second.readyAt = readyAt;
    if (it->second.sink)
        workCv_.notify_one();
    else
        doneCv_.notify_all();
}

void Requests::Fail(std::uint32_t id, HRESULT hr, const std::string& what) {
    std::lock_guard lock(m_);
    auto it = pending_.find(id);
    if (it == pending_.end() || it->second.done) return;
    EndLocked(it, Outcome{hr, hr, FailureText(it->second.command, what)});
}

Outcome Requests::TimeoutOutcome(const Pending& p) const {
    return Outcome{
        kTimedOut, kTimedOut,
        FailureText(p.command, "got no answer within " + std::to_string(p.timeoutMs) + " ms")};
}

Outcome Requests::Wait(std::uint32_t id) {
    std::unique_lock lock(m_);
    for (;;) {
        auto it = pending_.find(id);
        if (it == pending_.end()) return Outcome{E_UNEXPECTED, E_UNEXPECTED, "unknown request"};
        Pending& p = it->second;
        const auto now = Clock::now();
        if (!p.done && p.scheduled && p.readyAt <= now && p.readyAt <= p.deadline) {
            p.done = true;
            p.outcome = std::move(*p.scheduled);
        }
        if (!p.done && p.deadline <= now) {
            p.done = true;
            p.outcome = TimeoutOutcome(p);
        }
        if (p.done) {
            Outcome out = std::move(p.outcome);
            pending_.erase(it);
            return out;
        }
        doneCv_.wait_until(lock, p.scheduled && p.readyAt < p.deadline ? p.readyAt : p.deadline);
    }
}

bool Requests::Ready(std::uint32_t id) {
    std::lock_guard lock(m_);
    auto it = pending_.find(id);
    if (it == pending_.end() || it->second.done) return true;
    const auto now = Clock::now();
    return it->second.deadline <= now || (it->second.scheduled && it->second.readyAt <= now);
}

Clock::time_point Requests::DeadlineOf(std::uint32_t id) {
    std::lock_guard lock(m_);
    auto it = pending_.find(id);
    return it == pending_.end() ? Clock::now() : it->second.deadline;
}

Clock::time_point Requests::ExpireLocked(Clock::time_point now) {
    auto next = Clock::time_point::max();
    for (auto it = pending_.begin(); it != pending_.end();) {
        Pending& p = it->second;
        auto cur = it++;
        if (!p.sink) continue;  // a synchronous waiter keeps its own time
        if (p.scheduled && p.readyAt <= now && p.readyAt <= p.deadline) {
            EndLocked(cur, std::move(*p.scheduled));
        } else if (p.deadline <= now) {
            EndLocked(cur, TimeoutOutcome(p));
        } else {
            const auto due = p.scheduled && p.readyAt < p.deadline ? p.readyAt : p.deadline;
            if (due < next) next = due;
        }
    }
    return next;
}

void Requests::DrainReady(std::unique_lock<std::mutex>& lock) {
    while (!ready_.empty()) {
        auto [sink, out] = std::move(ready_.front());
        ready_.pop_front();
        lock.unlock();
        sink(std::move(out));
        // The sink holds the caller's callback: let it go before taking the lock again, since
        // releasing it may release the last reference to the connection (and so reach Shutdown).
        sink = nullptr;
        lock.lock();
    }
}

void Requests::DeliveryLoop(std::shared_ptr<void> self) {
    const std::shared_ptr<void> keepAlive = keepAlive_;
    std::unique_lock lock(m_);
    for (;;) {
        DrainReady(lock);
        if (stopping_) break;
        const auto next = ExpireLocked(Clock::now());
        if (!ready_.empty()) continue;
        if (next == Clock::time_point::max())
            workCv_.wait(lock);
        else
            workCv_.wait_until(lock, next);
    }
    lock.unlock();
    self.reset();  // may delete this object: nothing of it is touched afterwards
}

void Requests::Shutdown(HRESULT hr, const std::string& what) {
    std::unique_lock lock(m_);
    if (stopping_) return;
    stopping_ = true;
    for (auto it = pending_.begin(); it != pending_.end();) {
        auto cur = it++;
        EndLocked(cur, Outcome{hr, hr, FailureText(cur->second.command, what)});
    }
    workCv_.notify_all();
    if (!delivery_.joinable()) return;
    if (delivery_.get_id() == std::this_thread::get_id()) {
        // Inside a sink: deliver the rest here, so that none is left when this returns, and let
        // the delivery thread end by itself once the sink returns.
        DrainReady(lock);
        delivery_.detach();
        return;
    }
    lock.unlock();
    delivery_.join();
}

}  // namespace zel::conn
