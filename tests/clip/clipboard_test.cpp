#include "clip/clipboard.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

using namespace karvo;
using namespace std::chrono_literals;

namespace {

// Waits for a condition with a deadline.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return f();
}

// What the next report is, if one comes within `limit`.
std::optional<std::string> next_report(Receiver<std::string>& rx, std::chrono::milliseconds limit = 300ms)
{
    std::string s;
    if (rx.receive_blocking(s, limit) == RecvStatus::ok) return s;
    return std::nullopt;
}

// A desktop clipboard held in memory, shared with the test; polls every few milliseconds.
struct FakeBoard {
    std::mutex m;
    std::optional<std::string> text;  // nullopt: no text (an image, say)
    bool excluded = false;
    bool fail_writes = false;
    std::deque<std::string> script;  // texts that successive reads find, one each
    std::vector<std::string> writes;
    int reads = 0;
};

class FakeDesktop : public clip::Desktop {
public:
    explicit FakeDesktop(std::shared_ptr<FakeBoard> b) : b_(std::move(b)) {}
    Read read() override
    {
        std::lock_guard lock(b_->m);
        ++b_->reads;
        if (!b_->script.empty()) {
            b_->text = b_->script.front();
            b_->script.pop_front();
        }
        if (b_->excluded) return {ReadKind::excluded, b_->text.value_or("")};
        if (!b_->text) return {ReadKind::unavailable, {}};
        return {ReadKind::text, *b_->text};
    }
    Result<void> write(const std::string& text) override
    {
        std::lock_guard lock(b_->m);
        if (b_->fail_writes) return Error::msg("held by another program");
        b_->text = text;
        b_->excluded = false;
        b_->writes.push_back(text);
        return {};
    }
    RecvStatus wait(Receiver<clip::Set>& requests, clip::Set& out, std::chrono::milliseconds) override
    {
        return requests.receive_blocking(out, 3ms);
    }

private:
    std::shared_ptr<FakeBoard> b_;
};

struct Desk {
    std::shared_ptr<FakeBoard> board = std::make_shared<FakeBoard>();
    std::optional<clip::Pair> pair;

    explicit Desk(std::optional<std::string> initial = std::nullopt)
    {
        board->text = std::move(initial);
        auto r = clip::start_desktop([b = board]() -> Result<std::unique_ptr<clip::Desktop>> {
            return std::unique_ptr<clip::Desktop>(new FakeDesktop(b));
        });
        if (!r) throw std::runtime_error(r.error().to_string());
        pair.emplace(std::move(*r));
    }
    void user_copies(std::string text)
    {
        std::lock_guard lock(board->m);
        board->text = std::move(text);
        board->excluded = false;
    }
    int reads()
    {
        std::lock_guard lock(board->m);
        return board->reads;
    }
    // Waits until the watcher has polled twice more.
    void settle()
    {
        int r = reads();
        ASSERT_TRUE(eventually([&] { return reads() >= r + 2; }));
    }
    clip::Clipboard& clipboard() { return pair->clipboard; }
    Receiver<std::string>& changes() { return pair->changes; }
};

}  // namespace

TEST(DesktopWatcher, InitialTextIsKnownButNeverReported)
{
    Desk d("abc");
    ASSERT_TRUE(eventually([&] { return d.clipboard().current() == "abc"; }));
    d.user_copies("abc");
    d.settle();
    EXPECT_EQ(next_report(d.changes(), 50ms), std::nullopt);
    d.user_copies("new");
    EXPECT_EQ(next_report(d.changes(), 2s), "new");
}

TEST(DesktopWatcher, BlankAndOversizedCopiesAreStoredButNotReported)
{
    Desk d;
    struct Case {
        std::string text;
        bool reported;
    };
    const Case cases[] = {
        {" \t\r\n", false},
        {"\xc2\xa0\xe3\x80\x80", false},  // no-break space and ideographic space
        {std::string(clip::report_limit, 'x'), true},
        {std::string(clip::report_limit + 1, 'y'), false},
        {"  padded  ", true},
    };
    for (const auto& c : cases) {
        d.user_copies(c.text);
        ASSERT_TRUE(eventually([&] { return d.clipboard().current() == c.text; })) << c.text.size();
        auto r = next_report(d.changes(), c.reported ? 2s : 50ms);
        if (c.reported)
            EXPECT_EQ(r, c.text);
        else
            EXPECT_EQ(r, std::nullopt) << c.text.size();
    }
}

