// How a certificate's SHA-256 fingerprint is written: "SHA256:" and 64 hex digits, with colons
// between them allowed. Text only, so that the settings reader needs no TLS library.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace zel::tls {

inline constexpr std::string_view kFingerprintPrefix = "SHA256:";

// The 64 digits in lower case, or empty when the text is no such fingerprint.
inline std::string ParseFingerprint(std::string_view text) {
    if (text.size() < kFingerprintPrefix.size()) return {};
    for (std::size_t i = 0; i < kFingerprintPrefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != kFingerprintPrefix[i]) return {};
    std::string hex;
    for (const char c : text.substr(kFingerprintPrefix.size())) {
        if (c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return hex.size() == 64 ? hex : std::string();
}

// "SHA256:ab:cd:...", as zelio-sim prints it and the settings take it.
inline std::string ShowFingerprint(std::string_view hex) {
    std::string out(kFingerprintPrefix);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (i) out += ':';
        out += hex.substr(i, 2);
    }
    return out;
}

}  // namespace zel::tls
