/*
 * Makes random challenges, computes the keyed answer to one and compares two answers, with a
 * BCrypt and a libcrypto implementation behind the same three functions. Both sign the bytes that
 * Message() puts together, so a Windows peer and a native peer get the same proof from the same
 * input. A failed Nonce() or Proof() comes back as an empty string, and Equal() finds two empty
 * strings equal, so a caller has to reject an empty nonce or proof before it compares.
 */
#include "auth/ZelAuth.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>
#else
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#endif

namespace zel::auth {

namespace {

// Domain separation: a proof is never the HMAC of anything else the secret might key.
constexpr std::string_view kLabel{"ZELW challenge response\0", 24};

// The parts are joined without lengths or separators, so the boundary between nonce and user is
// fixed only as long as the nonce has its kNonceBytes. A five-letter user gives 24 + 32 + 5 = 61
// bytes; the label's 24 include its closing NUL.
std::string Message(std::string_view nonce, std::string_view user) {
    std::string m;
    m.reserve(kLabel.size() + nonce.size() + user.size());
    m.append(kLabel).append(nonce).append(user);
    return m;
}

}  // namespace

#ifdef _WIN32

namespace {

class Algorithm {
  public:
    Algorithm(const wchar_t* name, ULONG flags) {
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h_, name, nullptr, flags))) h_ = nullptr;
    }
    ~Algorithm() {
        if (h_) BCryptCloseAlgorithmProvider(h_, 0);
    }
    Algorithm(const Algorithm&) = delete;
    Algorithm& operator=(const Algorithm&) = delete;
    BCRYPT_ALG_HANDLE get() const { return h_; }

  private:
    BCRYPT_ALG_HANDLE h_ = nullptr;
};

class Hash {
  public:
    ~Hash() {
        if (h_) BCryptDestroyHash(h_);
    }
    BCRYPT_HASH_HANDLE* put() { return &h_; }
    BCRYPT_HASH_HANDLE get() const { return h_; }

  private:
    BCRYPT_HASH_HANDLE h_ = nullptr;
};

// BCrypt takes its input through non-const pointers too, hence the cast. Where it writes, only a
// buffer that is really writable may be passed, such as nonce or out.
PUCHAR Bytes(std::string_view s) {
    return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data()));
}

}  // namespace

std::string Nonce() {
    std::string nonce(kNonceBytes, '\0');
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, Bytes(nonce), static_cast<ULONG>(nonce.size()),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        return {};
    return nonce;
}

std::string Proof(std::string_view secret, std::string_view nonce, std::string_view user) {
    const Algorithm hmac(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    if (!hmac.get()) return {};
    // Declared after hmac and so destroyed before it: the hash must go before the provider it was
    // made from.
    Hash hash;
    if (!BCRYPT_SUCCESS(BCryptCreateHash(hmac.get(), hash.put(), nullptr, 0, Bytes(secret),
                                         static_cast<ULONG>(secret.size()), 0)))
        return {};
    const std::string m = Message(nonce, user);
    std::string out(kProofBytes, '\0');
    if (!BCRYPT_SUCCESS(BCryptHashData(hash.get(), Bytes(m), static_cast<ULONG>(m.size()), 0)) ||
        !BCRYPT_SUCCESS(
            BCryptFinishHash(hash.get(), Bytes(out), static_cast<ULONG>(out.size()), 0)))
        return {};
    return out;
}

bool Equal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    // BCrypt has no comparison of its own; every byte is looked at whatever the first
    // difference, and volatile keeps the compiler from stopping early.
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

#else

std::string Nonce() {
    std::string nonce(kNonceBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()),
                   static_cast<int>(nonce.size())) != 1)
        return {};
    return nonce;
}

std::string Proof(std::string_view secret, std::string_view nonce, std::string_view user) {
    const std::string m = Message(nonce, user);
    std::string out(kProofBytes, '\0');
    // Receives the length HMAC() wrote; anything but kProofBytes counts as a failure.
    unsigned int n = 0;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(m.data()), m.size(),
              reinterpret_cast<unsigned char*>(out.data()), &n) ||
        n != kProofBytes)
        return {};
    return out;
}

bool Equal(std::string_view a, std::string_view b) noexcept {
    // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

#endif

}  // namespace zel::auth
