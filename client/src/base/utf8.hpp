// UTF-8 helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace karvo::utf8 {

// True for well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid(std::string_view s);

// Decodes the code point at s[i] and advances i; a malformed sequence yields U+FFFD and advances by one byte.
char32_t next(std::string_view s, std::size_t& i);

// Number of code points (malformed bytes count one each).
std::size_t count(std::string_view s);

// Appends the UTF-8 form of code point `c` (at most U+10FFFF) to `out`.
void append(std::string& out, char32_t c);

// Well-formed UTF-8: the text itself when it is, else each malformed byte becomes U+FFFD.
std::string repair(std::string s);

// The text safe to show in a log line or a terminal: control characters and bytes that are not
// UTF-8 are written as \xNN (and a backslash as \\); everything else stays as it is.
std::string printable(std::string_view s);

}  // namespace karvo::utf8
