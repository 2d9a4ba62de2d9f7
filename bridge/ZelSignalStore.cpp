/*
 * Holds the latest state of each signal and a queue of the entries still to send. all_ and marks_
 * run in parallel, index_ maps a name to its position in both, and queue_ holds the marked
 * positions, so all four must change together. Full and Change bring states in, MarkEntry queues
 * them, and Take hands them out while moving the counters along with the marks.
 */
#include "bridge/ZelSignalStore.h"

namespace zel::bridge {

void SignalStore::MarkEntry(size_t i, Mark m) {
    Mark& mark = marks_[i];
    // Queued only when leaving None, so an entry marked again keeps its place and goes out once,
    // with its newest state.
    if (mark == Mark::None) queue_.push_back(i);
    if (m == Mark::Change) {
        ++counts_.changes;
        if (mark == Mark::Change)
            ++counts_.coalesced;
        else
            ++counts_.pending;
        mark = Mark::Change;
    } else if (mark == Mark::None) {
        mark = m;
    }
}

void SignalStore::Full(std::vector<SignalState> all) {
    // A pending change is kept as pending: the full state carries it.
    std::unordered_map<std::string, Mark> before;
    for (size_t i = 0; i < all_.size(); ++i)
        if (marks_[i] == Mark::Change) before.emplace(all_[i].name, Mark::Change);
    const std::uint64_t pendingBefore = counts_.pending;
    all_ = std::move(all);
    marks_.assign(all_.size(), Mark::None);
    index_.clear();
    queue_.clear();
    std::uint64_t kept = 0;
    for (size_t i = 0; i < all_.size(); ++i) {
        index_[all_[i].name] = i;
        const bool wasChanged = before.count(all_[i].name) != 0;
        marks_[i] = wasChanged ? Mark::Change : Mark::Resend;
        kept += wasChanged;
        queue_.push_back(i);
    }
    // Changes of signals that are no longer watched went nowhere: folded into the new set.
    counts_.coalesced += pendingBefore - kept;
    // With changes of A, B and C pending and a new set of only A and B, kept is 2: pending becomes
    // 2 and coalesced grows by 1.
    counts_.pending = kept;
}

void SignalStore::Change(SignalState s, std::uint64_t coalescedBefore) {
    // With coalescedBefore 3, changes and coalesced grow by 3 here, and MarkEntry counts the
    // record itself as the fourth change.
    counts_.changes += coalescedBefore;
    counts_.coalesced += coalescedBefore;
    const auto it = index_.find(s.name);
    size_t i;
    if (it == index_.end()) {
        i = all_.size();
        // The index copies the name before s is moved from on the next line.
        index_.emplace(s.name, i);
        all_.push_back(std::move(s));
        marks_.push_back(Mark::None);
    } else {
        i = it->second;
        all_[i] = std::move(s);
    }
    MarkEntry(i, Mark::Change);
}

void SignalStore::ResendAll() {
    for (size_t i = 0; i < all_.size(); ++i) MarkEntry(i, Mark::Resend);
}

void SignalStore::MarkUnknown() {
    for (size_t i = 0; i < all_.size(); ++i) {
        all_[i].value.quality = IOSignalValueQuality_Unknown;
        MarkEntry(i, Mark::Resend);
    }
}

// Appends to *out without clearing it. A change counts as published once taken, so a caller whose
// send fails has to have the signal marked again.
void SignalStore::Take(size_t max, std::vector<SignalState>* out) {
    while (max > 0 && !queue_.empty()) {
        const size_t i = queue_.front();
        queue_.pop_front();
        if (marks_[i] == Mark::Change) {
            --counts_.pending;
            ++counts_.published;
        }
        marks_[i] = Mark::None;
        out->push_back(all_[i]);
        --max;
    }
}

void SignalStore::ClearMarks() {
    for (const size_t i : queue_) {
        if (marks_[i] == Mark::Change) {
            --counts_.pending;
            ++counts_.published;  // the birth that replaces the marks carries the change
        }
        marks_[i] = Mark::None;
    }
    queue_.clear();
}

}  // namespace zel::bridge
