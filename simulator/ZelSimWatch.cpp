// Watches over the controller's signals: the marks a change leaves, the records a watch takes,
// and the feed that delivers them from a thread of its own.
#include "simulator/ZelSimState.h"

#include <algorithm>
#include <new>
#include <shared_mutex>
#include <thread>

namespace zel::sim {

// The marks of one watch: which watched signals changed since they were last taken. Marked under
// the controller's writer lock; taken under the watch's own lock, before the cell is read.
struct SignalWatch::Marks {
    std::function<void()> wake;
    std::mutex m;
    std::vector<uint8_t> marked;    // by position among the watched signals
    std::vector<uint32_t> pending;  // marked positions, at most one each
    uint64_t coalesced = 0;

    void Mark(const std::vector<uint32_t>& indices, uint32_t index) {
        auto it = std::lower_bound(indices.begin(), indices.end(), index);
        if (it == indices.end() || *it != index) return;
        const auto position = static_cast<uint32_t>(it - indices.begin());
        bool first = false;
        {
            std::lock_guard guard(m);
            if (marked[position]) {
                ++coalesced;
                return;
            }
            marked[position] = 1;
            first = pending.empty();
            pending.push_back(position);
        }
        if (first && wake) wake();
    }
};

void Controller::State::Touch(uint32_t index) {
    std::lock_guard guard(watchLock);
    for (SignalWatch* w : watches) w->marks_->Mark(w->indices_, index);
}

std::unique_ptr<SignalWatch> Controller::Watch(std::string_view options, std::function<void()> wake,
                                               Answer* refusal) {
    State& st = *state_;
    std::vector<uint32_t> indices;
    if (!st.WatchedSignals(options, indices, refusal)) return nullptr;
    std::unique_ptr<SignalWatch> watch(new SignalWatch(*this, std::move(indices), std::move(wake)));
    std::lock_guard guard(st.watchLock);
    st.watches.push_back(watch.get());
    return watch;
}

SignalWatch::SignalWatch(Controller& controller, std::vector<uint32_t>&& indices,
                         std::function<void()>&& wake)
    : controller_(controller), indices_(std::move(indices)), marks_(std::make_unique<Marks>()) {
    marks_->wake = std::move(wake);
    marks_->marked.assign(indices_.size(), 0);
    marks_->pending.reserve(indices_.size());
}

SignalWatch::~SignalWatch() {
    Controller::State& st = *controller_.state_;
    std::lock_guard guard(st.watchLock);
    st.watches.erase(std::find(st.watches.begin(), st.watches.end(), this));
}

std::string SignalWatch::Full() {
    {
        std::lock_guard guard(marks_->m);
        std::fill(marks_->marked.begin(), marks_->marked.end(), 0);
        marks_->pending.clear();
        marks_->coalesced = 0;
    }
    std::shared_lock guard(controller_.state_->lock);
    return controller_.state_->Records(indices_);
}

bool SignalWatch::Take(std::string& records, uint64_t& coalesced) {
    std::vector<uint32_t> changed;
    {
        std::lock_guard guard(marks_->m);
        if (marks_->pending.empty()) return false;
        changed.reserve(marks_->pending.size());
        for (uint32_t position : marks_->pending) {
            marks_->marked[position] = 0;
            changed.push_back(indices_[position]);
        }
        marks_->pending.clear();
        coalesced = marks_->coalesced;
        marks_->coalesced = 0;
    }
    std::sort(changed.begin(), changed.end());
    std::shared_lock guard(controller_.state_->lock);
    records = controller_.state_->Records(changed);
    return true;
}

namespace {
// Made when the module loads: a feed that runs out of memory still has its text.
const std::string kWatchOutOfMemory = "the watch's records could not be made: out of memory";
}  // namespace

// The feed's state, shared with its thread: when Stop runs on that thread (from a delivery), the
// thread detaches and ends itself, still holding the state but no longer the watch.
struct WatchFeed::Pump {
    std::mutex m;
    std::condition_variable changed;
    bool pending = false;
    bool stopping = false;
    Deliver deliver;                     // before the watch: what it holds outlives the watch
    std::unique_ptr<SignalWatch> watch;  // unregistered before m and changed go
    std::thread thread;

    // The full batch, or the changes if there are any. False when what it held was lost (it could
    // not be made, or deliver did not take it), so that the next batch must be a full one.
    bool Batch(bool full) {
        std::string records;
        uint64_t coalesced = 0;
        try {
            if (full)
                records = watch->Full();
            else if (!watch->Take(records, coalesced))
                return true;
        } catch (const std::bad_alloc&) {
            deliver(E_OUTOFMEMORY, false, kWatchOutOfMemory, 0);
            return false;
        }
        return deliver(S_OK, full, records, coalesced);
    }

    void Run() {
        constexpr auto kRetry = std::chrono::milliseconds(50);
        bool full = true;
        std::unique_lock guard(m);
        const auto ready = [this] { return pending || stopping; };
        while (!stopping) {
            guard.unlock();
            full = !Batch(full);
            guard.lock();
            if (full)
                changed.wait_for(guard, kRetry, ready);
            else
                changed.wait(guard, ready);
            pending = false;
        }
    }
};

std::unique_ptr<WatchFeed> WatchFeed::Start(Controller& controller, std::string_view options,
                                            Deliver deliver, Answer* refusal) {
    auto pump = std::make_shared<Pump>();
    pump->deliver = std::move(deliver);
    Pump* p = pump.get();
    pump->watch = controller.Watch(
        options,
        [p] {
            std::lock_guard guard(p->m);
            p->pending = true;
            p->changed.notify_one();
        },
        refusal);
    if (!pump->watch) return nullptr;
    // Made before the thread starts, so that nothing can fail once it delivers: a feed that is
    // not handed out must not run on.
    std::unique_ptr<WatchFeed> feed(new WatchFeed(pump));
    pump->thread = std::thread([pump] { pump->Run(); });
    return feed;
}

WatchFeed::WatchFeed(std::shared_ptr<Pump> pump) : pump_(std::move(pump)) {}

WatchFeed::~WatchFeed() {
    Stop();
}

void WatchFeed::Stop() {
    if (!pump_) return;
    {
        std::lock_guard guard(pump_->m);
        pump_->stopping = true;
        pump_->changed.notify_one();
    }
    if (pump_->thread.get_id() == std::this_thread::get_id()) {
        // Within a delivery, which has its records already: the watch ends now (the controller
        // may go once Stop returns), the thread finishes the delivery and ends on its own.
        pump_->thread.detach();
    } else if (pump_->thread.joinable()) {  // not when the thread could not be started
        pump_->thread.join();
    }
    pump_->watch.reset();
    pump_.reset();
}

}  // namespace zel::sim
