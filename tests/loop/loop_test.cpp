// The sync loop driven through its real inputs: the in-memory clipboard, the command queue, a real
// mesh on loopback with a peer mesh run by the test, and account calls the test scripts (a server
// that answers, refuses or never answers). The loop's timers run on a fake clock, so nothing waits
// out a refresh interval, a save retry or a sign-in poll.
#include "base/bell.hpp"
#include "base/channel.hpp"
#include "base/crypto.hpp"
#include "clip/clipboard.hpp"
#include "daemon/daemon.hpp"
#include "daemon/signin.hpp"
#include "state/state.hpp"
#include "support/support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

using namespace karvo;
using namespace karvo::test;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Every endpoint publishes its own loopback port under its key; every endpoint resolves from here.
struct Directory {
    std::mutex m;
    std::map<PublicKey, std::vector<asio::ip::udp::endpoint>> known;
};

class SelfPublishing : public mesh::endpoint::AddressLookup {
public:
    SelfPublishing(PublicKey self, std::shared_ptr<Directory> dir) : self_(self), dir_(std::move(dir)) {}
    asio::awaitable<std::vector<asio::ip::udp::endpoint>> resolve(PublicKey key) override
    {
        std::lock_guard lock(dir_->m);
        auto it = dir_->known.find(key);
        co_return it == dir_->known.end() ? std::vector<asio::ip::udp::endpoint>{} : it->second;
    }
    void publish(std::uint16_t v4, std::uint16_t) override
    {
        std::lock_guard lock(dir_->m);
        dir_->known[self_] = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), v4)};
    }
    void shutdown() override {}

private:
    PublicKey self_;
    std::shared_ptr<Directory> dir_;
};

mesh::Options loopback_mesh(PublicKey self, const std::shared_ptr<Directory>& dir)
{
    mesh::Options o;
    o.lan_discovery = false;
    o.dial_limit = 5000ms;
    o.endpoint.bind_v4 = asio::ip::make_address("127.0.0.1");
    o.endpoint.lookups = {std::make_shared<SelfPublishing>(self, dir)};
    return o;
}

// A coordination server as the loop sees it, scripted by the test.
struct FakeServer {
    std::mutex m;
    enum class Mode { answer, hang, refuse, fail };
    std::atomic<Mode> mode = Mode::answer;
    daemon::PeerListing listing;
    std::vector<std::pair<std::string, std::string>> peer_calls;  // (origin, token)
    std::map<std::string, std::string> token_for;                 // origin → token handed out when polled
    std::atomic<int> in_flight = 0;

    daemon::AccountCalls calls()
    {
        daemon::AccountCalls c;
        c.peers = [this](std::string origin, std::string token) -> asio::awaitable<Result<daemon::PeerListing>> {
            Mode how;
            daemon::PeerListing answer;
            {
                std::lock_guard lock(m);
                peer_calls.emplace_back(origin, token);
                how = this->mode.load();
                answer = listing;
            }
            ++in_flight;
            struct Count {
                std::atomic<int>& n;
                ~Count() { --n; }
            } count{in_flight};
            if (how == Mode::hang) {
                asio::steady_timer t(co_await asio::this_coro::executor, 1h);
                co_await t.async_wait(asio::use_awaitable);
            }
            if (how == Mode::fail) co_return Error::msg("could not connect to the server");
            if (how == Mode::refuse) answer.not_authorized = true;
            co_return answer;
        };
        c.logout = [](std::string, std::string) -> asio::awaitable<Result<void>> { co_return Result<void>{}; };
        c.sign_in = [this](std::string origin, std::string, std::string) {
            daemon::SignInCalls s;
            s.start = [origin]() -> asio::awaitable<Result<daemon::SignInCalls::Started>> {
                co_return daemon::SignInCalls::Started{origin + "/link", "poll-" + origin};
            };
            s.poll = [this, origin](std::string) -> asio::awaitable<Result<daemon::SignInCalls::Polled>> {
                std::lock_guard lock(m);
                auto it = token_for.find(origin);
                if (it == token_for.end()) co_return daemon::SignInCalls::Polled{};
                co_return daemon::SignInCalls::Polled{daemon::SignInCalls::Polled::State::done, it->second};
            };
            return s;
        };
        return c;
    }

    std::vector<std::pair<std::string, std::string>> calls_so_far()
    {
        std::lock_guard lock(m);
        return peer_calls;
    }
};

