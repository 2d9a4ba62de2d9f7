// The virtual controller: an IO configuration (buses, units, signals) that answers the
// controller's textual commands in the formats the server's decoders read. Used in-process by
// the connection component's embedded endpoint and over TCP by zelio-sim.
#pragma once

#include "platform/ZelPlatform.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zel::sim {

struct Answer {
    HRESULT status;    // S_OK, or a failure code with text saying what was wrong
    std::string text;  // UTF-8 answer text in the decoders' formats, or the failure text
    uint32_t delayMs;  // how long the transport should wait before answering (see SimDelay)
};

struct Cell;
class Controller;

// The signals a filter found when the watch started, and which of them changed since they were
// last handed over. Memory is fixed by the number of watched signals: a signal that changes
// again before it is taken is marked once, and the extra change counted as coalesced.
class SignalWatch {
  public:
    // Unregisters: once it returns, wake is not called any more.
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    size_t Size() const { return indices_.size(); }
    // The extended records of every watched signal as they are now, each ended by a tab; drops
    // the marks taken so far (their state is in these records).
    std::string Full();
    // The records of the signals changed since the last Take or Full, in the cell's order, and
    // how many changes beyond one per signal they fold in. False (and nothing written) when
    // none changed.
    bool Take(std::string& records, uint64_t& coalesced);

  private:
    friend class Controller;
    struct Marks;
    SignalWatch(Controller& controller, std::vector<uint32_t>&& indices,
                std::function<void()>&& wake);
    Controller& controller_;
    const std::vector<uint32_t> indices_;  // ascending indices into the cell's signals
    std::unique_ptr<Marks> marks_;
};

// Thread-safe: any number of threads may call Execute and ToJson at once.
class Controller {
  public:
    // Loads a cell; on failure returns null and, when error is given, says which entry is wrong.
    static std::unique_ptr<Controller> FromJson(std::string_view json, std::string* error);
    static std::unique_ptr<Controller> FromFile(const std::string& path, std::string* error);
    // A deterministic cell of `signals` signals named sig_00000 ... (70% digital, 30% analog).
    static std::unique_ptr<Controller> Generate(size_t signals, uint32_t seed = 1);
    // The sample cell that ships with the library (cells/sample.json).
    static std::unique_ptr<Controller> Sample();

    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Keeps the cell's state (values, blocked states, the mode) in the file at path from now on,
    // so that other controllers on the same cell and file, in this process or others, share it
    // (docs/simulator.md, "The state file"). Takes up the state the file holds now; a missing
    // file is the cell as loaded. False with the reason when the file cannot be read or holds
    // no state of this cell: the controller then keeps nothing. Call it before the first command.
    bool KeepState(const std::string& path, std::string* why);

    // The cell as it is now (run-time changes included), in the format FromJson reads.
    std::string ToJson() const;
    // Never throws; lack of memory is answered with E_OUTOFMEMORY.
    Answer Execute(std::string_view access, std::string_view command,
                   std::string_view options) noexcept;

    // Starts a watch over the signals a signal search's option text finds (its retrieval prefix
    // is read and ignored). wake is called, under the controller's lock, whenever a watched signal
    // changes while none was marked: it must only schedule a Take, never call the controller.
    // On a malformed filter returns null with the failure in *refusal. The watch must end before
    // the controller does.
    std::unique_ptr<SignalWatch> Watch(std::string_view options, std::function<void()> wake,
                                       Answer* refusal);

    // One step of the demonstration animation: a few unblocked inputs and analog outputs take new
    // values, which depend only on the seed, the step and the cell (the time stamps are the
    // present time). Fires the watches like any change.
    void Animate(uint32_t seed, uint64_t step) noexcept;

  private:
    friend class SignalWatch;
    explicit Controller(Cell&& cell);
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace zel::sim

namespace zel::sim {

// Runs Controller::Animate every period on a thread of its own until it is destroyed.
class Animation {
  public:
    Animation(Controller& controller, uint32_t seed, uint32_t periodMs);
    ~Animation();
    Animation(const Animation&) = delete;
    Animation& operator=(const Animation&) = delete;

  private:
    struct Runner;
    std::unique_ptr<Runner> runner_;
};

}  // namespace zel::sim

namespace zel::sim {

// Delivers a watch's batches from a thread of its own: the full batch first, then whenever
// watched signals changed, their records and the count of changes folded into them. Deliveries
// never overlap; while one runs, further changes coalesce in the watch. A batch that cannot be
// made (memory ran out) is delivered as a failure status with its text in records; after it, or
// after a batch that deliver could not take (it returned false), the next batch is a full one,
// made at the next change or shortly. The controller must outlive the feed.
class WatchFeed {
  public:
    using Deliver = std::function<bool(HRESULT status, bool full, const std::string& records,
                                       uint64_t coalesced)>;
    // Null with the failure in *refusal when the option text is malformed.
    static std::unique_ptr<WatchFeed> Start(Controller& controller, std::string_view options,
                                            Deliver deliver, Answer* refusal);
    // Stop on destruction.
    ~WatchFeed();
    WatchFeed(const WatchFeed&) = delete;
    WatchFeed& operator=(const WatchFeed&) = delete;

    // Once it returns no delivery runs or will come. Called from within a delivery it returns at
    // once and that delivery is the last.
    void Stop();

  private:
    struct Pump;
    explicit WatchFeed(std::shared_ptr<Pump> pump);
    std::shared_ptr<Pump> pump_;
};

}  // namespace zel::sim
