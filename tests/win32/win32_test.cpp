// The Windows clipboard and tray against the real Win32 API (run under Wine by run.sh).
//
// The test itself plays "another program": it puts text on the clipboard, marks it, and holds the
// clipboard open with raw Win32 calls, from its own thread and window.
#include "base/log.hpp"
#include "base/win32.hpp"
#include "clip/clipboard.hpp"
#include "tray/win32.hpp"

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace karvo;
using namespace std::chrono_literals;

// ---- a tiny assertion helper ----

namespace {

// Total failures across all tests; main compares it before and after each test to print OK or
// FAIL.
int failures = 0;

// Quotes at most the first 48 bytes, writing bytes outside printable ASCII as \x escapes, and ends
// with the full size. For example "a\nb" prints as "a\x0ab" (3 bytes).
std::string show(const std::string& s)
{
    std::ostringstream out;
    out << '"';
    for (std::size_t i = 0; i < s.size() && i < 48; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7f) out << s[i];
        else out << "\\x" << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
    }
    // A trailing ellipsis shows that more than 48 bytes were cut off.
    out << (s.size() > 48 ? "…\"" : "\"") << " (" << s.size() << " bytes)";
    return out.str();
}
// Wide text is shown as its UTF-8 form with an L in front, so both kinds read the same way in
// failure messages.
std::string show(const std::wstring& s) { return "L" + show(win32::narrow(s)); }
std::string show(const std::optional<std::string>& s) { return s ? show(*s) : "nothing"; }
std::string show(const std::optional<std::wstring>& s) { return s ? show(*s) : "nothing"; }
// Fallback for anything that streams, such as counts and bools. The string and optional overloads
// above are preferred where they match.
template <class T>
std::string show(const T& v)
{
    std::ostringstream out;
    out << v;
    return out.str();
}

// Prints straight away and flushes, so the message is not lost if the watchdog or the final
// ExitProcess ends the process.
void fail(const char* file, int line, const std::string& what)
{
    ++failures;
    std::fprintf(stderr, "%s:%d: FAILED: %s\n", file, line, what.c_str());
    std::fflush(stderr);
}

// Returns `ok` so callers can both record a failure and bail out, as in `if (!CHECK(...))
// return;`. A detail is added after " for ".
bool check(bool ok, const char* what, const char* file, int line, const std::string& detail = {})
{
    if (!ok) fail(file, line, detail.empty() ? std::string(what) : std::string(what) + " for " + detail);
    return ok;
}

// Compares with A's and B's own ==, so mixed pairs such as optional<string> against string work.
// On failure both sides are printed through show.
template <class A, class B>
bool check_eq(const A& a, const B& b, const char* what, const char* file, int line)
{
    if (a == b) return true;
    fail(file, line, std::string(what) + "\n    got      " + show(a) + "\n    expected " + show(b));
    return false;
}

// The macros turn the expression into text and capture the caller's file and line for the message.
#define CHECK(cond) check((cond), #cond, __FILE__, __LINE__)
#define CHECK_ABOUT(cond, detail) check((cond), #cond, __FILE__, __LINE__, (detail))
#define CHECK_EQ(a, b) check_eq((a), (b), #a " == " #b, __FILE__, __LINE__)

// Polls every 5 ms until the limit, then makes one last try after the deadline, so a limit of zero
// still calls f once.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return f();
}

}  // namespace

// ---- the log: a minimal sink in place of the product's writer ----

namespace {
// log_m guards log_lines between emit and warnings_starting.
std::mutex log_m;
std::vector<std::string> log_lines;

// rfind with position 0 is a starts-with test: only lines beginning with "WARN " followed by the
// prefix are kept.
std::vector<std::string> warnings_starting(const std::string& prefix)
{
    std::lock_guard lock(log_m);
    std::vector<std::string> out;
    for (const auto& l : log_lines)
        if (l.rfind("WARN " + prefix, 0) == 0) out.push_back(l);
    return out;
}
}  // namespace

namespace karvo::log {
// Stands in for the product's log writer. Each line is kept as "LEVEL message", with the target
// only printed, and fields are dropped. A warning "could not set clipboard: x" is kept as "WARN
// could not set clipboard: x". The level is used as an index into `names`.
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field>)
{
    static constexpr const char* names[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    std::string line = std::string(names[int(level)]) + " " + std::string(message);
    std::fprintf(stderr, "  log: %s [%.*s]\n", line.c_str(), int(target.size()), target.data());
    std::lock_guard lock(log_m);
    log_lines.push_back(std::move(line));
}
}  // namespace karvo::log

