// The desktop clipboard on Wayland against real headless compositors: sway (data-control) with
// wl-copy and wl-paste on the other side and a small data-control owner where a program must behave
// in a set way; mutter (no data-control) through its Xwayland with xclip.
#include "clip/clipboard.hpp"
#include "support/clip.hpp"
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
    explicit Env(const std::map<std::string, std::optional<std::string>>& vars)
    {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            put(name, value);
        }
    }
    ~Env()
    {
        for (const auto& [name, value] : saved_) put(name, value);
    }
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;

private:
    static void put(const std::string& name, const std::optional<std::string>& value)
    {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

clip::Pair open()
{
    auto r = clip::system();
    if (!r) throw std::runtime_error(r.error().to_string());
    return std::move(*r);
}

class WaylandClipboard : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto why = wayland_unsupported(); !why.empty()) GTEST_SKIP() << why;
        sway_ = std::make_unique<Sway>();
        env_ = std::make_unique<Env>(with_clipboard_env(sway_->env()));
    }
    static std::map<std::string, std::optional<std::string>>
    with_clipboard_env(std::map<std::string, std::optional<std::string>> e)
    {
        e["KARVO_CLIPBOARD"] = std::nullopt;
        return e;
    }

    // The clipboard once its first read is done, so that what is copied from then on is a change. It
    // starts on a baseline text, which then goes away.
    static clip::Pair start()
    {
        WaylandOwner baseline({.text = "baseline"});
        auto board = open();
        if (!eventually([&] { return board.clipboard.current() == "baseline"; }))
            throw std::runtime_error("the clipboard did not read the baseline");
        return board;
    }

    // wl-copy owning the selection with `text` (in the foreground, so it is ours to end).
    std::unique_ptr<Process> wl_copy(const std::string& text)
    {
        auto file = tmp_ / ("copy" + std::to_string(++copies_));
        write_file(file, text);
        return std::make_unique<Process>(
            std::vector<std::string>{"/bin/sh", "-c", "exec /usr/bin/wl-copy --foreground < \"$0\"", file.string()},
            RunOptions{.env = sway_->env()}, tmp_ / "wl-copy.err");
    }
    RunResult wl_paste(std::vector<std::string> args = {}) const
    {
        std::vector<std::string> argv{"/usr/bin/wl-paste", "--no-newline"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, RunOptions{.env = sway_->env(), .timeout = 20s});
    }
    std::string pasted() const { return wl_paste().out; }

    std::unique_ptr<Sway> sway_;
    std::unique_ptr<Env> env_;
    TempDir tmp_;
    int copies_ = 0;
};

}  // namespace

TEST_F(WaylandClipboard, TheInitialTextIsKnownButNotReported)
{
    auto owner = wl_copy("before start");
    ASSERT_TRUE(eventually([&] { return pasted() == "before start"; })) << read_file(tmp_ / "wl-copy.err");
    LogLines lines;
    auto board = open();
    ASSERT_TRUE(eventually([&] { return board.clipboard.current() == "before start"; }));
    EXPECT_EQ(next_report(board.changes, 1s), std::nullopt);
    EXPECT_TRUE(lines.has("using the Wayland clipboard: the compositor offers data-control"));
}

TEST_F(WaylandClipboard, CopiesOfEverySizeAreReadWholeAndReportedUpToTheLimit)
{
    auto board = start();
    struct Case {
        std::size_t size;
        bool reported;
    };
    for (auto [size, reported] : {Case{17, true}, Case{262144, true}, Case{262145, false}, Case{1 << 20, false}}) {
        SCOPED_TRACE(size);
        auto text = sample(size, static_cast<char>(size % 50));
        auto owner = wl_copy(text);
        if (reported) {
            auto got = next_report(board.changes);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->size(), size);
            EXPECT_TRUE(*got == text);
        } else {
            ASSERT_TRUE(eventually([&] { return board.clipboard.current() == text; }));
        }
        // Each copy once: the polls that follow find nothing new.
        EXPECT_EQ(next_report(board.changes, 800ms), std::nullopt);
    }
}

