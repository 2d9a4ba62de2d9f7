#include "auth/ZelAuth.h"

#include "platform/ZelCrypto.h"

#include <array>

namespace zel::auth {

namespace {

// Domain separation: a proof is never the HMAC of anything else the secret might key.
constexpr std::string_view kLabel{"ZELW challenge response\0", 24};

}  // namespace

std::string Nonce() {
    std::string nonce(kNonceBytes, '\0');
    if (!crypto::Random(nonce.data(), nonce.size())) return {};
    return nonce;
}

std::string Proof(std::string_view secret, std::string_view nonce, std::string_view user) {
    std::string m;
    m.reserve(kLabel.size() + nonce.size() + user.size());
    m.append(kLabel).append(nonce).append(user);
    std::array<unsigned char, kProofBytes> mac;
    if (!crypto::HmacSha256(secret, m, mac)) return {};
    return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

}  // namespace zel::auth
