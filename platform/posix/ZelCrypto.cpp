/*
 * Random bytes, digests, a keyed hash and a comparison on top of OpenSSL, with failure reported as
 * false, so callers must check the result before using the output.
 */
#include "platform/ZelCrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>

namespace zel::crypto {

namespace {

const unsigned char* Bytes(std::string_view s) noexcept {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// N comes from the caller's array. The length is compared only after EVP_Digest has written, so N
// must not be smaller than the digest of md.
template <std::size_t N>
bool Digest(const EVP_MD* md, std::string_view data, std::array<unsigned char, N>& out) noexcept {
    unsigned int n = 0;
    return EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) == 1 && n == N;
}

}  // namespace

bool Random(void* out, std::size_t n) noexcept {
    // RAND_bytes takes an int: larger requests go in pieces.
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        const int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
        // A failure in a later piece leaves the earlier ones filled; n of 0 succeeds without a
        // call.
        if (RAND_bytes(p, chunk) != 1) return false;
        p += chunk;
        n -= static_cast<std::size_t>(chunk);
    }
    return true;
}

bool Sha1(std::string_view data, std::array<unsigned char, 20>& out) noexcept {
    return Digest(EVP_sha1(), data, out);
}

bool Sha256(std::string_view data, std::array<unsigned char, 32>& out) noexcept {
    return Digest(EVP_sha256(), data, out);
}

bool HmacSha256(std::string_view key, std::string_view data,
                std::array<unsigned char, 32>& out) noexcept {
    // HMAC takes the key length as an int, so a longer key would not survive the cast below.
    if (key.size() > INT_MAX) return false;
    unsigned int n = 0;
    return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), Bytes(data), data.size(),
                out.data(), &n) &&
           n == out.size();
}

// Different lengths return at once; for equal lengths the time does not depend on where the bytes
// differ.
bool Equal(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zel::crypto
