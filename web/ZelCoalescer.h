// What waits for a slow reader: the latest text of each key, in the order the keys first changed
// since the last take, and how many texts were replaced unseen. Its size is bounded by the number
// of keys, however often they change.
//
//   coalescer.Put("do_lamp", json);   // a change
//   if (!busy) Send(coalescer.Take());
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zel::web {

class Coalescer {
  public:
    Coalescer() = default;
    // order_ points into latest_.
    Coalescer(const Coalescer&) = delete;
    Coalescer& operator=(const Coalescer&) = delete;

    struct Taken {
        bool full = false;       // the texts are a whole set (after Reset), not changes
        uint64_t coalesced = 0;  // texts replaced before they were taken, and those folded before
        std::vector<std::string> texts;
    };

    // A whole set follows: what waits is dropped, and the next take is marked full.
    void Reset() {
        Clear();
        full_ = true;
    }
    void Put(std::string key, std::string text) {
        auto [it, fresh] = latest_.try_emplace(std::move(key));
        if (fresh)
            order_.push_back(&*it);
        else
            ++coalesced_;
        it->second = std::move(text);
    }
    // Drops what waits (an interruption: it is stale).
    void Clear() {
        latest_.clear();
        order_.clear();
        full_ = false;
        coalesced_ = 0;
    }
    // Changes folded before they came here.
    void Fold(uint64_t n) { coalesced_ += n; }
    // Whether a take would bring anything (a whole set may be empty).
    bool waiting() const { return full_ || !order_.empty(); }

    Taken Take() {
        Taken out;
        out.full = full_;
        out.coalesced = coalesced_;
        out.texts.reserve(order_.size());
        for (auto* entry : order_) out.texts.push_back(std::move(entry->second));
        Clear();
        return out;
    }

  private:
    std::unordered_map<std::string, std::string> latest_;
    std::vector<std::pair<const std::string, std::string>*> order_;
    bool full_ = false;
    uint64_t coalesced_ = 0;
};

}  // namespace zel::web
