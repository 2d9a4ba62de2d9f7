// The request table on its own: every request ends exactly once, deadlines hold for waiting and
// for delivered requests alike, and Shutdown ends everything before it returns, also when it is
// called from inside a delivery.
#include "connector/ZelRequests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace zel::conn {
namespace {

using namespace std::chrono_literals;

// Collects what asynchronous requests deliver from other threads. The mutex guards outcomes, so a
// test reads the vector directly only once no further delivery is expected.
struct Delivered {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Outcome> outcomes;
    // The sink keeps a pointer to this object. A Delivered local to a test dies before the
    // fixture's destructor calls Shutdown, so a test has to see its requests delivered before it
    // returns.
    Requests::Sink Sink() {
        return [this](Outcome&& o) {
            std::lock_guard lock(m);
            outcomes.push_back(std::move(o));
            cv.notify_all();
        };
    }
    bool WaitFor(std::size_t n, std::chrono::milliseconds within = 5s) {
        std::unique_lock lock(m);
        // The predicate is tested before the first sleep, so outcomes that arrived earlier count
        // too. The result is false when fewer than n came in time.
        return cv.wait_for(lock, within, [&] { return outcomes.size() >= n; });
    }
    std::size_t Count() {
        std::lock_guard lock(m);
        return outcomes.size();
    }
};

class RequestsTest : public ::testing::Test {
  protected:
    std::shared_ptr<IoPool> pool_ = IoPool::Get(2);
    // The table is built on *pool_, so pool_ has to be declared first; it is then also destroyed
    // after the table member.
    std::shared_ptr<Requests> table_ =
        std::make_shared<Requests>("controller \"c\" at tcp://127.0.0.1:1", *pool_);
    ~RequestsTest() override { table_->Shutdown(E_ABORT, "ended with the test"); }
};

TEST_F(RequestsTest, SynchronousAnswerAndLateDuplicateIgnored) {
    // A null sink makes the request synchronous: its outcome is fetched with Wait. With a sink the
    // outcome is delivered to it instead.
    const auto id = table_->Add("BlockStatus", 1000, nullptr);
    // The answer may come before or after Wait begins, and both orders have to give the same
    // outcome.
    std::thread answer([&] { table_->Complete(id, Outcome{S_OK, S_FALSE, "BLOCKED 0"}); });
    Outcome o = table_->Wait(id);
    answer.join();
    EXPECT_EQ(S_OK, o.hr);
    EXPECT_EQ(S_FALSE, o.status);
    EXPECT_EQ("BLOCKED 0", o.text);
    table_->Complete(id, Outcome{S_OK, S_OK, "again"});  // no request any more: nothing happens
}

TEST_F(RequestsTest, SynchronousTimeoutSaysWhatAndWhere) {
    const auto start = Clock::now();
    const auto id = table_->Add("SignalSearch", 80, nullptr);
    Outcome o = table_->Wait(id);
    EXPECT_GE(Clock::now() - start, 80ms);
    EXPECT_EQ(kTimedOut, o.hr);
    EXPECT_EQ(
        "Request \"SignalSearch\" got no answer within 80 ms: controller \"c\" at "
        "tcp://127.0.0.1:1",
        o.text);
    table_->Complete(id, Outcome{});  // the answer after the timeout is dropped
}

TEST_F(RequestsTest, DelayedAnswerArrivesUnlessTheDeadlineComesFirst) {
    // The two cases swap the same numbers: 60 ms is the answer's delay in the first and the
    // deadline in the second. Either way the request ends after at least 60 ms, and the 900 ms
    // bound shows that nothing waited for the 1000 ms event.
    struct Case {
        std::uint32_t timeoutMs, delayMs;
        HRESULT hr;
    } cases[] = {{1000, 60, S_OK}, {60, 1000, kTimedOut}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delayMs);
        Delivered async;
        // Before the requests are made: their deadlines count from then.
        const auto start = Clock::now();
        const auto sync = table_->Add("ReCfg", c.timeoutMs, nullptr);
        const auto later = table_->Add("ReCfg", c.timeoutMs, async.Sink());
        for (auto id : {sync, later})
            table_->CompleteAt(id, Outcome{S_OK, S_OK, "done"},
                               start + std::chrono::milliseconds(c.delayMs));
        const Outcome o = table_->Wait(sync);
        EXPECT_EQ(c.hr, o.hr);
        EXPECT_GE(Clock::now() - start,
                  std::chrono::milliseconds(std::min(c.delayMs, c.timeoutMs)));
        EXPECT_LT(Clock::now() - start, 900ms);
        ASSERT_TRUE(async.WaitFor(1));
        EXPECT_EQ(c.hr, async.outcomes[0].hr);
    }
}

