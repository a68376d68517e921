#include "base/utf8.hpp"

namespace karvo::utf8 {

char32_t next(std::string_view s, std::size_t& i)
{
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xfffd;
    }
    char32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xc0) != 0x80) {
            ++i;
            return 0xfffd;
        }
        cp = cp << 6 | (cc & 0x3f);
    }
    bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        ++i;
        return 0xfffd;
    }
    i += len;
    return cp;
}

bool valid(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t before = i;
        char32_t cp = next(s, i);
        // U+FFFD itself is three bytes; a malformed sequence advances by one.
        if (cp == 0xfffd && i - before != 3) return false;
    }
    return true;
}

std::size_t count(std::string_view s)
{
    std::size_t n = 0, i = 0;
    while (i < s.size()) {
        next(s, i);
        ++n;
    }
    return n;
}

void append(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
}

std::string repair(std::string s)
{
    if (valid(s)) return s;
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) append(out, next(s, i));
    return out;
}

std::string printable(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    auto escape = [&](unsigned char c) {
        static constexpr char digits[] = "0123456789abcdef";
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 15];
    };
    std::size_t i = 0;
    while (i < s.size()) {
        auto start = i;
        char32_t c = next(s, i);
        auto len = i - start;
        bool malformed = c == 0xFFFD && !(len == 3 && s.substr(start, 3) == "\xEF\xBF\xBD");
        if (malformed) {
            escape(static_cast<unsigned char>(s[start]));
        } else if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) {
            // C0 and C1 controls: C1 ones are two bytes in UTF-8, each shown.
            for (auto k = start; k < i; ++k) escape(static_cast<unsigned char>(s[k]));
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out.append(s.substr(start, len));
        }
    }
    return out;
}

}  // namespace karvo::utf8
