// Runs the whole process in a network namespace of its own, so nothing it sends leaves the machine.
#pragma once

#include <string>

namespace karvo::test {

// Moves the calling process (still single-threaded) into a fresh network namespace with only the
// loopback interface, brought up. Returns an error text, empty on success.
std::string enter_private_network();

}  // namespace karvo::test