// Time that moves only when the test says so. Every sleeper registers a bell of its own before it
// looks at the time, so a move can never slip between the look and the wait.
class FakeClock {
public:
    daemon::Clock clock()
    {
        return {[s = s_] { return s->now(); },
                [s = s_](daemon::Clock::time_point until) { return sleep_until(s, until); }};
    }
    void advance(daemon::Clock::duration d)
    {
        std::vector<std::shared_ptr<Bell>> ring;
        {
            std::lock_guard lock(s_->m);
            s_->t += d;
            for (auto& w : s_->sleepers)
                if (auto b = w.lock()) ring.push_back(std::move(b));
            std::erase_if(s_->sleepers, [](auto& w) { return w.expired(); });
        }
        for (auto& b : ring) b->ring();
    }

private:
    struct State {
        std::mutex m;
        daemon::Clock::time_point t{std::chrono::hours(1000)};
        std::vector<std::weak_ptr<Bell>> sleepers;
        daemon::Clock::time_point now()
        {
            std::lock_guard lock(m);
            return t;
        }
    };
    static asio::awaitable<void> sleep_until(std::shared_ptr<State> s, daemon::Clock::time_point until)
    {
        auto bell = std::make_shared<Bell>();
        {
            std::lock_guard lock(s->m);
            s->sleepers.push_back(bell);
        }
        while (s->now() < until) co_await bell->wait();
    }
    std::shared_ptr<State> s_ = std::make_shared<State>();
};

// One loop on a two-thread runtime, ended (Quit) and joined when the object goes. Its timers run on
// a fake clock: a refresh falls due when the test calls `tick`.
class LoopRig {
public:
    explicit LoopRig(const std::string& state_json = {}, std::function<void(daemon::LoopInputs&)> tweak = {})
    {
        if (!state_json.empty()) write_file(dir / "state.json", state_json);
        key = *state::secret_key(dir.path());
        ::setenv("KARVO_DEVICE_NAME", "laptop", 1);
        auto board = clip::virtual_();
        clipboard.emplace(board.clipboard);
        worker = std::move(board.worker);
        auto [cmd_tx, cmd_rx] = channel<daemon::Cmd>(daemon::cmd_capacity);
        cmds = std::move(cmd_tx);
        auto [writer, reader] = watch(daemon::Status{});
        status.emplace(std::move(reader));
        daemon::LoopInputs in{dir.path(),
                              true,
                              board.clipboard,
                              std::move(board.changes),
                              history,
                              std::move(cmd_rx),
                              std::make_shared<daemon::StatusWriter>(std::move(writer)),
                              loopback_mesh(key.public_key(), directory)};
        in.clock = fake_time.clock();
        in.refresh_interval = refresh_interval;
        in.account = server.calls();
        in.open_link = [](const std::string&) -> Result<void> { return {}; };
        in.wall_ms = [this] { return daemon::now_ms() + clock_offset.load(); };
        if (tweak) tweak(in);
        asio::co_spawn(asio::make_strand(ctx), daemon::run_inner(std::move(in)),
                       [this](std::exception_ptr e, Result<void> r) {
                           if (e) r = Error::msg("the loop crashed");
                           ended.set_value(std::move(r));
                       });
        for (auto& t : threads) t = std::thread([this] { ctx.run(); });
    }

    ~LoopRig()
    {
        cmds.try_send(daemon::Cmd{daemon::cmd::Quit{}});
        if (auto f = ended.get_future(); f.wait_for(10s) == std::future_status::ready) {
            EXPECT_TRUE(f.get().has_value());
        } else {
            ADD_FAILURE() << "the loop did not end after Quit";
        }
        if (peer) peer->shutdown();
        peer.reset();
        // Nothing of the loop may outlive it: once the work guard goes, the runtime runs dry.
        work.reset();
        if (!eventually([&] { return ctx.stopped(); }, 10s)) {
            ADD_FAILURE() << "work was left running after the loop ended";
            ctx.stop();
        }
        for (auto& t : threads) t.join();
    }

    daemon::Status now() { return status->borrow(); }

    // Moves time on by one refresh interval.
    void tick() { fake_time.advance(refresh_interval); }

    // Sends a command with a reply and waits for the answer.
    template <class C>
    daemon::Answer ask(C c)
    {
        auto [tx, rx] = oneshot<daemon::Answer>();
        c.reply = std::move(tx);
        cmds.send_blocking(daemon::Cmd{std::move(c)});
        auto got = std::make_shared<std::promise<std::optional<daemon::Answer>>>();
        auto f = got->get_future();
        asio::co_spawn(
            ctx,
            [rx = std::move(rx), got]() mutable -> asio::awaitable<void> { got->set_value(co_await rx.receive()); },
            [](std::exception_ptr) {});
        if (f.wait_for(10s) != std::future_status::ready) return {false, "no answer"};
        return f.get().value_or(daemon::Answer{false, "dropped"});
    }

