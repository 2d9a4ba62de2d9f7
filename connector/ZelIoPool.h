// The threads every controller link of the process runs on: one I/O context for sockets and
// timers, and one for delivering asynchronous results, each served by a small fixed number of
// threads. Results are delivered apart from the I/O so that a callback may block, or wait for a
// synchronous request of its own, without holding up the sockets that would answer it.
//
// The pool exists while someone holds it: the first holder starts it, the last one stops it and
// (on any thread but the pool's own) waits for its threads, so that the module may unload as
// soon as the last connection is released.
#pragma once

#include <asio/io_context.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace zel::conn {

class IoPool {
  public:
    // The process's pool; threads (0: the default) is how many serve each context when this call
    // starts it.
    static std::shared_ptr<IoPool> Get(unsigned threads);
    // min(cores, 4).
    static unsigned DefaultThreads() noexcept;

    asio::io_context& Io() noexcept { return io_; }
    asio::io_context& Delivery() noexcept { return delivery_; }

    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

  private:
    explicit IoPool(unsigned threads);
    ~IoPool() = default;
    // The last holder's step: stops both contexts and takes the threads down with them.
    static void Retire(IoPool* pool);
    void Serve(asio::io_context& context);

    asio::io_context io_, delivery_;
    asio::executor_work_guard<asio::io_context::executor_type> ioWork_, deliveryWork_;
    std::vector<std::thread> threads_;
    // Set when the last holder let go on one of the pool's own threads: that thread deletes the
    // pool once it has left the context it serves.
    std::thread::id deleter_;
};

}  // namespace zel::conn
