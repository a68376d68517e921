/*
 * On POSIX nothing needs preparing; arguments are argv copied unchanged.
 */
#include "base/console.hpp"

namespace karvo::console {

void prepare() {}

std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

}  // namespace karvo::console
