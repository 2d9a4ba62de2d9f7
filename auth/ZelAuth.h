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

// A new secret: kSecretBytes from the system's generator as hexadecimal digits, so that it is
// text any settings file can hold; empty when the generator fails.
inline constexpr std::size_t kSecretBytes = 32;
std::string NewSecret();
// Writes a new secret into a new file that only its owner may read, as a users file and a
// client's settings name it (file:PATH). False, saying why, when the file exists or cannot be
// made.
bool MakeSecretFile(const std::string& path, std::string* why);

// The proof that `user` holds `secret` for this nonce: HMAC-SHA-256 under the secret over a
// label, the nonce and the user name, so it answers this one challenge for this one user only.
// Empty when the platform's cryptography fails.
std::string Proof(std::string_view secret, std::string_view nonce, std::string_view user);

// Protocol version 4: both sides prove they hold the user's secret. Each proof covers the
// server's nonce, the client's nonce (so the server's proof is fresh for this client), the user
// and the channel binding (empty over plain TCP; over TLS it differs per connection, so a relay
// cannot pass proofs on). The two labels differ, so neither proof can be reflected as the other.
// Empty when the platform's cryptography fails.
struct Greeting {
    std::string_view serverNonce, clientNonce, user, binding;
};
std::string ClientProof(std::string_view secret, const Greeting& g);
std::string ServerProof(std::string_view secret, const Greeting& g);
// Whether proof is the server's proof for g, compared in constant time.
bool IsServerProof(std::string_view secret, const Greeting& g, std::string_view proof);

}  // namespace zel::auth
