/*
 * Puts Winsock and POSIX sockets behind one set of helper names and builds blocking TCP sockets
 * with bounded waits on top. Connect and Listen both run Startup, resolve the host to a list of
 * addresses and return a socket for the first address that works. Each attempt is owned by a
 * Socket, so leaving the loop body early closes it. Accept first waits through WaitReadable, then
 * takes the client. Failure shows in the return value, and the text goes through why unless why is
 * null.
 */
#include "tests/sockets/ZelSocket.h"

#include "platform/ZelFiles.h"
#include "platform/ZelHolders.h"

#include <chrono>
#include <mutex>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace zel::net {

namespace {

#ifdef _WIN32
using SockLen = int;
constexpr NativeSocket kInvalid = INVALID_SOCKET;
// Has to be read straight after the failing call, since a later socket call may overwrite the
// code.
int LastError() {
    return WSAGetLastError();
}
// A pending non-blocking connect is reported as WSAEWOULDBLOCK by Winsock, where POSIX uses
// EINPROGRESS.
bool InProgress(int e) {
    return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS;
}
bool Interrupted(int) {
    return false;
}
int PollFds(WSAPOLLFD* fds, ULONG n, int ms) {
    return WSAPoll(fds, n, ms);
}
using PollFd = WSAPOLLFD;
void CloseNative(NativeSocket s) {
    closesocket(s);
}
constexpr int kShutBoth = SD_BOTH;
constexpr int kSendFlags = 0;
bool SetBlocking(NativeSocket s, bool blocking) {
    u_long nb = blocking ? 0 : 1;
    return ioctlsocket(s, FIONBIO, &nb) == 0;
}
#else
using SockLen = socklen_t;
constexpr NativeSocket kInvalid = -1;
int LastError() {
    return errno;
}
bool InProgress(int e) {
    return e == EINPROGRESS;
}
bool Interrupted(int e) {
    return e == EINTR;
}
int PollFds(pollfd* fds, nfds_t n, int ms) {
    return poll(fds, n, ms);
}
using PollFd = pollfd;
void CloseNative(NativeSocket s) {
    close(s);
}
constexpr int kShutBoth = SHUT_RDWR;
constexpr int kSendFlags = MSG_NOSIGNAL;  // a closed peer is an error result, not a signal
// Reads the flags first so that only O_NONBLOCK changes; if that read fails, nothing is written.
bool SetBlocking(NativeSocket s, bool blocking) {
    const int flags = fcntl(s, F_GETFL, 0);
    return flags >= 0 &&
           fcntl(s, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}
#endif

std::string ErrorText(int e) {
    return os::SystemMessage(e) + " (" + std::to_string(e) + ")";
}

// e arrives by value, so building the text cannot disturb the code being reported.
void SetError(std::string* why, const char* what, int e) {
    if (why) *why = std::string(what) + ": " + ErrorText(e);
}

// Request and answer are small messages in lockstep: waiting to coalesce them only adds latency.
void NoDelay(NativeSocket s) {
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// Returns what poll returns: above 0 for an event, 0 for a timeout, negative with the code in
// LastError. The deadline is fixed before the loop, so interruptions do not lengthen the wait: 50
// ms interrupted after 20 ms goes on for about 30.
int PollOne(NativeSocket s, short events, int timeoutMs, short* revents) {
    PollFd p{};
    p.fd = s;
    p.events = events;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int r = PollFds(&p, 1, timeoutMs);
        if (r >= 0 || !Interrupted(LastError())) {
            *revents = p.revents;
            return r;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // Clamped at 0 because poll takes a negative timeout as no limit; 0 checks once more and
        // returns.
        timeoutMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
}

// Empty is a null pointer, and freeing the head frees the whole list, so entries reached through
// ai_next are usable only while the AddrList lives.
struct AddrTraits {
    using Type = addrinfo*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type head) noexcept { freeaddrinfo(head); }
};
using AddrList = Unique<AddrTraits>;

bool Resolve(const std::string& host, std::uint16_t port, bool passive, AddrList* out,
             std::string* why) {
    addrinfo hints{};
    // Allows both IPv4 and IPv6 results, which is why the callers loop over the list.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    if (passive) hints.ai_flags = AI_PASSIVE;
    const std::string service = std::to_string(port);
    const int r = getaddrinfo(host.c_str(), service.c_str(), &hints, out->put());
    if (r != 0 || !*out) {
        if (why) *why = "cannot resolve host \"" + host + "\"";
        return false;
    }
    return true;
}

}  // namespace

bool Startup(std::string* why) {
#ifdef _WIN32
    // The first call's result is kept: concurrent callers wait in call_once until it is set, and a
    // failed start is reported again on later calls without another attempt.
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        WSADATA data;
        result = WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (result != 0) {
        SetError(why, "cannot start Winsock", result);
        return false;
    }
#else
    (void)why;
#endif
    return true;
}

NativeSocket Socket::Invalid() noexcept {
    return kInvalid;
}

Socket::Socket(Socket&& o) noexcept : s_(std::exchange(o.s_, kInvalid)) {}

Socket& Socket::operator=(Socket&& o) noexcept {
    // Without this check a self-move would close the socket it is meant to keep.
    if (this != &o) {
        Close();
        s_ = std::exchange(o.s_, kInvalid);
    }
    return *this;
}

bool Socket::Valid() const noexcept {
    return s_ != kInvalid;
}

void Socket::Close() noexcept {
    // s_ becomes invalid as the handle is taken out, so a second Close, or the destructor after
    // it, does nothing.
    if (s_ != kInvalid) CloseNative(std::exchange(s_, kInvalid));
}

void Socket::Shutdown() noexcept {
    // The handle stays owned and open until Close, so its number cannot be reused while another
    // thread is still waiting on it.
    if (s_ != kInvalid) shutdown(s_, kShutBoth);
}

bool Socket::SendAll(const char* data, std::size_t n, std::string* why) noexcept {
    while (n > 0) {
        // Caps one call at 1 GiB so that the length fits an int; 3 GiB takes at least three sends.
        const int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
        const auto sent = send(s_, data, chunk, kSendFlags);
        if (sent < 0) {
            if (Interrupted(LastError())) continue;
            SetError(why, "send failed", LastError());
            return false;
        }
        // send may accept only part: if 4 of 10 bytes go out, the next round starts at the fifth
        // with 6 left.
        data += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

long Socket::Recv(char* buffer, std::size_t n, std::string* why) noexcept {
    for (;;) {
        const int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
        const auto got = recv(s_, buffer, chunk, 0);
        if (got >= 0) return static_cast<long>(got);
        if (Interrupted(LastError())) continue;
        SetError(why, "receive failed", LastError());
        return -1;
    }
}

int Socket::WaitReadable(int timeoutMs, std::string* why) noexcept {
    // The qualifier is needed: the plain name would find this member function instead.
    const int r = net::WaitReadable(s_, timeoutMs);
    if (r < 0) {
        SetError(why, "wait for data failed", LastError());
        return -1;
    }
    return r > 0 ? 1 : 0;
}

std::uint16_t Socket::LocalPort() const noexcept {
    // Large enough for either family; the family then decides which structure holds the port,
    // stored in network byte order.
    sockaddr_storage addr{};
    SockLen len = sizeof addr;
    if (getsockname(s_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return 0;
}

Socket Connect(const std::string& host, std::uint16_t port, int timeoutMs,
               const std::atomic<bool>* cancel, std::string* why) {
    if (!Startup(why)) return {};
    AddrList addrs;
    if (!Resolve(host, port, false, &addrs, why)) return {};
    using Clock = std::chrono::steady_clock;
    // Counted from after the name lookup and shared by all addresses: with 1000 ms, a first
    // address refused after 300 leaves 700 for the rest.
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Waits in slices so that a release does not have to sit out the whole connect timeout.
    constexpr int kSliceMs = 50;
    for (addrinfo* a = addrs.get(); a; a = a->ai_next) {
        Socket s(socket(a->ai_family, a->ai_socktype, a->ai_protocol));
        if (!s.Valid()) {
            SetError(why, "cannot make a socket", LastError());
            continue;
        }
        // Makes connect return at once, so that the wait below can be bounded and cancelled.
        if (!SetBlocking(s.Native(), false)) {
            SetError(why, "cannot make the socket non-blocking", LastError());
            continue;
        }
        if (connect(s.Native(), a->ai_addr, static_cast<SockLen>(a->ai_addrlen)) != 0) {
            const int e = LastError();
            if (!InProgress(e)) {
                SetError(why, "connect failed", e);
                continue;
            }
            int r = 0;
            short revents = 0;
            while (r == 0) {
                if (cancel && cancel->load()) {
                    if (why) *why = "connect cancelled";
                    return {};
                }
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())
                        .count();
                if (left <= 0) break;
                // r stays 0 after an empty slice, which repeats the loop and its cancel check; 120
                // ms left is waited as about 50, 50 and 20.
                r = PollOne(s.Native(), POLLOUT,
                            left < kSliceMs ? static_cast<int>(left) : kSliceMs, &revents);
            }
            // Ends the whole call, as the shared deadline leaves no time for further addresses.
            if (r == 0) {
                if (why) *why = "no answer to connect within " + std::to_string(timeoutMs) + " ms";
                return {};
            }
            int err = 0;
            SockLen len = sizeof err;
            // A failed connect also ends the wait, so only SO_ERROR tells whether the connection
            // was made.
            getsockopt(s.Native(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
            if (r < 0 || err != 0) {
                SetError(why, "connect failed", r < 0 ? LastError() : err);
                continue;
            }
        }
        // SendAll and Recv expect a blocking socket; on a non-blocking one, having to wait would
        // come back as an error.
        if (!SetBlocking(s.Native(), true)) {
            SetError(why, "cannot make the socket blocking", LastError());
            continue;
        }
        NoDelay(s.Native());
        return s;
    }
    return {};
}

Socket Listen(const std::string& host, std::uint16_t port, std::string* why) {
    if (!Startup(why)) return {};
    AddrList addrs;
    if (!Resolve(host, port, true, &addrs, why)) return {};
    for (addrinfo* a = addrs.get(); a; a = a->ai_next) {
        Socket s(socket(a->ai_family, a->ai_socktype, a->ai_protocol));
        if (!s.Valid()) {
            SetError(why, "cannot make a socket", LastError());
            continue;
        }
#ifndef _WIN32
        // A restarted server takes its port back at once instead of waiting out TIME_WAIT.
        int one = 1;
        setsockopt(s.Native(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
        if (bind(s.Native(), a->ai_addr, static_cast<SockLen>(a->ai_addrlen)) != 0) {
            SetError(why, "cannot bind", LastError());
            continue;
        }
        if (listen(s.Native(), SOMAXCONN) != 0) {
            SetError(why, "cannot listen", LastError());
            continue;
        }
        return s;
    }
    return {};
}

Socket Accept(Socket& listener, int timeoutMs, std::string* why) {
    // Cleared first so that an invalid result with an empty why means a timeout and not an error.
    if (why) why->clear();
    const int r = listener.WaitReadable(timeoutMs, why);
    if (r <= 0) return {};
    Socket s(accept(listener.Native(), nullptr, nullptr));
    if (!s.Valid()) {
        SetError(why, "accept failed", LastError());
        return {};
    }
    NoDelay(s.Native());
    return s;
}

}  // namespace zel::net
