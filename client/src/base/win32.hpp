// Small helpers for the Windows platform files: error texts and UTF-16 strings.
#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>

namespace karvo::win32 {

// The system's text for an error code, e.g. "Access is denied. (os error 5)".
std::string message(unsigned long code);

// An error naming the failing call with the calling thread's last error:
// "OpenClipboard: Access is denied. (os error 5)". Call it right after the failing call.
Error last_error(std::string_view call);

// UTF-8 <-> the UTF-16 of the Windows API (see base/utf16.hpp for what happens to malformed text).
std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view text);

}  // namespace karvo::win32
