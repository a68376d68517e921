// The process's limit on open descriptors (sockets and files).
#pragma once

#include "base/error.hpp"

#include <cstdint>

namespace karvo {

// Raises the soft limit on open descriptors to the hard limit and returns the new soft limit. A
// daemon calls it once at start, so that a burst of connections cannot use up the usual 1024 (its
// servers cap their connections well below the limit as well).
Result<std::uint64_t> raise_open_file_limit();

// The soft limit now in force; UINT64_MAX when there is none.
std::uint64_t open_file_limit();

}  // namespace karvo
