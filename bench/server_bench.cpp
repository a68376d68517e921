// Figures for karvo-server: peer-list requests per second per core over TLS, each request on a new
// connection with a full handshake (as devices make them), and the server's memory once 10,000
// devices have called. A real karvo-server process with a self-signed certificate (pinned by the
// client) on a SQLite database, or with --postgresql on a PostgreSQL server the bench starts itself
// (unix socket only), in a private network namespace.
//
// Requests per core = requests answered / CPU seconds the server process used meanwhile, so the
// load generator's own CPU (it shares the machine) does not count against the server.
#include "api/api.hpp"
#include "secrets.hpp"
#include "server/store_backends.hpp"
#include "store/store.hpp"
#include "tls.hpp"
#include "support/netns.hpp"
#include "support/support.hpp"

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace karvo;
using namespace karvo::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int devices = 10'000;
constexpr int per_user = 4;  // an account with four devices: each peer list names three

// utime + stime of a process, in seconds.
double cpu_seconds(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto close = text.rfind(')');
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long rss_kib(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Runs `tokens.size()` peer-list calls from `threads` threads; answers that were not a peer list count as failures.
int load(const std::string& address, const std::vector<std::string>& tokens, int threads, int per_thread)
{
    std::atomic<int> failed{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            api::Api client(address);
            for (int i = 0; i < per_thread; ++i) {
                const auto& token = tokens[static_cast<std::size_t>((t * per_thread + i) % static_cast<int>(tokens.size()))];
                auto r = client.peers_blocking(token);
                if (!r || !std::holds_alternative<api::Peers>(*r)) ++failed;
            }
        });
    for (auto& th : pool) th.join();
    return failed.load();
}

}  // namespace

int main(int argc, char** argv)
{
    if (!entered_private_network()) return 1;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // karvo_server_bench [--postgresql] [REQUESTS [SERVER_BIN]]: by default every device calls once.
    std::vector<std::string> args(argv + 1, argv + argc);
    bool postgres = std::erase(args, "--postgresql") > 0;
    int requests = args.size() > 0 ? std::max(2, std::atoi(args[0].c_str())) : devices;
    std::string server_bin = args.size() > 1 ? args[1] : KARVO_SERVER_BIN;
    TempDir tmp;
    auto db = (tmp / "bench.db").string();
    if (postgres) {
        db = postgres_url(tmp.path());
        if (db.empty()) return std::fprintf(stderr, "PostgreSQL cannot run here: %s\n", backend_missing("postgresql").c_str()), 1;
    }

    // 10,000 signed-in devices, four per user, with tokens we know.
    std::vector<std::string> tokens;
    {
        auto start = Clock::now();
        auto store = server::open_store(db);
        if (!store || !(*store)->migrate()) return std::fprintf(stderr, "cannot make the database\n"), 1;
        auto& st = **store;
        server::User user;
        for (int i = 0; i < devices; ++i) {
            if (i % per_user == 0) user = *st.add_user("user" + std::to_string(i / per_user), false, 1);
            auto poll = server::new_secret(), token = server::new_secret();
            auto id = *st.add_signin({server::hash_secret(server::new_secret()), server::hash_secret(poll), "device" + std::to_string(i),
                                      "linux", server::new_secret(), "10.0.0.1", 1, INT64_MAX / 2});
            (void)st.approve_signin(id, user.id, server::hash_secret(server::new_secret()), 2);
            (void)st.deliver_token(id, server::hash_secret(token), "", 3);
            tokens.push_back(token);
        }
        std::printf("database: %d devices of %d users made in %.1f s\n", devices, devices / per_user,
                    std::chrono::duration<double>(Clock::now() - start).count());
    }

    // The certificate the server would make with --self-signed, kept here for either database.
    auto cert = (tmp / "cert.pem").string(), key = (tmp / "key.pem").string();
    Result<std::string> pin = Error::msg("no certificate");
    if (server::ensure_self_signed(cert, key, "127.0.0.1")) pin = server::spki_sha256(cert);
    if (!pin) return std::fprintf(stderr, "cannot make a certificate\n"), 1;
    Process server({server_bin, "--db", db, "serve", "--cert", cert, "--key", key, "--threads", "1", "--port", "0"}, RunOptions{},
                   tmp / "server.log", tmp / "server.out");
    std::string address;
    if (!eventually([&] {
            auto out = read_file(tmp / "server.out");
            if (out.find('\n') == std::string::npos) return false;
            address = out.substr(0, out.find('\n')) + "#" + *pin;
            return true;
        }, std::chrono::seconds(30)))
        return std::fprintf(stderr, "the server did not start:\n%s\n", read_file(tmp / "server.log").c_str()), 1;
    std::printf("server: %s (one worker thread, %s, TLS with a pinned self-signed P-256 certificate)\n", address.c_str(),
                postgres ? "PostgreSQL" : "SQLite");
    long idle_rss = rss_kib(server.pid());

    // Every device calls once (the server then remembers 10,000 last-seen times).
    auto cpu0 = cpu_seconds(server.pid());
    auto t0 = Clock::now();
    int failed = load(address, tokens, 2, requests / 2);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpu_seconds(server.pid()) - cpu0;
    std::printf("peer lists: %d requests, each on a new TLS connection, in %.1f s (%.0f/s with 2 client threads; %d failed)\n",
                requests, wall, requests / wall, failed);
    std::printf("server CPU: %.2f s -> %.0f requests per second per core\n", cpu, cpu > 0 ? requests / cpu : 0.0);
    std::printf("server memory: %.1f MiB at start, %.1f MiB after %d of the %d devices called\n", idle_rss / 1024.0,
                rss_kib(server.pid()) / 1024.0, std::min(requests, devices), devices);
    std::printf("goals: >= 1000 requests/s per core; < 100 MiB for 10,000 devices\n");
    server.signal(SIGTERM);
    server.wait(std::chrono::seconds(10));
    return failed == 0 ? 0 : 1;
}
