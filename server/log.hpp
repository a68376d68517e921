// The server's log target.
#pragma once

#include "base/log.hpp"

namespace karvo::server {

inline constexpr std::string_view server_log = "karvo::server";

}  // namespace karvo::server
