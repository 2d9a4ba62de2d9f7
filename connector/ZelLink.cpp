#include "connector/ZelLink.h"

namespace zel::conn {

void EmbeddedLink::Send(std::uint32_t id, const RequestText& request, bool) {
    sim::Answer a = handler_(request.access, request.command, request.options);
    Outcome out{S_OK, a.status, std::move(a.text)};
    if (a.delayMs == 0)
        requests_->Complete(id, std::move(out));
    else
        requests_->CompleteAt(id, std::move(out),
                              Clock::now() + std::chrono::milliseconds(a.delayMs));
}

TcpLink::TcpLink(std::shared_ptr<Requests> requests, std::string host, std::uint16_t port,
                 std::uint32_t connectTimeoutMs)
    : requests_(std::move(requests)),
      host_(std::move(host)),
      port_(port),
      connectTimeoutMs_(connectTimeoutMs) {}

TcpLink::~TcpLink() {
    Stop();
}

void TcpLink::Send(std::uint32_t id, const RequestText& request, bool callerWaits) {
    std::string frame =
        wire::EncodeRequest(id, request.access, request.url, request.command, request.options);
    std::unique_lock lock(m_);
    if (stop_) return;
    if (state_ == State::Connected && sent_.empty() && !reading_) {
        // Nobody has read an idle connection: anything readable now is the controller having
        // closed it (or a frame it had no reason to send). Start afresh instead of failing.
        std::string why;
        const std::shared_ptr<net::Socket> socket = socket_;
        if (socket->WaitReadable(0, &why) != 0) {
            lock.unlock();
            Ended(socket, kConnectionLost, "lost its connection while idle");
            lock.lock();
        }
    }
    if (state_ == State::Connected) {
        const std::shared_ptr<net::Socket> socket = socket_;
        sent_.insert(id);
        // A waiting caller reads for itself; anything else needs the link's thread to read.
        if (!callerWaits) cv_.notify_all();
        lock.unlock();
        Write(socket, id, frame);
        return;
    }
    queued_.emplace_back(id, std::move(frame));
    if (state_ == State::Idle) {
        state_ = State::Connecting;
        if (!reader_.joinable()) reader_ = std::thread(&TcpLink::Run, this);
        cv_.notify_all();
    }
}

Outcome TcpLink::Wait(std::uint32_t id) {
    std::unique_lock lock(m_);
    if (state_ == State::Connected && !reading_ && sent_.count(id)) {
        reading_ = true;
        const std::shared_ptr<net::Socket> socket = socket_;
        lock.unlock();
        const auto deadline = requests_->DeadlineOf(id);
        bool alive = true;
        while (alive && !requests_->Ready(id)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0) break;
            alive = ReadOnce(socket, static_cast<int>(left < 200 ? left + 1 : 200));
        }
        lock.lock();
        if (alive) {
            reading_ = false;
            // Others' answers may still be due: the link's thread reads for them.
            if (!sent_.empty()) cv_.notify_all();
        }
    }
    lock.unlock();
    return requests_->Wait(id);
}

void TcpLink::Write(const std::shared_ptr<net::Socket>& socket, std::uint32_t id,
                    const std::string& frame) {
    std::string why;
    std::lock_guard write(writeMutex_);
    if (socket->SendAll(frame.data(), frame.size(), &why)) return;
    // The reader sees the broken connection too and fails the others sent on it.
    requests_->Fail(id, kConnectionLost, "could not be sent (" + why + ")");
    socket->Shutdown();
}

void TcpLink::Stop() {
    {
        std::lock_guard lock(m_);
        stop_ = true;
        if (socket_) socket_->Shutdown();
        cv_.notify_all();
    }
    if (reader_.joinable()) reader_.join();
}

std::shared_ptr<net::Socket> TcpLink::ConnectAndGreet(std::string* why) {
    const auto until = Clock::now() + std::chrono::milliseconds(connectTimeoutMs_);
    auto socket = std::make_shared<net::Socket>(
        net::Connect(host_, port_, static_cast<int>(connectTimeoutMs_), &stop_, why));
    if (!socket->Valid()) return nullptr;
    const std::string hello = wire::EncodeHello();
    if (!socket->SendAll(hello.data(), hello.size(), why)) return nullptr;
    // The handshake counts against the same bound as the connect: a peer that accepts but never
    // speaks must not hold requests for longer.
    wire::FrameReader reader;
    char buffer[4096];
    for (;;) {
        wire::Frame frame;
        std::string frameWhy;
        const auto r = reader.Next(&frame, &frameWhy);
        if (r == wire::FrameReader::Result::Error) {
            *why = "malformed greeting from the controller (" + frameWhy + ")";
            return nullptr;
        }
        if (r == wire::FrameReader::Result::Frame) {
            if (frame.type == wire::FrameType::Refuse) {
                *why = "the controller refused the connection (" + frame.text + ")";
                return nullptr;
            }
            if (frame.type != wire::FrameType::Welcome || frame.versionLow != wire::kVersion) {
                *why = "the controller did not greet with protocol version " +
                       std::to_string(wire::kVersion);
                return nullptr;
            }
            // A frame already behind the welcome would answer a request never sent.
            if (reader.Buffered() != 0) {
                *why = "the controller sent data before any request";
                return nullptr;
            }
            return socket;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0 || stop_) {
            *why = "no greeting from the controller within " + std::to_string(connectTimeoutMs_) +
                   " ms";
            return nullptr;
        }
        const int ready = socket->WaitReadable(static_cast<int>(left < 50 ? left : 50), why);
        if (ready < 0) return nullptr;
        if (ready == 0) continue;
        const long n = socket->Recv(buffer, sizeof buffer, why);
        if (n <= 0) {
            if (n == 0) *why = "the controller closed the connection during the greeting";
            return nullptr;
        }
        reader.Feed(buffer, static_cast<std::size_t>(n));
    }
}