// ---- "another program": raw clipboard calls from the test's own window ----

namespace {

HWND other_window()
{
    // Created on the first call and reused afterwards. It is a never-shown window of its own
    // class, so clipboard ownership taken through it is distinct from the product's.
    static HWND window = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"karvo_test_other_program";
        RegisterClassW(&wc);
        return CreateWindowExW(0, wc.lpszClassName, L"other", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                               wc.hInstance, nullptr);
    }();
    return window;
}

// The watcher opens the clipboard briefly on every poll, so the test tries for a while too.
bool raw_open()
{
    // The open is retried for up to 5 s, since the watcher may be holding the clipboard for a poll
    // at that moment.
    return eventually([] { return OpenClipboard(other_window()) != 0; }, 5s);
}

// Puts `units` on the clipboard as CF_UNICODETEXT (with a terminating NUL), plus an empty block of
// each format in `marks`.
void raw_set(const std::wstring& units, std::vector<const wchar_t*> marks = {})
{
    // When the clipboard cannot be opened, the failure is recorded and nothing is written.
    if (!CHECK(raw_open())) return;
    // Makes this window the owner and drops every format that was there, so only what follows
    // remains.
    EmptyClipboard();
    // One unit extra for the terminating NUL; three units take 8 bytes.
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (units.size() + 1) * sizeof(wchar_t));
    auto* p = static_cast<wchar_t*>(GlobalLock(mem));
    std::copy(units.begin(), units.end(), p);
    p[units.size()] = 0;
    GlobalUnlock(mem);
    // Once SetClipboardData succeeds the system owns `mem`, so it is not freed here.
    CHECK(SetClipboardData(CF_UNICODETEXT, mem) != nullptr);
    // The same name always registers to the same format id. The one-byte block's content does not
    // matter; only the format's presence marks the text.
    for (const wchar_t* name : marks) {
        HGLOBAL mark = GlobalAlloc(GMEM_MOVEABLE, 1);
        CHECK(SetClipboardData(RegisterClipboardFormatW(name), mark) != nullptr);
    }
    CloseClipboard();
}
// The UTF-8 overload converts with win32::wide and then writes the same way.
void raw_set(const std::string& utf8, std::vector<const wchar_t*> marks = {}) { raw_set(win32::wide(utf8), std::move(marks)); }

// Puts a 1 × 1 picture on the clipboard, and no text.
void raw_set_image()
{
    if (!CHECK(raw_open())) return;
    EmptyClipboard();
    // GMEM_ZEROINIT clears the header fields not set below. The 4 extra bytes hold the one 32-bit
    // pixel.
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(BITMAPINFOHEADER) + 4);
    auto* header = static_cast<BITMAPINFOHEADER*>(GlobalLock(mem));
    header->biSize = sizeof(BITMAPINFOHEADER);
    header->biWidth = 1;
    header->biHeight = 1;
    header->biPlanes = 1;
    header->biBitCount = 32;
    header->biCompression = BI_RGB;
    GlobalUnlock(mem);
    // Only CF_DIB is set, so a reader asking for text finds none.
    CHECK(SetClipboardData(CF_DIB, mem) != nullptr);
    CloseClipboard();
}

// Gives nullopt when the clipboard cannot be opened or holds no CF_UNICODETEXT. The wstring stops
// at the first NUL.
std::optional<std::wstring> raw_get()
{
    if (!raw_open()) return std::nullopt;
    std::optional<std::wstring> out;
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        if (auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
            out = std::wstring(p);
            GlobalUnlock(h);
        }
    }
    CloseClipboard();
    return out;
}

// Waits up to `limit`; any status other than ok, such as a timeout, gives nullopt.
std::optional<std::string> next_report(Receiver<std::string>& rx, std::chrono::milliseconds limit = 10s)
{
    std::string s;
    if (rx.receive_blocking(s, limit) == RecvStatus::ok) return s;
    return std::nullopt;
}

