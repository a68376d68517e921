// Raw TCP for tests that speak to a loopback server byte by byte (half-written heads, idle
// connections) where an HTTP client would hide what the server does.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace karvo::test {

// A connection to 127.0.0.1:`port` whose blocking reads fail instead of waiting longer than `limit`.
inline boost::asio::ip::tcp::socket connect_loopback(boost::asio::io_context& io, std::uint16_t port,
                                                     std::chrono::seconds limit = std::chrono::seconds(20))
{
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

// Reads until the peer closes; nullopt when it still holds the connection open at the read limit.
inline std::optional<std::string> read_to_close(boost::asio::ip::tcp::socket& s)
{
    std::string out;
    char buf[4096];
    for (;;) {
        boost::system::error_code ec;
        auto n = s.read_some(boost::asio::buffer(buf), ec);
        out.append(buf, n);
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return std::nullopt;
        if (ec) return out;
    }
}

}  // namespace karvo::test
