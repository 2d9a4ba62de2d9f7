// A paged listing of signals through the library, and what a loopback TCP connection carries a
// second on this machine: the benchmarks whose bound is the bytes of the listing's answers over
// the loopback.
#pragma once

#include "platform/ZelHolders.h"
#include "service/types/ZelIOSystem.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace zel::bench {

// Every page of pageSize through search, every record fetched in batches of 64 and its string
// freed; the records fetched, or -1 when a search fails.
inline long long ListAll(IZelIOSignalSearch* search, LONG pageSize) {
    ZelIOSignalSearchProperties none{};
    ZelRetrievalParams rp{};
    long long records = 0;
    do {
        rp.noOfElts = pageSize;
        ComPtr<IEnumZelIOSignal> page;
        if (FAILED(search->SearchSignals2(nullptr, none, none, &rp, page.put()))) return -1;
        ZelIOSignalObject batch[64];
        ULONG fetched = 0;
        do {
            page->RemNext(64, batch, &fetched);
            for (ULONG i = 0; i < fetched; ++i) SysFreeString(batch[i].name);
            records += fetched;
        } while (fetched == 64);
    } while (!rp.bLast);
    return records;
}

// Bytes per second through a loopback TCP connection: 256 MiB written in 1 MiB pieces.
inline double LoopbackBandwidth() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        std::abort();
    constexpr size_t kPiece = 1 << 20, kTotal = size_t(256) << 20;
    std::thread writer([&] {
        const int out = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
        std::vector<char> piece(kPiece, 'x');
        for (size_t sent = 0; sent < kTotal;) {
            const ssize_t n = send(out, piece.data(), piece.size(), 0);
            if (n <= 0) std::abort();
            sent += static_cast<size_t>(n);
        }
        close(out);
    });
    const int in = accept(listener, nullptr, nullptr);
    std::vector<char> buf(kPiece);
    const auto start = std::chrono::steady_clock::now();
    size_t got = 0;
    for (ssize_t n; (n = recv(in, buf.data(), buf.size(), 0)) > 0;) got += static_cast<size_t>(n);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    writer.join();
    close(in);
    close(listener);
    return static_cast<double>(got) / seconds;
}

}  // namespace zel::bench
