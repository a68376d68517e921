#include "base/fd_limit.hpp"

#include <cerrno>
#include <sys/resource.h>

// g++ 12 at -O2 reports false -Warray-bounds and -Wstringop-overread inside libstdc++'s string code for the error texts
// below (the same family as GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif

namespace karvo {

namespace {

std::uint64_t as_count(rlim_t v) { return v == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(v); }

}  // namespace

Result<std::uint64_t> raise_open_file_limit()
{
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Error::from_errno(errno).context("reading the descriptor limit");
    if (lim.rlim_cur != lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
            return Error::from_errno(errno).context("raising the descriptor limit");
    }
    return as_count(lim.rlim_cur);
}

std::uint64_t open_file_limit()
{
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    return as_count(lim.rlim_cur);
}

}  // namespace karvo
