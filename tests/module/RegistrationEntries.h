// The registry entries of the ZelIOSystem module's two classes, as RegistryView's DumpTree shows
// them: what registration must write, and what the registry holds now.
#pragma once

#include "platform/ZelPlatform.h"

#include <string>

namespace zeltest {

// The identifier in its registry form, in braces.
std::string Braced(const GUID& guid);
// "TypeLib\{library identifier}".
std::string TypeLibKey();
// Both ProgID pairs and both class keys, for the module at modulePath.
std::string ExpectedClassEntries(const std::string& modulePath);
// The same keys as the registry holds them; empty when none is registered.
std::string RegisteredClassEntries();

}  // namespace zeltest
