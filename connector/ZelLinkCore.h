// The TCP link's state, shared by its two files: ZelLink.cpp (sockets, requests, the greeting) and
// ZelLinkWatch.cpp (watches and the frames of version 3). Nothing outside them includes it.
#pragma once

#include "connector/ZelLink.h"

#include "tls/ZelTls.h"
#include "wire/ZelWire.h"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zel::conn {

// After a watch lost its connection, the first wait before the link tries again; each further
// try waits twice as long, up to the last.
constexpr auto kFirstRetry = std::chrono::milliseconds(100);
constexpr auto kLastRetry = std::chrono::milliseconds(2000);

// Memory for one asynchronous operation at a time, kept by its owner: an operation armed again
// and again, on whichever thread, takes nothing from the heap. Another at once, or a larger one,
// takes the heap's.
class HandlerSlot {
  public:
    void* Take(std::size_t size) {
        bool free = false;
        if (size <= sizeof(storage_) && busy_.compare_exchange_strong(free, true)) return storage_;
        return ::operator new(size);
    }
    void Give(void* p) noexcept {
        if (p == storage_)
            busy_.store(false);
        else
            ::operator delete(p);
    }

  private:
    // A socket wait takes about 220 bytes on x86-64.
    alignas(std::max_align_t) unsigned char storage_[512];
    std::atomic<bool> busy_{false};
};

