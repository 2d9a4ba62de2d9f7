#include "platform/ZelCrypto.h"

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

namespace zel::crypto {

namespace {

class Provider {
  public:
    explicit Provider(const wchar_t* algorithm) {
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h_, algorithm, nullptr, 0))) h_ = nullptr;
    }
    ~Provider() {
        if (h_) BCryptCloseAlgorithmProvider(h_, 0);
    }
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;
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

}  // namespace

bool Sha1(std::string_view data, std::array<unsigned char, 20>& out) noexcept {
    const Provider sha1(BCRYPT_SHA1_ALGORITHM);
    Hash hash;
    return sha1.get() &&
           BCRYPT_SUCCESS(BCryptCreateHash(sha1.get(), hash.put(), nullptr, 0, nullptr, 0, 0)) &&
           BCRYPT_SUCCESS(BCryptHashData(hash.get(),
                                         reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                                         static_cast<ULONG>(data.size()), 0)) &&
           BCRYPT_SUCCESS(
               BCryptFinishHash(hash.get(), out.data(), static_cast<ULONG>(out.size()), 0));
}

}  // namespace zel::crypto
