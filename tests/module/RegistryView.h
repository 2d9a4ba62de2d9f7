// Reading and arranging HKEY_CLASSES_ROOT in tests, with plain narrow paths on both lanes.
#pragma once

#include "tests/support/TestText.h"

#include <optional>
#include <string>

namespace zeltest {

// The key path and every key beneath it, one line each in name order: the path, and " = " and
// the default value when it has one. Empty when the key is missing.
std::string DumpTree(const std::string& path);
// A REG_SZ value (name "" is the default value); nullopt when the key or value is missing.
std::optional<std::string> ReadString(const std::string& path, const std::string& name = "");
std::optional<unsigned> ReadDword(const std::string& path, const std::string& name);
bool KeyExists(const std::string& path);
// Creates the key (and those above it) and sets its default value.
void WriteKey(const std::string& path, const std::string& value);
void DeleteTree(const std::string& path);

}  // namespace zeltest