    // A second device of the account: a real mesh the test drives.
    void add_peer(const std::string& name)
    {
        peer_key = SecretKey::generate();
        auto [tx, rx] = channel<mesh::Incoming>(mesh::incoming_capacity);
        peer_incoming = std::move(rx);
        peer = *mesh::Mesh::start(ctx.get_executor(), peer_key, std::move(tx),
                                  loopback_mesh(peer_key.public_key(), directory));
        peer->set_peers({{key.public_key(), "laptop"}});
        std::lock_guard lock(server.m);
        server.listing.user = "dev@example.com";
        server.listing.console_url = "https://example.com/admin";
        server.listing.peers = {{name, "linux", peer_key.public_key().to_hex(), true}};
        fake_time.advance(refresh_interval);  // the loop's next refresh brings the peer
    }

    bool state_has(const std::string& text) { return read_file(dir / "state.json").find(text) != std::string::npos; }

    TempDir dir;
    SecretKey key;
    FakeServer server;
    FakeClock fake_time;
    static constexpr std::chrono::seconds refresh_interval{20};
    std::shared_ptr<Directory> directory = std::make_shared<Directory>();
    std::shared_ptr<daemon::History> history = std::make_shared<daemon::History>();
    std::optional<clip::Clipboard> clipboard;
    std::unique_ptr<clip::Worker> worker;
    Sender<daemon::Cmd> cmds;
    std::optional<daemon::StatusReader> status;
    std::atomic<std::uint64_t> clock_offset = 0;
    SecretKey peer_key;
    std::shared_ptr<mesh::Mesh> peer;
    Receiver<mesh::Incoming> peer_incoming;

    asio::io_context ctx{2};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
    std::promise<Result<void>> ended;
    std::thread threads[2];
};

const std::string signed_in = R"({"server": "https://a.example", "token": "token-a"})";

// The peer's next clip within a deadline.
std::optional<mesh::ClipMsg> next_clip(Receiver<mesh::Incoming>& incoming, std::chrono::milliseconds limit = 10s)
{
    std::optional<mesh::ClipMsg> out;
    eventually(
        [&] {
            if (auto in = incoming.try_receive()) out = std::move(in->second);
            return out.has_value();
        },
        limit);
    return out;
}

}  // namespace

// The coordination server never answers: clips and commands go on, and only one refresh is ever
// waiting on it however many ticks fall due.
TEST(Loop, AServerThatNeverAnswersStopsNothing)
{
    LoopRig rig(signed_in);
    rig.add_peer("buildbox");
    rig.server.mode = FakeServer::Mode::answer;
    ASSERT_TRUE(eventually([&] { return rig.now().user == "dev@example.com"; }));
    rig.server.mode = FakeServer::Mode::hang;
    rig.tick();
    ASSERT_TRUE(eventually([&] { return rig.server.in_flight == 1; }));
    auto calls = rig.server.calls_so_far().size();
    for (int i = 0; i < 5; ++i) rig.tick();  // ticks that fall due meanwhile start nothing

    // Each copy is taken and sent while the refresh hangs. (Copies faster than the loop takes them
    // would be merged, the newest winning, so each waits for the one before.)
    for (int i = 0; i < 100; ++i) {
        rig.clipboard->copy("copy " + std::to_string(i));
        ASSERT_TRUE(eventually([&] { return rig.now().sent == static_cast<std::uint64_t>(i + 1); })) << rig.now().sent;
    }
    std::string last;
    while (auto c = next_clip(rig.peer_incoming, last == "copy 99" ? 0ms : 10s)) last = c->text;
    EXPECT_EQ(last, "copy 99");

    // A clip from the peer still lands, and commands are still answered.
    rig.peer->broadcast({daemon::new_clip_id(), "buildbox", daemon::now_ms() + 1000, "from the box", "user"});
    EXPECT_TRUE(eventually([&] { return rig.clipboard->current() == "from the box"; }));
    EXPECT_TRUE(rig.ask(daemon::cmd::Pause{true}).ok);
    EXPECT_TRUE(rig.now().paused);
    EXPECT_EQ(rig.server.in_flight, 1);
    EXPECT_EQ(rig.server.calls_so_far().size(), calls);
}

// What each kind of refresh answer does, in order: the list, a failure that keeps it, the device
// removed.
TEST(Loop, RefreshAnswersAreAppliedInOrder)
{
    LoopRig rig(signed_in);
    rig.add_peer("buildbox");
    ASSERT_TRUE(eventually([&] { return rig.now().peers.size() == 1; }));
    EXPECT_EQ(rig.now().console_url, "https://example.com/admin");

    rig.server.mode = FakeServer::Mode::fail;
    rig.tick();
    ASSERT_TRUE(eventually([&] { return rig.now().error == "coordination server: could not connect to the server"; }));
    EXPECT_EQ(rig.now().peers.size(), 1u);  // the former allow-list stays

    rig.server.mode = FakeServer::Mode::refuse;
    rig.tick();
    ASSERT_TRUE(eventually([&] { return rig.now().error == "This device was removed. Log in again to sync."; }));
    EXPECT_TRUE(rig.now().peers.empty());
    EXPECT_FALSE(rig.now().user);
    EXPECT_TRUE(rig.state_has(R"("token": null)"));
    // Signed out: no more refreshes.
    auto calls = rig.server.calls_so_far().size();
    for (int i = 0; i < 3; ++i) rig.tick();
    EXPECT_TRUE(rig.ask(daemon::cmd::Pause{true}).ok);  // the loop has turned since
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rig.server.calls_so_far().size(), calls);
}

