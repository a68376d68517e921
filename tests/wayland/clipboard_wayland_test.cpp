// The desktop clipboard on Wayland against real headless compositors: sway (data-control) with
// wl-copy and wl-paste on the other side and a small data-control owner where a program must behave
// in a set way; mutter (no data-control) through its Xwayland with xclip.
#include "clip/clipboard.hpp"
#include "support/clip.hpp"
#include "support/desktop_cases.hpp"
#include "support/support.hpp"
#include "support/wayland.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

using namespace karvo;
using namespace karvo::test;
using namespace std::chrono_literals;

namespace {

// Sets (or, with nullopt, unsets) variables of this process for the life of the object.
class Env {
public:
    // Records each variable's current value, or its absence, before overwriting it, so the
    // destructor can put back exactly what was there. A variable that was unset is saved as
    // nullopt and is unset again later.
    explicit Env(const std::map<std::string, std::optional<std::string>>& vars)
    {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            put(name, value);
        }
    }
    // Every saved name is restored, so a variable that did not exist before construction is
    // removed again rather than left empty.
    ~Env()
    {
        for (const auto& [name, value] : saved_) put(name, value);
    }
    // Copies are refused so the saved values are restored only once, by the single owner.
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;

private:
    // A value sets the variable, replacing any existing one because the overwrite flag is 1.
    // Nullopt removes it.
    static void put(const std::string& name, const std::optional<std::string>& value)
    {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    // Keyed by variable name: the value each variable had before construction, or nullopt where it
    // was unset.
    std::map<std::string, std::optional<std::string>> saved_;
};

// Turns the result of clip::system into an exception that carries the error's text, so a setup
// failure stops the test with its reason. On success the pair is moved out of the result.
clip::Pair open_clipboard()
{
    auto r = clip::system();
    if (!r) throw std::runtime_error(r.error().to_string());
    return std::move(*r);
}

// A session of the shared desktop cases on a fresh sway, with wl-copy and wl-paste as the other programs.
class WaylandClipboard : public ::testing::Test {
public:
    // Skips the whole test when wayland_unsupported gives a reason, and otherwise starts a fresh
    // sway and points this process at it. env_ is declared after sway_, so it is destroyed first
    // and the variables are restored before the compositor goes away.
    void SetUp() override
    {
        if (auto why = wayland_unsupported(); !why.empty()) GTEST_SKIP() << why;
        sway_ = std::make_unique<Sway>();
        env_ = std::make_unique<Env>(with_clipboard_env(sway_->env()));
    }
    static std::map<std::string, std::optional<std::string>>
    with_clipboard_env(std::map<std::string, std::optional<std::string>> e)
    {
        // Removing KARVO_CLIPBOARD means the clipboard is chosen from the compositor's variables,
        // not forced to "wayland" or "x11" by whatever the runner's environment held.
        e["KARVO_CLIPBOARD"] = std::nullopt;
        return e;
    }

    // The clipboard once its first read is done, so that what is copied from then on is a change. It
    // starts on a baseline text, which then goes away.
    static clip::Pair open() { return open_clipboard(); }

    // The baseline owner holds the selection while the clipboard opens. Waiting until current()
    // reads it proves the first read has finished. If it never does, the test fails with a message
    // instead of racing later checks.
    static clip::Pair start()
    {
        WaylandOwner baseline({.text = "baseline"});
        auto board = open();
        if (!eventually([&] { return board.clipboard.current() == "baseline"; }))
            throw std::runtime_error("the clipboard did not read the baseline");
        return board;
    }

    // wl-copy owning the selection with `text` (in the foreground, so it is ours to end).
    std::unique_ptr<Process> copy(const std::string& text)
    {
        // Each call writes to a new numbered file, so a wl-copy that is still serving an earlier
        // copy keeps reading its own text. The path is passed as $0, so the script needs no
        // quoting of it. exec makes the Process wl-copy itself, so ending the Process ends the
        // ownership.
        auto file = tmp_ / ("copy" + std::to_string(++copies_));
        write_file(file, text);
        return std::make_unique<Process>(
            std::vector<std::string>{"/bin/sh", "-c", "exec /usr/bin/wl-copy --foreground < \"$0\"", file.string()},
            RunOptions{.env = sway_->env()}, tmp_ / "wl-copy.err");
    }
    RunResult wl_paste(std::vector<std::string> args = {}) const
    {
        // --no-newline keeps the output byte-for-byte comparable with what was written. The 20 s
        // timeout leaves room for the 16 MiB pastes.
        std::vector<std::string> argv{"/usr/bin/wl-paste", "--no-newline"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, RunOptions{.env = sway_->env(), .timeout = 20s});
    }
    // Only the output is looked at, so a failed paste simply compares unequal to the expected
    // text.
    std::string pasted() const { return wl_paste().out; }

