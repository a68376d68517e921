// Chooses the desktop clipboard of a Linux session: Wayland's data-control where the compositor
// offers it (sway, KDE and other wlroots or KWin sessions), else X11 (an X session, or Xwayland on
// a compositor without data-control, such as GNOME's). KARVO_CLIPBOARD=wayland|x11 forces one.
#include "base/log.hpp"
#include "clip/clipboard.hpp"
#include "clip/desktops.hpp"

#include <cstdlib>
#include <string_view>

namespace karvo::clip {

namespace {

std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

Result<std::unique_ptr<Desktop>> open_chosen()
{
    auto choice = desktop_choice(std::getenv("KARVO_CLIPBOARD"));
    if (!choice) return std::move(choice).error();
    if (choice->forced == DesktopKind::wayland) {
        log::info(log::clip, "using the Wayland clipboard (KARVO_CLIPBOARD=wayland)",
                  {{"WAYLAND_DISPLAY", env("WAYLAND_DISPLAY")}});
        return open_wayland();
    }
    if (choice->forced == DesktopKind::x11) {
        log::info(log::clip, "using the X11 clipboard (KARVO_CLIPBOARD=x11)", {{"DISPLAY", env("DISPLAY")}});
        return open_x11();
    }
    if (!env("WAYLAND_DISPLAY").empty()) {
        auto wayland = open_wayland();
        if (wayland) {
            log::info(log::clip, "using the Wayland clipboard: the compositor offers data-control",
                      {{"WAYLAND_DISPLAY", env("WAYLAND_DISPLAY")}});
            return wayland;
        }
        std::string why = wayland.error().to_string();
        if (env("DISPLAY").empty())
            return Error::msg("no desktop clipboard: " + why +
                              ", and DISPLAY is not set for X11; set DISPLAY, or run `karvo daemon --headless`");
        log::info(log::clip, "using the X11 clipboard (Xwayland): " + why,
                  {{"WAYLAND_DISPLAY", env("WAYLAND_DISPLAY")}, {"DISPLAY", env("DISPLAY")}});
        return open_x11();
    }
    auto x11 = open_x11();
    if (x11) log::info(log::clip, "using the X11 clipboard: WAYLAND_DISPLAY is not set", {{"DISPLAY", env("DISPLAY")}});
    return x11;
}

}  // namespace

Result<DesktopChoice> desktop_choice(const char* forced)
{
    std::string_view f = forced ? forced : "";
    if (f.empty()) return DesktopChoice{};
    if (f == "wayland") return DesktopChoice{DesktopKind::wayland};
    if (f == "x11") return DesktopChoice{DesktopKind::x11};
    return Error::msg("KARVO_CLIPBOARD is \"" + std::string(f) + "\": it must be \"wayland\" or \"x11\" (or unset)");
}

Result<Pair> system() { return start_desktop(open_chosen); }

}  // namespace karvo::clip