TEST_F(RequestsTest, AsynchronousRequestsEndExactlyOnce) {
    Delivered d;
    const auto answered = table_->Add("A", 5000, d.Sink());
    const auto failed = table_->Add("B", 5000, d.Sink());
    const auto timedOut = table_->Add("C", 50, d.Sink());
    table_->Complete(answered, Outcome{S_OK, S_OK, "a"});
    table_->Complete(answered, Outcome{S_OK, S_OK, "a again"});
    table_->Fail(failed, kConnectionLost, "lost its connection");
    table_->Fail(failed, kConnectionLost, "lost it twice");
    ASSERT_TRUE(d.WaitFor(3));
    // Leaves time for a wrong fourth delivery to show up. The late answer to "C" then gets another
    // 50 ms before the count is taken.
    std::this_thread::sleep_for(100ms);
    table_->Complete(timedOut, Outcome{S_OK, S_OK, "too late"});
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(3u, d.Count());
    // The fixed indices rest on order: "A" and "B" are ended at once, while "C" ends only at its
    // 50 ms deadline.
    EXPECT_EQ("a", d.outcomes[0].text);
    EXPECT_EQ(kConnectionLost, d.outcomes[1].hr);
    EXPECT_EQ("Request \"B\" lost its connection: controller \"c\" at tcp://127.0.0.1:1",
              d.outcomes[1].text);
    EXPECT_EQ(kTimedOut, d.outcomes[2].hr);
}

TEST_F(RequestsTest, ShutdownEndsEverythingBeforeItReturns) {
    Delivered d;
    // Deadlines of 60 s are far beyond the test's run time, so only Shutdown can end these
    // requests.
    for (int i = 0; i < 20; ++i) table_->Add("SignalSearch", 60000, d.Sink());
    const auto sync = table_->Add("BlockStatus", 60000, nullptr);
    Outcome waited;
    std::thread waiter([&] { waited = table_->Wait(sync); });
    // Gives the waiter time to block inside Wait, so that Shutdown has to wake it.
    std::this_thread::sleep_for(20ms);
    table_->Shutdown(E_ABORT, "was cancelled");
    EXPECT_EQ(20u, d.Count()) << "every asynchronous request delivered before Shutdown returned";
    // The join comes before waited is read, because the other thread writes it without a lock.
    waiter.join();
    EXPECT_EQ(E_ABORT, waited.hr);
    for (const Outcome& o : d.outcomes) EXPECT_EQ(E_ABORT, o.hr);
}

TEST_F(RequestsTest, ShutdownFromInsideADeliveryDoesNotWaitForItself) {
    Delivered d;
    std::atomic<bool> returned{false};
    // This sink runs as part of the delivery that Shutdown would otherwise wait for, so a Shutdown
    // that waited for every running delivery would never return here.
    const auto first = table_->Add("first", 60000, [&](Outcome&&) {
        table_->Shutdown(E_ABORT, "was cancelled");
        returned = true;
    });
    for (int i = 0; i < 5; ++i) table_->Add("rest", 60000, d.Sink());
    table_->Complete(first, Outcome{});
    // Polls for about 5 s at most (500 times 10 ms), long before the 60 s deadlines could end the
    // remaining requests.
    for (int i = 0; i < 500 && !returned; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(returned);
    EXPECT_EQ(5u, d.Count()) << "the others were delivered inside that Shutdown";
}

}  // namespace
}  // namespace zel::conn
