// karvo-coord: the stand-in coordination server. Prints its origin on the first line of standard
// output, then serves until SIGINT or SIGTERM.
#include "coord.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <iostream>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

int main(int argc, char** argv)
{
    CLI::App app{
        "karvo-coord: a stand-in coordination server for karvo's tests and demos.\n"
        "One account, its devices in memory, the device API under /api/v1/, a sign-in page\n"
        "(/signin/<id>) and an admin console (/console).\n\n"
        "This is a development and test server: it has no authentication for its pages and\n"
        "test hooks, keeps nothing on disk, listens on loopback only, and must never be\n"
        "exposed to a network.\n\n"
        "Test hooks (no browser needed):\n"
        "  POST /signin/<id>/approve    finish a sign-in\n"
        "  POST /signin/<id>/expire     make a sign-in link expire\n"
        "  POST /console/remove/<id>    remove a device (its token then gets 401)\n"
        "  POST /admin/hang {\"on\":true}  API calls are accepted but never answered\n"
        "  POST /admin/device {\"name\",\"os\",\"pubkey\"}  add a signed-in device; answers its token",
        "karvo-coord"};
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    karvo::coord::Config config;
    // Parsed through a plain long so CLI::Range can bound it between zero and one year; it is
    // written back to config.link_lifetime once parsing succeeds.
    long expire_after = static_cast<long>(config.link_lifetime.count());
    app.add_option("--host", host, "Loopback address to listen on: 127.0.0.1 or ::1")->capture_default_str();
    app.add_option("--port", port, "Port to listen on; 0 picks a free one")->capture_default_str();
    app.add_option("--user", config.user, "The account's user name")->capture_default_str();
    app.add_option("--expire-after", expire_after, "Seconds until a sign-in link expires")
        ->capture_default_str()
        ->check(CLI::Range(0L, 365L * 24 * 3600));
    app.add_flag("--hang", config.hang, "Start with API calls never answered");
    // On a parse error or --help, this macro returns from main with CLI11's exit code, so nothing
    // below runs.
    CLI11_PARSE(app, argc, argv);
    config.link_lifetime = std::chrono::seconds(expire_after);

    // Only the two loopback literals pass; any other address, including a hostname, exits with
    // status 2 before a socket is opened.
    if (host != "127.0.0.1" && host != "::1") {
        std::cerr << "karvo-coord: refusing to listen on " << host
                  << ": this test server listens on 127.0.0.1 or ::1 only\n";
        return 2;
    }

    // The concurrency hint of 1 matches the single thread that calls io.run below.
    asio::io_context io(1);
    tcp::endpoint where(asio::ip::make_address(host), port);
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    // Each step runs only if the previous one succeeded, so the first failure's error is the one
    // printed, with exit status 1.
    acceptor.open(where.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(where, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::cerr << "karvo-coord: cannot listen on " << host << " port " << port << ": " << ec.message() << "\n";
        return 1;
    }
    auto bound = acceptor.local_endpoint();
    std::string base = host == "::1" ? "http://[::1]:" + std::to_string(bound.port())
                                     : "http://127.0.0.1:" + std::to_string(bound.port());
    // std::endl flushes, so a process reading this first line through a pipe gets it before the
    // server starts blocking in io.run.
    std::cout << base << std::endl;

    karvo::coord::serve(io, std::move(acceptor), base, config);
    // SIGINT or SIGTERM stops the io_context, which makes io.run return and main exit with status
    // 0.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    io.run();
    return 0;
}
