// karvo-server: the coordination server devices sign in to. `karvo-server serve` runs it; the
// other commands manage users, devices and sign-ins in the same database, also while it runs.
#include "admin.hpp"
#include "listener.hpp"
#include "log.hpp"
#include "routes.hpp"
#include "service.hpp"
#include "tls.hpp"

#include "base/crypto.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ssl/context.hpp>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace karvo;
using namespace karvo::server;

namespace {

// Writes the error's full report to stderr and returns exit status 1, so every failure path can
// end with `return fail(...)`.
int fail(const Error& e)
{
    std::cerr << e.report();
    return 1;
}

// Settings for `serve`, filled in by the command-line options in main; each default applies when
// its option is not given.
struct ServeOptions {
    std::string listen = "127.0.0.1";
    std::uint16_t port = 8443;
    std::string public_url;
    // hardware_concurrency may report 0, so the max keeps at least one worker thread.
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    long link_minutes = 15;
    std::string host;                 // the name devices reach this server at
    std::string cert_file, key_file;  // a certificate chain and its key (reloaded on SIGHUP)
    bool self_signed = false;         // make and pin a certificate of our own
    std::vector<std::string> trusted_proxies;  // CIDR ranges of reverse proxies
};

// Where a self-signed certificate is kept: next to the database.
std::string beside_db(const std::string& db, const char* suffix)
{
    // A PostgreSQL address has no file to sit beside, so a fixed base name in the working
    // directory is used instead; for example "karvo-server.db" with ".cert.pem" gives
    // "karvo-server.db.cert.pem".
    return (is_postgres_url(db) ? std::string("karvo-server") : db) + suffix;
}

// The TLS context, swapped whole when the certificate is reloaded.
struct TlsState {
    // Guards ctx, because the SIGHUP handler replaces it while connections on other io threads
    // read it.
    std::mutex mu;
    std::shared_ptr<asio::ssl::context> ctx;
    // Hands out a shared_ptr copy, so a connection keeps the context it started with even after
    // set installs a new one.
    std::shared_ptr<asio::ssl::context> get()
    {
        std::lock_guard lock(mu);
        return ctx;
    }
    void set(std::shared_ptr<asio::ssl::context> c)
    {
        std::lock_guard lock(mu);
        ctx = std::move(c);
    }
};

// Opens the store and applies its migrations before anyone uses it; either failure comes back as
// the error. Both serve and the admin commands open the database this way.
Result<std::unique_ptr<Store>> open_migrated(const std::string& db)
{
    KARVO_TRY_ASSIGN(auto store, open_store(db));
    KARVO_TRY(store->migrate());
    return store;
}

// Re-arms itself after every run, so housekeeping repeats every 5 seconds. Cancelling the timer
// delivers an error code, which ends the chain. A failed pass is only logged. timer and svc are
// captured by reference and must outlive the io_context's run.
void schedule_housekeeping(asio::steady_timer& timer, Service& svc)
{
    timer.expires_after(std::chrono::seconds(5));
    timer.async_wait([&timer, &svc](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto r = svc.housekeeping(unix_ms()); !r) log::warn(server_log, "housekeeping failed", {{"error", r.error().to_string()}});
        schedule_housekeeping(timer, svc);
    });
}

// Nobody may claim a fresh server just by reaching its port: the first start prints a one-time
// link to create the first admin, and so does every start until someone has used it.
Result<void> print_setup_link(Store& store, const std::string& public_url)
{
    // Any admin at all means setup is done, and nothing is printed.
    KARVO_TRY_ASSIGN(auto users, store.users());
    for (const auto& u : users)
        if (u.admin) return {};
    // A new setup invite is made on every start while no admin exists; user id 0 because no user
    // exists yet.
    KARVO_TRY_ASSIGN(auto link, make_invite_link(store, public_url, InviteKind::setup, 0, unix_ms()));
    std::cerr << "\nNo administrator yet. Open this one-time link to set up the server:\n\n    " << link << "\n\n";
    return {};
}