    // The owner offers `text` plus one extra type carrying `value`. A shared_ptr<void> keeps the
    // owner type out of what is returned; the selection stays owned for as long as any copy of the
    // pointer lives.
    static std::shared_ptr<void> marked(const std::string& text, const std::string& type, const std::string& value)
    {
        return std::make_shared<WaylandOwner>(WaylandOffer{.text = text, .extra = {{type, value}}});
    }
    static std::shared_ptr<void> frozen(const std::string& text)
    {
        // The same offer with frozen set, for checking that such an owner does not stall the
        // clipboard.
        return std::make_shared<WaylandOwner>(WaylandOffer{.text = text, .frozen = true});
    }
    void stop_server() { sway_->stop(); }
    void restart_server() { sway_->start(); }
    const std::string server = "the Wayland compositor";

    std::unique_ptr<Sway> sway_;
    std::unique_ptr<Env> env_;
    TempDir tmp_;
    // Numbers the files written by copy, so no two copies share a file.
    int copies_ = 0;
};

}  // namespace

TEST_F(WaylandClipboard, TheInitialTextIsKnownButNotReported)
{
    desktop_cases::initial_text_is_known_but_not_reported(*this);
}

TEST_F(WaylandClipboard, TheLogSaysWhichClipboardAndWhy)
{
    // Created before the clipboard opens, so the line about the choice is captured.
    LogLines lines;
    auto board = open();
    EXPECT_TRUE(lines.has("using the Wayland clipboard: the compositor offers data-control"));
}

TEST_F(WaylandClipboard, CopiesOfEverySizeAreReadWholeAndReportedUpToTheLimit)
{
    desktop_cases::copies_of_every_size_are_read_whole_and_reported_up_to_the_limit(*this);
}

TEST_F(WaylandClipboard, WrittenTextIsServedByteForByteAndNotReportedBack)
{
    // Each text is written as if from a peer and must paste back whole, including the 1 MiB and 16
    // MiB samples. The board's current() must then hold that same text.
    auto board = start();
    for (const std::string& text : {std::string("plain"), std::string("na\xc3\xafve \xe2\x9c\x93 line\nbreak\t"),
                                    std::string("  "), sample(1 << 20), sample(16 << 20, 'r')}) {
        SCOPED_TRACE(text.size());
        board.clipboard.apply_remote(text);
        ASSERT_TRUE(eventually([&] { return pasted() == text; }, 20s));
        EXPECT_TRUE(board.clipboard.current() == text);
    }
    // The written selection must be offered under all three text types so that both Wayland and
    // X11 readers find it.
    auto types = wl_paste({"--list-types"}).out;
    for (const char* t : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING"})
        EXPECT_NE(types.find(t), std::string::npos) << types;
    // None of the writes above may come back as reports, checked over an 800 ms window.
    EXPECT_EQ(next_report(board.changes, 800ms), std::nullopt);

    // A copy of this device is reported once: by the write, not again when the change is noticed.
    board.clipboard.copy("mine");
    // A local copy is reported exactly once; the second, empty window shows that noticing the
    // change does not report it again.
    EXPECT_EQ(next_report(board.changes), "mine");
    EXPECT_EQ(next_report(board.changes, 800ms), std::nullopt);
    EXPECT_EQ(pasted(), "mine");
}

TEST_F(WaylandClipboard, OwnersThatOfferTextTheirOwnWay)
{
    auto board = start();
    struct Case {
        const char* what;
        WaylandOffer offer;
        std::optional<std::string> expected;  // nullopt: nothing to report
    };
    // An expected value of nullopt means the owner's offer must produce no report within 1500 ms.
    std::vector<Case> cases{
        {"text/plain only", {.text = "\xe2\x9c\x93 one", .types = {"text/plain"}}, "\xe2\x9c\x93 one"},
        {"UTF8_STRING only (an X11 program)",
         {.text = "\xe2\x9c\x93 two", .types = {"UTF8_STRING"}},
         "\xe2\x9c\x93 two"},
        {"Latin-1 STRING only", {.text = "caf\xe9", .types = {"STRING"}}, "caf\xc3\xa9"},
        {"malformed UTF-8", {.text = "bad \xff byte"}, "bad \xef\xbf\xbd byte"},
        {"no text at all", {.text = "\x89PNG", .types = {"image/png"}}, std::nullopt},
    };
    // Each owner lives for one iteration only. Its successor takes the selection in the next
    // iteration, so every case is a fresh change.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        WaylandOwner owner(c.offer);
        if (c.expected)
            EXPECT_EQ(next_report(board.changes), c.expected);
        else
            EXPECT_EQ(next_report(board.changes, 1500ms), std::nullopt);
    }
}

TEST_F(WaylandClipboard, MarkedContentIsNeitherReportedNorStored)
{
    desktop_cases::marked_content_is_neither_reported_nor_stored(*this);
}

