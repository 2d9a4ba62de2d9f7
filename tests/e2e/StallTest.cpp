// A zelio-sim halted (SIGSTOP) under a watch and a write, and let go on again: the watch hears
// of it within twice the heartbeat and gets a full set once the controller answers, and the
// write whose caller timed out meanwhile is never carried out.
#include "SimProcess.h"
#include "connector/ZelIoPool.h"
#include "connector/ZelLink.h"
#include "connector/ZelRequests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace zel::e2e {
namespace {

using namespace std::chrono_literals;
using conn::Clock;

// Records what the watch's sink would get, with the time of each.
class Recorder final : public conn::WatchTarget {
  public:
    struct Event {
        bool failed, full;
        std::string text;  // the records, or the failure's text
        Clock::time_point at;
    };
    bool Immediate() const noexcept override { return false; }
    Handed Push(bool full, std::string records, std::uint64_t,
                std::function<void(bool)> delivered) override {
        Add({false, full, std::move(records), Clock::now()});
        // The acknowledgement comes from elsewhere, as a delivery thread's.
        std::lock_guard lock(m_);
        deliveries_.emplace_back(std::move(delivered), true);
        return Handed::Later;
    }
    // Waits for the acknowledgements; once the watch has stopped.
    void Join() {
        std::vector<std::thread> all;
        {
            std::lock_guard lock(m_);
            all.swap(deliveries_);
        }
        for (std::thread& t : all) t.join();
    }
    void Failed(HRESULT, const std::string& what) override {
        Add({true, false, what, Clock::now()});
    }
    // The first event from index on that matches, waiting up to within.
    std::optional<Event> Await(std::size_t from, bool failed, bool full, Clock::duration within) {
        std::unique_lock lock(m_);
        std::optional<Event> found;
        cv_.wait_for(lock, within, [&] {
            for (std::size_t i = from; i < events_.size(); ++i)
                if (events_[i].failed == failed && events_[i].full == full) {
                    found = events_[i];
                    return true;
                }
            return false;
        });
        return found;
    }
    std::size_t Count() {
        std::lock_guard lock(m_);
        return events_.size();
    }

  private:
    void Add(Event e) {
        std::lock_guard lock(m_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::vector<std::thread> deliveries_;
};

const std::string kUrl = "/own/IOSYSTEM";
const std::string kLampFault = "-Name do_lamp_fault";

TEST(HaltedController, WatchHearsOfItAndNoLateWriteIsCarriedOut) {
    SimProcess sim;
    std::string why;
    ASSERT_TRUE(sim.Start({"--heartbeat-ms", "200"}, 0, &why)) << why;
    auto pool = conn::IoPool::Get(2);
    auto table = std::make_shared<conn::Requests>("controller \"own\"", *pool);
    auto link = conn::TcpLink::For(conn::TcpTarget{"127.0.0.1", sim.Port(), 3000, 1}, *pool);
    const auto ask = [&](const std::string& access, const std::string& command,
                         const std::string& options, std::uint32_t timeoutMs) {
        const auto id = table->Add(command, timeoutMs, nullptr);
        link->Send(table, id, conn::RequestText{access, kUrl, command, options});
        return table->Wait(id);
    };

    auto recorder = std::make_shared<Recorder>();
    const auto start = table->Add("WatchStart", 5000, nullptr);
    const std::uint64_t watch = link->StartWatch(
        table, start,
        conn::RequestText{"Get", kUrl, "WatchStart",
                          "-mark 0 -noelts -1 -cc 0\t-Method 2 -Invert 0 -Ex 1 -Type 10 "
                          "-Method2 0 -Invert2 0 -Ex2 1 "},
        recorder);
    const conn::Outcome started = table->Wait(start);
    ASSERT_EQ(started.hr, S_OK) << started.text;
    ASSERT_EQ(started.status, S_OK) << started.text;
    ASSERT_TRUE(recorder->Await(0, false, true, 5s)) << "no first full set";
    const conn::Outcome before = ask("Get", "SignalRead", kLampFault, 3000);
    ASSERT_EQ(before.status, S_OK) << before.text;

    sim.Pause(true);
    const auto halted = Clock::now();
    const std::size_t seen = recorder->Count();
    // The write reaches the halted controller's socket and times out; it must never run.
    const conn::Outcome write = ask("Set", "SignalWrite", kLampFault + " -Value 1", 300);
    EXPECT_EQ(write.hr, conn::kTimedOut);
    EXPECT_NE(write.text.find("got no answer within 300 ms; the controller runs no request past "
                              "its deadline, so it will not be carried out later"),
              std::string::npos)
        << write.text;
    const auto failure = recorder->Await(seen, true, false, 3s);
    ASSERT_TRUE(failure) << "the watch heard nothing of the halt";
    EXPECT_LT(failure->at - halted, 2 * 200ms + 100ms + 400ms) << "within twice the heartbeat";
    EXPECT_NE(failure->text.find("the controller has sent nothing for 500 ms (heartbeat every "
                                 "200 ms): the link is given up"),
              std::string::npos)
        << failure->text;

    std::this_thread::sleep_for(1500ms);
    const std::size_t beforeGoingOn = recorder->Count();
    sim.Pause(false);
    ASSERT_TRUE(recorder->Await(beforeGoingOn, false, true, 10s))
        << "no full set once the controller went on";
    // The write that timed out was dropped at its deadline: the signal is as it was.
    const conn::Outcome after = ask("Get", "SignalRead", kLampFault, 3000);
    ASSERT_EQ(after.status, S_OK) << after.text;
    EXPECT_EQ(after.text, before.text);

    link->StopWatch(watch);
    recorder->Join();
    table->Shutdown(E_ABORT, "ended with the test");
}

}  // namespace
}  // namespace zel::e2e
