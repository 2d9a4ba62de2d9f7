// The link's heartbeat: a busy socket says it is there, and a controller that has sent nothing
// for twice its interval is given up at once rather than at each request's timeout.
#include "connector/ZelIoPool.h"
#include "connector/ZelLink.h"
#include "connector/ZelRequests.h"
#include "tests/connector/ConnTestSupport.h"
#include "wire/ZelWire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace zel::conntest {
namespace {

using namespace std::chrono_literals;

// Greets at version 4 announcing a heartbeat of 100 ms, sends none, never answers, and counts
// the heartbeats the client sends.
class SilentController {
  public:
    SilentController()
        : raw_([this](net::Socket& s) {
              std::string body, pending, why;
              if (!ReadFrame(s, &body, 3000, &pending)) return;
              const std::string welcome = wire::EncodeWelcome2(4, "silent", 100, 1, "");
              if (!s.SendAll(welcome.data(), welcome.size(), &why)) return;
              while (ReadFrame(s, &body, 2000, &pending))
                  if (!body.empty() && body[0] == static_cast<char>(wire::FrameType::Heartbeat))
                      ++beats_;
          }) {}
    std::uint16_t Port() const { return raw_.Port(); }
    int Beats() const { return beats_; }

  private:
    std::atomic<int> beats_{0};
    RawController raw_;
};

TEST(LinkHeartbeat, SilentControllerFailsTheRequestWithinTwiceItsInterval) {
    SilentController controller;
    auto pool = conn::IoPool::Get(2);
    auto table = std::make_shared<conn::Requests>("controller \"t\"", *pool);
    conn::TcpTarget target{"127.0.0.1", controller.Port(), 3000, 1};
    target.heartbeatMs = 40;
    auto link = conn::TcpLink::For(target, *pool);
    const auto start = conn::Clock::now();
    const auto id = table->Add("SignalWrite", 5000, nullptr);
    link->Send(table, id, conn::RequestText{"Set", "/t/IOSYSTEM", "SignalWrite", ""});
    const conn::Outcome o = table->Wait(id);
    const auto took = conn::Clock::now() - start;
    EXPECT_EQ(o.hr, conn::kTimedOut);
    EXPECT_NE(o.text.find("Request \"SignalWrite\" failed: the controller has sent nothing for "
                          "300 ms (heartbeat every 100 ms): the link is given up"),
              std::string::npos)
        << o.text;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1500ms) << "not at the request's own timeout of 5 s";
    // While the request was on it, the socket said it was there every 40 ms.
    std::this_thread::sleep_for(100ms);
    EXPECT_GE(controller.Beats(), 3);
    table->Shutdown(E_ABORT, "ended with the test");
}

}  // namespace
}  // namespace zel::conntest
