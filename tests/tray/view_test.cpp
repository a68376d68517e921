// The tray's menu, tooltip and icon picture for each kind of status.
#include "tray/tray.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using karvo::daemon::PeerStatus;
using karvo::daemon::Status;
using namespace karvo::tray;

namespace {

// One line per item: "- " for a disabled item, "[x] "/"[ ] " for check items, " >" after a submenu
// title with its children indented below, "(id)" after items that report clicks.
void render(const std::vector<Item>& items, const std::string& indent, std::vector<std::string>& out)
{
    // Entries are rendered depth first, with each entry's children right after it and indented by
    // two more spaces.
    for (const auto& it : items) {
        std::string line = indent;
        // A separator is written as "---", with none of the other marks.
        if (it.kind == Item::Kind::separator) {
            out.push_back(line + "---");
            continue;
        }
        if (!it.enabled) line += "- ";
        if (it.kind == Item::Kind::check) line += it.checked ? "[x] " : "[ ] ";
        line += it.label;
        if (it.kind == Item::Kind::submenu) line += " >";
        // An empty id means the entry reports no clicks, so no "(id)" is added.
        if (!it.id.empty()) line += " (" + it.id + ")";
        out.push_back(line);
        render(it.children, indent + "  ", out);
    }
}

std::vector<std::string> lines(const Menu& m)
{
    std::vector<std::string> out;
    render(m, "", out);
    return out;
}

// A device and server but no user, which the menu treats as signed out.
Status signed_out()
{
    Status s;
    s.server = "https://coord.example";
    s.device = "desk";
    return s;
}

// The same status with a user added, which makes it signed in.
Status signed_in(std::vector<PeerStatus> peers = {})
{
    Status s = signed_out();
    s.user = "ana@example.com";
    s.peers = std::move(peers);
    return s;
}

struct MenuCase {
    const char* name;
    Status status;
    std::vector<std::string> expected;
};

}  // namespace

TEST(TrayMenu, FollowsTheStatus)
{
    Status waiting = signed_out();
    waiting.login_url = "https://coord.example/signin/abc";

    Status failed = signed_out();
    failed.error = "karvo stopped: saving state.json: disk full";

    // Going by the expected marks, the PeerStatus fields are a name, a platform, online, then
    // connected: Zed (true, true) reads connected, alpha (true, false) online, and beta (false,
    // false) offline.
    Status busy = signed_in({{"Zed", "linux", true, true}, {"alpha", "windows", true, false}, {"beta", "linux", false, false}});
    busy.agent_read = true;
    busy.error = "sign-in failed";
    busy.last_agent_clip = "Agent on Zed wrote to the clipboard at 14:05 UTC";
    busy.login_url = "https://coord.example/signin/stale";  // signed in wins over a leftover link

    Status paused = signed_in();
    paused.paused = true;
    paused.agent_write = true;

    const MenuCase cases[] = {
        {"never signed in",
         signed_out(),
         {"- Signed out", "- This device: desk", "---", "Log in… (login)", "---", "Quit karvo (quit)"}},
        {"waiting for the browser",
         waiting,
         {"- Waiting for sign-in…", "- This device: desk", "---", "Open sign-in page… (continue-login)",
          "Restart sign-in (login)", "---", "Quit karvo (quit)"}},
        {"signed out with an error",
         failed,
         {"- Signed out", "- This device: desk", "- ⚠ karvo stopped: saving state.json: disk full", "---",
          "Log in… (login)", "---", "Quit karvo (quit)"}},
        {"signed in with peers",
         busy,
         {"- Syncing · ana@example.com", "- This device: desk", "- ⚠ sign-in failed",
          "- 🤖 Agent on Zed wrote to the clipboard at 14:05 UTC", "---", "Devices (3) >",
          "  - ● Zed  —  connected", "  - ◐ alpha  —  online", "  - ○ beta  —  offline", "[ ] Pause sync (pause)",
          "Agents (MCP) >", "  [x] Agents may read clips (agent-read)", "  [ ] Agents may write clips (agent-write)",
          "Admin console… (console)", "---", "Log out (logout)", "---", "Quit karvo (quit)"}},
        {"paused with no peers",
         paused,
         {"- Paused · ana@example.com", "- This device: desk", "---", "Devices (0) >", "  - No other devices yet",
          "[x] Pause sync (pause)", "Agents (MCP) >", "  [ ] Agents may read clips (agent-read)",
          "  [x] Agents may write clips (agent-write)", "Admin console… (console)", "---", "Log out (logout)", "---",
          "Quit karvo (quit)"}},
    };
    // Each case is compared as the whole list of rendered lines, so the order of entries, their
    // marks and their ids all count.
    for (const auto& c : cases) EXPECT_EQ(lines(menu(c.status)), c.expected) << c.name;
}

