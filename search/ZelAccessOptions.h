// Writing and reading one signal by name: the option texts of the two requests.
#pragma once

#include "search/ZelSearchOptions.h"

namespace zel {

// The longest name a controller's records carry (the decoders' text field).
inline constexpr UINT kMaxSignalName = 99;

// A name that can travel in a request and name a signal: 1 to 99 characters, no control
// character (which would change the request's structure).
bool IsSignalName(BSTR name) noexcept;

// "-Name <name> -Value <v>", the value as the shortest decimal that reads back as the same
// double, so integers travel as integers. The name must pass IsSignalName.
void BuildWriteOptions(BSTR name, DOUBLE value, OLECHAR (&buffer)[kOptionChars]) noexcept;
// "-Name <name>"
void BuildReadOptions(BSTR name, OLECHAR (&buffer)[kOptionChars]) noexcept;

}  // namespace zel