// The allocator of a handler whose operation's memory is a HandlerSlot.
template <class T>
struct SlotAllocator {
    using value_type = T;
    explicit SlotAllocator(HandlerSlot& s) noexcept : slot(&s) {}
    template <class U>
    SlotAllocator(const SlotAllocator<U>& other) noexcept : slot(other.slot) {}
    T* allocate(std::size_t n) { return static_cast<T*>(slot->Take(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { slot->Give(p); }
    template <class U>
    bool operator==(const SlotAllocator<U>& other) const noexcept {
        return slot == other.slot;
    }
    HandlerSlot* slot;
};

// How a request ended on the link, carried out once the link's lock is let go.
struct Ending {
    std::weak_ptr<Requests> table;
    std::uint32_t id;
    HRESULT hr;  // S_OK: answered
    Outcome out;
    std::string what;  // the failure's text
};
// What a thread carries out once it has let go of the link's lock: the requests that ended, and
// the watches whose pushes and failures it hands to their targets.
struct Endings {
    std::vector<Ending> requests;
    std::vector<std::uint64_t> watches;
};

// What a reader took off a socket without the link's lock: the frames completed, the frame
// reader's verdict on what follows them, and the read's failure (none when the socket merely has
// nothing more for now).
struct Taken {
    std::vector<wire::Frame> frames;
    wire::FrameReader::Result result = wire::FrameReader::Result::NeedMore;
    std::string why;
    asio::error_code ec;
    bool heard = false;  // bytes arrived
};

class TcpLink::Core : public std::enable_shared_from_this<Core> {
    using tcp = asio::ip::tcp;

  public:
    Core(const TcpTarget& target, IoPool& pool) : target_(target), pool_(pool) {}

    void Send(const std::shared_ptr<Requests>& table, std::uint32_t id, const RequestText& request);
    void SendSync(const std::shared_ptr<Requests>& table, std::uint32_t id,
                  const RequestText& request);
    void Forget(const Requests& table, std::uint32_t id);
    void Close();
    std::uint64_t StartWatch(const std::shared_ptr<Requests>& table, std::uint32_t id,
                             const RequestText& request, std::shared_ptr<WatchTarget> target);
    void StopWatch(std::uint64_t key);

  private:
    enum class State { Connecting, Greeting, Ready, Dead };
    // Frames by their id on the wire (0: a PushDone). A list, so that a frame made in advance
    // joins a queue without memory.
    using Frames = std::list<std::pair<std::uint32_t, std::string>>;
    struct Channel {
        explicit Channel(asio::io_context& io) : socket(io), timer(io), beat(io) {}
        tcp::socket socket;
        // The connect and greeting deadline, then the deadline of the write in progress.
        asio::steady_timer timer;
        // Ready, version 4: when our heartbeat is due, or the controller's silence too long.
        asio::steady_timer beat;
        Clock::time_point lastHeard{}, lastSent{};
        std::uint32_t serverBeatMs = 0;           // the controller's interval, from its welcome
        std::unique_ptr<tcp::resolver> resolver;  // only for a host name
        std::vector<tcp::endpoint> candidates;    // its addresses not tried yet
        State state = State::Connecting;
        Frames queue;             // frames not yet written
        std::string writing;      // the write in progress
        std::size_t written = 0;  // of it
        bool writeBusy = false;
        std::size_t load = 0;  // requests in flight on it, queued or sent
        wire::FrameReader frames;
        std::unique_ptr<char[]> buffer;
        // Who reads the socket, and with it the reader and the buffer above. The pool does,
        // through a wait armed on the socket, or a synchronous caller alone on it does on its own
        // thread: the pool's wait then stands aside when it fires, without the link's lock, so
        // that it never holds up the caller taking its answer. Changed under the lock, but for
        // that one step.
        enum Reader : std::uint8_t {
            kPool,          // the pool's wait is armed, or its handler is on its way
            kPoolReading,   // the pool's handler reads, without the lock
            kCaller,        // a caller reads; the pool's wait is still armed
            kCallerNoWait,  // a caller reads; the pool's wait fired and must be armed again
        };
        std::atomic<std::uint8_t> reader{kPool};
        // The memory of the pool's wait, of which one at a time is armed: a caller that hands
        // the socket back arms it again without the heap, so that a lack of memory there cannot
        // leave the socket with no reader (its requests and watches timing out for good).
        HandlerSlot waitMemory;
        std::string farewell;  // Dead: the refusal still to be written before the close
        std::string proof;     // Greeting: the proof to write once the hello is out
        // Threads reading or writing the socket without the link's lock (the one writer, the
        // one reader): the socket is closed only once they are done with it.
        int outside = 0;
        bool closeWanted = false;
        bool proved = false;        // a proof was sent: a second challenge is refused
        std::uint16_t version = 0;  // Ready: the protocol version the welcome chose
        // Over TLS: the session every byte goes through, and bytes of it to write once the write
        // in progress is out (the handshake's, then the hello).
        std::unique_ptr<tls::Session> tls;
        std::string tlsPending;
        // What the greeting's proofs are bound to: the TLS exporter, empty over plain TCP.
        std::string ChannelBinding() const { return tls ? tls->ChannelBinding() : std::string(); }
        // Version 4, greeting: both nonces, so that the controller's proof can be checked.
        std::string serverNonce, clientNonce;
        // Ready, version 4: the controller's clock in its welcome, and when it arrived here.
        std::uint64_t clock0 = 0;
        Clock::time_point t0{};
    };
    using ChannelPtr = std::shared_ptr<Channel>;
    struct Flight {
        std::weak_ptr<Requests> table;
        const Requests* owner;
        std::uint32_t local;  // the request's identifier in its table
        Channel* channel;
        std::thread::id caller;
        Clock::time_point until;  // when its caller stops waiting
    };
    using Flights = std::unordered_map<std::uint32_t, Flight>;  // by identifier on the wire
    // The socket a thread's requests go to while it has any in flight: requests one thread
    // sends one after another reach the controller in that order.
    struct Affinity {
        Channel* channel;
        std::size_t inFlight;
    };

    // The socket for the calling thread's next request.
    ChannelPtr ChooseLocked();
    // Queues request id of table on ch as a flight with the identifier wire on the wire; returns
    // wire, or 0 when the queue is full, after the lock was let go and the request failed.
    std::uint32_t EnqueueLocked(std::unique_lock<std::mutex>& lock, const ChannelPtr& ch,
                                const std::shared_ptr<Requests>& table, std::uint32_t id,
                                const RequestText& request, std::uint32_t wire);
    // Writes what ch has queued from this thread, unless a write is under way; lets the lock go.
    void FlushLocked(std::unique_lock<std::mutex>& lock, const ChannelPtr& ch);
    std::uint32_t NewWireLocked();
    // The frame of request wire on ch. Once ch speaks version 4 a Request2, whose deadline on
    // the controller's clock passes before until does here (flight's table hears that the
    // controller runs it no later); before, a Request (and flight's table hears that it may run
    // late). The link's own requests (no flight) have no deadline.
    std::string RequestFrameLocked(const Channel& ch, std::uint32_t wire, const RequestText& r,
                                   const Flight* flight) const;
    // ch was greeted with version 4: the requests queued on it meanwhile, and the stops held
    // ready for its watches, become Request2s.
    void UpgradeQueueLocked(Channel& ch);
    ChannelPtr PickLocked(Clock::time_point now);
    // A socket with nothing to do waits idleCloseMs for work before it is closed.
    void IdleLocked(const Channel& ch) noexcept;
    // A flight ends: its socket and its caller have one request less.
    Flights::iterator LandLocked(Flights::iterator it);
    ChannelPtr OpenLocked();
    void ConnectNextLocked(const ChannelPtr& ch);
    void Connected(const ChannelPtr& ch, const asio::error_code& ec);
    void ArmLocked(const ChannelPtr& ch, std::uint32_t ms);
    void OnTimer(const ChannelPtr& ch, const asio::error_code& ec);
    // Takes the next batch of queued frames into ch->writing; false when there is none.
    bool BatchLocked(const ChannelPtr& ch);
    // Writes the next batch of queued frames from the I/O thread.
    void WriteLocked(const ChannelPtr& ch);
    // The sender's thread writes the batch in ch->writing and those after it, without the lock,
    // as far as the socket takes them at once; the rest goes the asynchronous way.
    void WriteDirect(const ChannelPtr& ch);
    // A thread is done with the socket outside the lock: a close wanted meanwhile happens now.
    void LeaveLocked(const ChannelPtr& ch);
    // Writes ch->writing.
    void WriteOutLocked(const ChannelPtr& ch);
    void WriteSomeLocked(const ChannelPtr& ch);
    void Written(const ChannelPtr& ch, const asio::error_code& ec, std::size_t n);
    // Arms the pool's wait for what the socket has next.
    void WaitLocked(const ChannelPtr& ch);
    void Readable(const ChannelPtr& ch, const asio::error_code& waitError);
    // Reads what the socket has, as its one reader, without the lock.
    static Taken TakeOutside(Channel& ch);
    // Routes what TakeOutside took; false when the channel ended on it.
    bool TakenLocked(const ChannelPtr& ch, Taken& taken, Endings& endings);
    // The caller's side of SendSync: reads the socket until its own request ends or its
    // deadline passes, then gives the socket back to the pool.
    void ReadOwn(const ChannelPtr& ch, const Requests& table, std::uint32_t id,
                 Clock::time_point until);
    void HandBackLocked(const ChannelPtr& ch);
    // A read failed: the channel ends.
    void LostLocked(const ChannelPtr& ch, const asio::error_code& ec, Endings& endings);
    // Takes the frames read under the lock, while the channel greets (and on into the first
    // answers); false when the channel ended on one of them.
    bool FramesLocked(const ChannelPtr& ch, Endings& endings);
    // Sends the proof of the target's user for a challenge; otherwise says why not, and with
    // which failure in *hr (left as it is unless the controller cannot prove itself).
    std::string AnswerChallengeLocked(const ChannelPtr& ch, const wire::Frame& challenge,
                                      HRESULT* hr);
    // Why the welcome frame cannot end ch's greeting (empty: it does), and with which failure.
    std::string WelcomeFaultLocked(const Channel& ch, const wire::Frame& welcome,
                                   HRESULT* hr) const;
    // What ties the proofs to ch's connection: the TLS exporter, nothing over plain TCP.
    static std::string ChannelBinding(const Channel& ch) { return ch.ChannelBinding(); }
    // Where a frame other than a greeting goes once the channel is ready. Answers end their
    // request; a frame the controller may send unasked would be routed from here.
    bool RouteLocked(const ChannelPtr& ch, wire::Frame& frame, Endings& endings);
    // Ends a channel: its requests fail with hr and what. A farewell (a refusal that says why)
    // goes out before the socket closes, within the connect timeout.
    void KillLocked(const ChannelPtr& ch, HRESULT hr, const std::string& what, Endings& endings,
                    const std::string& farewell = {});
    void CloseLocked(const ChannelPtr& ch);
    // Arms ch's heartbeat timer for the earlier of our heartbeat and the controller's limit.
    void BeatLocked(const ChannelPtr& ch);
    void OnBeat(const ChannelPtr& ch, const asio::error_code& ec);

    // ---- TLS under the wire protocol (ZelLinkTls.cpp) ----
    // Frames to what goes on the socket: records over TLS, themselves over plain TCP.
    static std::string SealLocked(Channel& ch, std::string frames);
    // Writes bytes now, or after the write in progress.
    void SendRawLocked(const ChannelPtr& ch, std::string bytes);
    // The first frame of the greeting, once the channel carries data.
    void GreetLocked(const ChannelPtr& ch);
    // A TCP connection is made: greets at once, or first begins TLS; false when the channel
    // ended.
    bool BeginLocked(const ChannelPtr& ch, Endings& endings);
    // Bytes read during the greeting: through the TLS session when there is one, then to the
    // frames; false when the channel ended.
    bool GreetingBytesLocked(const ChannelPtr& ch, std::size_t n, Endings& endings);

    // ---- watches: their state on the link and the frames of version 3 ----
    struct Watch {
        RequestText start;  // its WatchStart, sent again after a reconnect
        // None once stopped while it was starting: if the controller starts it, it is stopped.
        std::shared_ptr<WatchTarget> target;
        enum class Phase { Starting, Live, Lost } phase = Phase::Starting;
        bool first = true;           // Starting: the caller's start, a flight it waits on
        bool immediate = false;      // the target takes pushes on the reading thread
        Channel* channel = nullptr;  // Starting, Live: the socket it runs on
        std::uint32_t wire = 0;      // there: its WatchStart's id, the id of its pushes
        // Live: pushes the controller may still send (allowed, not arrived), pushes arrived and
        // not yet delivered, and how many the two may make together when the target has caught
        // up; a target that finds another push waiting when it is done with one is behind.
        std::uint32_t credit = 0, held = 0, window = 1;
        bool behind = false;
        std::string failure;  // the failure the target was last told since it ran
        // What is still to be handed to the target, in order, and whether a thread is at it
        // (without the lock, from Endings or a posted job).
        struct Handing {
            std::uint32_t wire;  // of the push
            HRESULT status;      // a failure: why
            bool full;
            std::uint64_t coalesced;
            std::string text;  // the records, or the failure's text
        };
        std::list<Handing> handing;
        bool handed = false;
        // The thread that calls the target without the lock: a stop waits for that call unless
        // it comes from within it.
        std::thread::id caller;
        // Starting, Live: its WatchStop, made with the start and its id held in own_, so that a
        // stop needs no memory and cannot fail with the watch running on the controller.
        Frames stop;
    };
    struct WireWatch {
        std::uint64_t key;
        Channel* channel;
    };
    // Queues a frame the link sends of itself: a request (id, kept in own_ until its answer)
    // or, with id 0, a PushDone.
    void OwnLocked(const ChannelPtr& ch, std::uint32_t id, std::string frame);
    ChannelPtr ChannelLocked(const Channel* c) const;
    // A socket that carries a watch, or waits for the answer to a frame of the link's own, is
    // never idle.
    bool WatchedLocked(const Channel* c) const;
    // An answer to a WatchStart or WatchStop; true when it was one the link sent of itself.
    bool WatchAnswerLocked(const ChannelPtr& ch, const wire::Frame& frame);
    void StartedLocked(const ChannelPtr& ch, std::uint64_t key, const wire::Frame& frame);
    bool PushLocked(const ChannelPtr& ch, wire::Frame& frame, Endings& endings);
    // Hands what waits for the watch's target to it, without the lock, until nothing does.
    void Hand(std::uint64_t key);
    // Hands the watch's failure to its target in its turn: by a job of the pool's, unless a
    // thread is at it already.
    void HandFailureLocked(std::uint64_t key, Watch& w, HRESULT hr, const std::string& what);
    void Delivered(std::uint64_t key, std::uint32_t wire, bool taken);
    // A push of w as wire is delivered: the controller is allowed more, or, not taken, the
    // watch starts again with a full push.
    void DeliveredLocked(Watch& w, std::uint32_t wire, bool taken);
    // Allows the controller as many more pushes of w as its window leaves room for.
    void Grant(const ChannelPtr& ch, Watch& w);
    // Carries out what ended under the lock: requests to their tables, pushes to their targets.
    void Carry(Endings& endings);
    // The WatchStop of the watch that runs as watchWire on ch, as the request stopWire, in the
    // request frame of ch's version (made again if ch's greeting upgrades its queue).
    Frames StopFrameLocked(const Channel& ch, std::uint32_t stopWire, std::uint32_t watchWire,
                           const std::string& url) const;
    // Queues the stop made for w on its socket ch, without memory.
    void QueueStopLocked(Watch& w, Channel& ch);
    // Queues and writes from the I/O thread the stop made for w.
    void SendStopLocked(const ChannelPtr& ch, Watch& w);
    // Lets go of the stop made for w, unsent: its id is free again.
    void DropStopLocked(Watch& w);
    // ch is greeted: the watches starting on it cannot, below the version that watches.
    void WatchesReadyLocked(const ChannelPtr& ch, Endings& endings);
    void WatchesLostLocked(const ChannelPtr& ch, HRESULT hr, const std::string& what);
    // The watch waits for the next try; its target hears why, unless it heard the same last.
    void LoseLocked(std::uint64_t key, Watch& w, HRESULT hr, const std::string& what);
    void RestartLocked(std::uint64_t key, Watch& w, const ChannelPtr& ch);
    void RetryLocked();
    void Retry(const asio::error_code& ec);

    const TcpTarget target_;
    IoPool& pool_;
    std::shared_ptr<tls::Context> tlsContext_;  // made by the first TLS connect that needs it
    std::mutex m_;
    std::list<ChannelPtr> channels_;
    Flights flights_;
    std::map<std::pair<const Requests*, std::uint32_t>, std::uint32_t> wireOf_;
    std::uint32_t nextWire_ = 1;
    std::unordered_map<std::thread::id, Affinity> affinity_;
    std::size_t queuedBytes_ = 0;
    Clock::time_point noExtraUntil_{};

    std::map<std::uint64_t, Watch> watches_;  // by the handle StartWatch returned
    std::uint64_t nextWatch_ = 1;
    std::unordered_map<std::uint32_t, WireWatch> byWire_;  // watch ids in use on the sockets
    std::unordered_map<std::uint32_t, Channel*> own_;      // the link's own requests in flight
    // Tells a stop that a call of a target without the lock has ended.
    std::condition_variable called_;
    // The wait before the next try, armed; its handler holds it, on one of the pool's contexts.
    std::weak_ptr<asio::steady_timer> retry_;
    bool retryArmed_ = false;
    std::chrono::milliseconds backoff_ = kFirstRetry;
};

}  // namespace zel::conn
