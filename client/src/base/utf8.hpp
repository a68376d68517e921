// UTF-8 helpers.
#pragma once

#include <cstddef>
#include <string_view>

namespace karvo::utf8 {

// True for well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid(std::string_view s);

// Decodes the code point at s[i] and advances i; a malformed sequence yields U+FFFD and advances by one byte.
char32_t next(std::string_view s, std::size_t& i);

// Number of code points (malformed bytes count one each).
std::size_t count(std::string_view s);

}  // namespace karvo::utf8
