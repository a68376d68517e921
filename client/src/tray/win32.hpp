// The building blocks of the Windows tray, shared by its platform code and its tests.
#pragma once

#include "tray/platform.hpp"

#include <windows.h>

#include <string>
#include <vector>

namespace karvo::tray {

// The class of the tray's hidden window.
inline constexpr wchar_t tray_window_class[] = L"karvo_tray";

// The id of the icon among the window's notification-area icons.
inline constexpr UINT tray_icon_id = 1;

// The command id of the first menu item; the others follow in menu order, depth first.
inline constexpr UINT first_command = 1;

// A popup menu made from `Menu`, and what its command ids stand for: command first_command + i is
// the item whose id is ids[i] (empty for lines that only inform). The caller destroys `menu`.
struct PopupMenu {
    HMENU menu = nullptr;
    std::vector<std::string> ids;
};
Result<PopupMenu> build_popup_menu(const Menu& menu);

// The ids of the commands of a menu, as build_popup_menu numbers them, without making the menu.
std::vector<std::string> command_ids(const Menu& menu);

// A menu label as the menu functions want it: "&" doubled (a single one marks a mnemonic) and tabs
// made spaces (a tab starts the accelerator column).
std::wstring menu_label(const std::string& utf8);

// The tooltip as the notification area holds it: at most 127 UTF-16 units, never half a character.
std::wstring tooltip_text(const std::string& utf8);

// An icon with the picture's colours and alpha. The caller destroys it.
Result<HICON> make_icon(const Picture& picture);

}  // namespace karvo::tray