// Long enough for the watcher to poll at least twice (every 350 ms). Used before checking that
// something was NOT reported: a sentinel text put on the clipboard afterwards must be the next report.
void let_it_poll() { std::this_thread::sleep_for(3 * clip::poll_interval); }

// Reports arrive in order, so anything reported by mistake before comes out ahead of the sentinel
// and fails the check. `line` is the caller's line, so the failure points at the call.
void expect_only_sentinel(Receiver<std::string>& rx, const std::string& sentinel, int line)
{
    raw_set(sentinel);
    auto got = next_report(rx);
    if (got != sentinel) fail(__FILE__, line, "next report " + show(got) + ", expected the sentinel " + show(sentinel));
}

// Starts the desktop watcher on a clipboard that holds `initial`, and waits for its first read
// (which may finish after `system` returns).
std::optional<clip::Pair> start_watcher(const std::string& initial)
{
    // The text goes on the clipboard before the watcher starts, so its first read finds it. The
    // wait then covers a first read that finishes after system returns.
    raw_set(initial);
    auto pair = clip::system();
    if (!CHECK(bool(pair))) return std::nullopt;
    if (!CHECK(eventually([&] { return pair->clipboard.current() == initial; }))) return std::nullopt;
    return std::move(*pair);
}

std::string repeat(const std::string& piece, std::size_t n)
{
    std::string s;
    s.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) s += piece;
    return s;
}

}  // namespace

// ---- the clipboard ----

