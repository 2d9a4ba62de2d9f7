// A test client of zelio-sim's server that speaks frames by hand.
#pragma once

#include "wire/ZelWire.h"

#include <asio.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace zel::servertest {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
using std::chrono::milliseconds;

// A client speaking frames by hand, every wait bounded.
class Peer {
  public:
    enum class Got { Frame, Closed, Quiet };

    // From the address `from` when one is given (any 127.x.y.z is this host's own).
    explicit Peer(std::uint16_t port, const std::string& host = "127.0.0.1",
                  const std::string& from = "")
        : socket_(io_) {
        asio::error_code ec;
        if (!from.empty()) {
            socket_.open(tcp::v4(), ec);
            if (!ec) socket_.bind(tcp::endpoint(asio::ip::make_address(from), 0), ec);
            EXPECT_FALSE(ec) << "from " << from << ": " << ec.message();
        }
        socket_.connect(tcp::endpoint(asio::ip::make_address(host), port), ec);
        EXPECT_FALSE(ec) << ec.message();
    }

    bool Send(const std::string& bytes) {
        asio::error_code ec;
        asio::write(socket_, asio::buffer(bytes), ec);
        return !ec;
    }

    // The next frame from the server, unless it closes or says nothing for `within`.
    Got Next(wire::Frame* frame, milliseconds within = milliseconds(5000)) {
        const auto until = Clock::now() + within;
        for (;;) {
            std::string why;
            const auto r = reader_.Next(frame, &why);
            if (r == wire::FrameReader::Result::Frame) return Got::Frame;
            EXPECT_NE(r, wire::FrameReader::Result::Error) << why;
            if (r == wire::FrameReader::Result::Error) return Got::Closed;
            const auto left = until - Clock::now();
            if (left <= Clock::duration::zero()) return Got::Quiet;
            const auto n = ReadSome(std::chrono::duration_cast<milliseconds>(left));
            if (!n) return Got::Quiet;
            if (*n == 0) return Got::Closed;
        }
    }

    // Greets and takes the welcome.
    void Greet() {
        ASSERT_TRUE(Send(wire::EncodeHello()));
        wire::Frame f;
        ASSERT_EQ(Next(&f), Got::Frame);
        ASSERT_EQ(f.type, wire::FrameType::Welcome) << f.text;
    }

    // Greets with versions 1 to high and takes the welcome (at version 4 its second form, whose
    // clock ControllerNow goes on from).
    wire::Frame GreetUpTo(std::uint16_t high) {
        wire::Frame f;
        EXPECT_TRUE(Send(wire::EncodeHello(wire::kVersion, high)));
        EXPECT_EQ(Next(&f), Got::Frame);
        EXPECT_EQ(f.type, high >= wire::kMutualVersion ? wire::FrameType::Welcome2
                                                       : wire::FrameType::Welcome)
            << f.text;
        version = f.versionLow;
        welcomeClock_ = f.clock;
        welcomedAt_ = Clock::now();
        return f;
    }
    // The controller's clock now at the least, as a version-4 client reckons it.
    std::uint64_t ControllerNow() const {
        return welcomeClock_ +
               static_cast<std::uint64_t>(
                   std::chrono::duration_cast<milliseconds>(Clock::now() - welcomedAt_).count());
    }

    // A request in the form of the version greeted with (version 4: no deadline).
    std::string Request(std::uint32_t id, const std::string& access, const std::string& command,
                        const std::string& options = "") const {
        return version >= wire::kMutualVersion
                   ? wire::EncodeRequest2(id, 0, access, "/t/IOSYSTEM", command, options)
                   : wire::EncodeRequest(id, access, "/t/IOSYSTEM", command, options);
    }

    // One request and its answer.
    std::string Ask(std::uint32_t id, const std::string& command, const std::string& options = "") {
        EXPECT_TRUE(Send(Request(id, "Get", command, options)));
        wire::Frame f;
        if (Next(&f) != Got::Frame || f.type != wire::FrameType::Answer || f.id != id) {
            ADD_FAILURE() << "no answer to request " << id << " (" << f.text << ")";
            return {};
        }
        return f.text;
    }

    // Expects the server to refuse with a reason holding `reason`, and then to close.
    void ExpectRefusal(const std::string& reason, milliseconds within = milliseconds(5000)) {
        wire::Frame f;
        ASSERT_EQ(Next(&f, within), Got::Frame) << "no refusal";
        ASSERT_EQ(f.type, wire::FrameType::Refuse) << "type " << int(f.type) << ": " << f.text;
        EXPECT_NE(f.text.find(reason), std::string::npos) << f.text;
        EXPECT_EQ(Next(&f), Got::Closed) << "a frame after the refusal: " << f.text;
    }

    // Reads and drops everything until the server closes; false when it does not within time.
    bool DrainUntilClosed(milliseconds within) {
        const auto until = Clock::now() + within;
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
            if (left.count() <= 0) return false;
            const auto n = ReadSome(left);
            if (!n) return false;
            if (*n == 0) return true;
            reader_ = wire::FrameReader();
        }
    }

    std::uint16_t version = wire::kVersion;  // the version greeted with

  private:
    std::uint64_t welcomeClock_ = 0;
    Clock::time_point welcomedAt_{};
    // Bytes read, 0 when the server closed, nothing when it said nothing in time.
    std::optional<std::size_t> ReadSome(milliseconds within) {
        std::optional<std::size_t> got;
        socket_.async_read_some(asio::buffer(buffer_),
                                [&](const asio::error_code& ec, std::size_t n) {
                                    if (ec != asio::error::operation_aborted) got = ec ? 0 : n;
                                });
        io_.restart();
        io_.run_for(within);
        if (!io_.stopped()) {
            socket_.cancel();
            io_.restart();
            io_.run();
        }
        if (got && *got > 0) reader_.Feed(buffer_, *got);
        return got;
    }

    asio::io_context io_;
    tcp::socket socket_;
    wire::FrameReader reader_;
    char buffer_[65536];
};

}  // namespace zel::servertest
