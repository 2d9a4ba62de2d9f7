#include "connector/ZelLink.h"

namespace zel::conn {

void EmbeddedLink::Send(std::uint32_t id, const RequestText& request) {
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

void TcpLink::Send(std::uint32_t id, const RequestText& request) {
    std::string frame =
        wire::EncodeRequest(id, request.access, request.url, request.command, request.options);
    std::unique_lock lock(m_);
    if (stop_) return;
    if (state_ == State::Connected) {
        const std::shared_ptr<net::Socket> socket = socket_;
        sent_.insert(id);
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

void TcpLink::Write(const std::shared_ptr<net::Socket>& socket, std::uint32_t id,
                    const std::string& frame) {
    std::string why;
    std::lock_guard write(writeMutex_);
    if (socket->SendAll(frame.data(), frame.size(), &why)) return;
    // The reader sees the broken connection too and fails the others sent on it.
    requests_->Fail(id, kConnectionLost, "could not be sent (" + why + ")");
    socket->Shutdown();
}

void TcpLink::FailAll(std::vector<std::uint32_t> ids, HRESULT hr, const std::string& what) {
    for (std::uint32_t id : ids) requests_->Fail(id, hr, what);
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
            // Any frame already behind the welcome is an answer to nothing: refused below.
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
    const std::string where = "tcp://" + host_ + ":" + std::to_string(port_);
    for (;;) {
        {
            std::unique_lock lock(m_);
            cv_.wait(lock, [&] { return stop_ || state_ == State::Connecting; });
            if (stop_) return;
        }
        std::string why;
        std::shared_ptr<net::Socket> socket = ConnectAndGreet(&why);
        std::vector<std::pair<std::uint32_t, std::string>> queued;
        {
            std::lock_guard lock(m_);
            queued.swap(queued_);
            if (stop_) return;
            if (socket) {
                socket_ = socket;
                state_ = State::Connected;
                for (const auto& q : queued) sent_.insert(q.first);
            } else {
                state_ = State::Idle;
            }
        }
        if (!socket) {
            std::vector<std::uint32_t> ids;
            for (const auto& q : queued) ids.push_back(q.first);
            FailAll(std::move(ids), kCannotConnect, "could not reach the controller (" + why + ")");
            continue;
        }
        for (const auto& [id, frame] : queued) Write(socket, id, frame);
        Serve(socket);
    }
}

void TcpLink::Serve(const std::shared_ptr<net::Socket>& socket) {
    wire::FrameReader reader;
    std::vector<char> buffer(64 * 1024);
    HRESULT hr = kConnectionLost;
    std::string what;
    while (what.empty()) {
        std::string why;
        const int ready = socket->WaitReadable(200, &why);
        if (stop_) return;
        if (ready == 0) continue;
        const long n = ready < 0 ? -1 : socket->Recv(buffer.data(), buffer.size(), &why);
        if (n <= 0) {
            what = n == 0 ? "lost its connection: the controller closed it"
                          : "lost its connection (" + why + ")";
            break;
        }
        reader.Feed(buffer.data(), static_cast<std::size_t>(n));
        for (;;) {
            wire::Frame frame;
            const auto r = reader.Next(&frame, &why);
            if (r == wire::FrameReader::Result::NeedMore) break;
            if (r == wire::FrameReader::Result::Error) {
                hr = kBadFrame;
                what = "failed: the controller sent a malformed frame (" + why + ")";
                // Say why before hanging up, so the other side's log shows it.
                const std::string refuse = wire::EncodeRefuse(why);
                std::lock_guard write(writeMutex_);
                socket->SendAll(refuse.data(), refuse.size(), &why);
                break;
            }
            if (frame.type == wire::FrameType::Refuse) {
                what = "failed: the controller refused the connection (" + frame.text + ")";
                break;
            }
            if (frame.type != wire::FrameType::Answer) {
                hr = kBadFrame;
                what = "failed: the controller sent a frame of type " +
                       std::to_string(static_cast<int>(frame.type)) + " where answers belong";
                break;
            }
            {
                std::lock_guard lock(m_);
                sent_.erase(frame.id);
            }
            // An answer to an identifier that timed out or never existed is dropped there.
            requests_->Complete(frame.id, Outcome{S_OK, frame.status, std::move(frame.text)});
        }
    }
    std::vector<std::uint32_t> ids;
    {
        std::lock_guard lock(m_);
        socket_.reset();
        state_ = queued_.empty() ? State::Idle : State::Connecting;
        ids.assign(sent_.begin(), sent_.end());
        sent_.clear();
    }
    socket->Shutdown();
    FailAll(std::move(ids), hr, what);
}

}  // namespace zel::conn