namespace {

void test_unicode_round_trip()
{
    auto pair = start_watcher("start");
    if (!pair) return;
    auto& board = pair->clipboard;

    struct Case {
        std::string utf8;
        std::wstring utf16;
    };
    const Case cases[] = {
        {"plain ascii", L"plain ascii"},
        {"d\xc3\xa9j\xc3\xa0 vu, \xc3\x85ngstr\xc3\xb6m", L"d\u00e9j\u00e0 vu, \u00c5ngstr\u00f6m"},
        {"\xe4\xb8\xad\xe6\x96\x87\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88", L"\u4e2d\u6587\u30c6\u30ad\u30b9\u30c8"},
        {"emoji \xf0\x9f\x98\x80\xf0\x9f\x91\x8d", L"emoji \xd83d\xde00\xd83d\xdc4d"},
        {"line\r\nbreaks\ttabs", L"line\r\nbreaks\ttabs"},
        {repeat("\xe2\x82\xac" "abc", 1 << 18), std::wstring()},  // 1.5 MiB of UTF-8
    };
    for (const auto& c : cases) {
        // The large case has no hand-written UTF-16; its units come from converting the UTF-8 with
        // win32::wide.
        std::wstring units = c.utf16.empty() ? win32::wide(c.utf8) : c.utf16;
        // Read: another program's UTF-16 arrives as UTF-8.
        raw_set(units);
        CHECK_ABOUT(eventually([&] { return board.current() == c.utf8; }), show(c.utf8));
        // Write: our UTF-8 lands as UTF-16.
        board.apply_remote(c.utf8 + "!");
        CHECK_EQ(eventually([&] { return raw_get() == units + L"!"; }), true);
        CHECK_EQ(board.current(), std::optional<std::string>(c.utf8 + "!"));
    }

    // What another program may put there that is not clean UTF-16.
    struct Odd {
        std::wstring units;
        std::string utf8;
    };
    // The five-unit constructor keeps the embedded NUL that a plain literal would end at.
    const Odd odd[] = {
        {std::wstring(L"a\xd800z"), "a\xef\xbf\xbdz"},                // a lone high surrogate
        {std::wstring(L"\xdc00tail"), "\xef\xbf\xbdtail"},            // a lone low surrogate
        {std::wstring(L"end\xd83d"), "end\xef\xbf\xbd"},              // half a pair at the end
        {std::wstring(L"ab\0cd", 5), "ab"},                          // reading stops at the first NUL
    };
    for (const auto& o : odd) {
        raw_set(o.units);
        CHECK_ABOUT(eventually([&] { return board.current() == o.utf8; }), show(o.utf8));
    }

    // Malformed UTF-8 from elsewhere is written with replacement characters, never cut short.
    board.apply_remote("bad\xff" "byte");
    CHECK(eventually([&] { return raw_get() == L"bad\xfffd" L"byte"; }));

    // A NUL would end the text for every reader: that write is refused with a warning.
    auto before = warnings_starting("could not set clipboard: ").size();
    // The length 9 keeps the NUL inside the text.
    board.apply_remote(std::string("cut\0short", 9));
    // Exactly one new warning must appear for the refused write.
    CHECK(eventually([&] { return warnings_starting("could not set clipboard: ").size() == before + 1; }));
    // The refused write leaves both the clipboard and current() on the previous text.
    CHECK_EQ(raw_get(), std::optional<std::wstring>(L"bad\xfffd" L"byte"));
    CHECK_EQ(board.current(), std::optional<std::string>("bad\xef\xbf\xbd" "byte"));
}

void test_reporting_rules()
{
    auto pair = start_watcher("on the clipboard at start");
    if (!pair) return;
    auto& board = pair->clipboard;
    auto& changes = pair->changes;
    // Several polls pass first, so the sentinel being the first report proves the initial text was
    // never reported.
    let_it_poll();
    expect_only_sentinel(changes, "first copy", __LINE__);  // the initial text was not reported

    raw_set("copied by another program");
    CHECK_EQ(next_report(changes), std::optional<std::string>("copied by another program"));
    // Text equal to what is already there is not a change and produces no report.
    raw_set("copied by another program");  // the same text again
    let_it_poll();
    expect_only_sentinel(changes, "sentinel 1", __LINE__);

    // A peer's write is stored and served but not reported back.
    board.apply_remote("from a peer");
    CHECK(eventually([&] { return raw_get() == L"from a peer"; }));
    CHECK_EQ(board.current(), std::optional<std::string>("from a peer"));
    let_it_poll();
    expect_only_sentinel(changes, "sentinel 2", __LINE__);

    board.copy("karvo copy");
    CHECK_EQ(next_report(changes), std::optional<std::string>("karvo copy"));
    CHECK_EQ(raw_get(), std::optional<std::wstring>(L"karvo copy"));
    let_it_poll();
    expect_only_sentinel(changes, "sentinel 3", __LINE__);  // reported once, not again by the poll

    board.copy("  ");
    CHECK_EQ(next_report(changes), std::optional<std::string>("  "));  // a copy is reported even when blank

    // A picture without text leaves current() on the last text; nothing is reported.
    raw_set_image();
    let_it_poll();
    CHECK_EQ(board.current(), std::optional<std::string>("  "));
    expect_only_sentinel(changes, "sentinel 4", __LINE__);

    struct Case {
        std::string text;
        bool reported;
    };
    // The limit is measured in bytes, not characters: report_limit/2 two-byte sequences fill it
    // exactly, and a single extra byte goes over.
    const Case cases[] = {
        {" \t\r\n\xe3\x80\x80", false},                              // blank, ideographic space included
        {repeat("\xc3\xa9", clip::report_limit / 2), true},           // exactly 262,144 bytes of UTF-8
        {repeat("\xc3\xa9", clip::report_limit / 2) + "a", false},    // one byte more
        {std::string(clip::report_limit, 'x'), true},
        {std::string(clip::report_limit + 1, 'y'), false},
    };
    // Numbers the sentinels so each differs from the text before it; a sentinel equal to the
    // current text would not be reported.
    int n = 0;
    for (const auto& c : cases) {
        raw_set(c.text);
        // Every case is stored, reported or not; only reporting depends on blankness and size.
        CHECK_ABOUT(eventually([&] { return board.current() == c.text; }), show(c.text));
        if (c.reported) {
            CHECK_EQ(next_report(changes), std::optional<std::string>(c.text));
        } else {
            let_it_poll();
            expect_only_sentinel(changes, "after case " + std::to_string(n), __LINE__);
        }
        ++n;
    }
}

void test_exclusion_formats()
{
    auto pair = start_watcher("ordinary 0");
    if (!pair) return;
    auto& board = pair->clipboard;
    auto& changes = pair->changes;

    int n = 0;
    // With n = 0 the loop sets "password 0" with the mark, expects current() to stay "ordinary 0",
    // then expects "ordinary 1" as the next report and stored text.
    for (const wchar_t* mark : {L"ExcludeClipboardContentFromMonitorProcessing", L"Clipboard Viewer Ignore"}) {
        raw_set("password " + std::to_string(n), {mark});
        let_it_poll();
        CHECK_EQ(board.current(), std::optional<std::string>("ordinary " + std::to_string(n)));
        expect_only_sentinel(changes, "ordinary " + std::to_string(n + 1), __LINE__);
        CHECK_EQ(board.current(), std::optional<std::string>("ordinary " + std::to_string(n + 1)));
        ++n;
    }
}

void test_clipboard_held_by_another_program()
{
    auto pair = start_watcher("before");
    if (!pair) return;
    auto& board = pair->clipboard;
    auto& changes = pair->changes;

    const std::string prefix = "could not set clipboard: ";
    auto before = warnings_starting(prefix).size();
    // The clipboard stays open on the test's window until the CloseClipboard further down, so the
    // product's open fails throughout.
    if (!CHECK(raw_open())) return;  // held from here on
    board.copy("blocked");
    CHECK(eventually([&] { return warnings_starting(prefix).size() > before; }));
    let_it_poll();  // polls while the clipboard is held fail silently
    auto warnings = warnings_starting(prefix);
    // Exactly one warning: polls during the hold add none, and the failed copy is not retried into
    // more warnings.
    CHECK_EQ(warnings.size(), before + 1);
    if (!warnings.empty()) CHECK(warnings.back().find("OpenClipboard: ") != std::string::npos);
    // The failed copy does not change current().
    CHECK_EQ(board.current(), std::optional<std::string>("before"));

    // The holder puts its own text there and lets go; the next poll sees it.
    EmptyClipboard();
    std::wstring units = L"after the hold";
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (units.size() + 1) * sizeof(wchar_t));
    // Copies size + 1 units, so the terminating NUL is included.
    std::copy(units.c_str(), units.c_str() + units.size() + 1, static_cast<wchar_t*>(GlobalLock(mem)));
    GlobalUnlock(mem);
    CHECK(SetClipboardData(CF_UNICODETEXT, mem) != nullptr);
    CloseClipboard();
    // The first report after the hold is the holder's text, so "blocked" was reported neither when
    // copied nor later.
    CHECK_EQ(next_report(changes), std::optional<std::string>("after the hold"));  // "blocked" never was
    CHECK_EQ(board.current(), std::optional<std::string>("after the hold"));
}

}  // namespace

