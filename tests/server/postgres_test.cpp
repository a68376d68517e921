// karvo-server on PostgreSQL: several processes on one database share everything through it (a
// sign-in started through one is approved and collected through another, and when one dies the
// devices keep refreshing through the rest).
#include "fixture.hpp"
#include "store_backends.hpp"

#include "api/api.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace karvo;
using namespace karvo::test;
using namespace std::chrono_literals;

namespace {

const std::string key_a(64, 'a'), key_b(64, 'b');

TEST(SharedDatabase, TwoServersShareSignInsAndOneCanDie)
{
    TempDir tmp;
    auto db = postgres_url(tmp.path());
    if (db.empty()) GTEST_SKIP() << "postgresql is not available here: " << backend_missing("postgresql");
    ServerProc one(tmp.path() / "one", {}, db), two(tmp.path() / "two", {}, db);
    ASSERT_EQ(one.admin({"users", "add", "ana@example.com"}).status, 0);
    api::Api via_one{one.url()}, via_two{two.url()};

    // Started through one, approved on the command line, collected through two; and the other way round.
    auto sign_in = [&](const api::Api& start, const api::Api& poll, const std::string& key, const std::string& name) {
        auto started = start.login_start_blocking(key, name);
        EXPECT_TRUE(started) << (started ? "" : started.error().to_string());
        if (!started) return std::string();
        EXPECT_EQ(*poll.login_poll_blocking(started->poll), api::LoginPolled{api::Pending{}});
        auto ok = two.admin({"pending", "approve", started->url, "--user", "ana@example.com"});
        EXPECT_EQ(ok.status, 0) << ok.err;
        auto polled = poll.login_poll_blocking(started->poll);
        EXPECT_TRUE(polled && std::holds_alternative<api::Done>(*polled));
        if (!polled || !std::holds_alternative<api::Done>(*polled)) return std::string();
        // The grace period's second answer comes from the other server: the same token.
        EXPECT_EQ(*start.login_poll_blocking(started->poll), *polled);
        return std::get<api::Done>(*polled).token;
    };
    auto laptop = sign_in(via_one, via_two, key_a, "laptop");
    auto desk = sign_in(via_two, via_one, key_b, "desk");
    ASSERT_FALSE(laptop.empty());
    ASSERT_FALSE(desk.empty());

    auto peers_of = [](const api::Api& via, const std::string& token) {
        std::vector<std::string> names;
        auto r = via.peers_blocking(token);
        if (r && std::holds_alternative<api::Peers>(*r))
            for (const auto& p : std::get<api::Peers>(*r).peers) names.push_back(p.name);
        return names;
    };
    EXPECT_EQ(peers_of(via_one, laptop), std::vector<std::string>{"desk"});
    EXPECT_EQ(peers_of(via_two, desk), std::vector<std::string>{"laptop"});

    one.stop();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(peers_of(via_two, laptop), std::vector<std::string>{"desk"});
        EXPECT_EQ(peers_of(via_two, desk), std::vector<std::string>{"laptop"});
    }
    // A removal made while one is gone takes effect on two at once.
    auto list = two.admin({"devices", "list"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(list.out, m, std::regex(R"(\n(\d+) +desk )"))) << list.out;
    ASSERT_EQ(two.admin({"devices", "remove", m[1].str()}).status, 0);
    EXPECT_EQ(*via_two.peers_blocking(desk), api::PeersReply{api::NotAuthorized{}});
    EXPECT_TRUE(peers_of(via_two, laptop).empty());
}

}  // namespace
