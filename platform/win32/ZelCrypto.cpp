/*
 * Digests, a keyed digest, random bytes and a byte comparison over Windows BCrypt. The digest
 * functions share Hash, which opens a provider, creates a hash on it, feeds all the data in one
 * call and finishes into the caller's array. Unique holders close both handles on each return
 * path. Failure comes back as a bare false, without a reason.
 */
#include "platform/ZelCrypto.h"

#include "platform/ZelHolders.h"

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

namespace zel::crypto {

namespace {

struct AlgorithmTraits {
    using Type = BCRYPT_ALG_HANDLE;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type h) noexcept { BCryptCloseAlgorithmProvider(h, 0); }
};
struct HashTraits {
    using Type = BCRYPT_HASH_HANDLE;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type h) noexcept { BCryptDestroyHash(h); }
};

// BCrypt declares its input buffers as non-const PUCHAR though it only reads them, hence the cast.
PUCHAR Bytes(std::string_view s) noexcept {
    return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data()));
}

// BCrypt takes ULONG lengths: anything larger is refused rather than cut.
bool Fits(std::string_view s) noexcept {
    return s.size() <= 0xFFFFFFFFu;
}

// One digest (an HMAC when key is given) over data into out.
bool Hash(const wchar_t* algorithm, const std::string_view* key, std::string_view data,
          unsigned char* out, ULONG outBytes) noexcept {
    if (!Fits(data) || (key && !Fits(*key))) return false;
    Unique<AlgorithmTraits> provider;
    // The HMAC mode depends on key being a non-null pointer, not on its length, so an empty key
    // still gives an HMAC.
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(provider.put(), algorithm, nullptr,
                                                    key ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0)))
        return false;
    // Declared after provider, so it is destroyed first, while the algorithm it came from is still
    // open.
    Unique<HashTraits> hash;
    if (!BCRYPT_SUCCESS(BCryptCreateHash(provider.get(), hash.put(), nullptr, 0,
                                         key ? Bytes(*key) : nullptr,
                                         key ? static_cast<ULONG>(key->size()) : 0, 0)))
        return false;
    return BCRYPT_SUCCESS(
               BCryptHashData(hash.get(), Bytes(data), static_cast<ULONG>(data.size()), 0)) &&
           BCRYPT_SUCCESS(BCryptFinishHash(hash.get(), out, outBytes, 0));
}

}  // namespace

bool Random(void* out, std::size_t n) noexcept {
    auto* p = static_cast<PUCHAR>(out);
    while (n > 0) {
        // BCrypt counts in ULONG, so large requests go in pieces of at most 1 GiB: 0x50000000
        // bytes take 0x40000000, then 0x10000000. If a later piece fails, the earlier ones are
        // already written.
        const ULONG chunk = n > 0x40000000u ? 0x40000000u : static_cast<ULONG>(n);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return false;
        p += chunk;
        n -= chunk;
    }
    return true;
}

bool Sha1(std::string_view data, std::array<unsigned char, 20>& out) noexcept {
    return Hash(BCRYPT_SHA1_ALGORITHM, nullptr, data, out.data(), out.size());
}

bool Sha256(std::string_view data, std::array<unsigned char, 32>& out) noexcept {
    return Hash(BCRYPT_SHA256_ALGORITHM, nullptr, data, out.data(), out.size());
}

bool HmacSha256(std::string_view key, std::string_view data,
                std::array<unsigned char, 32>& out) noexcept {
    return Hash(BCRYPT_SHA256_ALGORITHM, &key, data, out.data(), out.size());
}

bool Equal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    // BCrypt has no comparison of its own; every byte is looked at whatever the first
    // difference, and volatile keeps the compiler from stopping early.
    volatile unsigned char diff = 0;
    // XOR gives 0 only for equal bytes, and OR keeps a bit once set: 0x41 against 0x43 leaves 0x02
    // in diff.
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

}  // namespace zel::crypto
