#include "connector/ZelRequests.h"

#include "platform/ZelTrace.h"

#include <asio/bind_allocator.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <new>

namespace zel::conn {

namespace {
// Hands out one fixed block: the table posts at most one delivery job at a time.
template <class T>
struct JobAllocator {
    using value_type = T;
    unsigned char* block;
    std::size_t size;
    explicit JobAllocator(unsigned char* b, std::size_t n) noexcept : block(b), size(n) {}
    template <class U>
    JobAllocator(const JobAllocator<U>& o) noexcept : block(o.block), size(o.size) {}
    T* allocate(std::size_t n) {
        // A job larger than the block falls back to the heap; deallocate repeats the same size
        // test to tell which of the two it was given.
        if (n * sizeof(T) > size) return static_cast<T*>(::operator new(n * sizeof(T)));
        return reinterpret_cast<T*>(block);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) > size) ::operator delete(p);
    }
    template <class U>
    bool operator==(const JobAllocator<U>& o) const noexcept {
        return block == o.block;
    }
    template <class U>
    bool operator!=(const JobAllocator<U>& o) const noexcept {
        return block != o.block;
    }
};
}  // namespace

Requests::Requests(std::string where, IoPool& pool, Abandon abandon)
    : where_(std::move(where)), pool_(pool), abandon_(std::move(abandon)) {}

std::string Requests::FailureText(const std::string& command, const std::string& what) const {
    return "Request \"" + command + "\" " + what + ": " + where_;
}

std::uint32_t Requests::Add(const std::string& command, std::uint32_t timeoutMs, Sink sink) {
    std::unique_lock lock(m_);
    std::uint32_t id;
    do {
        id = nextId_++;
    } while (id == 0 || pending_.count(id));
    std::unique_ptr<asio::steady_timer> timer;
    std::shared_ptr<Waiter> waiter;
    if (sink)
        timer = std::make_unique<asio::steady_timer>(pool_.Io());
    else
        waiter = std::make_shared<Waiter>();
    Pending& p = pending_[id];
    try {
        p.command = command;
        p.timeoutMs = timeoutMs;
        p.deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        if (timer) {
            p.timer = std::move(timer);
            ArmLocked(id, p);
        }
    } catch (...) {
        pending_.erase(id);
        throw;
    }
    p.sink = std::move(sink);
    p.waiter = std::move(waiter);
    ZEL_TRACE("connection", "request " + std::to_string(id) + " " + command + " (" +
                                (p.sink ? "asynchronous" : "synchronous") + ", " +
                                std::to_string(timeoutMs) + " ms) to " + where_);
    return id;
}

void Requests::Cancel(std::uint32_t id) noexcept {
    std::lock_guard lock(m_);
    pending_.erase(id);
}

void Requests::ArmLocked(std::uint32_t id, Pending& p) {
    // Setting the expiry cancels a wait already pending, whose handler then returns on its error
    // code. With a deadline at 1000 ms, an answer due at 300 arms the timer for 300, one due at
    // 1500 arms it for 1000.
    p.timer->expires_at(p.scheduled && p.readyAt < p.deadline ? p.readyAt : p.deadline);
    p.timer->async_wait([self = weak_from_this(), id](const asio::error_code& ec) {
        if (ec) return;  // re-armed or ended meanwhile
        if (auto table = self.lock()) table->OnTimer(id);
    });
}

void Requests::OnTimer(std::uint32_t id) {
    // Only asynchronous requests have a timer: a synchronous caller keeps its own time.
    bool timedOut = false;
    {
        std::lock_guard lock(m_);
        auto it = pending_.find(id);
        if (it == pending_.end()) return;
        Pending& p = it->second;
        const auto now = Clock::now();
        // A handler already queued when the timer was re-armed comes here without an error, so the
        // times are checked afresh. An answer due exactly at the deadline still counts as an
        // answer.
        if (p.scheduled && p.readyAt <= now && p.readyAt <= p.deadline) {
            (void)EndLocked(it, std::move(*p.scheduled));
        } else if (p.deadline <= now) {
            (void)EndLocked(it, TimeoutOutcome(p));
            timedOut = true;
        } else {
            ArmLocked(id, p);
        }
    }
    if (timedOut && abandon_) abandon_(*this, id);
}

