#include "platform/ZelCrypto.h"

#include <openssl/evp.h>

namespace zel::crypto {

bool Sha1(std::string_view data, std::array<unsigned char, 20>& out) noexcept {
    unsigned int size = 0;
    return EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha1(), nullptr) == 1 &&
           size == out.size();
}

}  // namespace zel::crypto
