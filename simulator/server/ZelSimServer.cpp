#include "simulator/server/ZelSimServer.h"

#include "wire/ZelWire.h"

#include <algorithm>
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

// One client: a reader thread that takes its frames and starts its requests in the order the
// rule allows, and (only once some answer is to be delayed) a writer thread that sends delayed
// answers when they are due.
class Server::Session : public std::enable_shared_from_this<Session> {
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
        if (refused_) return;  // an answer finished after the refusal: the peer gets nothing more
        if (!socket_.SendAll(frame.data(), frame.size(), &why)) socket_.Shutdown();
    }

    // The refusal is the last frame the client gets, whatever is still running for it.
    void Refuse(const std::string& reason) {
        const std::string frame = wire::EncodeRefuse(reason);
        std::string why;
        {
            std::lock_guard write(writeMutex_);
            if (!refused_) socket_.SendAll(frame.data(), frame.size(), &why);
            refused_ = true;
        }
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
    bool Handle(const wire::Frame& frame, bool* greeted, bool more) {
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
        std::vector<Job> startable;
        bool alone;
        {
            std::lock_guard lock(runMutex_);
            alone = waiting_.empty() && runningReads_ == 0 && !runningChange_;
            waiting_.push_back(frame);
            TakeStartable(&startable);
        }
        // A lone request runs on this thread: a worker would only add a thread switch. When
        // others are queued behind it or still running, the client works in parallel: workers.
        if (alone && !more && !startable.empty()) {
            Job here = std::move(startable.back());
            startable.pop_back();
            server_.Post(std::move(startable));
            Run(here.frame);
        } else {
            server_.Post(std::move(startable));
        }
        return true;
    }

    static bool IsRead(const wire::Frame& f) { return f.access == "Get"; }

    // Moves the waiting requests that may start now into *jobs (runMutex_ held).
    void TakeStartable(std::vector<Job>* jobs) {
        while (!waiting_.empty() && !runningChange_) {
            const bool read = IsRead(waiting_.front());
            if (!read && runningReads_ > 0) break;
            if (read)
                ++runningReads_;
            else
                runningChange_ = true;
            jobs->push_back(Job{shared_from_this(), std::move(waiting_.front())});
            waiting_.pop_front();
        }
    }

  public:
    // Runs one request, then starts what it held back.
    void Run(const wire::Frame& frame) {
        Answer(frame);
        std::vector<Job> startable;
        {
            std::lock_guard lock(runMutex_);
            if (IsRead(frame))
                --runningReads_;
            else
                runningChange_ = false;
            TakeStartable(&startable);
        }
        server_.Post(std::move(startable));
    }

  private:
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
                const bool more = reader.Buffered() > 0 || socket_.WaitReadable(0, &why) != 0;
                if (!Handle(frame, &greeted, more)) {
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
    bool refused_ = false;
    std::mutex m_;
    std::condition_variable cv_;
    bool closing_ = false;
    std::multimap<Clock::time_point, std::string> delayed_;
    std::atomic<bool> done_{false};
    std::mutex runMutex_;
    std::deque<wire::Frame> waiting_;  // requests that the ordering rule holds back
    int runningReads_ = 0;
    bool runningChange_ = false;
    std::thread reader_;
    std::thread writer_;
};

bool Server::Start(const std::string& host, std::uint16_t port, std::string* why) {
    listener_ = net::Listen(host, port, why);
    if (!listener_.Valid()) return false;
    port_ = listener_.LocalPort();
    const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back(&Server::Work, this);
    acceptor_ = std::thread(&Server::AcceptLoop, this);
    return true;
}

void Server::Post(std::vector<Job> jobs) {
    if (jobs.empty()) return;
    std::lock_guard lock(jobsMutex_);
    for (Job& j : jobs) jobs_.push_back(std::move(j));
    jobsCv_.notify_all();
}

void Server::Work() {
    std::unique_lock lock(jobsMutex_);
    for (;;) {
        jobsCv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (stop_) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job.session->Run(job.frame);
        job = {};  // may end the session: its threads are joined outside the lock
        lock.lock();
    }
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
    {
        std::lock_guard lock(jobsMutex_);
        jobsCv_.notify_all();
    }
    for (std::thread& w : workers_) w.join();
    workers_.clear();
    Reap(true);
    // Jobs never run may hold the last reference to a session, whose reader may still want
    // this lock: they are let go outside it.
    std::deque<Job> left;
    {
        std::lock_guard lock(jobsMutex_);
        left.swap(jobs_);
    }
}

}  // namespace zel::simserver
