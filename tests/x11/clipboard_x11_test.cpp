// The desktop clipboard on X11 against a real X server (Xvfb, one per test) and real X programs:
// xclip and xsel on the other side, and small XCB owners where a program must behave in a set way.
#include "base/log.hpp"
#include "clip/clipboard.hpp"
#include "support/clip.hpp"
#include "support/desktop_cases.hpp"
#include "support/support.hpp"
#include "support/x11.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>

using namespace karvo;
using namespace karvo::test;
using namespace std::chrono_literals;

namespace {

// A session of the shared desktop cases on a fresh Xvfb, with xclip as the other program.
class X11Clipboard : public ::testing::Test {
public:
    X11Clipboard()
    {
        ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("KARVO_CLIPBOARD");
    }

    static clip::Pair open()
    {
        auto r = clip::system();
        if (!r) throw std::runtime_error(r.error().to_string());
        return std::move(*r);
    }

    // The clipboard once its first read is done, so that what is copied from then on is a change. (The
    // first read may end after `system` returns.) It starts on a baseline text, which then goes away.
    static clip::Pair start()
    {
        TestOwner baseline({"baseline"});
        auto board = open();
        if (!eventually([&] { return board.clipboard.current() == "baseline"; }))
            throw std::runtime_error("the clipboard did not read the baseline");
        return board;
    }

    // `xclip` owning the selection with `text` (in the foreground, so it is ours to end).
    std::unique_ptr<Process> xclip_copy(const std::string& text, const std::string& selection = "clipboard")
    {
        auto file = tmp_ / ("copy" + std::to_string(++copies_));
        write_file(file, text);
        return std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/xclip", "-quiet", "-selection", selection, "-i", file.string()},
            RunOptions{}, tmp_ / "xclip.err");
    }

    // What another program reads from CLIPBOARD.
    static RunResult paste(std::vector<std::string> argv, std::chrono::milliseconds limit = 20s)
    {
        return run(argv, RunOptions{.timeout = limit});
    }
    // (An owner that never answers leaves xclip waiting: it is ended after a while.)
    static std::string xclip_out() { return paste({"/usr/bin/xclip", "-selection", "clipboard", "-o"}, 5s).out; }

    std::unique_ptr<Process> copy(const std::string& text) { return xclip_copy(text); }
    static std::string pasted() { return xclip_out(); }
    static std::shared_ptr<void> marked(const std::string& text, const std::string& type, const std::string& value)
    {
        return std::make_shared<TestOwner>(OwnerOptions{.text = text, .extra = {{type, value}}});
    }
    std::shared_ptr<void> frozen(const std::string& text)
    {
        auto p = std::make_shared<Process>(std::vector<std::string>{"/proc/self/exe", "frozen-owner", text},
                                           RunOptions{}, tmp_ / "frozen.err", tmp_ / "frozen.out");
        if (!eventually([&] { return read_file(tmp_ / "frozen.out") == "owned\n"; }))
            throw std::runtime_error("the frozen owner did not take the selection");
        return p;
    }
    void stop_server() { xvfb_.stop(); }
    void restart_server() { xvfb_.restart(); }
    const std::string server = "the X display";

    Xvfb xvfb_;
    TempDir tmp_;
    int copies_ = 0;
};

}  // namespace

TEST_F(X11Clipboard, TheInitialTextIsKnownButNotReported)
{
    desktop_cases::initial_text_is_known_but_not_reported(*this);
}

TEST_F(X11Clipboard, CopiesOfEverySizeAreReadWholeAndReportedUpToTheLimit)
{
    desktop_cases::copies_of_every_size_are_read_whole_and_reported_up_to_the_limit(*this);
}

