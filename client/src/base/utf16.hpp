// UTF-16 <-> UTF-8, for platforms whose text interfaces speak UTF-16 (the Windows clipboard and shell).
#pragma once

#include <string>
#include <string_view>

namespace karvo::utf16 {

// UTF-8 -> UTF-16; each malformed UTF-8 byte becomes U+FFFD (as utf8::next decodes it).
std::u16string from_utf8(std::string_view s);

// UTF-16 -> UTF-8; a lone surrogate (a high one not followed by a low one, or a low one on its own)
// becomes U+FFFD. NUL units are kept: callers that read C strings stop at the first one themselves.
std::string to_utf8(std::u16string_view s);

// The longest prefix of `s` with at most `max_units` code units that does not split a surrogate pair.
std::u16string_view truncate(std::u16string_view s, std::size_t max_units);

}  // namespace karvo::utf16