int serve(const std::string& db, ServeOptions o)
{
    // Every --trusted-proxy value must parse; the first bad one stops startup before the database
    // is even opened.
    std::vector<Cidr> proxies;
    for (const auto& text : o.trusted_proxies) {
        auto c = Cidr::parse(text);
        if (!c) return fail(Error::msg("invalid --trusted-proxy \"" + text + "\": give an address or a range such as 10.0.0.0/8 or fd00::/8"));
        proxies.push_back(*c);
    }
    auto store = open_migrated(db);
    if (!store) return fail(store.error().context("opening the database " + db));

    boost::system::error_code ec;
    auto address = asio::ip::make_address(o.listen, ec);
    if (ec) return fail(Error::msg("invalid listen address \"" + o.listen + "\""));
    // TLS is on with --self-signed or with --cert; the command line makes --cert and --key require
    // each other.
    bool tls = o.self_signed || !o.cert_file.empty();
    if (!tls && !address.is_loopback())
        return fail(Error::msg("refusing to serve plain HTTP on " + o.listen +
                               ": without TLS the server listens on loopback only (give --cert and --key, or --self-signed)"));
    if (o.host.empty()) o.host = address.is_unspecified() ? asio::ip::host_name() : address.to_string();
    std::string pin;
    TlsState tls_state;
    if (tls) {
        // The self-signed certificate and key paths replace any given ones. The certificate's
        // public-key SHA-256 becomes the pin printed after '#'.
        if (o.self_signed) {
            o.cert_file = beside_db(db, ".cert.pem");
            o.key_file = beside_db(db, ".key.pem");
            if (auto r = ensure_self_signed(o.cert_file, o.key_file, o.host); !r) return fail(r.error().context("making a certificate"));
            auto p = spki_sha256(o.cert_file);
            if (!p) return fail(p.error());
            pin = *p;
        }
        auto ctx = load_tls(o.cert_file, o.key_file);
        if (!ctx) return fail(ctx.error());
        // The context is installed before the listener starts, so the first connection already has
        // one.
        tls_state.set(*ctx);
    }

    asio::io_context io(static_cast<int>(o.threads));
    tcp::endpoint where(address, o.port);
    tcp::acceptor acceptor(io);
    acceptor.open(where.protocol(), ec);
    // Each step runs only if the one before succeeded, so the single check below reports the first
    // failure.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(where, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(Error::msg("cannot listen on " + o.listen + " port " + std::to_string(o.port) + ": " + ec.message()));
    // Reads the port actually bound, so with --port 0 the public URL carries the real port.
    auto port = acceptor.local_endpoint().port();
    boost::system::error_code host_ec;
    auto host_addr = asio::ip::make_address(o.host, host_ec);
    // An IPv6 literal is bracketed for use in a URL: host "::1" becomes "[::1]", while names and
    // IPv4 addresses are unchanged.
    std::string host = !host_ec && host_addr.is_v6() ? "[" + o.host + "]" : o.host;
    std::string public_url =
        o.public_url.empty() ? std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port) : o.public_url;
    while (public_url.ends_with('/')) public_url.pop_back();

    // Stores the public URL and the store kind as settings; the first write that fails aborts the
    // start.
    for (auto r : {(*store)->set_setting("public_url", public_url), (*store)->set_setting("schema", (*store)->kind())})
        if (!r) return fail(r.error());
    if (auto r = print_setup_link(**store, public_url); !r) return fail(r.error());

    Limits limits;
    // Minutes to milliseconds: 15 becomes 900000.
    limits.link_lifetime_ms = o.link_minutes * 60'000;
    Service svc(**store, public_url, limits);
    Routes routes(svc);
    ListenerOptions lo;
    lo.proxies = TrustedProxies(std::move(proxies));
    // The source reads the current context on every call, so a reload applies to new connections.
    // For plain HTTP it stays empty.
    if (tls) lo.tls = [&tls_state] { return tls_state.get(); };
    // The handler captures routes by reference; routes, svc and the store all live in this
    // function until every io thread has returned.
    Listener listener(io, std::move(acceptor), [&](const Request& req, const ClientInfo& c) { return routes.handle(req, c); }, lo);
    listener.start();
    // The address devices use; a self-signed certificate is pinned in it.
    std::cout << public_url << (pin.empty() ? "" : "#" + pin) << std::endl;
    if (!pin.empty())
        std::cerr << "Devices sign in with:  karvo login --server '" << public_url << "#" << pin << "'\n"
                  << "Browsers will warn about the self-signed certificate; its SHA-256 public-key fingerprint is " << pin << "\n";
    log::info(server_log, "serving", {{"url", public_url}, {"db", (*store)->kind()}, {"threads", std::to_string(o.threads)}});

    asio::steady_timer housekeeping(io);
    schedule_housekeeping(housekeeping, svc);
    asio::signal_set reload(io, SIGHUP);
    // Re-arms itself after each SIGHUP. A reload that fails keeps the previous context. Without
    // TLS the signal is taken and ignored. Cancelling reload delivers an error and ends the loop.
    std::function<void()> wait_reload = [&] {
        reload.async_wait([&](const boost::system::error_code& wait_ec, int) {
            if (wait_ec) return;
            if (tls) {
                auto ctx = load_tls(o.cert_file, o.key_file);
                if (ctx) tls_state.set(*ctx), log::info(server_log, "certificate reloaded", {{"cert", o.cert_file}});
                else log::error(server_log, "certificate not reloaded; keeping the old one", {{"error", ctx.error().to_string()}});
            }
            wait_reload();
        });
    };
    wait_reload();
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // The first SIGINT or SIGTERM stops the listener, cancels the timer and the reload wait, and
    // stops io, so every run() returns.
    signals.async_wait([&](const boost::system::error_code&, int) {
        log::info(server_log, "stopping");
        listener.stop();
        housekeeping.cancel();
        reload.cancel();
        io.stop();
    });
    std::vector<std::thread> pool;
    // Starts threads−1 extra threads, because this thread is the last runner; with --threads 4
    // that is three in the pool plus this one.
    for (unsigned i = 1; i < o.threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    // Runs only after every thread has joined. Presence data is saved once; a failure is only
    // logged, and the exit status stays 0.
    if (auto r = svc.presence().flush(**store); !r) log::warn(server_log, "last-seen times not saved", {{"error", r.error().to_string()}});
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"karvo-server: the coordination server karvo devices sign in to.\n"
                 "`karvo-server serve` runs it; the other commands manage the same database, also while it runs.",
                 "karvo-server"};
    // Exactly one subcommand must be given.
    app.require_subcommand(1);
    std::string db = "karvo-server.db";
    // KARVO_SERVER_DB replaces the built-in default. --db is parsed later, so it overrides both.
    if (const char* env = std::getenv("KARVO_SERVER_DB")) db = env;
    std::string log_spec;
    app.add_option("--db", db, "The database: a SQLite file (created when missing) or a postgresql:// address; or KARVO_SERVER_DB")->capture_default_str();
    app.add_option("--log", log_spec, "Log filter, e.g. karvo=debug (or KARVO_LOG)");

    ServeOptions so;
    std::function<int()> run;
    auto* serve_cmd = app.add_subcommand("serve", "Run the server");
    serve_cmd->add_option("--listen", so.listen, "Address to listen on")->capture_default_str();
    serve_cmd->add_option("--port", so.port, "Port; 0 picks a free one")->capture_default_str();
    serve_cmd->add_option("--public-url", so.public_url, "The address devices and browsers reach this server at");
    serve_cmd->add_option("--trusted-proxy", so.trusted_proxies,
                          "A reverse proxy's address or range (CIDR; repeatable): only connections from these may name the "
                          "client's address in X-Forwarded-For");
    serve_cmd->add_option("--threads", so.threads, "Worker threads")->capture_default_str()->check(CLI::Range(1u, 256u));
    serve_cmd->add_option("--host", so.host, "The name or address devices reach this server at (for links and the certificate)");
    auto* cert = serve_cmd->add_option("--cert", so.cert_file, "TLS certificate chain (PEM); reloaded on SIGHUP");
    auto* key = serve_cmd->add_option("--key", so.key_file, "The certificate's private key (PEM)");
    auto* self = serve_cmd->add_flag("--self-signed", so.self_signed,
                                     "Make a certificate of our own (kept beside the database); devices pin it by the address printed at start");
    cert->needs(key)->excludes(self);
    key->needs(cert);
    serve_cmd->add_option("--link-minutes", so.link_minutes, "Minutes a sign-in link stays valid")->capture_default_str()
        ->check(CLI::Range(1L, 15L));
    // The callback only records what to run. It runs after parsing and after logging is installed.
    serve_cmd->callback([&] { run = [&] { return serve(db, so); }; });

    // The admin commands share the same database opener and may set run themselves.
    add_admin_commands(app, [&db] { return open_migrated(db); }, db, run);
    CLI11_PARSE(app, argc, argv);

    // Logging is installed after parsing so that --log takes effect; a non-empty return is the
    // error message.
    if (auto bad = log::install_from(log_spec); !bad.empty()) return fail(Error::msg(bad));
    // With SIGPIPE ignored, writing to a socket the peer closed yields an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    crypto_init();
    // If no command set run, the exit status is 1.
    return run ? run() : 1;
}
