/*
 * Converts between UTF-8 and UTF-16 and cuts UTF-16 text to a unit limit without splitting a
 * surrogate pair. UTF-8 decoding relies on utf8::next to advance the index, and lone surrogates in
 * UTF-16 become U+FFFD.
 */
#include "base/utf16.hpp"

#include "base/utf8.hpp"

namespace karvo::utf16 {

namespace {

bool is_high(char16_t u) { return u >= 0xd800 && u <= 0xdbff; }
bool is_low(char16_t u) { return u >= 0xdc00 && u <= 0xdfff; }

}  // namespace

std::u16string from_utf8(std::string_view s)
{
    std::u16string out;
    // UTF-16 never needs more units than the UTF-8 text has bytes.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp = utf8::next(s, i);
        if (cp < 0x10000) {
            out += static_cast<char16_t>(cp);
        } else {
            // Example: U+1F600 less 0x10000 is 0xF600, giving high unit 0xD83D (0xD800 | 0x3D) and
            // low unit 0xDE00 (0xDC00 | 0x200).
            cp -= 0x10000;
            out += static_cast<char16_t>(0xd800 | (cp >> 10));
            out += static_cast<char16_t>(0xdc00 | (cp & 0x3ff));
        }
    }
    return out;
}

std::string to_utf8(std::u16string_view s)
{
    std::string out;
    out.reserve(s.size() + s.size() / 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
        char16_t u = s[i];
        char32_t cp = u;
        if (is_high(u) && i + 1 < s.size() && is_low(s[i + 1])) {
            cp = 0x10000 + ((char32_t(u) - 0xd800) << 10) + (char32_t(s[i + 1]) - 0xdc00);
            ++i;
        } else if (is_high(u) || is_low(u)) {
            cp = 0xfffd;
        }
        utf8::append(out, cp);
    }
    return out;
}

std::u16string_view truncate(std::u16string_view s, std::size_t max_units)
{
    if (s.size() <= max_units) return s;
    // Example: with max_units 3 and a pair at units 2 and 3, n drops to 2.
    std::size_t n = max_units;
    // Cutting between a high and a low surrogate would leave half a character.
    if (n > 0 && is_high(s[n - 1]) && is_low(s[n])) --n;
    return s.substr(0, n);
}

}  // namespace karvo::utf16
