// The tray's event loop on a real session bus: what a tray host sees and what its clicks do.
#include "base/log.hpp"
#include "support/support.hpp"
#include "tray/bus/bus.hpp"
#include "tray/tray.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace karvo;
using namespace karvo::test;
using namespace std::chrono_literals;

namespace {

// Waits until the tray shows the menu of `status`.
bool shows(ItemClient& client, const daemon::Status& status)
{
    // Ids are stripped so only content is compared. The check retries because a publish reaches
    // the bus asynchronously.
    auto want = without_ids(tray::menu(status));
    return eventually([&] { return as_menu(client.layout()) == want; });
}

// Moves the alpha byte of each RGBA pixel to the front: {r, g, b, a} becomes {a, r, g, b}, the
// order IconPixmap carries.
std::vector<std::uint8_t> argb(const tray::Picture& p)
{
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < p.rgba.size(); i += 4) out.insert(out.end(), {p.rgba[i + 3], p.rgba[i], p.rgba[i + 1], p.rgba[i + 2]});
    return out;
}

}  // namespace

TEST(TrayApp, ShowsEachStateOnTheBus)
{
    Watcher watcher;
    TrayLoop loop(signed_out_status());
    auto service = watcher.first_item();
    // The expected name carries this process's PID and the suffix "-1".
    EXPECT_EQ(service, "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1");
    ItemClient client(service);
    EXPECT_EQ(client.string_property("Id"), "karvo");
    EXPECT_EQ(client.string_property("Category"), "ApplicationStatus");
    EXPECT_EQ(client.string_property("Status"), "Active");

    auto waiting = signed_out_status();
    waiting.login_url = "http://coord.test/signin/abc";
    auto paused = signed_in_status();
    paused.paused = true;
    // Starting from 0, every publish must raise the menu revision strictly, the first one
    // included.
    std::uint32_t revision = 0;
    for (const auto& status : {signed_out_status(), waiting, signed_in_status(), paused}) {
        loop.publish(status);
        EXPECT_TRUE(shows(client, status)) << tray::menu(status).front().label;
        EXPECT_TRUE(eventually([&] { return client.tooltip() == tray::tooltip(status); }));
        // Checked without retrying, only once the tooltip has already caught up.
        EXPECT_EQ(client.pixmap_argb(), argb(tray::icon(status.user && !status.paused)));
        auto now = client.revision();
        EXPECT_GT(now, revision);
        revision = now;
    }

    // Labels keep a literal "_" by doubling it, as dbusmenu reads "_" as a mnemonic marker.
    auto root = client.layout();
    // find matches unescaped labels; the label as sent has the underscore doubled.
    const auto* peer = root.find("○ beta_box  —  offline");
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->text("label"), "○ beta__box  —  offline");
    EXPECT_EQ(std::get<bool>(peer->props.at("enabled")), false);
    const auto* pause = root.find("Pause sync");
    ASSERT_NE(pause, nullptr);
    EXPECT_EQ(pause->text("toggle-type"), "checkmark");
    // A toggle-state of 1 means checked; the last status published was the paused one.
    EXPECT_EQ(std::get<std::int32_t>(pause->props.at("toggle-state")), 1);
    EXPECT_EQ(root.find("Agents (MCP)")->text("children-display"), "submenu");
}

namespace {

struct ClickCase {
    const char* name;
    daemon::Status status;
    const char* label;
    int clicks;
    std::vector<std::string> commands;
    // Links build up over the whole run, so each case lists the links of earlier cases too.
    std::vector<std::string> links;  // every link opened so far
};

}  // namespace

