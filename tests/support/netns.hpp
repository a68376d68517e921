// Runs the whole process in a network namespace of its own, so nothing it sends leaves the machine.
#pragma once

#include <cstdio>
#include <string>

namespace karvo::test {

// Moves the calling process (still single-threaded) into a fresh network namespace (inside a user
// namespace of its own when not privileged) whose only interface is the loopback, brought up with
// IPv4 multicast routed to it. Returns an error text, empty on success.
std::string enter_private_network();

// The same for a main: says why on standard error; false when it failed.
inline bool entered_private_network()
{
    auto err = enter_private_network();
    if (!err.empty()) std::fprintf(stderr, "cannot enter a private network namespace: %s\n", err.c_str());
    return err.empty();
}

}  // namespace karvo::test
