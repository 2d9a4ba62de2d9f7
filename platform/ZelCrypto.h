// Hashes from the platform's cryptography: OpenSSL's libcrypto on Linux, BCrypt on Windows.
#pragma once

#include <array>
#include <string_view>

namespace zel::crypto {

// The SHA-1 digest of data; false when the platform's provider failed.
bool Sha1(std::string_view data, std::array<unsigned char, 20>& out) noexcept;

}  // namespace zel::crypto
