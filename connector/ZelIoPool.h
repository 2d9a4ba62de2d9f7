// The threads every controller link of the process runs on: I/O contexts for sockets and timers,
// each served by a thread of its own, and one context for delivering asynchronous results,
// served by as many threads. A context of its own per I/O thread, and sockets spread over them,
// means that an event is handled by the thread that waited for it, with no other thread woken
// to wait in its place. Results are delivered apart from the I/O so that a callback may block, or
// wait for a synchronous request of its own, without holding up the sockets that would answer
// it.
//
// The pool exists while someone holds it: the first holder starts it, the last one stops it and
// (on any thread but the pool's own) waits for its threads, so that the module may unload as
// soon as the last connection is released.
#pragma once

#include <asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace zel::conn {

class IoPool {
  public:
    // The process's pool; threads (0: the default) is how many I/O contexts, and how many
    // delivery threads, it has when this call starts it.
    static std::shared_ptr<IoPool> Get(unsigned threads);
    // min(cores, 4).
    static unsigned DefaultThreads() noexcept;

    // The I/O contexts in turn: each new socket or timer goes to the next.
    asio::io_context& Io() noexcept;
    asio::io_context& Delivery() noexcept { return delivery_; }

    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

  private:
    explicit IoPool(unsigned threads);
    ~IoPool() = default;
    // The last holder's step: stops both contexts and takes the threads down with them.
    static void Retire(IoPool* pool);
    void Serve(asio::io_context& context);

    using Work = asio::executor_work_guard<asio::io_context::executor_type>;
    struct Context {
        // One thread runs it: the context need not hand its events to another.
        asio::io_context io{1};
        Work work{asio::make_work_guard(io)};
    };
    std::vector<std::unique_ptr<Context>> io_;
    std::atomic<unsigned> next_{0};
    asio::io_context delivery_;
    Work deliveryWork_;
    std::vector<std::thread> threads_;
    // Set when the last holder let go on one of the pool's own threads: that thread deletes the
    // pool once it has left the context it serves.
    std::thread::id deleter_;
};

}  // namespace zel::conn