TEST(DesktopWatcher, RemoteWritesAreSilentAndCopiesReportOnce)
{
    Desk d;
    d.clipboard().apply_remote("x");
    ASSERT_TRUE(eventually([&] { return d.clipboard().current() == "x"; }));
    d.settle();
    EXPECT_EQ(next_report(d.changes(), 50ms), std::nullopt);

    d.clipboard().copy("  ");
    EXPECT_EQ(next_report(d.changes(), 2s), "  ");  // no blank rule on the request path
    std::string big(clip::report_limit + 10, 'b');
    d.clipboard().copy(big);
    EXPECT_EQ(next_report(d.changes(), 2s), big);  // nor the size rule
    d.settle();
    EXPECT_EQ(next_report(d.changes(), 50ms), std::nullopt);  // and the poll does not report it again
    std::lock_guard lock(d.board->m);
    EXPECT_EQ(d.board->writes, (std::vector<std::string>{"x", "  ", big}));
}

TEST(DesktopWatcher, ExcludedContentIsIgnoredEntirely)
{
    Desk d("before");
    ASSERT_TRUE(eventually([&] { return d.clipboard().current() == "before"; }));
    {
        std::lock_guard lock(d.board->m);
        d.board->text = "hunter2";
        d.board->excluded = true;
    }
    d.settle();
    EXPECT_EQ(next_report(d.changes(), 50ms), std::nullopt);
    EXPECT_EQ(d.clipboard().current(), "before");
    // The same text right after without the marker (a clipboard manager or a bridge to another display
    // server re-offering it) is still the secret; once another text came, it is an ordinary copy.
    d.user_copies("hunter2");
    d.settle();
    EXPECT_EQ(next_report(d.changes(), 50ms), std::nullopt);
    EXPECT_EQ(d.clipboard().current(), "before");
    d.user_copies("something else");
    EXPECT_EQ(next_report(d.changes(), 2s), "something else");
    d.user_copies("hunter2");
    EXPECT_EQ(next_report(d.changes(), 2s), "hunter2");
}

TEST(DesktopWatcher, NoTextOrFailedWriteChangesNothing)
{
    Desk d("keep");
    ASSERT_TRUE(eventually([&] { return d.clipboard().current() == "keep"; }));
    {
        std::lock_guard lock(d.board->m);
        d.board->text.reset();  // an image
        d.board->fail_writes = true;
    }
    d.clipboard().copy("wanted");
    d.settle();
    EXPECT_EQ(next_report(d.changes(), 50ms), std::nullopt);
    EXPECT_EQ(d.clipboard().current(), "keep");
    {
        std::lock_guard lock(d.board->m);
        d.board->fail_writes = false;
    }
    d.user_copies("other");
    EXPECT_EQ(next_report(d.changes(), 2s), "other");
}

// A reader that takes nothing (the sync loop is busy) never holds the watcher: writes go on, the
// queue keeps its sixteen oldest reports and the newest text waits beside it, replaced by newer ones.
TEST(DesktopWatcher, AStalledReaderNeverHoldsTheWatcher)
{
    Desk d;
    ASSERT_TRUE(eventually([&] { return d.reads() >= 1; }));  // past the initial read, which never reports
    {
        std::lock_guard lock(d.board->m);
        for (int i = 0; i < 20; ++i) d.board->script.push_back("t" + std::to_string(i));
    }
    ASSERT_TRUE(eventually([&] { return d.clipboard().current() == "t19"; }));
    d.clipboard().apply_remote("r");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(d.board->m);
        return d.board->writes == std::vector<std::string>{"r"};
    }));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(next_report(d.changes(), 2s), "t" + std::to_string(i));
    EXPECT_EQ(next_report(d.changes(), 2s), "t19");
    EXPECT_EQ(next_report(d.changes(), 200ms), std::nullopt);
}

TEST(DesktopWatcher, StartFailsWhenThePlatformCannotOpen)
{
    auto r = clip::start_desktop([]() -> Result<std::unique_ptr<clip::Desktop>> { return Error::msg("no display"); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no display");
}

TEST(MemoryClipboard, OnlyRequestsChangeItAndCopyAlwaysReports)
{
    auto [cb, changes, worker] = clip::virtual_();
    EXPECT_EQ(cb.current(), std::nullopt);
    cb.apply_remote("a");
    ASSERT_TRUE(eventually([&] { return cb.current() == "a"; }));
    EXPECT_EQ(next_report(changes, 50ms), std::nullopt);
    cb.copy("a");
    EXPECT_EQ(next_report(changes, 2s), "a");
    cb.copy("   ");
    EXPECT_EQ(next_report(changes, 2s), "   ");
    changes.reset();  // a gone reader discards reports; writes still work
    cb.copy("b");
    ASSERT_TRUE(eventually([&] { return cb.current() == "b"; }));
}

TEST(Blank, UnicodeWhiteSpace)
{
    EXPECT_TRUE(clip::is_blank(""));
    EXPECT_TRUE(clip::is_blank(" \t\n\v\f\r\xc2\x85\xe2\x80\xa8\xe2\x81\x9f"));
    EXPECT_FALSE(clip::is_blank(" a "));
    EXPECT_FALSE(clip::is_blank("\xe2\x80\x8b"));  // zero-width space is not white space
}
