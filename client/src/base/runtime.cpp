/*
 * Turns a captured exception into text by rethrowing it and catching std::exception or anything
 * else.
 */
#include "base/runtime.hpp"

#include <stdexcept>

namespace karvo {

std::string describe(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace karvo
