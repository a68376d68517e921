// The tray's menu, tooltip and picture: pure functions of the status.
#include "tray/tray.hpp"

#include <algorithm>

namespace karvo::tray {

namespace {

// The signed-in user takes priority, and the paused flag only picks the prefix; without a user, a
// pending login_url means sign-in has started.
std::string status_line(const daemon::Status& s)
{
    if (s.user) return (s.paused ? "Paused · " : "Syncing · ") + *s.user;
    return s.login_url ? "Waiting for sign-in…" : "Signed out";
}

std::string peer_line(const daemon::PeerStatus& p)
{
    // Connected outranks online, so a peer that is both gets the filled mark and the word
    // "connected".
    const char* mark = p.connected ? "●" : p.online ? "◐" : "○";
    const char* word = p.connected ? "connected" : p.online ? "online" : "offline";
    return std::string(mark) + " " + p.name + "  —  " + word;
}

}  // namespace

// The header lines always come first and "quit" always comes last; the block between them is
// chosen by user first, then login_url. The ids given here are the strings that clicks report
// back.
Menu menu(const daemon::Status& s)
{
    Menu m;
    m.push_back(info(status_line(s)));
    m.push_back(info("This device: " + s.device));
    if (s.error) m.push_back(info("⚠ " + *s.error));
    if (s.last_agent_clip) m.push_back(info("🤖 " + *s.last_agent_clip));
    m.push_back(separator());
    if (s.user) {
        std::vector<Item> devices;
        for (const auto& p : s.peers) devices.push_back(info(peer_line(p)));
        // The placeholder keeps the submenu from being empty, while its title still counts real
        // peers, for example "Devices (0)".
        if (devices.empty()) devices.push_back(info("No other devices yet"));
        m.push_back(submenu("Devices (" + std::to_string(s.peers.size()) + ")", std::move(devices)));
        m.push_back(check("pause", "Pause sync", s.paused));
        m.push_back(submenu("Agents (MCP)", {check("agent-read", "Agents may read clips", s.agent_read),
                                             check("agent-write", "Agents may write clips", s.agent_write)}));
        m.push_back(action("console", "Admin console…"));
        m.push_back(separator());
        m.push_back(action("logout", "Log out"));
    } else if (s.login_url) {
        m.push_back(action("continue-login", "Open sign-in page…"));
        m.push_back(action("login", "Restart sign-in"));
    } else {
        m.push_back(action("login", "Log in…"));
    }
    m.push_back(separator());
    m.push_back(action("quit", "Quit karvo"));
    return m;
}

std::string tooltip(const daemon::Status& s)
{
    if (!s.user) return "karvo — signed out";
    if (s.paused) return "karvo — paused";
    // Only online peers are counted, not connected ones: with 3 peers of which 2 are online, the
    // tooltip reads "karvo — 2 of 3 devices online".
    auto online = std::count_if(s.peers.begin(), s.peers.end(), [](const auto& p) { return p.online; });
    return "karvo — " + std::to_string(online) + " of " + std::to_string(s.peers.size()) + " devices online";
}

namespace {

struct Rgb {
    std::uint8_t r, g, b;
};

// In the rounded rectangle with inclusive corners (x0, y0)–(x1, y1) and corner radius r.
bool in_rounded(int x, int y, int x0, int y0, int x1, int y1, int r)
{
    // Each point is measured against its nearest point on the rectangle shrunk by r. With x0=13,
    // x1=28 and r=4 the clamp range is 17..24, so x=13 gives dx=-4.
    int dx = x - std::clamp(x, x0 + r, x1 - r);
    int dy = y - std::clamp(y, y0 + r, y1 - r);
    return dx * dx + dy * dy <= r * r;
}

}  // namespace

Picture icon(bool active)
{
    const Rgb main = active ? Rgb{59, 91, 219} : Rgb{134, 142, 150};
    // Halving and adding 60 stays at or below 187, so it fits a byte; grey 134 becomes 127.
    auto outline_of = [](std::uint8_t c) { return static_cast<std::uint8_t>(c / 2 + 60); };
    const Rgb outline{outline_of(main.r), outline_of(main.g), outline_of(main.b)};

    Picture pic;
    for (int y = 0; y < Picture::size; ++y) {
        for (int x = 0; x < Picture::size; ++x) {
            const Rgb* c = nullptr;
            // The main rectangle is tested first and so covers the overlap. The second test draws
            // a ring: the outer rectangle minus the inner one.
            if (in_rounded(x, y, 13, 3, 28, 22, 4)) c = &main;
            else if (in_rounded(x, y, 3, 8, 18, 28, 4) && !in_rounded(x, y, 6, 11, 15, 25, 2)) c = &outline;
            if (!c) continue;
            // Pixels are stored row-major at 4 bytes each, so (x=1, y=2) starts at (2*32+1)*4 =
            // 260.
            auto* px = &pic.rgba[static_cast<std::size_t>((y * Picture::size + x) * 4)];
            px[0] = c->r;
            px[1] = c->g;
            px[2] = c->b;
            px[3] = 255;
        }
    }
    return pic;
}

}  // namespace karvo::tray
