#include "auth/ZelAuth.h"

#include "platform/ZelCrypto.h"
#include "platform/ZelFiles.h"

#include <array>
#include <cstdint>

namespace zel::auth {

namespace {

// Domain separation: a proof is never the HMAC of anything else the secret might key.
constexpr std::string_view kLabel{"ZELW challenge response\0", 24};
constexpr std::string_view kClientLabel{"ZELW client proof 4\0", 20};
constexpr std::string_view kServerLabel{"ZELW server proof 4\0", 20};

std::string Mac(std::string_view secret, std::string_view m) {
    std::array<unsigned char, kProofBytes> mac;
    if (!crypto::HmacSha256(secret, m, mac)) return {};
    return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

// Label, both nonces, the user with its length before it (the binding follows it, so the user's
// end must be marked), then the binding.
std::string MutualProof(std::string_view label, std::string_view secret, const Greeting& g) {
    std::string m;
    m.reserve(label.size() + g.serverNonce.size() + g.clientNonce.size() + 4 + g.user.size() +
              g.binding.size());
    m.append(label).append(g.serverNonce).append(g.clientNonce);
    const auto n = static_cast<std::uint32_t>(g.user.size());
    for (int shift = 24; shift >= 0; shift -= 8) m.push_back(static_cast<char>(n >> shift));
    m.append(g.user).append(g.binding);
    return Mac(secret, m);
}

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
    return Mac(secret, m);
}

std::string ClientProof(std::string_view secret, const Greeting& g) {
    return MutualProof(kClientLabel, secret, g);
}

std::string ServerProof(std::string_view secret, const Greeting& g) {
    return MutualProof(kServerLabel, secret, g);
}

bool IsServerProof(std::string_view secret, const Greeting& g, std::string_view proof) {
    const std::string expected = ServerProof(secret, g);
    return !expected.empty() && crypto::Equal(expected, proof);
}

}  // namespace zel::auth
