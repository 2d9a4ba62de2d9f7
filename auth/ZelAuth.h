// Challenge and response over a shared secret: the controller sends a fresh random nonce, the
// client answers with an HMAC-SHA-256 of it under the user's secret, so the secret never crosses
// the wire and a recorded answer is worth nothing against the next nonce. The cryptography is
// the system's own (platform/ZelCrypto.h); a proof is checked with crypto::Equal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zel::auth {

inline constexpr std::size_t kNonceBytes = 32;
inline constexpr std::size_t kProofBytes = 32;  // one SHA-256 output

// kNonceBytes from the system's cryptographic generator; empty when it fails.
std::string Nonce();

// The proof that `user` holds `secret` for this nonce: HMAC-SHA-256 under the secret over a
// label, the nonce and the user name, so it answers this one challenge for this one user only.
// Empty when the platform's cryptography fails.
std::string Proof(std::string_view secret, std::string_view nonce, std::string_view user);

}  // namespace zel::auth
