// Windows: ShellExecuteW with the "open" verb hands the link to the default browser.
#include "daemon/browser.hpp"

#include "base/win32.hpp"

#include <shellapi.h>
#include <windows.h>

#include <cstdint>

namespace karvo::daemon {

Result<void> open_in_browser(const std::string& url)
{
    if (!is_web_link(url)) return Error::msg("not an http or https link");
    auto wide = win32::wide(url);
    // Values above 32 mean success; the rest are the old error codes (SE_ERR_*).
    auto rc =
        reinterpret_cast<std::intptr_t>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc <= 32)
        return Error::msg("ShellExecuteW: " + win32::message(static_cast<unsigned long>(rc)))
            .context("opening the browser");
    return {};
}

}  // namespace karvo::daemon
