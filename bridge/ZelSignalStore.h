// The latest state of each signal of one controller and which of them still have to go to the
// broker. Nothing queues: a signal that changes again before it went out is overwritten in place
// and the fold counted, so memory stays one entry per signal however slow the broker is, and
//   changes == published + coalesced + pending
// holds at every moment (pending: changes not yet handed to the broker).
//
// Not thread-safe: its owner holds a lock.
#pragma once

#include "bridge/ZelBridgeState.h"

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace zel::bridge {

struct StoreCounts {
    std::uint64_t changes = 0;    // changes that came from the controller
    std::uint64_t published = 0;  // changes that went to the broker
    std::uint64_t coalesced = 0;  // changes folded into a later one before they went out
    std::uint64_t pending = 0;    // changes waiting to go out
};

class SignalStore {
  public:
    // Every watched signal, as a full batch gives it: the set is replaced and every signal is to
    // be sent again. A change still pending for a signal is folded into its new state.
    void Full(std::vector<SignalState> all);
    // One changed record; coalescedBefore: changes the watch itself folded into it.
    void Change(SignalState s, std::uint64_t coalescedBefore);
    // Every signal to be sent again (a new broker session), none counted as a change.
    void ResendAll();
    // Marks every signal's quality unknown and to be sent (the controller's link is lost).
    void MarkUnknown();

    // Takes up to max signals to send, oldest mark first.
    void Take(size_t max, std::vector<SignalState>* out);
    // Forgets what is to be sent, without counting it out (the broker took a birth instead).
    void ClearMarks();

    bool HasPending() const { return !queue_.empty(); }
    const std::vector<SignalState>& All() const { return all_; }
    const StoreCounts& counts() const { return counts_; }

  private:
    enum class Mark : std::uint8_t { None, Resend, Change };
    // Marks entry i; a change over a pending change is a fold.
    void MarkEntry(size_t i, Mark m);

    std::vector<SignalState> all_;
    std::vector<Mark> marks_;
    std::unordered_map<std::string, size_t> index_;
    std::deque<size_t> queue_;  // entries with a mark, each once
    StoreCounts counts_;
};

}  // namespace zel::bridge