std::shared_ptr<Requests::Waiter> Requests::EndLocked(Table::iterator it, Outcome out) {
    Pending& p = it->second;
    ZEL_TRACE("connection", "answer " + std::to_string(it->first) + " " + p.command + ": " +
                                zel::trace::Hr(out.hr) + " status " + zel::trace::Hr(out.status) +
                                " \"" + zel::trace::Header(out.text) + "\"");
    if (p.waiter) {
        p.ended = true;
        std::lock_guard lock(p.waiter->m);
        p.waiter->outcome = std::move(out);
        return p.waiter;
    }
    ready_.emplace_back(std::move(p.sink), std::move(out));
    pending_.erase(it);
    if (!jobPosted_ && !stopping_) {
        asio::post(pool_.Delivery(),
                   asio::bind_allocator(JobAllocator<void>(jobMemory_, sizeof jobMemory_),
                                        [self = shared_from_this()] { self->DeliverJob(); }));
        jobPosted_ = true;
    }
    return nullptr;
}

void Requests::Wake(const std::shared_ptr<Waiter>& waiter) {
    if (waiter) waiter->woken.notify_one();
}

void Requests::Complete(std::uint32_t id, Outcome out) {
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(m_);
        auto it = pending_.find(id);
        // An ended synchronous request is still in the table; a second answer must not replace the
        // outcome its caller has yet to collect.
        if (it == pending_.end() || it->second.ended) return;
        waiter = EndLocked(it, std::move(out));
    }
    Wake(waiter);
}

void Requests::CompleteAt(std::uint32_t id, Outcome out, Clock::time_point readyAt) {
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(m_);
        auto it = pending_.find(id);
        if (it == pending_.end() || it->second.ended) return;
        Pending& p = it->second;
        if (readyAt <= Clock::now()) {
            waiter = EndLocked(it, std::move(out));
        } else {
            p.scheduled = std::move(out);
            p.readyAt = readyAt;
            if (p.sink) {
                ArmLocked(id, p);
            } else {
                // Its caller waits until the deadline: it must wait until readyAt instead.
                waiter = p.waiter;
                std::lock_guard wl(waiter->m);
                // Set under the waiter's mutex: a caller between reading the old times and going
                // to sleep finds the flag and does not sleep through the change.
                waiter->poked = true;
            }
        }
    }
    Wake(waiter);
}

void Requests::Fail(std::uint32_t id, HRESULT hr, const std::string& what) {
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(m_);
        auto it = pending_.find(id);
        if (it == pending_.end() || it->second.ended) return;
        waiter = EndLocked(it, Outcome{hr, hr, FailureText(it->second.command, what)});
    }
    Wake(waiter);
}

Outcome Requests::TimeoutOutcome(const Pending& p) const {
    std::string what = "got no answer within " + std::to_string(p.timeoutMs) + " ms";
    if (p.late == Pending::Late::Never)
        what +=
            "; the controller runs no request past its deadline, so it will not be carried out "
            "later, though it may have been before";
    else if (p.late == Pending::Late::Maybe)
        what += "; the controller may still carry it out";
    return Outcome{kTimedOut, kTimedOut, FailureText(p.command, what)};
}

void Requests::Bounded(std::uint32_t id, bool bounded) {
    std::lock_guard lock(m_);
    const auto it = pending_.find(id);
    if (it != pending_.end())
        it->second.late = bounded ? Pending::Late::Never : Pending::Late::Maybe;
}

