// The controller's state, shared by its two files: ZelSimController.cpp (the cell, its commands
// and the state file) and ZelSimWatch.cpp (watches and their feeds). Nothing else includes it.
#pragma once

#include "simulator/ZelSimCell.h"
#include "simulator/ZelSimStateFile.h"
#include "simulator/ZelSimulator.h"
#include "platform/ZelFiles.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zel::sim {

// Many readers or one writer, and a waiting writer goes first: changes made by the simulator's
// own commands must not starve behind a steady stream of searches (the platform's reader-writer
// lock may prefer readers). A waiter tries again for a while before it sleeps: turns are short,
// and a writer changing signals as fast as it can takes the lock again long before a sleeping
// reader is woken, so a watch taking its changes would get a turn only now and then.
class WriterFirstLock {
  public:
    void lock_shared() {
        std::unique_lock guard(mutex_);
        Await(guard, [this] { return !writing_ && waitingWriters_ == 0; });
        ++readers_;
    }
    void unlock_shared() {
        std::lock_guard guard(mutex_);
        if (--readers_ == 0 && waitingWriters_ != 0) changed_.notify_all();
    }
    void lock() {
        std::unique_lock guard(mutex_);
        ++waitingWriters_;
        Await(guard, [this] { return !writing_ && readers_ == 0; });
        --waitingWriters_;
        writing_ = true;
    }
    void unlock() {
        std::lock_guard guard(mutex_);
        writing_ = false;
        changed_.notify_all();
    }

  private:
    static constexpr int kTries = 2000;
    template <class Ready>
    void Await(std::unique_lock<std::mutex>& guard, Ready ready) {
        for (int i = 0; i < kTries && !ready(); ++i) {
            guard.unlock();
            guard.lock();
        }
        changed_.wait(guard, ready);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int readers_ = 0;
    int waitingWriters_ = 0;
    bool writing_ = false;
};

// The matches of the last search of one kind, as a controller keeps a retrieval's results for its
// following pages: a search from mark 0 is evaluated afresh, and the pages after it reuse that
// evaluation instead of scanning the cell again (which made paging through a million signals
// quadratic). Every change to the cell starts a new generation, so no page sees stale matches.
struct MatchCache {
    std::mutex m;
    std::string key;  // the search's option text behind the retrieval prefix
    uint64_t generation = 0;
    std::shared_ptr<const std::vector<uint32_t>> matches;
};

struct Controller::State {
    explicit State(Cell&& c);

    Answer Run(std::string_view access, std::string_view command, std::string_view options);
    // Run on a kept cell: the state another process left is taken up first, and a change is
    // written before it is answered (or undone when it cannot be written).
    Answer RunKept(std::string_view access, std::string_view command, std::string_view options);
    // Under kept->m: the state file's state in the cell when the file changed since last seen.
    bool Refresh(std::string& why);
    // Under kept->m (and, across processes, the file's lock): the cell's state into the file.
    bool Save(std::string& why);
    void Apply(const CellState& state);
    Answer SignalSearch(std::string_view options) const;
    Answer UnitSearch(std::string_view options) const;
    Answer BusSearch(std::string_view options) const;
    // The signals a watch's option text (a signal search's) finds, in the cell's order; false
    // with the refusal in *refusal (when given) for a malformed text.
    bool WatchedSignals(std::string_view options, std::vector<uint32_t>& indices,
                        Answer* refusal) const;
    Answer SetValue(std::string_view options);
    Answer SetBlocked(std::string_view options);
    Answer Delay(std::string_view options);
    Answer Write(std::string_view options);
    Answer Read(std::string_view options) const;
    Answer SetMode(std::string_view options);
    uint32_t TakeDelay();
    const Signal* Find(std::string_view name) const;
    // Tells the watches that a signal changed; under the writer lock.
    void Touch(uint32_t index);
    std::string Records(const std::vector<uint32_t>& indices) const;  // under a reader lock

    mutable WriterFirstLock lock;
    Cell cell;
    uint64_t generation = 0;  // one more with every change to the cell, under the lock
    mutable MatchCache signalMatches, unitMatches, busMatches;
    const Cell loaded;  // what ReCfg returns to
    std::unordered_map<std::string, uint32_t> signalIndex;
    // The longest names of the cell, which no command changes: what a record's size is bound by.
    size_t longestSignalName = 0, longestUnitName = 0;
    std::vector<uint32_t> animated;  // the inputs and analog outputs, which the animation moves
    bool manual = false;             // the operating mode: automatic unless set; under lock

    std::mutex watchLock;  // after the cell's lock
    std::vector<SignalWatch*> watches;

    // A cell kept in a state file (Controller::KeepState).
    struct Kept {
        explicit Kept(std::string path) : file(std::move(path)) {}
        StateFile file;
        std::mutex m;                       // one refresh or save at a time; before the cell's lock
        std::optional<os::FileStamp> seen;  // the file as last read or written; none: unread
        std::atomic<bool> dirty{false};     // the animation moved values since the last save
    };
    std::unique_ptr<Kept> kept;

    // SimDelay: the delay of the next `delayLeft` answers (-1: all of them).
    std::atomic<bool> delaying{false};
    std::mutex delayLock;
    uint32_t delayMs = 0;
    int64_t delayLeft = 0;
};

}  // namespace zel::sim