TEST(TrayMenu, ConnectedWinsOverOnlineInThePeerMark)
{
    // Connected but not listed online by the server still reads "connected".
    auto m = menu(signed_in({{"solo", "linux", false, true}}));
    // The first submenu is Devices, since it comes before Agents (MCP) in every signed-in menu.
    auto devices = std::find_if(m.begin(), m.end(), [](const Item& i) { return i.kind == Item::Kind::submenu; });
    ASSERT_NE(devices, m.end());
    EXPECT_EQ(devices->children.at(0).label, "● solo  —  connected");
}

TEST(TrayTooltip, ThreeForms)
{
    Status paused = signed_in({{"a", "linux", true, true}});
    paused.paused = true;
    Status listed_but_signed_out = signed_out();
    listed_but_signed_out.peers = {{"a", "linux", true, true}};

    const std::pair<Status, std::string> cases[] = {
        {signed_out(), "karvo — signed out"},
        {listed_but_signed_out, "karvo — signed out"},
        {paused, "karvo — paused"},
        {signed_in(), "karvo — 0 of 0 devices online"},
        // Counted by the server's online flag: a connected peer that is not online does not count.
        {signed_in({{"a", "linux", true, true}, {"b", "linux", true, false}, {"c", "linux", false, true}}),
         "karvo — 2 of 3 devices online"},
    };
    for (const auto& [status, expected] : cases) EXPECT_EQ(tooltip(status), expected);
    // The tooltip shown before any status has arrived.
    EXPECT_STREQ(first_tooltip, "karvo");
}

namespace {

// A defaulted == lets ASSERT_EQ compare pixels directly.
struct Rgba {
    int r, g, b, a;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

Rgba pixel(const Picture& p, int x, int y)
{
    // Row-major, 32 pixels wide, 4 bytes each: pixel (1, 2) starts at byte (2·32+1)·4 = 260. at()
    // throws when the index runs past the buffer.
    const auto* px = &p.rgba.at(static_cast<std::size_t>((y * 32 + x) * 4));
    return {px[0], px[1], px[2], px[3]};
}

// The rounded rectangle as the points within distance r of its inner rectangle.
bool rounded(int x, int y, int x0, int y0, int x1, int y1, int r)
{
    // dx is how far x lies outside [x0+r, x1-r], and 0 inside that range. For (13, 3) on the front
    // card, dx = dy = 4, and 16+16 = 32 > 16, so the very corner is outside.
    int dx = std::max({x0 + r - x, 0, x - (x1 - r)});
    int dy = std::max({y0 + r - y, 0, y - (y1 - r)});
    return dx * dx + dy * dy <= r * r;
}

constexpr Rgba clear{0, 0, 0, 0};
constexpr Rgba blue{59, 91, 219, 255}, blue_outline{89, 105, 169, 255};
constexpr Rgba grey{134, 142, 150, 255}, grey_outline{127, 131, 135, 255};

}  // namespace

TEST(TrayIcon, TwoCardsByTheRoundedRectangleRule)
{
    for (bool active : {true, false}) {
        Rgba main = active ? blue : grey, outline = active ? blue_outline : grey_outline;
        auto pic = icon(active);
        ASSERT_EQ(pic.rgba.size(), 32u * 32u * 4u);
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                Rgba want = clear;
                // The front card is tested first, so it covers the back card wherever they
                // overlap. The back card is a ring: its outer rounded rectangle minus an inner one
                // of radius 2.
                if (rounded(x, y, 13, 3, 28, 22, 4)) want = main;
                else if (rounded(x, y, 3, 8, 18, 28, 4) && !rounded(x, y, 6, 11, 15, 25, 2)) want = outline;
                ASSERT_EQ(pixel(pic, x, y), want) << "active=" << active << " at " << x << "," << y;
            }
        }

        EXPECT_EQ(pixel(pic, 0, 0), clear);
        EXPECT_EQ(pixel(pic, 13, 3), clear) << "the front card's rounded corner";
        EXPECT_EQ(pixel(pic, 28, 22), clear);
        // Here dx = 6+4-3 ... at x0=3, r=4, x=3, dx is 4, and at y0=8, y=8, dy is 4, so 32 > 16
        // and the corner is clear.
        EXPECT_EQ(pixel(pic, 3, 8), clear) << "the back card's rounded corner";
        EXPECT_EQ(pixel(pic, 20, 10), main);
        // x = 17 lies within [17, 24] and y = 15 within [7, 18], so dx = dy = 0 and the front
        // card's colour wins over the ring beneath it.
        EXPECT_EQ(pixel(pic, 17, 15), main) << "the front card covers the back card's outline";
        EXPECT_EQ(pixel(pic, 4, 18), outline);
        // Inside the inner rectangle (6, 11)–(15, 25) with r = 2, both distances are 0, so the
        // point falls in the ring's hole.
        EXPECT_EQ(pixel(pic, 10, 18), clear) << "the hole of the back card";
    }
    // The active and inactive pictures must differ as whole pictures.
    EXPECT_NE(icon(true), icon(false));
}
