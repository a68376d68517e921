// The Windows tray: a notification-area icon (Shell_NotifyIconW) owned by a hidden top-level window,
// whose message loop is the tray app's event loop. A hidden top-level window, rather than a
// message-only one, because only top-level windows hear the "TaskbarCreated" broadcast that follows
// a restart of Explorer, when every icon has to be added again.
#include "tray/win32.hpp"

#include "base/log.hpp"
#include "base/utf16.hpp"
#include "base/win32.hpp"

#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace karvo::tray {

namespace {

constexpr UINT wake_message = WM_APP;       // posted functions are waiting
constexpr UINT icon_message = WM_APP + 1;   // the notification area reports a click on the icon

// NOTIFYICONDATAW::szTip holds 128 units with the terminating NUL.
constexpr std::size_t tooltip_units = 127;

void append_items(HMENU parent, const Menu& menu, std::vector<std::string>& ids, Result<void>& status)
{
    for (const Item& item : menu) {
        if (!status) return;
        if (item.kind == Item::Kind::separator) {
            if (!AppendMenuW(parent, MF_SEPARATOR, 0, nullptr)) status = win32::last_error("AppendMenuW");
            continue;
        }
        std::wstring label = menu_label(item.label);
        UINT flags = MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED);
        if (item.kind == Item::Kind::submenu) {
            HMENU sub = CreatePopupMenu();
            if (!sub) {
                status = win32::last_error("CreatePopupMenu");
                return;
            }
            append_items(sub, item.children, ids, status);
            // Once appended, the submenu is destroyed with its parent.
            if (!AppendMenuW(parent, flags | MF_POPUP, reinterpret_cast<UINT_PTR>(sub), label.c_str())) {
                if (status) status = win32::last_error("AppendMenuW");
                DestroyMenu(sub);
            }
            continue;
        }
        if (item.kind == Item::Kind::check) flags |= item.checked ? MF_CHECKED : MF_UNCHECKED;
        UINT command = first_command + static_cast<UINT>(ids.size());
        ids.push_back(item.id);
        if (!AppendMenuW(parent, flags, command, label.c_str())) status = win32::last_error("AppendMenuW");
    }
}

void collect_ids(const Menu& menu, std::vector<std::string>& ids)
{
    for (const Item& item : menu) {
        if (item.kind == Item::Kind::separator) continue;
        if (item.kind == Item::Kind::submenu) collect_ids(item.children, ids);
        else ids.push_back(item.id);
    }
}

// The window belongs to the thread that opens the tray, so that thread must also be the one that
// calls `run` (the main thread of the tray app).
class WindowsTray final : public Platform {
public:
    WindowsTray() = default;
    WindowsTray(const WindowsTray&) = delete;
    WindowsTray& operator=(const WindowsTray&) = delete;

    ~WindowsTray() override
    {
        remove_icon();
        if (icon_) DestroyIcon(icon_);
        if (window_) DestroyWindow(window_);
    }

    Result<void> open()
    {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = &WindowsTray::window_proc;
        wc.hInstance = instance;
        wc.lpszClassName = tray_window_class;
        if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            return win32::last_error("RegisterClassExW");
        window_ = CreateWindowExW(0, tray_window_class, L"karvo", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                  instance, this);
        if (!window_) return win32::last_error("CreateWindowExW");
        taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
        return {};
    }

    void post(std::function<void()> fn) override
    {
        std::lock_guard lock(m_);
        posted_.push_back(std::move(fn));
        if (wake_pending_) return;
        // One wake-up message drains everything queued so far. If it cannot be posted (the thread's
        // message queue is full) the next post tries again.
        wake_pending_ = PostMessageW(window_, wake_message, 0, 0) != 0;
    }

    void on_click(std::function<void(const std::string& id)> fn) override { click_ = std::move(fn); }