TEST_F(WaylandClipboard, AFrozenOwnerDoesNotStallTheClipboard)
{
    desktop_cases::a_frozen_owner_does_not_stall_the_clipboard(*this);
}

TEST_F(WaylandClipboard, TwoClipboardsOnOneCompositorServeEachOther)
{
    desktop_cases::two_clipboards_on_one_server_serve_each_other(*this);
}

TEST_F(WaylandClipboard, TheCompositorGoingAwayAndComingBack)
{
    desktop_cases::the_server_going_away_and_coming_back(*this);
}

// Which desktop clipboard is used, from the environment; the log says which and why.
TEST(ClipboardChoice, TheEnvironmentChoosesAndErrorsSayWhatToDo)
{
    struct Case {
        const char* what;
        std::map<std::string, std::optional<std::string>> env;
        // Every listed substring must appear somewhere in the error text, in any order.
        std::vector<std::string> error_has;
    };
    std::vector<Case> cases{
        {"nothing",
         {{"WAYLAND_DISPLAY", std::nullopt}, {"DISPLAY", std::nullopt}, {"KARVO_CLIPBOARD", std::nullopt}},
         {"cannot open the X display", "karvo daemon --headless"}},
        {"no compositor, no X",
         {{"WAYLAND_DISPLAY", "/nonexistent/wayland-9"}, {"DISPLAY", std::nullopt}, {"KARVO_CLIPBOARD", std::nullopt}},
         {"no desktop clipboard", "cannot connect to the Wayland compositor", "DISPLAY is not set",
          "karvo daemon --headless"}},
        {"forced Wayland, no compositor",
         {{"WAYLAND_DISPLAY", "/nonexistent/wayland-9"}, {"DISPLAY", ":4091"}, {"KARVO_CLIPBOARD", "wayland"}},
         {"cannot connect to the Wayland compositor"}},
        {"forced X11, no X",
         {{"WAYLAND_DISPLAY", "/nonexistent/wayland-9"}, {"DISPLAY", ":4091"}, {"KARVO_CLIPBOARD", "x11"}},
         {"cannot open the X display \":4091\""}},
        {"unknown choice", {{"KARVO_CLIPBOARD", "mir"}}, {"KARVO_CLIPBOARD", "\"wayland\" or \"x11\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Scoped to one iteration, so each case starts from the variables as they were before the
        // test.
        Env env(c.env);
        auto r = clip::system();
        // Every case must fail to open a clipboard; the ASSERT stops the test before r.error()
        // would be read on a success.
        ASSERT_FALSE(r);
        for (const auto& part : c.error_has)
            EXPECT_NE(r.error().to_string().find(part), std::string::npos) << r.error().to_string();
    }
}

TEST(ClipboardChoice, OnMutterTheX11ClipboardServesThroughXwayland)
{
    if (auto why = wayland_unsupported(); !why.empty()) GTEST_SKIP() << why;
    // Needs both a working Wayland setup and the mutter binary; either one missing skips the test
    // instead of failing it.
    if (::access("/usr/bin/mutter", X_OK) != 0) GTEST_SKIP() << "mutter is missing (scripts/install-deps.sh)";
    // GNOME's compositor offers no data-control: its Xwayland carries the clipboard to an X11 client
    // that has nothing mapped or focused, both ways.
    Mutter mutter;
    // Declared before `unforced`, so on exit KARVO_CLIPBOARD is restored first and mutter's
    // variables after it.
    Env env(mutter.env());
    Env unforced({{"KARVO_CLIPBOARD", std::nullopt}});
    LogLines lines;
    auto board = open_clipboard();
    // The log must name the X11 path and the missing protocol as the reason, in two separate
    // checks.
    EXPECT_TRUE(lines.has("using the X11 clipboard (Xwayland): the Wayland compositor"));
    EXPECT_TRUE(lines.has("offers no wlr-data-control"));

    TempDir tmp;
    write_file(tmp / "copy", "from an X11 program");
    // With -quiet xclip stays in the foreground and owns the clipboard until the Process is
    // destroyed at the end of the test.
    Process xclip({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i", (tmp / "copy").string()},
                  RunOptions{.env = mutter.env()}, tmp / "xclip.err");
    EXPECT_EQ(next_report(board.changes, 20s), "from an X11 program");
    auto text = sample(1 << 20, 'm');
    // Writes 1 MiB from this side, then polls xclip -o, each read limited to 10 s, until the X11
    // side reads it back whole within 20 s.
    board.clipboard.apply_remote(text);
    EXPECT_TRUE(eventually(
        [&] {
            return run({"/usr/bin/xclip", "-selection", "clipboard", "-o"},
                       RunOptions{.env = mutter.env(), .timeout = 10s})
                       .out == text;
        },
        20s));
}
