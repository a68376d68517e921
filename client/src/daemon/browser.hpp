// Opening a link in the user's default browser.
#pragma once

#include "base/error.hpp"

#include <functional>
#include <string>

namespace karvo::daemon {

// Starts the platform's opener for the link and returns at once; never waits for the browser.
// Only http:// and https:// links are opened: the link comes from a server.
Result<void> open_in_browser(const std::string& url);

// Where sign-in and the tray open links; tests put their own here.
using LinkOpener = std::function<Result<void>(const std::string&)>;

// True for an http:// or https:// URL (any letter case in the scheme) with something after it.
bool is_web_link(const std::string& url);

}  // namespace karvo::daemon