TEST(TrayApp, ClicksActOnTheLatestStatus)
{
    auto waiting = signed_out_status();
    waiting.login_url = "http://coord.test/signin/abc";
    auto in = signed_in_status();  // agents may write, not read; not paused
    auto paused = in;
    paused.paused = true;
    auto no_console = in;
    no_console.console_url.reset();

    // Cases run in order on one loop. When console_url is absent, the expected link is the admin
    // page under the server address.
    const std::vector<ClickCase> cases = {
        {"sign in", signed_out_status(), "Log in…", 1, {"login"}, {}},
        {"open the waiting sign-in", waiting, "Open sign-in page…", 1, {}, {"http://coord.test/signin/abc"}},
        {"restart sign-in", waiting, "Restart sign-in", 1, {"login"}, {"http://coord.test/signin/abc"}},
        {"pause", in, "Pause sync", 1, {"pause true"}, {"http://coord.test/signin/abc"}},
        {"resume", paused, "Pause sync", 1, {"pause false"}, {"http://coord.test/signin/abc"}},
        {"let agents read", in, "Agents may read clips", 1, {"agent-access read=true write=true"},
         {"http://coord.test/signin/abc"}},
        // Twice before the daemon answers: the same request twice, from the last reported status.
        {"forbid agent writes", in, "Agents may write clips", 2,
         {"agent-access read=false write=false", "agent-access read=false write=false"},
         {"http://coord.test/signin/abc"}},
        {"console", in, "Admin console…", 1, {}, {"http://coord.test/signin/abc", "http://coord.test/console/ana"}},
        {"console without a link", no_console, "Admin console…", 1, {},
         {"http://coord.test/signin/abc", "http://coord.test/console/ana", "http://coord.test/admin"}},
        {"an information line", in, "This device: desk", 1, {},
         {"http://coord.test/signin/abc", "http://coord.test/console/ana", "http://coord.test/admin"}},
        {"log out", in, "Log out", 1, {"logout"},
         {"http://coord.test/signin/abc", "http://coord.test/console/ana", "http://coord.test/admin"}},
    };

    Watcher watcher;
    TrayLoop loop(signed_out_status());
    ItemClient client(watcher.first_item());
    for (const auto& c : cases) {
        loop.publish(c.status);
        // Waiting for the new menu first makes clicks hit the items of this status. next_command
        // waits up to 10s and gives nullopt on timeout, which fails the comparison.
        ASSERT_TRUE(shows(client, c.status)) << c.name;
        for (int i = 0; i < c.clicks; ++i) ASSERT_TRUE(client.click(c.label)) << c.name;
        for (const auto& want : c.commands) EXPECT_EQ(loop.next_command(), want) << c.name;
        EXPECT_TRUE(eventually([&] { return loop.opened_links() == c.links; }, 5s)) << c.name;
    }

    // Quit: the command goes out (nothing stray before it), the icon leaves the bus, the loop ends with 0.
    ASSERT_TRUE(client.click("Quit karvo"));
    // "quit" must be the next command, so nothing unexpected was queued before it.
    EXPECT_EQ(loop.next_command(), "quit");
    EXPECT_EQ(loop.join(), 0);
    // Once the loop has ended, the item's bus name must be released.
    EXPECT_FALSE(name_has_owner(client.service()));
}

TEST(TrayApp, OutlivesTheDaemon)
{
    Watcher watcher;
    TrayLoop loop(signed_out_status());
    ItemClient client(watcher.first_item());
    auto last = signed_in_status();
    last.error = "karvo stopped: saving state.json: No space left on device (os error 28)";
    loop.publish(last);
    ASSERT_TRUE(shows(client, last));

    // The daemon ends: its status cell loses its writer and its command queue its reader.
    loop.end_daemon();
    // After end_daemon the last error stays in the menu, behind a warning sign.
    EXPECT_NE(client.layout().find("⚠ " + *last.error), nullptr);
    ASSERT_TRUE(client.click("Pause sync"));  // dropped, and nothing waits for room
    // Neither click may block even though nothing reads commands any more.
    ASSERT_TRUE(client.click("Quit karvo"));
    EXPECT_EQ(loop.join(), 0);
}

TEST(TrayApp, WithoutASystemTrayTheLoopRunsOn)
{
    std::mutex m;
    std::vector<std::string> lines;
    // The sink takes a lock because lines may be logged from the loop's threads.
    log::set_extra_sink([&](const std::string& line) {
        std::lock_guard lock(m);
        lines.push_back(line);
    });
    {
        TrayLoop loop(signed_out_status());
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(m);
            return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
                return l.find("ERROR karvo: tray icon: no system tray on this desktop") != std::string::npos;
            });
        }));
        loop.publish(signed_in_status());
        std::atomic<bool> ran = false;
        loop.post([&] { ran = true; });
        EXPECT_TRUE(eventually([&] { return ran.load(); }));
    }
    // Reset after the loop's scope ends, so the sink, which captures these locals, is no longer
    // called.
    log::set_extra_sink({});
}
