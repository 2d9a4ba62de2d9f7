#include "platform/ZelSocketWait.h"

#include <winsock2.h>

namespace zel::net {

int WaitReadable(NativeSocket s, int timeoutMs) noexcept {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = POLLIN;
    return WSAPoll(&p, 1, timeoutMs);
}

}  // namespace zel::net
