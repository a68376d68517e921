// karvo-server on PostgreSQL: several processes on one database share everything through it (a
// sign-in started through one is approved and collected through another, and when one dies the
// devices keep refreshing through the rest), and `db copy` moves a SQLite database over.
#include "fixture.hpp"
#include "store_backends.hpp"

#include "secrets.hpp"
#include "service.hpp"

#include "api/api.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace karvo;
using namespace karvo::test;
using namespace karvo::server;
using namespace std::chrono_literals;

namespace {

// Two distinct 64-character public keys, so that the two sign-ins produce two separate devices.
const std::string key_a(64, 'a'), key_b(64, 'b');

TEST(SharedDatabase, TwoServersShareSignInsAndOneCanDie)
{
    TempDir tmp;
    auto db = postgres_url(tmp.path());
    // postgres_url is empty only when the test's own PostgreSQL server could not start; the skip
    // message gives the reason.
    if (db.empty()) GTEST_SKIP() << "postgresql is not available here: " << backend_missing("postgresql");
    // The two servers have separate directories but the same database URL, so anything one writes
    // is visible to the other.
    ServerProc one(tmp.path() / "one", {}, db), two(tmp.path() / "two", {}, db);
    ASSERT_EQ(one.admin({"users", "add", "ana@example.com"}).status, 0);
    api::Api via_one{one.url()}, via_two{two.url()};

    // Started through one, approved on the command line, collected through two; and the other way round.
    auto sign_in = [&](const api::Api& start, const api::Api& poll, const std::string& key, const std::string& name) {
        auto started = start.login_start_blocking(key, name);
        EXPECT_TRUE(started) << (started ? "" : started.error().to_string());
        if (!started) return std::string();
        // Before approval, polling through the other server already finds the sign-in and reports
        // Pending, which shows the pending state is kept in the shared database.
        EXPECT_EQ(*poll.login_poll_blocking(started->poll), api::LoginPolled{api::Pending{}});
        // Approval always goes through two's command line, using the URL from the start reply,
        // whichever server the sign-in was started on.
        auto ok = two.admin({"pending", "approve", started->url, "--user", "ana@example.com"});
        EXPECT_EQ(ok.status, 0) << ok.err;
        auto polled = poll.login_poll_blocking(started->poll);
        EXPECT_TRUE(polled && std::holds_alternative<api::Done>(*polled));
        // Returns an empty token when polling fails, and the ASSERT_FALSE checks after the two
        // calls catch that.
        if (!polled || !std::holds_alternative<api::Done>(*polled)) return std::string();
        // The grace period's second answer comes from the other server: the same token.
        EXPECT_EQ(*start.login_poll_blocking(started->poll), *polled);
        return std::get<api::Done>(*polled).token;
    };
    // The second call swaps the roles, so each server acts once as the starting side and once as
    // the collecting side.
    auto laptop = sign_in(via_one, via_two, key_a, "laptop");
    auto desk = sign_in(via_two, via_one, key_b, "desk");
    ASSERT_FALSE(laptop.empty());
    ASSERT_FALSE(desk.empty());

    // Gives an empty list when the call fails or the reply is not Peers, so a failure shows up as
    // a mismatched list instead of a bad access.
    auto peers_of = [](const api::Api& via, const std::string& token) {
        std::vector<std::string> names;
        auto r = via.peers_blocking(token);
        if (r && std::holds_alternative<api::Peers>(*r))
            for (const auto& p : std::get<api::Peers>(*r).peers) names.push_back(p.name);
        return names;
    };
    EXPECT_EQ(peers_of(via_one, laptop), std::vector<std::string>{"desk"});
    EXPECT_EQ(peers_of(via_two, desk), std::vector<std::string>{"laptop"});

    // After one stops, both tokens are tried three times through two alone; every answer must
    // still list the other device.
    one.stop();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(peers_of(via_two, laptop), std::vector<std::string>{"desk"});
        EXPECT_EQ(peers_of(via_two, desk), std::vector<std::string>{"laptop"});
    }
    // A removal made while one is gone takes effect on two at once.
    auto list = two.admin({"devices", "list"});
    std::smatch m;
    // Takes the numeric id from the line in the device listing where digits and spaces are
    // followed by "desk ".
    ASSERT_TRUE(std::regex_search(list.out, m, std::regex(R"(\n(\d+) +desk )"))) << list.out;
    ASSERT_EQ(two.admin({"devices", "remove", m[1].str()}).status, 0);
    // The removed device's token is refused at once, and laptop's peer list becomes empty because
    // desk was its only peer.
    EXPECT_EQ(*via_two.peers_blocking(desk), api::PeersReply{api::NotAuthorized{}});
    EXPECT_TRUE(peers_of(via_two, laptop).empty());
}

