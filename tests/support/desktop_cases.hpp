// Behaviours every desktop clipboard shares, written once and run against each display server (X11,
// Wayland). A session `S` provides:
//   clip::Pair open()                       the desktop clipboard, as the daemon opens it
//   clip::Pair start()                      the same once its first read (of a baseline text) is done
//   std::unique_ptr<Process> copy(text)     a real clipboard program owning the selection with `text`
//   std::string pasted()                    what a real clipboard program reads from the selection
//   std::shared_ptr<void> marked(text, type, value)  an owner offering `text` and the marker `type`
//   std::shared_ptr<void> frozen(text)      an owner that never answers
//   void stop_server(), restart_server()    the display server going away, and coming back
//   std::string server                      how the log names it ("the X display")
#pragma once

#include "clip/clipboard.hpp"
#include "support/clip.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace karvo::test::desktop_cases {

using namespace std::chrono_literals;

template <class S>
void initial_text_is_known_but_not_reported(S& s)
{
    auto owner = s.copy("before start");
    ASSERT_TRUE(eventually([&] { return s.pasted() == "before start"; }));
    auto board = s.open();
    ASSERT_TRUE(eventually([&] { return board.clipboard.current() == "before start"; }));
    EXPECT_EQ(next_report(board.changes, 1s), std::nullopt);
}

template <class S>
void copies_of_every_size_are_read_whole_and_reported_up_to_the_limit(S& s)
{
    auto board = s.start();
    struct Case {
        std::size_t size;
        bool reported;
    };
    for (auto [size, reported] : {Case{17, true}, Case{262144, true}, Case{262145, false}, Case{1 << 20, false}}) {
        SCOPED_TRACE(size);
        auto text = sample(size, static_cast<char>(size % 50));
        auto owner = s.copy(text);
        if (reported) {
            auto got = next_report(board.changes);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->size(), size);
            EXPECT_TRUE(*got == text);
        } else {
            ASSERT_TRUE(eventually([&] { return board.clipboard.current() == text; }));
        }
        EXPECT_TRUE(board.clipboard.current() == text);
        // Each copy once: the polls that follow find nothing new.
        EXPECT_EQ(next_report(board.changes, 800ms), std::nullopt);
    }
}

template <class S>
void marked_content_is_neither_reported_nor_stored(S& s)
{
    auto board = s.start();
    auto first = s.copy("ordinary");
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
            auto owner = s.marked(text, c.type, c.value);
            if (c.excluded) {
                EXPECT_EQ(next_report(board.changes, 1500ms), std::nullopt);
                EXPECT_NE(board.clipboard.current(), text);
            } else {
                EXPECT_EQ(next_report(board.changes), text);
            }
        }
        if (!c.excluded) continue;
        // The same text offered again right after without the marker (a clipboard manager taking it
        // over from its owner, or a bridge that drops the marker) is the same secret; another text
        // after it is a copy again.
        {
            auto again = s.copy(text);
            ASSERT_TRUE(eventually([&] { return s.pasted() == text; }));
            EXPECT_EQ(next_report(board.changes, 1500ms), std::nullopt);
        }
        auto next = s.copy("ordinary after " + c.type);
        EXPECT_EQ(next_report(board.changes), "ordinary after " + c.type);
    }
}

template <class S>
void a_frozen_owner_does_not_stall_the_clipboard(S& s)
{
    auto board = s.start();
    auto first = s.copy("before the freeze");
    ASSERT_EQ(next_report(board.changes), "before the freeze");
    first.reset();

    auto frozen = s.frozen("never served");
    // Requests still go through within a generous bound, and later copies are still seen. (A paste
    // from the frozen owner would hang: paste once the write is done.)
    board.clipboard.apply_remote("after the freeze");
    EXPECT_TRUE(eventually([&] { return board.clipboard.current() == "after the freeze"; }, 20s));
    EXPECT_EQ(s.pasted(), "after the freeze");
    auto later = s.copy("a later copy");
    EXPECT_EQ(next_report(board.changes, 20s), "a later copy");
    EXPECT_NE(board.clipboard.current(), "never served");
}

// Two instances on one display server: each tells its own selection from the other's, and a large
// read of one from the other goes on while both serve.
template <class S>
void two_clipboards_on_one_server_serve_each_other(S& s)
{
    auto a = s.start();
    auto b = s.start();
    auto big = sample(1 << 20, 'q');
    a.clipboard.apply_remote(big);
    ASSERT_TRUE(eventually([&] { return b.clipboard.current() == big; }, 20s));
    EXPECT_TRUE(a.clipboard.current() == big);
    b.clipboard.apply_remote("back to a");
    EXPECT_TRUE(eventually([&] { return a.clipboard.current() == "back to a"; }, 20s));
    // b read a's text of over 262,144 bytes: stored, not reported; a saw b's text as a copy.
    EXPECT_EQ(next_report(b.changes, 500ms), std::nullopt);
    EXPECT_EQ(next_report(a.changes, 500ms), "back to a");
}

template <class S>
void the_server_going_away_and_coming_back(S& s)
{
    LogLines lines;
    auto board = s.start();
    board.clipboard.apply_remote("last words");
    ASSERT_TRUE(eventually([&] { return s.pasted() == "last words"; }));
    s.stop_server();

    board.clipboard.copy("into the void");
    EXPECT_TRUE(eventually([&] { return lines.has("could not set clipboard: "); }));
    EXPECT_TRUE(eventually([&] { return lines.has("the clipboard is not watched until it is back"); }));
    EXPECT_EQ(next_report(board.changes, 800ms), std::nullopt);
    EXPECT_EQ(board.clipboard.current(), "last words");

    s.restart_server();
    EXPECT_TRUE(eventually([&] { return lines.has("reconnected to " + s.server); }));
    auto copy = s.copy("after the restart");
    EXPECT_EQ(next_report(board.changes), "after the restart");
    board.clipboard.apply_remote("served again");
    EXPECT_TRUE(eventually([&] { return s.pasted() == "served again"; }));
}

}  // namespace karvo::test::desktop_cases
