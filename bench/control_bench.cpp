// Control API latency and idle cost of a headless daemon, in a private network namespace.
//
//   build/karvo_control_bench [path/to/karvo]
//
// Prints /status and /copy -> /paste latency percentiles, then the daemon's CPU share and resident
// memory while idle for 10 seconds.
#include "support/netns.hpp"
#include "support/support.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace karvo::test;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// One HTTP/1.1 connection to the daemon's control port, reused for every call, so the timings
// below leave out TCP setup. The buffer lives across calls, so bytes read past one response stay
// for the next read.
struct Conn {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s{io};
    std::string token;
    boost::beast::flat_buffer buf;

    // Writes one request carrying the bearer token, then blocks until the whole response is read.
    // It returns only the body and ignores the status. Beast's throwing overloads are used, so a
    // write or read failure throws.
    std::string call(http::verb method, const std::string& target, std::string body = {})
    {
        http::request<http::string_body> req{method, target, 11};
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::authorization, "Bearer " + token);
        req.body() = std::move(body);
        req.keep_alive(true);
        // Sets Content-Length from the body, which is 0 for the empty GET bodies.
        req.prepare_payload();
        http::write(s, req);
        http::response<http::string_body> res;
        http::read(s, buf, res);
        return res.body();
    }
};

// Sorts its own copy and picks nearest-rank values at index floor(q·(n−1)). For n = 2000: p50 is
// index 999, p90 is 1799 and p99 is 1979.
void report(const char* what, std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
    std::printf("%-22s n=%zu  p50 %.0f us  p90 %.0f us  p99 %.0f us\n", what, us.size(), at(0.5), at(0.9), at(0.99));
}

// Sums utime and stime (fields 14 and 15 of /proc/PID/stat) in clock ticks. The command name in
// parentheses may contain spaces, so parsing starts after the last ')'. Skipping ") " makes the
// first token read field 3.
long ticks_of(int pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    auto close = s.rfind(')');
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15; ++i) {
        rest >> field;
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// Returns the VmRSS value in KiB, or -1 if the line is absent. stol skips the leading blanks and
// stops at " kB".
long rss_kib(int pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string karvo = argc > 1 ? argv[1] : "build/karvo";
    // The daemon started below is a child of this process, so it shares the network namespace this
    // process is in.
    if (!entered_private_network()) return 1;
    TempDir tmp;
    RunOptions o;
    // Pointing the state directory at the temp dir makes control.json, with the token and port,
    // appear there.
    o.env["KARVO_STATE_DIR"] = tmp.path().string();
    o.env["KARVO_LOG"] = "warn";
    Process daemon({karvo, "daemon", "--headless"}, o, tmp / "daemon.log");
    if (!eventually([&] { return fs::exists(tmp / "control.json"); }, std::chrono::seconds(20))) {
        std::fprintf(stderr, "daemon did not start: %s\n", read_file(tmp / "daemon.log").c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto ctl = nlohmann::json::parse(read_file(tmp / "control.json"));
    Conn c;
    // The token is read as a string and the port as uint16, straight from control.json.
    c.token = ctl["token"];
    c.s.connect({boost::asio::ip::make_address_v4("127.0.0.1"), ctl["port"].get<std::uint16_t>()});

    std::vector<double> status_us, copy_paste_us;
    for (int i = 0; i < 2000; ++i) {
        auto t = Clock::now();
        c.call(http::verb::get, "/status");
        status_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    // Each text is distinct ("clip 0" … "clip 499"), so a stale earlier value never ends the poll.
    // The time covers the POST plus every /paste poll until the new text comes back. The poll has
    // no timeout.
    for (int i = 0; i < 500; ++i) {
        auto text = "clip " + std::to_string(i);
        auto t = Clock::now();
        c.call(http::verb::post, "/copy", text);
        while (c.call(http::verb::get, "/paste") != text) {
        }
        copy_paste_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    report("GET /status", status_us);
    report("/copy until /paste", copy_paste_us);

    // CPU share = tick delta / ticks per second / wall seconds × 100. For example, 5 ticks at 100
    // Hz over 10 s gives 0.05 s / 10 s = 0.5 %.
    auto hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    auto before = ticks_of(daemon.pid());
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    auto secs = std::chrono::duration<double>(Clock::now() - t0).count();
    auto cpu = static_cast<double>(ticks_of(daemon.pid()) - before) / hz / secs * 100.0;
    std::printf("idle daemon            cpu %.2f %% of a core over %.0f s, resident %ld KiB\n", cpu, secs,
                rss_kib(daemon.pid()));
    // Stops the daemon with SIGINT and waits for it for up to 10 s.
    daemon.signal(SIGINT);
    daemon.wait(std::chrono::seconds(10));
    return 0;
}
