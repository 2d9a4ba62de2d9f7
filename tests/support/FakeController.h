// A controller on a socket of the test's own, speaking the wire protocol as a test scripts it.
//
//   zeltest::FakeController old(zel::wire::EncodeWelcome(2, "old"), zeltest::FakeController::Ran);
//   ... "old=" + old.Endpoint() among the controllers; old.Commands() is what it was asked ...
#pragma once

#include "tests/sockets/ZelSocket.h"
#include "wire/ZelWire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zeltest {

// A controller on a socket of the test's own: it welcomes with welcome, keeps the requests it
// was sent and answers each with what answer gives; an empty answer holds the request until
// Release, which answers every held one with what late gives.
class FakeController {
  public:
    using Answer = std::function<std::string(const zel::wire::Frame&)>;
    FakeController(std::string welcome, Answer answer, Answer late = nullptr)
        : welcome_(std::move(welcome)), answer_(std::move(answer)), late_(std::move(late)) {
        std::string why;
        listener_ = zel::net::Listen("127.0.0.1", 0, &why);
        EXPECT_TRUE(listener_.Valid()) << why;
        thread_ = std::thread([this] {
            std::vector<std::thread> clients;
            while (!stop_) {
                std::string why;
                zel::net::Socket s = zel::net::Accept(listener_, 50, &why);
                if (s.Valid())
                    clients.emplace_back([this, c = std::move(s)]() mutable { Serve(c); });
            }
            for (auto& t : clients) t.join();
        });
    }
    ~FakeController() {
        stop_ = true;
        thread_.join();
    }
    std::string Endpoint() const {
        return "tcp://127.0.0.1:" + std::to_string(listener_.LocalPort());
    }
    void Release() { ++released_; }
    // An empty success.
    static std::string Ran(const zel::wire::Frame& f) {
        return zel::wire::EncodeAnswer(f.id, S_OK, "");
    }
    std::vector<zel::wire::Frame> Requests() {
        std::lock_guard guard(m_);
        return requests_;
    }
    std::vector<std::string> Commands() {
        std::vector<std::string> commands;
        for (const zel::wire::Frame& f : Requests()) commands.push_back(f.command);
        return commands;
    }

  private:
    void Serve(zel::net::Socket& s) {
        zel::wire::FrameReader reader;
        std::vector<zel::wire::Frame> held;
        int released = released_;
        char buffer[4096];
        std::string why;
        auto send = [&](const std::string& frame) {
            return frame.empty() || s.SendAll(frame.data(), frame.size(), &why);
        };
        while (!stop_) {
            if (released != released_) {
                released = released_;
                for (const zel::wire::Frame& f : held)
                    if (!send(late_(f))) return;
                held.clear();
            }
            const int r = s.WaitReadable(20, &why);
            if (r < 0) return;
            if (r == 0) continue;
            const long n = s.Recv(buffer, sizeof buffer, &why);
            if (n <= 0) return;
            reader.Feed(buffer, static_cast<std::size_t>(n));
            zel::wire::Frame f;
            while (reader.Next(&f, &why) == zel::wire::FrameReader::Result::Frame) {
                std::string reply;
                if (f.type == zel::wire::FrameType::Hello) {
                    reply = welcome_;
                } else if (f.type == zel::wire::FrameType::Request ||
                           f.type == zel::wire::FrameType::Request2) {
                    {
                        std::lock_guard guard(m_);
                        requests_.push_back(f);
                    }
                    reply = answer_(f);
                    if (reply.empty()) held.push_back(f);
                }
                if (!send(reply)) return;
            }
        }
    }

    const std::string welcome_;
    const Answer answer_, late_;
    zel::net::Socket listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> released_{0};
    std::mutex m_;
    std::vector<zel::wire::Frame> requests_;
    std::thread thread_;
};

}  // namespace zeltest
