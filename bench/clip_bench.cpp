// Figures for the desktop clipboards, in a private network namespace: the X11 clipboard under an Xvfb of
// its own, and (as root) the Wayland clipboard under a headless sway: how soon a copy is reported, how
// long large texts take each way, and what an idle watcher costs.
#include "clip/clipboard.hpp"
#include "stats.hpp"
#include "support/clip.hpp"
#include "support/netns.hpp"
#include "support/support.hpp"
#include "support/wayland.hpp"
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

double cpu_ms()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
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

void x11_figures()
{
    {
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
        std::printf("%-44s p95    %8.3f ms\n", "", small.pct(0.95));

        // Copy → report with xclip, process start included.
        Stats by_xclip;
        for (int i = 0; i < 10; ++i) {
            auto text = "xclip copy " + std::to_string(i);
            write_file(tmp / "text", text);
            auto t0 = Clock::now();
            Process p({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i", (tmp / "text").string()},
                      RunOptions{}, tmp / "xclip.err");
            check(changes.receive_blocking(got, 10s) == RecvStatus::ok && got == text,
                  "an xclip copy was not reported");
            by_xclip.add(Clock::now() - t0);
        }
        by_xclip.print("copy -> report, 12 B (xclip, incl. its start)", 0, 44);

        // 1 MiB each way: read from xclip (incremental), and served to xclip -o (incremental).
        Stats read_big, serve_big;
        auto big = sample(1 << 20, '3');
        write_file(tmp / "big", big);
        std::unique_ptr<Process> holder;
        for (int i = 0; i < 5; ++i) {
            board->clipboard.apply_remote("reset " + std::to_string(i));
            check(eventually([&] { return board->clipboard.current() == "reset " + std::to_string(i); }), "no reset");
            auto t0 = Clock::now();
            holder = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/xclip", "-quiet", "-selection",
                                                                        "clipboard", "-i", (tmp / "big").string()},
                                               RunOptions{}, tmp / "xclip.err");
            check(eventually([&] { return board->clipboard.current() == big; }, 20s), "1 MiB was not read");
            read_big.add(Clock::now() - t0);
        }
        read_big.print("1 MiB copied by xclip -> current()", 0, 44);
        board->clipboard.apply_remote(big);
        check(eventually(
                  [&] {
                      return run({"/usr/bin/xclip", "-selection", "clipboard", "-o"}).out == big;
                  },
                  20s),
              "1 MiB was not served");
        for (int i = 0; i < 5; ++i) {
            auto t0 = Clock::now();
            check(run({"/usr/bin/xclip", "-selection", "clipboard", "-o"}).out == big, "1 MiB was not served");
            serve_big.add(Clock::now() - t0);
        }
        serve_big.print("1 MiB served to xclip -o (incl. its start)", 0, 44);

        // Idle: the watcher holding 1 MiB of its own, then 1 MiB that xclip owns.
        idle("idle, 1 MiB written by us");
        holder = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/xclip", "-quiet", "-selection",
                                                                    "clipboard", "-i", (tmp / "big").string()},
                                           RunOptions{}, tmp / "xclip.err");
        check(eventually(
                  [&] {
                      return run({"/usr/bin/xclip", "-selection", "clipboard", "-o"}).out == big;
                  },
                  20s),
              "xclip did not take the selection");
        check(eventually([&] { return board->clipboard.current() == big; }, 20s), "1 MiB was not read");
        std::this_thread::sleep_for(1s);
        idle("idle, 1 MiB owned by xclip");
    }
    ::unsetenv("DISPLAY");
}

void wayland_figures()
{
    Sway sway;
    for (const auto& [name, value] : sway.env()) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    TempDir tmp;
    auto baseline = std::make_unique<WaylandOwner>(WaylandOffer{.text = "baseline"});
    auto board = clip::system();
    check(board.has_value(), "the Wayland clipboard did not open");
    check(eventually([&] { return board->clipboard.current() == "baseline"; }), "the baseline was not read");
    baseline.reset();
    auto& changes = board->changes;
    std::string got;

    // Copy → report: a data-control owner in this process sets the selection; timed from its request.
    Stats small;
    for (int i = 0; i < 100; ++i) {
        auto text = "bench copy " + std::to_string(i);
        WaylandOwner owner({.text = text});
        check(changes.receive_blocking(got, 10s) == RecvStatus::ok && got == text, "a copy was not reported");
        small.add(Clock::now() - owner.set_at());
    }
    small.print("Wayland copy -> report, 14 B (own owner)", 5, 44);
    std::printf("%-44s p95    %8.3f ms\n", "", small.pct(0.95));

    auto wl_copy = [&](const std::string& file) {
        return std::make_unique<Process>(
            std::vector<std::string>{"/bin/sh", "-c", "exec /usr/bin/wl-copy --foreground < \"$0\"", file},
            RunOptions{}, tmp / "wl-copy.err");
    };
    Stats by_wl_copy;
    for (int i = 0; i < 10; ++i) {
        auto text = "wl-copy " + std::to_string(i);
        write_file(tmp / "text", text);
        auto t0 = Clock::now();
        auto p = wl_copy((tmp / "text").string());
        check(changes.receive_blocking(got, 10s) == RecvStatus::ok && got == text, "a wl-copy copy was not reported");
        by_wl_copy.add(Clock::now() - t0);
    }
    by_wl_copy.print("Wayland copy -> report (wl-copy, incl. start)", 0, 44);

    Stats read_big, serve_big;
    auto big = sample(1 << 20, '5');
    write_file(tmp / "big", big);
    std::unique_ptr<Process> holder;
    for (int i = 0; i < 5; ++i) {
        board->clipboard.apply_remote("reset " + std::to_string(i));
        check(eventually([&] { return board->clipboard.current() == "reset " + std::to_string(i); }), "no reset");
        auto t0 = Clock::now();
        holder = wl_copy((tmp / "big").string());
        check(eventually([&] { return board->clipboard.current() == big; }, 20s), "1 MiB was not read");
        read_big.add(Clock::now() - t0);
    }
    read_big.print("1 MiB copied by wl-copy -> current()", 0, 44);
    board->clipboard.apply_remote(big);
    auto paste = [] { return run({"/usr/bin/wl-paste", "--no-newline"}).out; };
    check(eventually([&] { return paste() == big; }, 20s), "1 MiB was not served");
    for (int i = 0; i < 5; ++i) {
        auto t0 = Clock::now();
        check(paste() == big, "1 MiB was not served");
        serve_big.add(Clock::now() - t0);
    }
    serve_big.print("1 MiB served to wl-paste (incl. its start)", 0, 44);

    idle("Wayland idle, 1 MiB written by us");
    holder = wl_copy((tmp / "big").string());
    check(eventually([&] { return board->clipboard.current() == big && paste() == big; }, 20s), "1 MiB was not read");
    std::this_thread::sleep_for(1s);
    idle("Wayland idle, 1 MiB owned by wl-copy");
}

}  // namespace

int main()
{
    if (!entered_private_network()) return 1;
    try {
        // What this process costs with no watcher at all (the sanitizers of a debug build cost some).
        idle("idle, no clipboard open (reference)");
        x11_figures();
        if (auto why = wayland_unsupported(); why.empty())
            wayland_figures();
        else
            std::printf("Wayland: skipped (%s)\n", why.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "clip bench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
