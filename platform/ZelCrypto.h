// The system's cryptography behind one interface: libcrypto natively, BCrypt on Windows. A
// static library of its own, so that only the programs that prove or check something load it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace zel::crypto {

// Fills out with n bytes of the system's cryptographic generator; false when it fails.
bool Random(void* out, std::size_t n) noexcept;
// SHA-1 (the WebSocket handshake's accept key; not for security) and SHA-256 digests.
bool Sha1(std::string_view data, std::array<unsigned char, 20>& out) noexcept;
bool Sha256(std::string_view data, std::array<unsigned char, 32>& out) noexcept;
bool HmacSha256(std::string_view key, std::string_view data,
                std::array<unsigned char, 32>& out) noexcept;
// Equal contents, in a time that depends on the lengths only.
bool Equal(std::string_view a, std::string_view b) noexcept;

}  // namespace zel::crypto