// Signing in to another server: the old token keeps going to the old server only, and server and
// token change together when the new sign-in completes. An address that is no server is refused.
TEST(Loop, ATokenOnlyEverGoesToTheServerThatIssuedIt)
{
    LoopRig rig(signed_in);
    ASSERT_TRUE(eventually([&] { return !rig.server.calls_so_far().empty(); }));

    auto bad = rig.ask(daemon::cmd::Login{std::string("file:///etc/passwd"), std::nullopt});
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.text.find("invalid server address"), std::string::npos) << bad.text;

    auto link = rig.ask(daemon::cmd::Login{std::string("https://b.example"), std::nullopt});
    ASSERT_TRUE(link.ok) << link.text;
    EXPECT_EQ(link.text, "https://b.example/link");
    auto before = rig.server.calls_so_far().size();
    ASSERT_TRUE(eventually([&] {
        rig.tick();
        return rig.server.calls_so_far().size() > before + 2;
    }));
    EXPECT_TRUE(rig.state_has(R"("server": "https://a.example")"));
    EXPECT_EQ(rig.now().server, "https://a.example");

    {
        std::lock_guard lock(rig.server.m);
        rig.server.token_for["https://b.example"] = "token-b";
    }
    ASSERT_TRUE(eventually([&] {
        rig.fake_time.advance(daemon::login_poll_interval);
        return rig.state_has(R"("token": "token-b")");
    }));
    EXPECT_TRUE(rig.state_has(R"("server": "https://b.example")"));
    ASSERT_TRUE(eventually([&] { return rig.server.calls_so_far().back().first == "https://b.example"; }));
    for (auto& [origin, token] : rig.server.calls_so_far())
        EXPECT_EQ(token, origin == "https://a.example" ? "token-a" : "token-b") << origin;
}

// "state.json" cannot be written: the command hears why, the daemon keeps the change in memory and
// goes on, and saves it once it can.
TEST(Loop, AFailedSaveIsAnsweredAndRetried)
{
    LoopRig rig(signed_in);
    // A directory where the temporary file must go makes every save fail, also for root.
    fs::create_directory(rig.dir / "state.tmp");
    auto a = rig.ask(daemon::cmd::Pause{true});
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.text.find("could not save " + (rig.dir / "state.json").string()), std::string::npos) << a.text;
    EXPECT_TRUE(rig.now().paused);
    auto b = rig.ask(daemon::cmd::AgentAccess{true, false});
    EXPECT_FALSE(b.ok);
    EXPECT_TRUE(rig.now().agent_read);
    EXPECT_TRUE(rig.state_has(R"("token": "token-a")"));  // what was saved is still there

    fs::remove(rig.dir / "state.tmp");
    rig.fake_time.advance(daemon::save_retry_interval);
    // The file is written before the loop clears the error it showed, so wait for both.
    EXPECT_TRUE(eventually([&] {
        return rig.state_has(R"("paused": true)") && rig.state_has(R"("agent_read": true)") && !rig.now().error;
    }));
}

// Last writer wins with honest clocks; a clip dated far ahead counts as made now, so it cannot hide
// every later clip.
TEST(Loop, AClipFromTheFutureDoesNotBlockLaterClips)
{
    LoopRig rig(signed_in);
    rig.add_peer("buildbox");
    ASSERT_TRUE(eventually([&] { return rig.now().peers.size() == 1; }));
    // The loop learns the way to the peer when it first sends to it.
    rig.clipboard->copy("hello");
    ASSERT_TRUE(next_clip(rig.peer_incoming));

    auto send = [&](std::uint64_t at, const std::string& text) {
        rig.peer->broadcast({daemon::new_clip_id(), "buildbox", at, text, "user"});
    };
    const std::uint64_t year_2100 = 4102444800000;
    send(year_2100, "from 2100");
    ASSERT_TRUE(eventually([&] { return rig.clipboard->current() == "from 2100"; }));
    std::this_thread::sleep_for(10ms);
    send(daemon::now_ms(), "an honest later clip");
    EXPECT_TRUE(eventually([&] { return rig.clipboard->current() == "an honest later clip"; }));
    // An honestly older clip is still dropped.
    send(daemon::now_ms() - 60000, "a minute old");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rig.clipboard->current(), "an honest later clip");
    EXPECT_EQ(rig.now().received, 2u);
}
