#include "base/win32.hpp"

#include "base/utf16.hpp"

#include <windows.h>

namespace karvo::win32 {

std::string message(unsigned long code)
{
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n && buf) {
        text = narrow(std::wstring_view(buf, n));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    }
    if (buf) LocalFree(buf);
    if (text.empty()) text = "unknown error";
    return text + " (os error " + std::to_string(code) + ")";
}

Error last_error(std::string_view call)
{
    DWORD code = GetLastError();
    return Error::msg(std::string(call) + ": " + message(code));
}

std::wstring wide(std::string_view utf8)
{
    std::u16string u = utf16::from_utf8(utf8);
    return std::wstring(u.begin(), u.end());
}

std::string narrow(std::wstring_view text)
{
    return utf16::to_utf8(std::u16string(text.begin(), text.end()));
}

}  // namespace karvo::win32