// Loops because a wake-up only says that something may have changed: each round decides again from
// the entry, under m_.
Outcome Requests::Wait(std::uint32_t id) {
    std::shared_ptr<Waiter> waiter;
    for (;;) {
        // Until when the table has nothing to say: the deadline, or a delayed answer's time.
        Clock::time_point until;
        {
            std::unique_lock lock(m_);
            auto it = pending_.find(id);
            if (it == pending_.end() || !it->second.waiter)
                return Outcome{E_UNEXPECTED, E_UNEXPECTED,
                               "no synchronous request " + std::to_string(id)};
            Pending& p = it->second;
            waiter = p.waiter;
            const auto now = Clock::now();
            std::optional<Outcome> out;
            bool timedOut = false;
            if (p.ended) {
                // Holding m_ is enough to read this, since EndLocked writes it with m_ held as
                // well.
                out = std::move(waiter->outcome);
            } else if (p.scheduled && p.readyAt <= now && p.readyAt <= p.deadline) {
                out = std::move(p.scheduled);
            } else if (p.deadline <= now) {
                out = TimeoutOutcome(p);
                timedOut = true;
            }
            if (out) {
                pending_.erase(it);
                lock.unlock();
                if (timedOut && abandon_) abandon_(*this, id);
                return std::move(*out);
            }
            until = p.scheduled && p.readyAt < p.deadline ? p.readyAt : p.deadline;
        }
        std::unique_lock wl(waiter->m);
        // Testing the predicate under the waiter's mutex catches an outcome handed over after m_
        // was released above. At until the wait returns anyway, and the next round finds the
        // answer due or the deadline passed.
        waiter->woken.wait_until(wl, until, [&] { return waiter->outcome || waiter->poked; });
        waiter->poked = false;
    }
}

Clock::time_point Requests::Deadline(std::uint32_t id) {
    std::lock_guard lock(m_);
    const auto it = pending_.find(id);
    return it == pending_.end() ? Clock::time_point{} : it->second.deadline;
}

// Needs the lock held and returns with it held, releasing it around each sink; outcomes queued
// meanwhile are picked up by the same loop.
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

void Requests::DeliverAll(std::unique_lock<std::mutex>& lock) {
    delivering_ = true;
    deliverer_ = std::this_thread::get_id();
    DrainReady(lock);
    delivering_ = false;
    deliverer_ = {};
    idle_.notify_all();
}

// asio frees a handler's memory before invoking it, so a new job may use the block while this one
// is still returning.
void Requests::DeliverJob() {
    std::unique_lock lock(m_);
    if (!delivering_) DeliverAll(lock);
    // Whoever delivers meanwhile takes everything queued; anything later posts a new job.
    jobPosted_ = false;
}

void Requests::Shutdown(HRESULT hr, const std::string& what) noexcept {
    std::vector<std::uint32_t> ended;
    {
        std::unique_lock lock(m_);
        if (stopping_) return;
        stopping_ = true;
        try {
            ended.reserve(pending_.size());
        } catch (const std::bad_alloc&) {
            // Unlisted, the link forgets them when their answers come or its socket goes.
        }
        // A sink that calls Shutdown is itself the running delivery; waiting for that to finish
        // would wait forever.
        const bool insideSink = delivering_ && deliverer_ == std::this_thread::get_id();
        if (!insideSink) {
            // No callback may run once this returns: wait for the one running, then deliver the
            // rest here.
            idle_.wait(lock, [&] { return !delivering_; });
            delivering_ = true;
            deliverer_ = std::this_thread::get_id();
        }
        DrainReady(lock);
        // Each open request ends here, its caller woken or its sink called at once rather than
        // listed or queued, so that a lack of memory cannot lose its one outcome (only its text).
        for (auto it = pending_.begin(); it != pending_.end();) {
            Pending& p = it->second;
            if (p.ended) {  // its waiter is about to take it
                ++it;
                continue;
            }
            if (ended.size() < ended.capacity()) ended.push_back(it->first);
            Outcome out{hr, hr, {}};
            try {
                out.text = FailureText(p.command, what);
            } catch (const std::bad_alloc&) {
            }
            if (p.waiter) {
                Wake(EndLocked(it, std::move(out)));
                ++it;
                continue;
            }
            Sink sink = std::move(p.sink);
            // Erased before the lock is let go, so an answer arriving while the sink runs finds no
            // request to end a second time.
            pending_.erase(it);
            lock.unlock();
            sink(std::move(out));
            sink = nullptr;
            lock.lock();
            it = pending_.begin();  // the table may have changed meanwhile
        }
        // Takes the outcomes that were queued while a sink above ran unlocked; no job was posted
        // for them.
        DrainReady(lock);
        // Inside a sink, the DeliverAll still on the stack clears these once its own drain is
        // done.
        if (!insideSink) {
            delivering_ = false;
            deliverer_ = {};
            idle_.notify_all();
        }
    }
    if (abandon_)
        for (std::uint32_t id : ended) abandon_(*this, id);
}

}  // namespace zel::conn