TEST_F(X11Clipboard, CopiesInQuickSuccessionAreEachReported)
{
    auto board = start();
    std::vector<std::unique_ptr<Process>> owners;
    for (int i = 0; i < 5; ++i) {
        owners.push_back(xclip_copy("copy number " + std::to_string(i)));
        std::this_thread::sleep_for(150ms);
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(next_report(board.changes), "copy number " + std::to_string(i));
}

// Nobody takes the reports (the sync loop is busy): the clipboard thread never waits for it. It keeps
// serving other programs, what it reports once the loop reads again is the 16 oldest and then the
// newest (the newest wins), and nothing is lost that was already queued.
TEST_F(X11Clipboard, AFullChangeQueueNeverStopsTheClipboard)
{
    auto board = start();
    std::vector<std::unique_ptr<Process>> owners;
    const int copies = static_cast<int>(clip::change_capacity) + 14;
    for (int i = 0; i < copies; ++i) {
        owners.push_back(xclip_copy("copy " + std::to_string(i)));
        ASSERT_TRUE(eventually([&] { return board.clipboard.current() == "copy " + std::to_string(i); }));
        owners.front().reset();
        owners.erase(owners.begin());
    }
    board.clipboard.apply_remote("from another device");
    EXPECT_TRUE(eventually([&] { return xclip_out() == "from another device"; }));

    for (int i = 0; i < static_cast<int>(clip::change_capacity); ++i)
        EXPECT_EQ(next_report(board.changes), "copy " + std::to_string(i));
    EXPECT_EQ(next_report(board.changes), "copy " + std::to_string(copies - 1));
    EXPECT_EQ(next_report(board.changes, 800ms), std::nullopt);
}

TEST_F(X11Clipboard, PrimaryIsIgnored)
{
    auto board = start();
    auto primary = xclip_copy("selected, not copied", "primary");
    ASSERT_TRUE(eventually([&] {
        return paste({"/usr/bin/xclip", "-selection", "primary", "-o"}).out == "selected, not copied";
    }));
    EXPECT_EQ(next_report(board.changes, 1s), std::nullopt);
    EXPECT_EQ(board.clipboard.current(), "baseline");
    auto copied = xclip_copy("copied");
    EXPECT_EQ(next_report(board.changes), "copied");
}

TEST_F(X11Clipboard, WrittenTextIsReadBackByteForByteByOtherPrograms)
{
    auto board = start();
    for (const std::string& text : {std::string("plain"), std::string("na\xc3\xafve \xe2\x9c\x93 line\nbreak\t"),
                                    std::string("  "), sample(1 << 20)}) {
        SCOPED_TRACE(text.size());
        board.clipboard.apply_remote(text);
        ASSERT_TRUE(eventually([&] { return xclip_out() == text; }, 20s));
        EXPECT_TRUE(paste({"/usr/bin/xsel", "-b", "-o"}).out == text);
        EXPECT_TRUE(board.clipboard.current() == text);
    }
    EXPECT_EQ(next_report(board.changes, 800ms), std::nullopt);

    // A copy of this device is reported once: by the write, not again when the change is noticed.
    board.clipboard.copy("mine");
    EXPECT_EQ(next_report(board.changes), "mine");
    EXPECT_EQ(next_report(board.changes, 800ms), std::nullopt);
    EXPECT_EQ(xclip_out(), "mine");
}

TEST_F(X11Clipboard, TargetsOfWrittenText)
{
    auto board = start();
    struct Case {
        std::string text, target;
        std::optional<std::string> out;  // nullopt: the target is refused
    };
    for (const auto& c : {
             Case{"caf\xc3\xa9", "STRING", std::string("caf\xe9")},  // Latin-1 bytes
             Case{"\xe2\x9c\x93", "STRING", std::nullopt},           // not representable
             Case{"caf\xc3\xa9", "TEXT", std::string("caf\xc3\xa9")},
             Case{"caf\xc3\xa9", "image/png", std::nullopt},
         }) {
        SCOPED_TRACE(c.target);
        board.clipboard.apply_remote(c.text);
        ASSERT_TRUE(eventually([&] { return xclip_out() == c.text; }));
        auto r = paste({"/usr/bin/xclip", "-selection", "clipboard", "-o", "-target", c.target});
        if (c.out) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, *c.out);
        } else {
            EXPECT_NE(r.status, 0);
        }
    }
    auto targets = paste({"/usr/bin/xclip", "-selection", "clipboard", "-o", "-target", "TARGETS"}).out;
    for (const char* t : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "TEXT"})
        EXPECT_NE(targets.find(t), std::string::npos) << targets;
}

TEST_F(X11Clipboard, OwnersThatServeTextTheirOwnWay)
{
    auto board = start();
    struct Case {
        const char* what;
        OwnerOptions owner;
        std::string expected;
    };
    std::vector<Case> cases{
        {"Latin-1 only", {.text = "caf\xe9", .latin1_only = true}, "caf\xc3\xa9"},
        {"UTF8_STRING served, not listed", {.text = "\xe2\x9c\x93 one", .list_text = false}, "\xe2\x9c\x93 one"},
        {"TARGETS refused", {.text = "\xe2\x9c\x93 two", .answer_targets = false}, "\xe2\x9c\x93 two"},
        {"malformed UTF-8", {.text = "bad \xff byte"}, "bad \xef\xbf\xbd byte"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestOwner owner(c.owner);
        EXPECT_EQ(next_report(board.changes), c.expected);
    }
}

TEST_F(X11Clipboard, MarkedContentIsNeitherReportedNorStored)
{
    desktop_cases::marked_content_is_neither_reported_nor_stored(*this);
}

TEST_F(X11Clipboard, AFrozenOwnerDoesNotStallTheClipboard)
{
    desktop_cases::a_frozen_owner_does_not_stall_the_clipboard(*this);
}

TEST_F(X11Clipboard, RequestorsThatWalkAwayFromALargeTransferAreDropped)
{
    auto board = start();
    auto text = sample(1 << 20, 'z');
    board.clipboard.apply_remote(text);
    ASSERT_TRUE(eventually([&] { return xclip_out() == text; }, 20s));

    auto [gone_incremental, gone] = abandon_incremental_read(true);
    auto [frozen_incremental, frozen] = abandon_incremental_read(false);
    EXPECT_TRUE(gone_incremental);
    EXPECT_TRUE(frozen_incremental);
    // Everyone else is served meanwhile, and later.
    EXPECT_TRUE(paste({"/usr/bin/xsel", "-b", "-o"}).out == text);
    board.clipboard.apply_remote("next");
    EXPECT_TRUE(eventually([&] { return xclip_out() == "next"; }));
}

TEST_F(X11Clipboard, TwoClipboardsOnOneDisplayServeEachOther)
{
    desktop_cases::two_clipboards_on_one_server_serve_each_other(*this);
}

TEST_F(X11Clipboard, TheServerGoingAwayAndComingBack) { desktop_cases::the_server_going_away_and_coming_back(*this); }

TEST(X11Open, WithoutADisplayTheErrorSaysWhatToDo)
{
    auto saved = std::getenv("DISPLAY") ? std::optional<std::string>(std::getenv("DISPLAY")) : std::nullopt;
    for (const char* display : {static_cast<const char*>(nullptr), ":4091"}) {
        if (display)
            ::setenv("DISPLAY", display, 1);
        else
            ::unsetenv("DISPLAY");
        auto r = clip::system();
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find("cannot open the X display"), std::string::npos) << r.error().to_string();
        EXPECT_NE(r.error().message().find("karvo daemon --headless"), std::string::npos);
    }
    if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
}