// ---- the tray ----

namespace {

using tray::Item;
using tray::Menu;
using tray::action;
using tray::check;
using tray::info;
using tray::separator;
using tray::submenu;

// A signed-in menu with everything a menu can hold.
Menu sample_menu()
{
    // Labels include an ampersand and a tab, which menu_label has to rewrite, and text outside
    // ASCII. Info lines and submenus carry no id.
    return {
        info("Syncing \xc2\xb7 ana@example.com"),
        info("This device: Tom & Jerry\tPC"),
        separator(),
        submenu("Devices (2)", {info("\xe2\x97\x8f laptop  \xe2\x80\x94  connected"),
                                info("\xe2\x97\x8b \xf0\x9f\x98\x80 phone  \xe2\x80\x94  offline")}),
        check("pause", "Pause sync", false),
        submenu("Agents (MCP)", {check("agent-read", "Agents may read clips", true),
                                 check("agent-write", "Agents may write clips", false)}),
        action("console", "Admin console\xe2\x80\xa6"),
        separator(),
        action("logout", "Log out"),
        separator(),
        action("quit", "Quit karvo"),
    };
}

// Compares a built menu with its model, item by item; `next` walks the command ids in menu order.
void check_menu(HMENU menu, const Menu& model, const std::vector<std::string>& ids, UINT& next)
{
    // Walks depth-first in menu order. Separators and submenu entries take no command number;
    // every other item, info lines included, must carry the next one. That is why the expected ids
    // start with four empty strings: two top info lines and the two inside Devices.
    int count = GetMenuItemCount(menu);
    if (!CHECK_EQ(count, int(model.size()))) return;
    for (int pos = 0; pos < count; ++pos) {
        const Item& item = model[std::size_t(pos)];
        wchar_t text[256] = {};
        MENUITEMINFOW mi{};
        mi.cbSize = sizeof(mi);
        mi.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_SUBMENU | MIIM_STRING;
        mi.dwTypeData = text;
        // One unit less than the buffer, leaving room for the terminating NUL.
        mi.cch = 255;
        if (!CHECK(GetMenuItemInfoW(menu, UINT(pos), TRUE, &mi))) continue;
        UINT state = GetMenuState(menu, UINT(pos), MF_BYPOSITION);
        if (item.kind == Item::Kind::separator) {
            CHECK((mi.fType & MFT_SEPARATOR) != 0);
            continue;
        }
        CHECK_EQ(std::wstring(text), tray::menu_label(item.label));
        CHECK_EQ((mi.fState & MFS_GRAYED) != 0, !item.enabled);
        // The grayed state is read both through MENUITEMINFOW and through GetMenuState, and both
        // must agree with the model.
        CHECK_EQ((state & MF_GRAYED) != 0, !item.enabled);
        CHECK_EQ((mi.fState & MFS_CHECKED) != 0, item.kind == Item::Kind::check && item.checked);
        if (item.kind == Item::Kind::submenu) {
            if (CHECK(mi.hSubMenu != nullptr)) check_menu(mi.hSubMenu, item.children, ids, next);
            continue;
        }
        CHECK(mi.hSubMenu == nullptr);
        CHECK_EQ(mi.wID, next);
        // The index is checked to be in range before ids is read with it.
        if (CHECK(next - tray::first_command < ids.size())) CHECK_EQ(ids[next - tray::first_command], item.id);
        ++next;
    }
}

void test_menu_construction()
{
    CHECK_EQ(tray::menu_label("Tom & Jerry\tPC"), std::wstring(L"Tom && Jerry PC"));

    Menu menu = sample_menu();
    auto popup = tray::build_popup_menu(menu);
    if (!CHECK(bool(popup))) return;
    UINT next = tray::first_command;
    check_menu(popup->menu, menu, popup->ids, next);
    // Every id in the built menu must have been reached by the walk.
    CHECK_EQ(next - tray::first_command, popup->ids.size());
    const std::vector<std::string> expected = {"", "", "", "", "pause", "agent-read", "agent-write", "console",
                                               "logout", "quit"};
    CHECK(popup->ids == expected);
    CHECK(tray::command_ids(menu) == expected);
    // Spot checks in the Win32 terms themselves.
    CHECK_EQ(GetMenuState(popup->menu, 0, MF_BYPOSITION) & MF_GRAYED, UINT(MF_GRAYED));
    CHECK((GetMenuState(popup->menu, 2, MF_BYPOSITION) & MF_SEPARATOR) != 0);
    HMENU agents = GetSubMenu(popup->menu, 5);
    if (CHECK(agents != nullptr)) {
        CHECK_EQ(GetMenuState(agents, 0, MF_BYPOSITION) & MF_CHECKED, UINT(MF_CHECKED));
        CHECK_EQ(GetMenuState(agents, 1, MF_BYPOSITION) & MF_CHECKED, UINT(0));
    }
    // DestroyMenu also destroys the submenus attached to it.
    DestroyMenu(popup->menu);

    // The smallest menu: a signed-out device.
    Menu signed_out = {info("Signed out"), info("This device: pc"), separator(), action("login", "Log in\xe2\x80\xa6"),
                       separator(), action("quit", "Quit karvo")};
    auto small = tray::build_popup_menu(signed_out);
    if (!CHECK(bool(small))) return;
    next = tray::first_command;
    check_menu(small->menu, signed_out, small->ids, next);
    DestroyMenu(small->menu);
}

void test_tooltip_text()
{
    struct Case {
        std::string utf8;
        std::wstring tip;
    };
    // Text beyond 127 units is cut, and a surrogate pair that would cross that limit is dropped
    // whole rather than split. A NUL ends the tip.
    const std::string emoji = "\xf0\x9f\x98\x80";  // two UTF-16 units
    const Case cases[] = {
        {"karvo \xe2\x80\x94 2 of 3 devices online", L"karvo \u2014 2 of 3 devices online"},
        {std::string(127, 'a'), std::wstring(127, L'a')},
        {std::string(300, 'b'), std::wstring(127, L'b')},
        {std::string(126, 'c') + emoji, std::wstring(126, L'c')},  // the pair would need units 127 and 128
        {std::string(125, 'd') + emoji, std::wstring(125, L'd') + L"\xd83d\xde00"},
        {std::string("nul\0hidden", 10), L"nul"},
    };
    for (const auto& c : cases) CHECK_EQ(tray::tooltip_text(c.utf8), c.tip);
}

tray::Picture sample_picture()
{
    tray::Picture p;
    for (int y = 0; y < tray::Picture::size; ++y)
        for (int x = 0; x < tray::Picture::size; ++x) {
            // Pixels are four bytes each in row-major order. Values stay in range: x*8 is at most
            // 248 and 200-x at least 169 for x up to 31.
            auto* px = &p.rgba[std::size_t((y * tray::Picture::size + x) * 4)];
            // Skipped pixels keep whatever the Picture already holds at those bytes.
            if ((x + y) % 3 == 0) continue;  // transparent
            px[0] = std::uint8_t(x * 8);
            px[1] = std::uint8_t(y * 8);
            px[2] = std::uint8_t(200 - x);
            px[3] = 255;
        }
    return p;
}

void test_icon_pixels()
{
    tray::Picture picture = sample_picture();
    auto icon = tray::make_icon(picture);
    if (!CHECK(bool(icon))) return;
    ICONINFO ii{};
    if (CHECK(GetIconInfo(*icon, &ii))) {
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
        bi.bmiHeader.biWidth = 32;
        // A negative height asks for top-down rows, matching the Picture's row order.
        bi.bmiHeader.biHeight = -32;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        std::vector<std::uint8_t> bgra(32 * 32 * 4);
        HDC dc = GetDC(nullptr);
        // GetDIBits returns the number of rows copied, so all 32 must come back.
        CHECK_EQ(GetDIBits(dc, ii.hbmColor, 0, 32, bgra.data(), &bi, DIB_RGB_COLORS), 32);
        ReleaseDC(nullptr, dc);
        int wrong = 0;
        for (std::size_t i = 0; i < 32 * 32; ++i) {
            const auto* want = &picture.rgba[i * 4];
            const auto* got = &bgra[i * 4];
            // The bitmap holds BGRA, so the first and third bytes are compared crosswise with the
            // RGBA picture.
            if (got[0] != want[2] || got[1] != want[1] || got[2] != want[0] || got[3] != want[3]) ++wrong;
        }
        CHECK_EQ(wrong, 0);
        DeleteObject(ii.hbmColor);
        DeleteObject(ii.hbmMask);
    }
    DestroyIcon(*icon);

    // Ten bytes cannot be a full picture, so make_icon must refuse it.
    tray::Picture bad;
    bad.rgba.resize(10);
    auto refused = tray::make_icon(bad);
    CHECK(!refused);
}

void test_event_loop()
{
    auto platform = tray::open_platform();
    if (!CHECK(bool(platform))) return;
    auto& tray = **platform;
    // The tray's window must exist once the platform is open; WM_COMMAND and WM_CLOSE are posted
    // to it directly below.
    HWND window = FindWindowW(tray::tray_window_class, nullptr);
    CHECK(window != nullptr);

    const DWORD loop_thread = GetCurrentThreadId();
    std::vector<int> order;
    std::vector<std::string> clicks;
    std::atomic<bool> wrong_thread = false;
    std::thread poster;

    Menu menu = sample_menu();
    std::vector<std::string> ids = tray::command_ids(menu);
    // Maps an id to its command number. The first info line answers "", and an unknown id gives 0.
    auto command_of = [&](const std::string& id) {
        for (std::size_t i = 0; i < ids.size(); ++i)
            if (ids[i] == id) return UINT(tray::first_command + i);
        return UINT(0);
    };

    // Whether the notification area knows the tray's icon (changing nothing changes nothing).
    auto icon_shown = [&] {
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof(nid);
        nid.hWnd = window;
        nid.uID = tray::tray_icon_id;
        // NIM_MODIFY with no flags changes nothing but fails when the notification area does not
        // know the icon.
        return Shell_NotifyIconW(NIM_MODIFY, &nid) != 0;
    };
    bool had_icon = false;

    int code = tray.run([&] {
        tray.on_click([&](const std::string& id) {
            if (GetCurrentThreadId() != loop_thread) wrong_thread = true;
            clicks.push_back(id);
            // All 100 functions were posted from the same thread before this click was, so they
            // must all have run already.
            CHECK_EQ(order.size(), std::size_t(100));  // every function posted before the click ran first
            tray.exit(0);
        });
        auto created = tray.create_icon(sample_picture(), "karvo", menu);
        if (created) {
            std::printf("  the notification area took the icon\n");
            had_icon = true;
            CHECK(icon_shown());
            // Explorer restarted: its new notification area knows no icons and says "TaskbarCreated".
            NOTIFYICONDATAW nid{};
            nid.cbSize = sizeof(nid);
            nid.hWnd = window;
            nid.uID = tray::tray_icon_id;
            Shell_NotifyIconW(NIM_DELETE, &nid);
            CHECK(!icon_shown());
            // SendMessageW is synchronous, so the re-added icon can be checked on the next line.
            SendMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
            CHECK(icon_shown());
            tray.set_tooltip("karvo \xe2\x80\x94 1 of 2 devices online");
            tray.set_picture(sample_picture());
        } else {
            // Accepted where the desktop has no notification area, as long as it says why.
            std::printf("  no notification area: %s\n", created.error().to_string().c_str());
            CHECK(!created.error().message().empty());
        }
        tray.set_menu(menu);
        poster = std::thread([&] {
            for (int i = 0; i < 100; ++i)
                tray.post([&, i] {
                    if (GetCurrentThreadId() != loop_thread) wrong_thread = true;
                    order.push_back(i);
                });
            // An informative line has no id: choosing it reports nothing.
            PostMessageW(window, WM_COMMAND, MAKEWPARAM(command_of(""), 0), 0);
            PostMessageW(window, WM_COMMAND, MAKEWPARAM(9999, 0), 0);  // no such item
            PostMessageW(window, WM_CLOSE, 0, 0);                       // closing the window ends nothing
            PostMessageW(window, WM_COMMAND, MAKEWPARAM(command_of("agent-write"), 0), 0);
        });
    });
    // The poster uses locals of this function, so it has to finish before they go out of scope.
    poster.join();
    CHECK_EQ(code, 0);
    CHECK(!wrong_thread);
    CHECK(clicks == std::vector<std::string>{"agent-write"});
    bool in_order = order.size() == 100;
    for (int i = 0; in_order && i < 100; ++i) in_order = order[std::size_t(i)] == i;
    CHECK(in_order);
    // The WM_CLOSE posted earlier must not have destroyed the window.
    CHECK(IsWindow(window));

    // The loop can run again, and `exit` hands over its code.
    code = tray.run([&] { tray.post([&] { tray.exit(7); }); });
    CHECK_EQ(code, 7);
    // An icon shown before the second run must survive it; remove_icon then takes it away.
    if (had_icon) CHECK(icon_shown());
    tray.remove_icon();
    CHECK(!icon_shown());
}

}  // namespace

