#include "connector/ZelIoPool.h"

#include "com/ZelModuleLock.h"

#include <algorithm>
#include <mutex>

namespace zel::conn {

namespace {
std::mutex g_poolMutex;
std::weak_ptr<IoPool> g_pool;
}  // namespace

unsigned IoPool::DefaultThreads() noexcept {
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

std::shared_ptr<IoPool> IoPool::Get(unsigned threads) {
    std::lock_guard lock(g_poolMutex);
    if (auto pool = g_pool.lock()) return pool;
    std::shared_ptr<IoPool> pool(new IoPool(threads ? threads : DefaultThreads()), &IoPool::Retire);
    g_pool = pool;
    return pool;
}

IoPool::IoPool(unsigned threads) : deliveryWork_(asio::make_work_guard(delivery_)) {
    io_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) io_.push_back(std::make_unique<Context>());
    threads_.reserve(2 * threads);
    try {
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back(&IoPool::Serve, this, std::ref(io_[i]->io));
            threads_.emplace_back(&IoPool::Serve, this, std::ref(delivery_));
        }
    } catch (...) {
        for (auto& c : io_) c->io.stop();
        delivery_.stop();
        for (auto& t : threads_) t.join();
        throw;
    }
}

asio::io_context& IoPool::Io() noexcept {
    return io_[next_.fetch_add(1, std::memory_order_relaxed) % io_.size()]->io;
}

void IoPool::Serve(asio::io_context& context) {
    // The code running here must stay loaded until the thread is done with it.
    ModuleLockHold hold;
    for (;;) {
        try {
            context.run();
            break;
        } catch (...) {
            // A handler that ran out of memory gave up its step; the others go on.
        }
    }
    if (deleter_ == std::this_thread::get_id()) delete this;
}

void IoPool::Retire(IoPool* pool) {
    for (auto& c : pool->io_) {
        c->work.reset();
        c->io.stop();
    }
    pool->deliveryWork_.reset();
    pool->delivery_.stop();
    const auto self = std::this_thread::get_id();
    bool own = false;
    for (auto& t : pool->threads_) {
        if (t.get_id() == self) {
            own = true;
            t.detach();
        } else {
            t.join();
        }
    }
    // On a pool thread (a callback let go of the last connection) the context it is inside
    // cannot be destroyed yet: that thread finishes the job when it returns from it.
    if (own)
        pool->deleter_ = self;
    else
        delete pool;
}

}  // namespace zel::conn