TEST_F(WaylandClipboard, WrittenTextIsServedByteForByteAndNotReportedBack)
{
    auto board = start();
    for (const std::string& text : {std::string("plain"), std::string("na\xc3\xafve \xe2\x9c\x93 line\nbreak\t"),
                                    std::string("  "), sample(1 << 20), sample(16 << 20, 'r')}) {
        SCOPED_TRACE(text.size());
        board.clipboard.apply_remote(text);
        ASSERT_TRUE(eventually([&] { return pasted() == text; }, 20s));
        EXPECT_TRUE(board.clipboard.current() == text);
    }
    auto types = wl_paste({"--list-types"}).out;
    for (const char* t : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING"})
        EXPECT_NE(types.find(t), std::string::npos) << types;
    EXPECT_EQ(next_report(board.changes, 800ms), std::nullopt);

    // A copy of this device is reported once: by the write, not again when the change is noticed.
    board.clipboard.copy("mine");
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
    std::vector<Case> cases{
        {"text/plain only", {.text = "\xe2\x9c\x93 one", .types = {"text/plain"}}, "\xe2\x9c\x93 one"},
        {"UTF8_STRING only (an X11 program)",
         {.text = "\xe2\x9c\x93 two", .types = {"UTF8_STRING"}},
         "\xe2\x9c\x93 two"},
        {"Latin-1 STRING only", {.text = "caf\xe9", .types = {"STRING"}}, "caf\xc3\xa9"},
        {"malformed UTF-8", {.text = "bad \xff byte"}, "bad \xef\xbf\xbd byte"},
        {"no text at all", {.text = "\x89PNG", .types = {"image/png"}}, std::nullopt},
    };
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
    auto board = start();
    auto first = wl_copy("ordinary");
    ASSERT_EQ(next_report(board.changes), "ordinary");
    first.reset();

    struct Case {
        std::string type, value;
        bool excluded;
    };
    for (const auto& c :
         {Case{"x-kde-passwordManagerHint", "secret", true},
          Case{"ExcludeClipboardContentFromMonitorProcessing", "", true}, Case{"Clipboard Viewer Ignore", "", true},
          Case{"x-kde-passwordManagerHint", "public", false}}) {
        SCOPED_TRACE(c.type + "=" + c.value);
        auto text = "hunter2 " + c.type + c.value;
        {
            WaylandOwner owner({.text = text, .extra = {{c.type, c.value}}});
            if (c.excluded) {
                EXPECT_EQ(next_report(board.changes, 1500ms), std::nullopt);
                EXPECT_NE(board.clipboard.current(), text);
            } else {
                EXPECT_EQ(next_report(board.changes), text);
            }
        }
        if (!c.excluded) continue;
        // The same text offered again right after, without the marker (a clipboard manager taking it
        // over from its owner), is the same secret; another text after it is a copy again.
        {
            auto again = wl_copy(text);
            ASSERT_TRUE(eventually([&] { return pasted() == text; }));
            EXPECT_EQ(next_report(board.changes, 1500ms), std::nullopt);
        }
        auto next = wl_copy("ordinary after " + c.type);
        EXPECT_EQ(next_report(board.changes), "ordinary after " + c.type);
    }
}

TEST_F(WaylandClipboard, AFrozenOwnerDoesNotStallTheClipboard)
{
    auto board = start();
    auto first = wl_copy("before the freeze");
    ASSERT_EQ(next_report(board.changes), "before the freeze");
    first.reset();
    {
        WaylandOwner frozen({.text = "never served", .frozen = true});
        // Requests still go through within a generous bound, and later copies are still seen.
        board.clipboard.apply_remote("after the freeze");
        // (A paste from the frozen owner would hang: paste once the write is done.)
        EXPECT_TRUE(eventually([&] { return board.clipboard.current() == "after the freeze"; }, 20s));
        EXPECT_EQ(pasted(), "after the freeze");
        auto later = wl_copy("a later copy");
        EXPECT_EQ(next_report(board.changes, 20s), "a later copy");
        EXPECT_NE(board.clipboard.current(), "never served");
    }
}

// Two instances on one compositor: each tells its own offers from the other's, and a large read of
// one from the other goes on while both serve.
TEST_F(WaylandClipboard, TwoClipboardsOnOneCompositorServeEachOther)
{
    auto a = start();
    auto b = start();
    auto big = sample(1 << 20, 'q');
    a.clipboard.apply_remote(big);
    ASSERT_TRUE(eventually([&] { return b.clipboard.current() == big; }, 20s));
    b.clipboard.apply_remote("back to a");
    EXPECT_TRUE(eventually([&] { return a.clipboard.current() == "back to a"; }, 20s));
    EXPECT_EQ(next_report(b.changes, 500ms), std::nullopt);  // over the report limit
    EXPECT_EQ(next_report(a.changes, 500ms), "back to a");
}

TEST_F(WaylandClipboard, TheCompositorGoingAwayAndComingBack)
{
    LogLines lines;
    auto board = start();
    board.clipboard.apply_remote("last words");
    ASSERT_TRUE(eventually([&] { return pasted() == "last words"; }));
    sway_->stop();

    board.clipboard.copy("into the void");
    EXPECT_TRUE(eventually([&] { return lines.has("could not set clipboard: "); }));
    EXPECT_TRUE(lines.has("the clipboard is not watched until it is back"));
    EXPECT_EQ(next_report(board.changes, 800ms), std::nullopt);
    EXPECT_EQ(board.clipboard.current(), "last words");

    sway_->start();
    EXPECT_TRUE(eventually([&] { return lines.has("reconnected to the Wayland compositor"); }));
    auto copy = wl_copy("after the restart");
    EXPECT_EQ(next_report(board.changes), "after the restart");
    board.clipboard.apply_remote("served again");
    EXPECT_TRUE(eventually([&] { return pasted() == "served again"; }));
}

// Which desktop clipboard is used, from the environment; the log says which and why.
TEST(ClipboardChoice, TheEnvironmentChoosesAndErrorsSayWhatToDo)
{
    struct Case {
        const char* what;
        std::map<std::string, std::optional<std::string>> env;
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
        Env env(c.env);
        auto r = clip::system();
        ASSERT_FALSE(r);
        for (const auto& part : c.error_has)
            EXPECT_NE(r.error().to_string().find(part), std::string::npos) << r.error().to_string();
    }
}

TEST(ClipboardChoice, OnMutterTheX11ClipboardServesThroughXwayland)
{
    if (auto why = wayland_unsupported(); !why.empty()) GTEST_SKIP() << why;
    if (::access("/usr/bin/mutter", X_OK) != 0) GTEST_SKIP() << "mutter is missing (scripts/install-deps.sh)";
    // GNOME's compositor offers no data-control: its Xwayland carries the clipboard to an X11 client
    // that has nothing mapped or focused, both ways.
    Mutter mutter;
    Env env(mutter.env());
    Env unforced({{"KARVO_CLIPBOARD", std::nullopt}});
    LogLines lines;
    auto board = open();
    EXPECT_TRUE(lines.has("using the X11 clipboard (Xwayland): the Wayland compositor"));
    EXPECT_TRUE(lines.has("offers no wlr-data-control"));

    TempDir tmp;
    write_file(tmp / "copy", "from an X11 program");
    Process xclip({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i", (tmp / "copy").string()},
                  RunOptions{.env = mutter.env()}, tmp / "xclip.err");
    EXPECT_EQ(next_report(board.changes, 20s), "from an X11 program");
    auto text = sample(1 << 20, 'm');
    board.clipboard.apply_remote(text);
    EXPECT_TRUE(eventually(
        [&] {
            return run({"/usr/bin/xclip", "-selection", "clipboard", "-o"},
                       RunOptions{.env = mutter.env(), .timeout = 10s})
                       .out == text;
        },
        20s));
}