int main()
{
    // Nothing here may hang the test run.
    std::thread([] {
        // A detached watchdog: after 300 s it ends the process with code 3, whatever the tests are
        // doing.
        std::this_thread::sleep_for(300s);
        std::fprintf(stderr, "the Windows tests took longer than 300 s\n");
        std::fflush(stderr);
        ExitProcess(3);
    }).detach();

    struct Test {
        const char* name;
        void (*fn)();
    };
    const Test tests[] = {
        {"clipboard: UTF-16 round trip", test_unicode_round_trip},
        {"clipboard: reporting rules", test_reporting_rules},
        {"clipboard: exclusion formats", test_exclusion_formats},
        {"clipboard: held by another program", test_clipboard_held_by_another_program},
        {"tray: menu construction", test_menu_construction},
        {"tray: tooltip text", test_tooltip_text},
        {"tray: icon pixels", test_icon_pixels},
        {"tray: event loop", test_event_loop},
    };
    for (const auto& t : tests) {
        // A test passes when it added no failures; its duration is printed with the result.
        int before = failures;
        auto start = std::chrono::steady_clock::now();
        std::printf("[ RUN  ] %s\n", t.name);
        // Flushing after each line keeps the progress lines in step with the failure messages on
        // stderr.
        std::fflush(stdout);
        t.fn();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::printf("[ %s ] %s (%lld ms)\n", failures == before ? " OK " : "FAIL", t.name, (long long)ms.count());
        std::fflush(stdout);
    }
    std::printf("%d failure(s)\n", failures);
    std::fflush(stdout);
    // Watcher threads of the clipboards above end at their next poll; the process does not wait.
    ExitProcess(failures ? 1 : 0);
}
