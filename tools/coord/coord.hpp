// karvo-coord: a stand-in coordination server for tests and demos. One account, its devices in
// memory, the four calls of the device API, a sign-in page, an admin console and test hooks.
// Loopback only; not for use on a network.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>

namespace karvo::coord {

struct Config {
    std::string user = "dev@example.com";       // the account's user, as "me.user" reports it
    std::chrono::seconds link_lifetime{15 * 60};  // how long a sign-in link can be approved
    bool hang = false;                            // API calls never answer (POST /admin/hang changes it)
};

// A device counts as online while its last peer-list call is younger than this.
inline constexpr std::chrono::seconds online_window{60};

// Serves on the listening acceptor from the io_context's thread(s); `base` is the server's own
// origin, used in the links it hands out ("http://127.0.0.1:PORT").
void serve(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor acceptor, std::string base, Config config);

}  // namespace karvo::coord
