// karvo-relay: prints the relay address devices should use on the first line of standard output,
// then serves until SIGINT or SIGTERM.
#include "relay/address.hpp"
#include "relay/identity.hpp"
#include "relay/log.hpp"
#include "relay/server.hpp"
#include "state/state.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <iostream>
#include <thread>

namespace asio = boost::asio;
using namespace karvo;

namespace {

// Prints the error's report to standard error and gives main its exit status of 1.
int fail(const Error& e)
{
    std::cerr << e.report();
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{
        "karvo-relay: forwards karvo devices' encrypted packets to each other by device key, and tells\n"
        "each device the public address of its QUIC socket. Devices keep one TLS link each over TCP;\n"
        "address probes arrive over UDP on the same port number.\n\n"
        "Identity, one of:\n"
        "  --key FILE             an Ed25519 key (created when missing); devices pin it: the address\n"
        "                         printed at start is relay://HOST:PORT#KEY\n"
        "  --cert FILE --cert-key FILE   a certificate for HOST from an authority devices trust; the\n"
        "                         address is relay://HOST:PORT\n\n"
        "Logs go to standard error; the filter comes from --log or KARVO_LOG (default karvo=info,warn).",
        "karvo-relay"};
    std::string listen = "0.0.0.0";
    std::uint16_t port = relay::default_port;
    std::string host;
    std::string key_file, cert_file, cert_key_file, log_spec;
    // hardware_concurrency() may return 0, so at least one thread is used.
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    relay::Limits lim;
    // The options take whole seconds. The first three limits' counts are divided by 1000 to show
    // as defaults, while the stats and log intervals are used as they stand.
    long idle_s = lim.idle_timeout.count() / 1000, auth_s = lim.auth_timeout.count() / 1000,
         window_s = lim.auth_window.count() / 1000, stats_s = lim.stats_interval.count(),
         log_s = lim.log_interval.count();

    app.add_option("--listen", listen, "Address to listen on (:: for IPv6 and IPv4)")->capture_default_str();
    app.add_option("--port", port, "TCP and UDP port; 0 picks a free one")->capture_default_str();
    app.add_option("--host", host, "The host name or address devices reach this relay at (for the printed address)");
    auto* key_opt = app.add_option("--key", key_file, "Ed25519 identity key file, created when missing");
    auto* cert_opt = app.add_option("--cert", cert_file, "Certificate chain (PEM) for HOST");
    auto* cert_key_opt = app.add_option("--cert-key", cert_key_file, "The certificate's private key (PEM)");
    // --cert and --cert-key require each other and exclude --key; the case with neither is caught
    // after parsing.
    cert_opt->needs(cert_key_opt)->excludes(key_opt);
    cert_key_opt->needs(cert_opt);
    app.add_option("--frame-cap", lim.frame_cap, "Largest frame payload accepted, bytes")->capture_default_str()
        ->check(CLI::Range(64, 65535));
    app.add_option("--max-sessions", lim.max_sessions, "Signed-in devices at once")->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--max-pending", lim.max_pending,
                   "Links not signed in yet at once; when full, the oldest is closed for a new one")
        ->capture_default_str()->check(CLI::PositiveNumber);
    app.add_option("--max-pending-per-address", lim.max_pending_per_address,
                   "Links not signed in yet from one address")->capture_default_str()->check(CLI::PositiveNumber);
    app.add_option("--idle-timeout", idle_s, "Seconds without a frame before a link is closed")->capture_default_str()
        ->check(CLI::Range(1L, 3600L));
    app.add_option("--auth-timeout", auth_s, "Seconds from connect to signed in")->capture_default_str()
        ->check(CLI::Range(1L, 600L));
    app.add_option("--auth-window", window_s, "Seconds a sign-in's clock may differ from ours")->capture_default_str()
        ->check(CLI::Range(1L, 86400L));
    app.add_option("--rate", lim.rate, "Bytes per second one device may send on average")->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--burst", lim.burst, "Bytes one device may send at once")->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--queue-per-sender", lim.queue_per_sender, "Bytes waiting for one device from one sender")
        ->capture_default_str()->check(CLI::PositiveNumber);
    app.add_option("--queue-total", lim.queue_total, "Bytes waiting for one device from all senders")
        ->capture_default_str()->check(CLI::PositiveNumber);
    app.add_option("--stats-interval", stats_s, "Seconds between load log lines")->capture_default_str()
        ->check(CLI::Range(1L, 86400L));
    app.add_option("--log-burst", lim.log_burst, "Refused links logged one by one per log interval")
        ->capture_default_str();
    app.add_option("--log-interval", log_s, "Seconds over which refusals beyond the burst are summed up")
        ->capture_default_str()->check(CLI::Range(1L, 3600L));
    app.add_option("--threads", threads, "Worker threads")->capture_default_str()->check(CLI::Range(1u, 256u));
    app.add_option("--log", log_spec, "Log filter, e.g. karvo=debug");
    // On a parse error or --help, this macro returns from main with CLI11's exit code.
    CLI11_PARSE(app, argc, argv);
    // The seconds are written back whether or not an option was given, so they replace the Limits
    // defaults.
    lim.idle_timeout = std::chrono::seconds(idle_s);
    lim.auth_timeout = std::chrono::seconds(auth_s);
    lim.auth_window = std::chrono::seconds(window_s);
    lim.stats_interval = std::chrono::seconds(stats_s);
    lim.log_interval = std::chrono::seconds(log_s);

    // install_from returns an empty string when the filter is valid, otherwise a message.
    if (auto bad = log::install_from(log_spec); !bad.empty()) return fail(Error::msg(bad));
    // Ignoring SIGPIPE makes a write to a closed socket fail with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    if (key_file.empty() && cert_file.empty())
        return fail(Error::msg("give --key FILE (a pinned Ed25519 identity) or --cert and --cert-key"));
    relay::ServerConfig config;
    boost::system::error_code ec;
    // The error_code overload reports a bad address instead of throwing.
    config.address = asio::ip::make_address(listen, ec);
    if (ec) return fail(Error::msg("invalid listen address \"" + listen + "\""));
    config.port = port;
    config.limits = lim;

    // Starts as an error, so creds holds credentials only once one of the branches below succeeds.
    Result<std::shared_ptr<relay::Credentials>> creds = Error::msg("no identity");
    if (!key_file.empty()) {
        auto key = state::secret_key_file(key_file);
        if (!key) return fail(key.error().context("loading the relay key"));
        creds = relay::Credentials::self_signed(*key);
    } else {
        creds = relay::Credentials::from_files(cert_file, cert_key_file);
    }
    if (!creds) return fail(creds.error());

    // The thread count is passed as the io_context's concurrency hint and matches the threads that
    // run it.
    asio::io_context io(static_cast<int>(threads));
    auto server = relay::Server::start(io.get_executor(), config, *creds);
    if (!server) return fail(server.error());

    relay::RelayAddress address;
    address.host = host.empty() ? (config.address.is_unspecified() ? "HOST" : config.address.to_string()) : host;
    // Taken from the server rather than the option, since --port 0 lets the system pick one.
    address.port = (*server)->port();
    address.pin = (*creds)->pinned();
    // std::endl flushes, so a process reading standard output gets the address before serving
    // begins.
    std::cout << address.to_string() << std::endl;
    log::info(relay::relay_log, "listening",
              {{"addr", listen}, {"port", std::to_string(address.port)},
               {"identity", address.pin ? "pinned key " + address.pin->to_hex() : "certificate " + cert_file}});

    asio::signal_set signals(io, SIGINT, SIGTERM);
    // Stops the server, waits up to five seconds for its tasks in a coroutine, then stops io so
    // every run() returns.
    signals.async_wait([&](const boost::system::error_code&, int) {
        log::info(relay::relay_log, "stopping");
        (*server)->stop();
        asio::co_spawn(io, (*server)->wait(std::chrono::seconds(5)), [&](std::exception_ptr, bool all_ended) {
            if (!all_ended) log::warn(relay::relay_log, "some tasks were still running at exit");
            io.stop();
        });
    });
    std::vector<std::thread> pool;
    // threads - 1 extra workers plus the main thread below make up the requested count.
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    // Reached only after io.stop(), once all run() calls have returned.
    for (auto& t : pool) t.join();
    return 0;
}