    int run(std::function<void()> started) override
    {
        if (started) started();
        MSG msg;
        for (;;) {
            BOOL got = GetMessageW(&msg, nullptr, 0, 0);
            if (got == 0) return static_cast<int>(msg.wParam);
            if (got == -1) {
                log::error(log::karvo, "tray: " + win32::last_error("GetMessageW").to_string());
                return 1;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    void exit(int code) override { PostQuitMessage(code); }

    Result<void> create_icon(const Picture& picture, const std::string& tooltip, const Menu& menu) override
    {
        KARVO_TRY_ASSIGN(HICON icon, make_icon(picture));
        if (icon_) DestroyIcon(icon_);
        icon_ = icon;
        tooltip_ = tooltip_text(tooltip);
        replace_menu(menu);
        KARVO_TRY(add_icon());
        shown_ = true;
        return {};
    }

    void set_menu(const Menu& menu) override
    {
        // The popup is built from the model each time it opens, so a status that arrives while the
        // menu is open never pulls the menu out from under the user. Without an icon the model is
        // only kept.
        replace_menu(menu);
    }

    void set_tooltip(const std::string& tooltip) override
    {
        tooltip_ = tooltip_text(tooltip);
        if (!shown_) return;
        NOTIFYICONDATAW nid = icon_data(NIF_TIP | NIF_SHOWTIP);
        Shell_NotifyIconW(NIM_MODIFY, &nid);
    }

    void set_picture(const Picture& picture) override
    {
        if (!shown_) return;
        auto icon = make_icon(picture);
        if (!icon) return;
        HICON old = std::exchange(icon_, *icon);
        NOTIFYICONDATAW nid = icon_data(NIF_ICON);
        Shell_NotifyIconW(NIM_MODIFY, &nid);
        if (old) DestroyIcon(old);
    }

    void remove_icon() override
    {
        if (!shown_) return;
        shown_ = false;
        NOTIFYICONDATAW nid = icon_data(0);
        Shell_NotifyIconW(NIM_DELETE, &nid);
    }

private:
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
    {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<WindowsTray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self && self->window_ == window) {
            if (auto handled = self->handle(message, wparam, lparam)) return *handled;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    std::optional<LRESULT> handle(UINT message, WPARAM wparam, LPARAM lparam)
    {
        if (message == wake_message) {
            run_posted();
            return 0;
        }
        if (message == icon_message) {
            icon_event(wparam, lparam);
            return 0;
        }
        if (message == WM_COMMAND && HIWORD(wparam) == 0 && lparam == 0) {
            command(LOWORD(wparam), ids_);
            return 0;
        }
        if (message == WM_CLOSE) return 0;  // the window lives as long as the tray; only `exit` ends the loop
        if (taskbar_created_ && message == taskbar_created_) {
            // Explorer started again and knows no icons: add ours anew.
            if (shown_) add_icon();
            return 0;
        }
        return std::nullopt;
    }

    void run_posted()
    {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(m_);
            batch.swap(posted_);
            wake_pending_ = false;
        }
        for (auto& fn : batch) {
            try {
                fn();
            } catch (const std::exception& e) {
                log::error(log::karvo, std::string("tray: a posted function failed: ") + e.what());
            }
        }
    }

    void icon_event(WPARAM wparam, LPARAM lparam)
    {
        if (version4_) {
            // NOTIFYICON_VERSION_4: the event in the low word, the anchor point in wparam.
            UINT event = LOWORD(lparam);
            if (event == WM_CONTEXTMENU || event == NIN_SELECT || event == NIN_KEYSELECT)
                show_menu(GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam));
            return;
        }
        UINT event = static_cast<UINT>(lparam);
        if (event == WM_RBUTTONUP || event == WM_LBUTTONUP) {
            POINT at{};
            GetCursorPos(&at);
            show_menu(at.x, at.y);
        }
    }

    void show_menu(int x, int y)
    {
        auto popup = build_popup_menu(menu_);
        if (!popup) {
            log::warn(log::karvo, "tray menu: " + popup.error().to_string());
            return;
        }
        // Without the foreground, the menu would not close when the user clicks elsewhere.
        SetForegroundWindow(window_);
        UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
        int chosen = TrackPopupMenu(popup->menu, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY,
                                    x, y, 0, window_, nullptr);
        PostMessageW(window_, WM_NULL, 0, 0);
        DestroyMenu(popup->menu);
        if (chosen > 0) command(static_cast<UINT>(chosen), popup->ids);
    }

    void command(UINT id, const std::vector<std::string>& ids)
    {
        if (id < first_command || id - first_command >= ids.size()) return;
        std::string item = ids[id - first_command];  // a copy: the callback may replace the menu
        if (!item.empty() && click_) click_(item);
    }

    void replace_menu(const Menu& menu)
    {
        menu_ = menu;
        ids_ = command_ids(menu_);
    }

    NOTIFYICONDATAW icon_data(UINT flags) const
    {
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof(nid);
        nid.hWnd = window_;
        nid.uID = tray_icon_id;
        nid.uFlags = flags;
        nid.uCallbackMessage = icon_message;
        nid.hIcon = icon_;
        std::memcpy(nid.szTip, tooltip_.c_str(), (tooltip_.size() + 1) * sizeof(wchar_t));
        return nid;
    }

    Result<void> add_icon()
    {
        NOTIFYICONDATAW nid = icon_data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
        if (!Shell_NotifyIconW(NIM_ADD, &nid)) {
            if (GetLastError() == ERROR_SUCCESS)
                return Error::msg("the notification area refused the icon (is a taskbar running?)");
            return win32::last_error("Shell_NotifyIconW");
        }
        nid.uVersion = NOTIFYICON_VERSION_4;
        version4_ = Shell_NotifyIconW(NIM_SETVERSION, &nid) != 0;
        return {};
    }

    HWND window_ = nullptr;
    UINT taskbar_created_ = 0;

    std::mutex m_;
    std::deque<std::function<void()>> posted_;
    bool wake_pending_ = false;

    std::function<void(const std::string&)> click_;
    Menu menu_;
    std::vector<std::string> ids_;
    HICON icon_ = nullptr;
    std::wstring tooltip_;
    bool shown_ = false;
    bool version4_ = false;
};

}  // namespace

std::wstring menu_label(const std::string& utf8)
{
    std::wstring out;
    for (wchar_t c : win32::wide(utf8)) {
        if (c == L'&') out += L"&&";
        else if (c == L'\t') out += L' ';
        else out += c;
    }
    return out;
}

std::wstring tooltip_text(const std::string& utf8)
{
    std::u16string units = utf16::from_utf8(utf8);
    units.resize(std::min(units.size(), units.find(u'\0')));  // the tip is a C string
    std::u16string_view kept = utf16::truncate(units, tooltip_units);
    return std::wstring(kept.begin(), kept.end());
}

std::vector<std::string> command_ids(const Menu& menu)
{
    std::vector<std::string> ids;
    collect_ids(menu, ids);
    return ids;
}

Result<PopupMenu> build_popup_menu(const Menu& menu)
{
    PopupMenu popup;
    popup.menu = CreatePopupMenu();
    if (!popup.menu) return win32::last_error("CreatePopupMenu");
    Result<void> status;
    append_items(popup.menu, menu, popup.ids, status);
    if (!status) {
        DestroyMenu(popup.menu);
        return std::move(status).error().context("building the tray menu");
    }
    return popup;
}

Result<HICON> make_icon(const Picture& picture)
{
    constexpr int n = Picture::size;
    if (picture.rgba.size() != std::size_t(n * n * 4)) return Error::msg("the tray picture is not 32 × 32 RGBA");

    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = n;
    info.bmiHeader.biHeight = -n;  // top-down, like the picture
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP color = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (!color || !bits) return win32::last_error("CreateDIBSection");

    // Colour as BGRA with straight alpha; the mask (one bit a pixel, rows of 16-bit words) marks
    // the fully transparent pixels for whatever draws without alpha.
    auto* bgra = static_cast<std::uint8_t*>(bits);
    std::vector<std::uint8_t> mask(n * n / 8, 0);
    for (int i = 0; i < n * n; ++i) {
        const std::uint8_t* px = &picture.rgba[std::size_t(i) * 4];
        bgra[i * 4 + 0] = px[2];
        bgra[i * 4 + 1] = px[1];
        bgra[i * 4 + 2] = px[0];
        bgra[i * 4 + 3] = px[3];
        if (px[3] == 0) mask[std::size_t(i / 8)] |= std::uint8_t(0x80 >> (i % 8));
    }
    GdiFlush();
    HBITMAP mask_bitmap = CreateBitmap(n, n, 1, 1, mask.data());
    if (!mask_bitmap) {
        Error e = win32::last_error("CreateBitmap");
        DeleteObject(color);
        return e;
    }
    ICONINFO icon_info{};
    icon_info.fIcon = TRUE;
    icon_info.hbmMask = mask_bitmap;
    icon_info.hbmColor = color;
    HICON icon = CreateIconIndirect(&icon_info);
    Result<HICON> result = icon ? Result<HICON>(icon) : Result<HICON>(win32::last_error("CreateIconIndirect"));
    // The icon holds copies of both bitmaps.
    DeleteObject(mask_bitmap);
    DeleteObject(color);
    return result;
}

Result<std::unique_ptr<Platform>> open_platform()
{
    auto tray = std::make_unique<WindowsTray>();
    KARVO_TRY(tray->open());
    return std::unique_ptr<Platform>(std::move(tray));
}

}  // namespace karvo::tray
