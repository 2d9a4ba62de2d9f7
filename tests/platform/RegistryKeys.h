// Helpers shared by the registry and module tests: an owned key and text values.
#pragma once

#include "platform/ZelPlatform.h"

#include <string>

namespace zel::testing {

// Owns an open registry key.
class Key {
  public:
    Key() = default;
    ~Key() {
        if (h_) RegCloseKey(h_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return h_; }
    HKEY* put() {
        if (h_) RegCloseKey(h_);
        h_ = nullptr;
        return &h_;
    }

  private:
    HKEY h_ = nullptr;
};

inline LSTATUS CreateKey(const OLECHAR* path, Key& key, DWORD* disposition = nullptr) {
    return RegCreateKeyExW(HKEY_CLASSES_ROOT, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_ALL_ACCESS, nullptr, key.put(), disposition);
}

// A REG_SZ value with its terminating NUL, as the registrar writes them.
inline LSTATUS SetText(HKEY key, const OLECHAR* name, const std::basic_string<OLECHAR>& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          DWORD((text.size() + 1) * sizeof(OLECHAR)));
}

// A REG_SZ value read back without its NUL; empty when it cannot be read.
inline std::basic_string<OLECHAR> GetText(HKEY key, const OLECHAR* name) {
    OLECHAR buf[512];
    DWORD size = sizeof buf, type = REG_NONE;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    std::basic_string<OLECHAR> text(buf, size / sizeof(OLECHAR));
    while (!text.empty() && text.back() == 0) text.pop_back();
    return text;
}

}  // namespace zel::testing
