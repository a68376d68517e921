#include "daemon/browser.hpp"

#include <cctype>

namespace karvo::daemon {

bool is_web_link(const std::string& url)
{
    auto colon = url.find("://");
    if (colon == std::string::npos || colon + 3 >= url.size()) return false;
    std::string scheme = url.substr(0, colon);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") return false;
    // No control characters or spaces: the link goes to another program as one argument.
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace karvo::daemon
