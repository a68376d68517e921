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
#include <functional>
#include <memory>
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

// How one desktop clipboard is driven: its name in the figures, an owner of our own that takes the
// selection with a text (and when it asked), and the real programs that copy a file and paste.
struct Desk {
    const char* name;
    std::function<std::pair<std::shared_ptr<void>, Clock::time_point>(const std::string&)> own;
    std::function<std::unique_ptr<Process>(const fs::path&)> copy;
    std::function<std::string()> paste;
};

std::string label(const Desk& d, const std::string& what) { return std::string(d.name) + " " + what; }

void figures(const Desk& d)
{
    TempDir tmp;
    // A baseline text on the clipboard at start: once it is read, the first read is behind us.
    auto baseline = d.own("baseline").first;
    auto board = clip::system();
    check(board.has_value(), "the desktop clipboard did not open");
    check(eventually([&] { return board->clipboard.current() == "baseline"; }), "the baseline was not read");
    baseline.reset();
    auto& changes = board->changes;
    std::string got;

    // Copy → report: an owner in this process takes the selection; timed from its request.
    Stats small;
    for (int i = 0; i < 100; ++i) {
        auto text = "bench copy " + std::to_string(i);
        auto [owner, t0] = d.own(text);
        check(changes.receive_blocking(got, 10s) == RecvStatus::ok && got == text, "a copy was not reported");
        small.add(Clock::now() - t0);
    }
    small.print(label(d, "copy -> report, 14 B (own owner)").c_str(), 5, 44);
    std::printf("%-44s p95    %8.3f ms\n", "", small.pct(0.95));

    // Copy → report with a real program, its start included.
    Stats by_program;
    for (int i = 0; i < 10; ++i) {
        auto text = "program copy " + std::to_string(i);
        write_file(tmp / "text", text);
        auto t0 = Clock::now();
        auto p = d.copy(tmp / "text");
        check(changes.receive_blocking(got, 10s) == RecvStatus::ok && got == text, "a program's copy was not reported");
        by_program.add(Clock::now() - t0);
    }
    by_program.print(label(d, "copy -> report (program, incl. start)").c_str(), 0, 44);

    // 1 MiB each way.
    Stats read_big, serve_big;
    auto big = sample(1 << 20, '3');
    write_file(tmp / "big", big);
    std::unique_ptr<Process> holder;
    for (int i = 0; i < 5; ++i) {
        board->clipboard.apply_remote("reset " + std::to_string(i));
        check(eventually([&] { return board->clipboard.current() == "reset " + std::to_string(i); }), "no reset");
        auto t0 = Clock::now();
        holder = d.copy(tmp / "big");
        check(eventually([&] { return board->clipboard.current() == big; }, 20s), "1 MiB was not read");
        read_big.add(Clock::now() - t0);
    }
    read_big.print(label(d, "1 MiB copied by a program -> current()").c_str(), 0, 44);
    board->clipboard.apply_remote(big);
    check(eventually([&] { return d.paste() == big; }, 20s), "1 MiB was not served");
    for (int i = 0; i < 5; ++i) {
        auto t0 = Clock::now();
        check(d.paste() == big, "1 MiB was not served");
        serve_big.add(Clock::now() - t0);
    }
    serve_big.print(label(d, "1 MiB pasted by a program (incl. start)").c_str(), 0, 44);

    // Idle: the watcher holding 1 MiB of its own, then 1 MiB that a program owns.
    idle(label(d, "idle, 1 MiB written by us").c_str());
    holder = d.copy(tmp / "big");
    check(eventually([&] { return d.paste() == big && board->clipboard.current() == big; }, 20s), "1 MiB was not read");
    std::this_thread::sleep_for(1s);
    idle(label(d, "idle, 1 MiB owned by a program").c_str());
}

template <class Owner, class Options>
std::pair<std::shared_ptr<void>, Clock::time_point> own(Options o)
{
    auto t0 = Clock::now();
    return {std::make_shared<Owner>(std::move(o)), t0};
}

// X11 on an Xvfb, with xclip.
void x11_figures()
{
    Xvfb xvfb;
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    figures(Desk{
        "X11",
        [](const std::string& text) { return own<TestOwner>(OwnerOptions{text}); },
        [](const fs::path& file) {
            return std::make_unique<Process>(
                std::vector<std::string>{"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i", file.string()},
                RunOptions{}, file.string() + ".err");
        },
        [] {
            return run({"/usr/bin/xclip", "-selection", "clipboard", "-o"}).out;
        },
    });
    ::unsetenv("DISPLAY");
}

// Wayland on a headless sway, with wl-copy and wl-paste.
void wayland_figures()
{
    Sway sway;
    for (const auto& [name, value] : sway.env()) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    figures(Desk{
        "Wayland",
        [](const std::string& text) {
            auto owner = std::make_shared<WaylandOwner>(WaylandOffer{.text = text});
            auto t0 = owner->set_at();
            return std::pair<std::shared_ptr<void>, Clock::time_point>{owner, t0};
        },
        [](const fs::path& file) {
            return std::make_unique<Process>(
                std::vector<std::string>{"/bin/sh", "-c", "exec /usr/bin/wl-copy --foreground < \"$0\"", file.string()},
                RunOptions{}, file.string() + ".err");
        },
        [] {
            return run({"/usr/bin/wl-paste", "--no-newline"}).out;
        },
    });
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