TEST(DbCopy, MovesEverythingFromSqliteAndRefusesToOverwrite)
{
    TempDir tmp;
    auto url = postgres_url(tmp.path());
    if (url.empty()) GTEST_SKIP() << "postgresql is not available here: " << backend_missing("postgresql");
    auto file = (tmp / "old.db").string();
    // The plain token is kept so that, after the copy, the device can be looked up by its hash.
    auto token = new_secret();
    {
        auto src = open_sqlite(file);
        ASSERT_TRUE(src);
        auto& st = **src;
        ASSERT_TRUE(st.migrate());
        ASSERT_TRUE(st.add_user("ana", true, 1));
        auto bo = st.add_user("bo", false, 2);
        ASSERT_TRUE(st.set_password(bo->id, "$argon2id$x"));
        // The sign-in expires a minute from now, and the approve and deliver calls below turn it
        // into bo's device, which holds this token's hash.
        auto id = st.add_signin({hash_secret(new_secret()), hash_secret(new_secret()), "desk", "linux", key_a, "10.0.0.1", 1000,
                                 unix_ms() + 60'000});
        ASSERT_TRUE(st.approve_signin(*id, bo->id, hash_secret(new_secret()), 1100));
        ASSERT_TRUE(st.deliver_token(*id, hash_secret(token), "wrapped", 1200));
        ASSERT_TRUE(st.add_session(hash_secret("s"), bo->id, "csrf", 1, unix_ms() + 60'000));
        ASSERT_TRUE(st.add_invite(hash_secret("i"), InviteKind::invite, bo->id, 1, unix_ms() + 60'000));
        // This audit entry's detail is "bo", which the check after the copy reads back.
        ASSERT_TRUE(st.audit({0, 5, "ana", "user added", "bo", "10.0.0.2"}));
        ASSERT_TRUE(st.set_setting("public_url", "https://old.example"));
    }
    // The server binary is pointed at the SQLite file and copies it into the PostgreSQL URL.
    auto copy = run({KARVO_SERVER_BIN, "--db", file, "db", "copy", url});
    ASSERT_EQ(copy.status, 0) << copy.err;
    // The copy's summary line has to count both users and the single device made from the
    // delivered sign-in.
    EXPECT_NE(copy.out.find("2 users, 1 devices"), std::string::npos) << copy.out;

    auto pg = open_postgres(url);
    ASSERT_TRUE(pg);
    auto& st = **pg;
    // Finding the device by the hash of the original token shows that token hashes are copied as
    // they are.
    auto dev = st.device_by_token(hash_secret(token));
    ASSERT_TRUE(dev && *dev) << "the device's token still works";
    EXPECT_EQ((*dev)->user_name, "bo");
    EXPECT_EQ((*st.user_by_name("bo"))->password_hash, "$argon2id$x");
    // The session and invite lookups pass 2 as the current time, far earlier than their expiry one
    // minute past unix_ms(), so both rows must still be live.
    EXPECT_TRUE(*st.session(hash_secret("s"), 2));
    EXPECT_TRUE(*st.invite(hash_secret("i"), 2));
    EXPECT_EQ((*st.audit_log(10)).at(0).detail, "bo");
    EXPECT_EQ(**st.setting("public_url"), "https://old.example");
    auto cy = st.add_user("cy", false, 3);
    ASSERT_TRUE(cy) << "new rows continue after the copied ids";
    // The copied users have ids 1 and 2, so a new user gets 3 only if the target's id sequence was
    // moved past the copied rows.
    EXPECT_EQ(cy->id, 3);

    auto again = run({KARVO_SERVER_BIN, "--db", file, "db", "copy", url});
    // The target already has rows, so a copy without --replace exits with status 1 and names the
    // flag.
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("give --replace"), std::string::npos) << again.err;
    EXPECT_TRUE(*st.user_by_name("cy")) << "a refused copy changes nothing";
    auto replaced = run({KARVO_SERVER_BIN, "--db", file, "db", "copy", url, "--replace"});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    // With --replace the target is made to match the SQLite file again, so cy, who was added only
    // to PostgreSQL, is gone.
    EXPECT_FALSE(*st.user_by_name("cy"));
}

}  // namespace
