#include "platform/ZelSocketWait.h"

#include <cerrno>
#include <chrono>
#include <poll.h>

namespace zel::net {

int WaitReadable(NativeSocket s, int timeoutMs) noexcept {
    pollfd p{};
    p.fd = s;
    p.events = POLLIN;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int r = poll(&p, 1, timeoutMs);
        if (r >= 0 || errno != EINTR) return r;
        // A signal cut the wait short: wait out what is left of it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        timeoutMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
}

}  // namespace zel::net
