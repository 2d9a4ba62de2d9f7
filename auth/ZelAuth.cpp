#include "auth/ZelAuth.h"

#include "platform/ZelCrypto.h"
#include "platform/ZelFiles.h"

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

std::string NewSecret() {
    const std::string bytes = [] {
        std::string b(kSecretBytes, '\0');
        return crypto::Random(b.data(), b.size()) ? b : std::string();
    }();
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

bool MakeSecretFile(const std::string& path, std::string* why) {
    const std::string secret = NewSecret();
    if (secret.empty()) {
        *why = "no random numbers for a secret";
        return false;
    }
    return os::CreatePrivateFile(path, secret + "\n", why);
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
