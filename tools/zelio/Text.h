// Text conversions and result-code names for the command-line tool.
#pragma once

#include "platform/ZelPlatform.h"

#include <string>
#include <string_view>

namespace zelio {

using OleString = std::basic_string<OLECHAR>;

std::string ToUtf8(const OLECHAR* text);
OleString FromUtf8(std::string_view text);

// "E_INVALIDARG" and the like for the codes the library and the connection report; "" when unknown.
const char* ResultName(HRESULT hr);
// "0x80070057 (E_INVALIDARG)"
std::string DescribeResult(HRESULT hr);

}  // namespace zelio
