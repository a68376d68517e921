// Two signed-in headless daemons trading clips for a long time, in a private network namespace.
//
//   build/karvo_soak [minutes=30] [clips per second=10]   (as root; karvo and karvo-server of this build)
//
// Clips go a -> b and b -> a in turn through each daemon's control API (one kept-alive connection
// each). Every minute it prints each daemon's resident memory, open descriptors and threads, and how
// many clips arrived, so slow growth (a leak, a table that never shrinks) shows as a trend.
#include "e2e/fixtures.hpp"
#include "support/netns.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace karvo::test;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// A kept-alive connection to one daemon's control API.
struct Control {
    explicit Control(const fs::path& dir)
    {
        auto ctl = nlohmann::json::parse(read_file(dir / "control.json"));
        token = ctl["token"].get<std::string>();
        s.connect({boost::asio::ip::make_address_v4("127.0.0.1"), ctl["port"].get<std::uint16_t>()});
    }
    int post_copy(std::string text)
    {
        http::request<http::string_body> req{http::verb::post, "/copy", 11};
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::authorization, "Bearer " + token);
        req.body() = std::move(text);
        req.keep_alive(true);
        req.prepare_payload();
        http::write(s, req);
        http::response<http::string_body> res;
        http::read(s, buf, res);
        return res.result_int();
    }
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s{io};
    std::string token;
    boost::beast::flat_buffer buf;
};

struct Sample {
    double rss_mib = 0;
    int fds = 0, threads = 0;
};

Sample sample(int pid)
{
    Sample out;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) out.rss_mib = std::stod(line.substr(6)) / 1024.0;
        if (line.rfind("Threads:", 0) == 0) out.threads = std::stoi(line.substr(8));
    }
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++out.fds;
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!entered_private_network()) return 1;
    double minutes = argc > 1 ? std::stod(argv[1]) : 30;
    double rate = argc > 2 ? std::stod(argv[2]) : 10;

    TempDir tmp;
    Server server(tmp);
    Device a(tmp, "a"), b(tmp, "b");
    if (a.login(server).status != 0 || b.login(server).status != 0) {
        std::fprintf(stderr, "sign-in failed\n");
        return 1;
    }
    if (!eventually([&] { return a.peer_names().size() == 1 && b.peer_names().size() == 1; }, 30s)) {
        std::fprintf(stderr, "the devices never listed each other\n");
        return 1;
    }
    Control ca(a.dir()), cb(b.dir());

    std::printf("soak: %.1f min at %.1f clips/s, a <-> b\n", minutes, rate);
    std::printf("%6s %8s | %9s %5s %4s | %9s %5s %4s | %8s %8s\n", "minute", "sent", "a MiB", "fds", "thr", "b MiB", "fds",
                "thr", "a got", "b got");
    auto start = Clock::now();
    auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    auto next_clip = start;
    auto next_report = start;
    long sent = 0;
    int minute = 0;
    while (Clock::now() - start < std::chrono::duration<double, std::ratio<60>>(minutes)) {
        if (Clock::now() >= next_report) {
            auto sa = sample(a.proc().pid()), sb = sample(b.proc().pid());
            auto got = [](const Device& d) { return d.status()["received"].get<long>(); };
            std::printf("%6d %8ld | %9.2f %5d %4d | %9.2f %5d %4d | %8ld %8ld\n", minute++, sent, sa.rss_mib, sa.fds, sa.threads,
                        sb.rss_mib, sb.fds, sb.threads, got(a), got(b));
            std::fflush(stdout);
            next_report += std::chrono::minutes(1);
        }
        auto text = "soak clip " + std::to_string(sent) + " " + std::string(static_cast<std::size_t>(sent % 200), 'x');
        if ((sent % 2 == 0 ? ca : cb).post_copy(std::move(text)) != 204) {
            std::fprintf(stderr, "a copy was refused\n");
            return 1;
        }
        ++sent;
        next_clip += period;
        std::this_thread::sleep_until(next_clip);
    }
    auto sa = sample(a.proc().pid()), sb = sample(b.proc().pid());
    std::printf("%6s %8ld | %9.2f %5d %4d | %9.2f %5d %4d |\n", "end", sent, sa.rss_mib, sa.fds, sa.threads, sb.rss_mib, sb.fds,
                sb.threads);
    return 0;
}
