#include "simulator/server/ZelSimServer.h"

#include "connector/ZelWire.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <vector>

namespace zel::simserver {

namespace {

using Clock = std::chrono::steady_clock;
// A client gets this long to greet; one that never does would otherwise hold a thread forever.
constexpr auto kHelloWithin = std::chrono::seconds(10);
constexpr int kSliceMs = 200;  // how often a waiting thread looks at the stop flag

}  // namespace

// One client: a reader thread that answers requests in arrival order, and (only once some
// answer is to be delayed) a writer thread that sends delayed answers when they are due.
class Server::Session {
  public:
    Session(net::Socket socket, Server& server) : socket_(std::move(socket)), server_(server) {}
    void Start() { reader_ = std::thread(&Session::Read, this); }
    ~Session() {
        Close();
        reader_.join();
        if (writer_.joinable()) writer_.join();
    }
    bool Done() const noexcept { return done_; }
    void Close() {
        {
            std::lock_guard lock(m_);
            closing_ = true;
            cv_.notify_all();
        }
        socket_.Shutdown();
    }

  private:
    void Send(const std::string& frame) {
        std::string why;
        std::lock_guard write(writeMutex_);
        if (!socket_.SendAll(frame.data(), frame.size(), &why)) socket_.Shutdown();
    }

    void Refuse(const std::string& reason) {
        Send(wire::EncodeRefuse(reason));
        socket_.Shutdown();
    }

    void SendLater(std::string frame, std::uint32_t delayMs) {
        std::lock_guard lock(m_);
        if (!writer_.joinable()) writer_ = std::thread(&Session::WriteDelayed, this);
        delayed_.emplace(Clock::now() + std::chrono::milliseconds(delayMs), std::move(frame));
        cv_.notify_all();
    }

    void WriteDelayed() {
        std::unique_lock lock(m_);
        while (!closing_) {
            if (delayed_.empty()) {
                cv_.wait(lock);
                continue;
            }
            const auto due = delayed_.begin()->first;
            if (Clock::now() < due) {
                cv_.wait_until(lock, due);
                continue;
            }
            std::string frame = std::move(delayed_.begin()->second);
            delayed_.erase(delayed_.begin());
            lock.unlock();
            Send(frame);
            lock.lock();
        }
    }

    // Returns false when the session must end.
    bool Handle(const wire::Frame& frame, bool* greeted) {
        if (!*greeted) {
            if (frame.type != wire::FrameType::Hello) {
                Refuse("the first frame must be a hello");
                return false;
            }
            if (frame.versionLow > wire::kVersion || frame.versionHigh < wire::kVersion) {
                Refuse("protocol versions " + std::to_string(frame.versionLow) + " to " +
                       std::to_string(frame.versionHigh) + " are not spoken here (only " +
                       std::to_string(wire::kVersion) + ")");
                return false;
            }
            *greeted = true;
            Send(wire::EncodeWelcome(wire::kVersion, "zelio-sim"));
            return true;
        }
        if (frame.type == wire::FrameType::Refuse) return false;
        if (frame.type != wire::FrameType::Request) {
            Refuse("frame type " + std::to_string(static_cast<int>(frame.type)) +
                   " is not a request");
            return false;
        }
        Answer(frame);
        return true;
    }

    // Runs the request and sends its answer, now or when the controller wants it.
    void Answer(const wire::Frame& frame) {
        sim::Answer a = server_.handler_(frame.access, frame.command, frame.options);
        // Never send what the other side must refuse: an answer too large for one frame is
        // turned into a failure that says so.
        if (a.text.size() + 64 > wire::kMaxBody) {
            a.text = "The answer to \"" + frame.command + "\" (" + std::to_string(a.text.size()) +
                     " bytes) exceeds the frame limit; ask for a smaller page";
            a.status = E_FAIL;
        }
        std::string answer = wire::EncodeAnswer(frame.id, a.status, a.text);
        if (a.delayMs == 0)
            Send(answer);
        else
            SendLater(std::move(answer), a.delayMs);
    }

  private:
    void Read() {
        wire::FrameReader reader;
        std::vector<char> buffer(64 * 1024);
        bool greeted = false;
        const auto helloBy = Clock::now() + kHelloWithin;
        for (bool go = true; go && !server_.stop_;) {
            std::string why;
            const int ready = socket_.WaitReadable(kSliceMs, &why);
            if (ready == 0) {
                if (greeted || Clock::now() < helloBy) continue;
                Refuse("no hello in time");
                break;
            }
            const long n = ready < 0 ? -1 : socket_.Recv(buffer.data(), buffer.size(), &why);
            if (n <= 0) break;
            reader.Feed(buffer.data(), static_cast<std::size_t>(n));
            for (;;) {
                wire::Frame frame;
                const auto r = reader.Next(&frame, &why);
                if (r == wire::FrameReader::Result::NeedMore) break;
                if (r == wire::FrameReader::Result::Error) {
                    Refuse("malformed frame: " + why);
                    go = false;
                    break;
                }
                if (!Handle(frame, &greeted)) {
                    go = false;
                    break;
                }
            }
        }
        Close();
        done_ = true;
    }

    net::Socket socket_;
    Server& server_;
    std::mutex writeMutex_;
    std::mutex m_;
    std::condition_variable cv_;
    bool closing_ = false;
    std::multimap<Clock::time_point, std::string> delayed_;
    std::atomic<bool> done_{false};
    std::thread reader_;
    std::thread writer_;
};

bool Server::Start(const std::string& host, std::uint16_t port, std::string* why) {
    listener_ = net::Listen(host, port, why);
    if (!listener_.Valid()) return false;
    port_ = listener_.LocalPort();
    acceptor_ = std::thread(&Server::AcceptLoop, this);
    return true;
}

void Server::AcceptLoop() {
    while (!stop_) {
        std::string why;
        net::Socket client = net::Accept(listener_, kSliceMs, &why);
        Reap(false);
        if (!client.Valid()) continue;
        auto session = std::make_shared<Session>(std::move(client), *this);
        session->Start();
        std::lock_guard lock(m_);
        sessions_.push_back(std::move(session));
    }
}

void Server::Reap(bool all) {
    std::list<std::shared_ptr<Session>> ended;
    {
        std::lock_guard lock(m_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            auto cur = it++;
            if (all || (*cur)->Done()) ended.splice(ended.end(), sessions_, cur);
        }
    }
    for (auto& s : ended) s->Close();
    ended.clear();  // joins their threads, outside the lock
}

void Server::Stop() {
    if (!acceptor_.joinable()) return;
    stop_ = true;
    acceptor_.join();
    listener_.Close();
    Reap(true);
}

}  // namespace zel::simserver
