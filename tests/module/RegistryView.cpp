/*
 * Gives tests a plain-string view of HKEY_CLASSES_ROOT. Reads go through Open and StringValue,
 * which turn a failure into an empty handle or nullopt, so a missing entry and an unreadable one
 * look alike. The writing functions return no status; their effect shows only in a later read.
 */
#include "tests/module/RegistryView.h"

#include "com/ZelRegistrar.h"

#include <algorithm>
#include <vector>

namespace zeltest {
namespace {

zel::RegKey Open(const std::string& path) {
    zel::RegKey key;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, Ole(path.c_str()).c_str(), 0, KEY_READ, key.put()) !=
        ERROR_SUCCESS)
        key.reset();
    return key;
}

// A null name reads the key's default value. Text that does not fit the buffer, or a value of
// another type, counts as absent.
std::optional<std::string> StringValue(HKEY key, const OLECHAR* name) {
    OLECHAR buffer[2048];
    DWORD type = 0;
    DWORD size = sizeof(buffer);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return std::nullopt;
    // The size is in bytes and includes the terminator if one was stored. With two-byte
    // characters, "Top" arrives as 8 bytes, so 4 characters, of which the last is dropped.
    std::size_t chars = size / sizeof(OLECHAR);
    if (chars && !buffer[chars - 1]) --chars;
    return Utf8(buffer, chars);
}

void Dump(const std::string& path, std::string* out) {
    zel::RegKey key = Open(path);
    if (!key.get()) return;
    *out += path;
    if (auto value = StringValue(key.get(), nullptr)) *out += " = " + *value;
    *out += "\n";
    // Names are collected and sorted before descending, so the text does not depend on the order
    // of enumeration.
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        OLECHAR name[256];
        // Set anew in each round, because the call replaces the room available with the length of
        // the name it found.
        DWORD length = 256;
        if (RegEnumKeyExW(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        names.push_back(Utf8(name, length));
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) Dump(path + "\\" + name, out);
}

}  // namespace

std::string DumpTree(const std::string& path) {
    std::string out;
    Dump(path, &out);
    return out;
}

std::optional<std::string> ReadString(const std::string& path, const std::string& name) {
    zel::RegKey key = Open(path);
    if (!key.get()) return std::nullopt;
    const OleString value = Ole(name.c_str());
    // An empty name selects the default value, which StringValue expects as null.
    return StringValue(key.get(), name.empty() ? nullptr : value.c_str());
}

std::optional<unsigned> ReadDword(const std::string& path, const std::string& name) {
    zel::RegKey key = Open(path);
    if (!key.get()) return std::nullopt;
    DWORD value = 0;
    DWORD type = 0;
    DWORD size = sizeof(value);
    if (RegQueryValueExW(key.get(), Ole(name.c_str()).c_str(), nullptr, &type,
                         reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        return std::nullopt;
    return value;
}

bool KeyExists(const std::string& path) {
    return Open(path).get() != nullptr;
}

void WriteKey(const std::string& path, const std::string& value) {
    zel::RegKey key;
    if (key.Create(HKEY_CLASSES_ROOT, Ole(path.c_str()).c_str()) == ERROR_SUCCESS)
        key.SetString(nullptr, Ole(value.c_str()).c_str());
}

void DeleteTree(const std::string& path) {
    RegDeleteTreeW(HKEY_CLASSES_ROOT, Ole(path.c_str()).c_str());
}

}  // namespace zeltest