void TcpLink::Run() {
    for (;;) {
        std::shared_ptr<net::Socket> socket;
        {
            std::unique_lock lock(m_);
            cv_.wait(lock, [&] {
                return stop_ || state_ == State::Connecting ||
                       (state_ == State::Connected && !reading_ && !sent_.empty());
            });
            if (stop_) return;
            if (state_ == State::Connected) {
                reading_ = true;
                socket = socket_;
            }
        }
        if (socket) {
            // Reads for as long as answers are due and no waiting caller reads for itself.
            while (ReadOnce(socket, 200)) {
                std::lock_guard lock(m_);
                if (stop_ || sent_.empty()) {
                    reading_ = false;
                    break;
                }
            }
            continue;
        }
        std::string why;
        socket = ConnectAndGreet(&why);
        std::vector<std::pair<std::uint32_t, std::string>> queued;
        {
            std::lock_guard lock(m_);
            queued.swap(queued_);
            if (stop_) return;
            if (socket) {
                socket_ = socket;
                state_ = State::Connected;
                frames_ = wire::FrameReader();
                for (const auto& q : queued) sent_.insert(q.first);
            } else {
                state_ = State::Idle;
            }
        }
        for (const auto& [id, frame] : queued) {
            if (socket)
                Write(socket, id, frame);
            else
                requests_->Fail(id, kCannotConnect, "could not reach the controller (" + why + ")");
        }
    }
}

bool TcpLink::ReadOnce(const std::shared_ptr<net::Socket>& socket, int timeoutMs) {
    std::string why;
    const int ready = socket->WaitReadable(timeoutMs, &why);
    if (stop_) return false;
    if (ready == 0) return true;
    const long n = ready < 0 ? -1 : socket->Recv(buffer_.data(), buffer_.size(), &why);
    if (n <= 0) {
        Ended(socket, kConnectionLost,
              n == 0 ? "lost its connection: the controller closed it"
                     : "lost its connection (" + why + ")");
        return false;
    }
    frames_.Feed(buffer_.data(), static_cast<std::size_t>(n));
    for (;;) {
        wire::Frame frame;
        const auto r = frames_.Next(&frame, &why);
        if (r == wire::FrameReader::Result::NeedMore) return true;
        if (r == wire::FrameReader::Result::Error) {
            // Say why before hanging up, so the other side's log shows it.
            const std::string refuse = wire::EncodeRefuse(why);
            std::string ignored;
            {
                std::lock_guard write(writeMutex_);
                socket->SendAll(refuse.data(), refuse.size(), &ignored);
            }
            Ended(socket, kBadFrame, "failed: the controller sent a malformed frame (" + why + ")");
            return false;
        }
        if (frame.type == wire::FrameType::Refuse) {
            Ended(socket, kConnectionLost,
                  "failed: the controller refused the connection (" + frame.text + ")");
            return false;
        }
        if (frame.type != wire::FrameType::Answer) {
            Ended(socket, kBadFrame,
                  "failed: the controller sent a frame of type " +
                      std::to_string(static_cast<int>(frame.type)) + " where answers belong");
            return false;
        }
        {
            std::lock_guard lock(m_);
            sent_.erase(frame.id);
        }
        // An answer to an identifier that timed out or never existed is dropped there.
        requests_->Complete(frame.id, Outcome{S_OK, frame.status, std::move(frame.text)});
    }
}

void TcpLink::Ended(const std::shared_ptr<net::Socket>& socket, HRESULT hr,
                    const std::string& what) {
    std::vector<std::uint32_t> ids;
    {
        std::lock_guard lock(m_);
        if (socket_ != socket) return;  // already ended by another holder
        socket_.reset();
        reading_ = false;
        state_ = queued_.empty() ? State::Idle : State::Connecting;
        ids.assign(sent_.begin(), sent_.end());
        sent_.clear();
        cv_.notify_all();
    }
    socket->Shutdown();
    for (std::uint32_t id : ids) requests_->Fail(id, hr, what);
}

}  // namespace zel::conn
