// What the tray app shows, and what a platform's tray provides to show it.
//
// The menu model and the picture are plain values, so the menu and icon code is portable and tested
// without a desktop. A platform turns them into its own tray icon and menu.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace karvo::tray {

// One entry of the context menu.
struct Item {
    enum class Kind {
        action,     // a plain item
        check,      // an item with a check mark
        submenu,    // a title that opens `children`
        separator,  // a line; nothing else is used
    };
    Kind kind = Kind::action;
    std::string id;     // what a click reports ("pause", "quit", …); empty for lines that only inform
    std::string label;  // UTF-8
    bool enabled = true;
    bool checked = false;        // check items only
    std::vector<Item> children;  // submenus only
    friend bool operator==(const Item&, const Item&) = default;
};
using Menu = std::vector<Item>;

// Item builders.
inline Item info(std::string label)  // a line that only informs: greyed, never clicked
{
    Item it;
    it.label = std::move(label);
    it.enabled = false;
    return it;
}
inline Item action(std::string id, std::string label)
{
    Item it;
    it.id = std::move(id);
    it.label = std::move(label);
    return it;
}
inline Item check(std::string id, std::string label, bool checked)
{
    Item it = action(std::move(id), std::move(label));
    it.kind = Item::Kind::check;
    it.checked = checked;
    return it;
}
inline Item submenu(std::string label, std::vector<Item> children)
{
    Item it;
    it.kind = Item::Kind::submenu;
    it.label = std::move(label);
    it.children = std::move(children);
    return it;
}
inline Item separator()
{
    Item it;
    it.kind = Item::Kind::separator;
    return it;
}

// A 32 × 32 picture in 8-bit RGBA, row by row from the top left.
struct Picture {
    static constexpr int size = 32;
    std::vector<std::uint8_t> rgba = std::vector<std::uint8_t>(size * size * 4, 0);
    friend bool operator==(const Picture&, const Picture&) = default;
};

// A platform's window-event loop and notification-area icon. Every method runs on the thread that
// calls `run` (the main thread), except `post`, which any thread may call.
class Platform {
public:
    virtual ~Platform() = default;

    // Never blocks: `fn` runs later on the loop's thread, in posting order.
    virtual void post(std::function<void()> fn) = 0;
    // `fn` gets the `id` of every menu item the user chooses, on the loop's thread.
    virtual void on_click(std::function<void(const std::string& id)> fn) = 0;
    // Runs the loop on the calling thread until `exit`: `started` first, then posted functions and
    // clicks as they come; sleeps in between. Returns the exit code.
    virtual int run(std::function<void()> started) = 0;
    virtual void exit(int code) = 0;

    // Shows the icon; fails when the desktop has no notification area (the message says why).
    virtual Result<void> create_icon(const Picture& picture, const std::string& tooltip, const Menu& menu) = 0;
    // Updates of a shown icon; they do nothing without one, and their failures are ignored.
    virtual void set_menu(const Menu& menu) = 0;
    virtual void set_tooltip(const std::string& tooltip) = 0;
    virtual void set_picture(const Picture& picture) = 0;
    virtual void remove_icon() = 0;
};

// This platform's tray (StatusNotifierItem on the session bus on Linux, Shell_NotifyIcon on Windows).
Result<std::unique_ptr<Platform>> open_platform();

}  // namespace karvo::tray
