// Figures for the X11 clipboard under an Xvfb of its own, in a private network namespace: how soon a
// copy is reported, how long large texts take each way, and what an idle watcher costs.
#include "clip/clipboard.hpp"
#include "stats.hpp"
#include "support/netns.hpp"
#include "support/support.hpp"
#include "support/x11.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace karvo;
using namespace karvo::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::Stats;

namespace {

std::string sample(std::size_t size, int seed)
{
    std::string s(size, ' ');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('!' + (i * 7 + static_cast<std::size_t>(seed)) % 90);
    return s;
}

double cpu_ms()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

void check(bool ok, const char* what)
{
    if (!ok) throw std::runtime_error(what);
}

// The process's CPU time over 10 s in which only the watcher runs.
void idle(const char* what)
{
    double before = cpu_ms();
    std::this_thread::sleep_for(10s);
    double used = cpu_ms() - before;
    std::printf("%-44s %8.1f ms CPU in 10 s  (%.3f %% of a core)\n", what, used, used / 100.0);
}

}  // namespace

int main()
{
    if (!entered_private_network()) return 1;
    try {
        Xvfb xvfb;
        ::setenv("DISPLAY", xvfb.display().c_str(), 1);
        TempDir tmp;
        // A baseline text on the clipboard at start: once it is read, the first read is behind us.
        auto baseline = std::make_unique<TestOwner>(OwnerOptions{"baseline"});
        auto board = clip::system();
        check(board.has_value(), "the X11 clipboard did not open");
        check(eventually([&] { return board->clipboard.current() == "baseline"; }), "the baseline was not read");
        baseline.reset();
        auto& changes = board->changes;
        std::string got;

        // Copy → report: an owner in this process takes the selection; the watcher reports the text.
        Stats small;
        for (int i = 0; i < 50; ++i) {
            auto text = "bench copy " + std::to_string(i);
            auto t0 = Clock::now();
            TestOwner owner({text});
            check(changes.receive_blocking(got, 10s) == RecvStatus::ok && got == text, "a copy was not reported");
            small.add(Clock::now() - t0);
        }
        small.print("copy -> report, 14 B (XCB owner)", 0, 44);

        // Copy → report with xclip, process start included.
        Stats by_xclip;
        for (int i = 0; i < 10; ++i) {
            auto text = "xclip copy " + std::to_string(i);
            write_file(tmp / "text", text);
            auto t0 = Clock::now();
            Process p({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i", (tmp / "text").string()}, RunOptions{},
                      tmp / "xclip.err");
            check(changes.receive_blocking(got, 10s) == RecvStatus::ok && got == text, "an xclip copy was not reported");
            by_xclip.add(Clock::now() - t0);
        }
        by_xclip.print("copy -> report, 12 B (xclip, incl. its start)", 0, 44);

        // 1 MiB each way: read from xclip (incremental), and served to xclip -o (incremental).
        Stats read_big, serve_big;
        auto big = sample(1 << 20, 3);
        write_file(tmp / "big", big);
        std::unique_ptr<Process> holder;
        for (int i = 0; i < 5; ++i) {
            board->clipboard.apply_remote("reset " + std::to_string(i));
            check(eventually([&] { return board->clipboard.current() == "reset " + std::to_string(i); }), "no reset");
            auto t0 = Clock::now();
            holder = std::make_unique<Process>(
                std::vector<std::string>{"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i", (tmp / "big").string()},
                RunOptions{}, tmp / "xclip.err");
            check(eventually([&] { return board->clipboard.current() == big; }, 20s), "1 MiB was not read");
            read_big.add(Clock::now() - t0);
        }
        read_big.print("1 MiB copied by xclip -> current()", 0, 44);
        board->clipboard.apply_remote(big);
        check(eventually([&] { return run({"/usr/bin/xclip", "-selection", "clipboard", "-o"}).out == big; }, 20s),
              "1 MiB was not served");
        for (int i = 0; i < 5; ++i) {
            auto t0 = Clock::now();
            check(run({"/usr/bin/xclip", "-selection", "clipboard", "-o"}).out == big, "1 MiB was not served");
            serve_big.add(Clock::now() - t0);
        }
        serve_big.print("1 MiB served to xclip -o (incl. its start)", 0, 44);

        // Idle: the watcher holding 1 MiB of its own, then 1 MiB that xclip owns.
        idle("idle, 1 MiB written by us");
        holder = std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i", (tmp / "big").string()},
            RunOptions{}, tmp / "xclip.err");
        check(eventually([&] { return run({"/usr/bin/xclip", "-selection", "clipboard", "-o"}).out == big; }, 20s),
              "xclip did not take the selection");
        check(eventually([&] { return board->clipboard.current() == big; }, 20s), "1 MiB was not read");
        std::this_thread::sleep_for(1s);
        idle("idle, 1 MiB owned by xclip");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "clip bench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
