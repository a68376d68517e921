#include "base/fd_limit.hpp"

namespace karvo {

// Sockets on Windows are handles with no per-process limit of this kind.
Result<std::uint64_t> raise_open_file_limit() { return UINT64_MAX; }

std::uint64_t open_file_limit() { return UINT64_MAX; }

}  // namespace karvo
