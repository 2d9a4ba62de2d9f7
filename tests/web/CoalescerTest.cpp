/*
 * Replays scripted calls on a Coalescer and checks what its last Take hands out. A script runs on
 * a fresh queue, so cases share no state, and it must end in a Take, since that is the result
 * compared. A second test checks by volume that the queue grows with the number of keys and not
 * with the number of changes.
 */
#include "web/ZelCoalescer.h"

#include <gtest/gtest.h>

namespace zel::web {
namespace {

// One call to replay. Only Put reads key and text and only Fold reads n, so the other steps leave
// them at their defaults.
struct Step {
    enum { Put, Reset, Fold, Clear, Take } what;
    const char* key = "";
    const char* text = "";
    uint64_t n = 0;
};

struct Expected {
    bool full;
    uint64_t coalesced;
    std::vector<std::string> texts;
};

// A slow reader's takes: each the latest text of a key, in the order keys first changed, with the
// replaced ones counted.
TEST(Coalescer, KeepsTheLatestOfEachKeyInFirstChangedOrder) {
    const struct Case {
        const char* label;
        std::vector<Step> steps;  // ending in a Take
        Expected taken;
    } cases[] = {
        {"changes once each",
         {{Step::Put, "a", "a1"}, {Step::Put, "b", "b1"}, {Step::Take}},
         {false, 0, {"a1", "b1"}}},
        {"a key changing again keeps its place and its latest text",
         {{Step::Put, "a", "a1"},
          {Step::Put, "b", "b1"},
          {Step::Put, "a", "a2"},
          {Step::Put, "a", "a3"},
          {Step::Take}},
         {false, 2, {"a3", "b1"}}},
        {"folded upstream are counted too",
         {{Step::Put, "a", "a1"}, {Step::Fold, "", "", 5}, {Step::Take}},
         {false, 5, {"a1"}}},
        {"a whole set drops the changes before it",
         {{Step::Put, "a", "a1"},
          {Step::Fold, "", "", 3},
          {Step::Reset},
          {Step::Put, "b", "b0"},
          {Step::Put, "a", "a0"},
          {Step::Take}},
         {true, 0, {"b0", "a0"}}},
        {"changes after a whole set stay in it",
         {{Step::Reset}, {Step::Put, "a", "a0"}, {Step::Put, "a", "a1"}, {Step::Take}},
         {true, 1, {"a1"}}},
        {"an empty whole set is still taken", {{Step::Reset}, {Step::Take}}, {true, 0, {}}},
        {"a clear drops everything",
         {{Step::Reset}, {Step::Put, "a", "a0"}, {Step::Clear}, {Step::Take}},
         {false, 0, {}}},
        {"a take starts afresh",
         {{Step::Put, "a", "a1"},
          {Step::Put, "a", "a2"},
          {Step::Take},
          {Step::Put, "a", "a3"},
          {Step::Take}},
         {false, 0, {"a3"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Coalescer q;
        // A Take overwrites this, so only the final one is compared. In the last case the first
        // Take, with one text replaced, is discarded, and the second must give a3 with a count of
        // 0.
        Coalescer::Taken last;
        for (const Step& s : c.steps) {
            switch (s.what) {
                case Step::Put:
                    q.Put(s.key, s.text);
                    break;
                case Step::Reset:
                    q.Reset();
                    break;
                case Step::Fold:
                    q.Fold(s.n);
                    break;
                case Step::Clear:
                    q.Clear();
                    break;
                case Step::Take:
                    last = q.Take();
                    break;
            }
        }
        EXPECT_EQ(last.full, c.taken.full);
        EXPECT_EQ(last.coalesced, c.taken.coalesced);
        EXPECT_EQ(last.texts, c.taken.texts);
        // Holds for the empty whole set too: the Take must use up the Reset even though no text
        // came with it.
        EXPECT_FALSE(q.waiting());
    }
}

TEST(Coalescer, HoldsOneTextPerKeyHoweverOftenTheyChange) {
    Coalescer q;
    for (int round = 0; round < 1000; ++round)
        for (int key = 0; key < 100; ++key) q.Put("k" + std::to_string(key), std::to_string(round));
    // 100 keys over 1000 rounds are 100000 puts: 100 texts stay and the other 99900 count as
    // replaced. The front is k0, the first key to change, with the text of round 999.
    const Coalescer::Taken t = q.Take();
    ASSERT_EQ(t.texts.size(), 100u);
    EXPECT_EQ(t.texts.front(), "999");
    EXPECT_EQ(t.coalesced, 99900u);
}

}  // namespace
}  // namespace zel::web
