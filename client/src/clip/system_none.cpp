// Platforms without a desktop clipboard back-end yet.
#include "clip/clipboard.hpp"

namespace karvo::clip {

Result<Pair> system()
{
    return Error::msg("no desktop clipboard on this platform yet (run `karvo daemon --headless` for the in-memory clipboard)");
}

}  // namespace karvo::clip
