// The store's contract, run against every implementation (SQLite always; PostgreSQL when a test
// server can be started).
#include "store_backends.hpp"

#include "secrets.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace karvo;
using namespace karvo::server;

namespace {

// Each test runs once per name that store_backends returns. The store is opened on the test's own
// temporary directory, so SQLite gets a fresh file and PostgreSQL a database made for that
// directory.
class StoreTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        store_ = test::open_test_store(GetParam(), tmp_.path());
        // A null store only means the backend cannot run here, so the test is skipped instead of
        // failed.
        if (!store_) GTEST_SKIP() << GetParam() << " is not available here: " << test::backend_missing(GetParam());
        ASSERT_TRUE(store_->migrate());
        ASSERT_TRUE(store_->migrate()) << "a second migration is a no-op";
    }
    Store& st() { return *store_; }

    // A pending sign-in for `pubkey`, created at t=1000, expiring at t=2000.
    std::int64_t signin(const std::string& pubkey, const std::string& ip = "10.0.0.1")
    {
        // The two hashed secrets are fresh on each call, so repeated calls add separate sign-ins
        // even for the same key.
        auto id = st().add_signin(NewSignIn{hash_secret(new_secret()), hash_secret(new_secret()), "laptop", "linux", pubkey, ip, 1000, 2000});
        EXPECT_TRUE(id);
        return id ? *id : 0;
    }

    test::TempDir tmp_;
    std::unique_ptr<Store> store_;
};

const std::string key_a(64, 'a'), key_b(64, 'b');

TEST_P(StoreTest, UsersAreUniqueByNameAndCanBeDisabled)
{
    auto ana = st().add_user("ana@example.com", true, 5);
    ASSERT_TRUE(ana);
    EXPECT_TRUE(ana->admin);
    // The same name is refused even with different arguments after it.
    EXPECT_FALSE(st().add_user("ana@example.com", false, 6)) << "a name is taken once";
    auto bo = st().add_user("bo", false, 7);
    ASSERT_TRUE(bo);
    auto all = st().users();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    // ana, added first, comes first in the listing.
    EXPECT_EQ((*all)[0].name, "ana@example.com");
    EXPECT_TRUE(*st().set_user_disabled(bo->id, true));
    EXPECT_TRUE((*st().user_by_name("bo"))->disabled);
    // An unknown id is not an error; the result holds false because no user was changed.
    EXPECT_FALSE(*st().set_user_disabled(999, true));
    ASSERT_TRUE(st().set_password(bo->id, "$argon2id$x"));
    ASSERT_TRUE(st().record_login_failure(bo->id, 99));
    auto again = *st().user_by_id(bo->id);
    EXPECT_EQ(again->password_hash, "$argon2id$x");
    // Recording a failure with 99 adds one to failed_logins and stores 99 as locked_until.
    EXPECT_EQ(again->failed_logins, 1);
    EXPECT_EQ(again->locked_until, 99);
}

TEST_P(StoreTest, ApprovalCreatesTheDeviceAndTheTokenIsDeliveredOnce)
{
    auto ana = *st().add_user("ana", false, 1);
    auto id = signin(key_a);
    auto pending = st().pending_signins(1500);
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ((*pending)[0].ip, "10.0.0.1");
    // Pending sign-ins are counted per address, so the same time with another address gives 0.
    EXPECT_EQ(*st().count_pending(1500, std::string("10.0.0.1")), 1);
    EXPECT_EQ(*st().count_pending(1500, std::string("10.0.0.2")), 0);

    EXPECT_EQ(*st().approve_signin(id, ana.id, hash_secret(new_secret()), 1500), Decision::done);
    // Once approved, the sign-in is no longer pending, so a second approval reports not_pending
    // and makes no second device.
    EXPECT_EQ(*st().approve_signin(id, ana.id, hash_secret(new_secret()), 1500), Decision::not_pending);
    EXPECT_TRUE(st().pending_signins(1500)->empty());
    auto devices = *st().devices_of(ana.id);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].pubkey, key_a);
    EXPECT_EQ(devices[0].user_name, "ana");

    // Only the first collector sets the token; the device then answers to it.
    auto token = new_secret();
    EXPECT_TRUE(*st().deliver_token(id, hash_secret(token), "wrapped", 1600));
    // The second delivery returns false, and the checks below show the first token and the time
    // 1600 were kept.
    EXPECT_FALSE(*st().deliver_token(id, hash_secret(new_secret()), "other", 1601));
    auto s = *st().signin_by_id(id);
    EXPECT_EQ(s->token_wrapped, "wrapped");
    EXPECT_EQ(s->delivered_at, 1600);
    auto me = *st().device_by_token(hash_secret(token));
    ASSERT_TRUE(me);
    EXPECT_EQ(me->id, devices[0].id);

    // The wrapped copy goes after the grace period; old sign-ins go altogether.
    ASSERT_TRUE(st().purge_signins(1700, 0));
    EXPECT_EQ((*st().signin_by_id(id))->token_wrapped, "");
    // The cutoff of 3000 is past both the creation at 1000 and the expiry at 2000, so the whole
    // row goes.
    ASSERT_TRUE(st().purge_signins(0, 3000));
    EXPECT_FALSE(*st().signin_by_id(id));

    // A disabled user's devices are refused.
    ASSERT_TRUE(st().set_user_disabled(ana.id, true));
    // The device still exists, but its token no longer resolves once its user is disabled.
    EXPECT_FALSE(*st().device_by_token(hash_secret(token)));
}

TEST_P(StoreTest, ExpiredDeniedAndRepeatedKeys)
{
    auto ana = *st().add_user("ana", false, 1);
    auto late = signin(key_a);
    // Approving at exactly 2000, the expiry time, already counts as expired.
    EXPECT_EQ(*st().approve_signin(late, ana.id, hash_secret(new_secret()), 2000), Decision::expired);
    EXPECT_EQ(*st().deny_signin(late, ana.id, 2500), Decision::expired);
    // An id that was never issued reports unknown.
    EXPECT_EQ(*st().approve_signin(424242, ana.id, hash_secret(new_secret()), 1500), Decision::unknown);
    auto no = signin(key_a);
    EXPECT_EQ(*st().deny_signin(no, ana.id, 1500), Decision::done);
    EXPECT_EQ((*st().signin_by_id(no))->state, SignInState::denied);
    EXPECT_EQ(*st().approve_signin(no, ana.id, hash_secret(new_secret()), 1500), Decision::not_pending);

    // The same key signing in again replaces its earlier device.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(*st().approve_signin(signin(key_b), ana.id, hash_secret(new_secret()), 1500), Decision::done);
    auto ds = *st().devices_of(ana.id);
    ASSERT_EQ(ds.size(), 1u);
    EXPECT_TRUE(*st().rename_device(ds[0].id, "desk"));
    EXPECT_EQ((*st().device_by_id(ds[0].id))->name, "desk");
    EXPECT_TRUE(*st().remove_device(ds[0].id));
    // A second removal of the same id returns false instead of failing.
    EXPECT_FALSE(*st().remove_device(ds[0].id));
}

TEST_P(StoreTest, LastSeenIsWrittenInBatchesAndNeverGoesBack)
{
    auto ana = *st().add_user("ana", false, 1);
    ASSERT_EQ(*st().approve_signin(signin(key_a), ana.id, hash_secret(new_secret()), 1500), Decision::done);
    ASSERT_EQ(*st().approve_signin(signin(key_b), ana.id, hash_secret(new_secret()), 1500), Decision::done);
    auto ds = *st().devices_of(ana.id);
    // The unknown id 777 is skipped without failing the batch.
    ASSERT_TRUE(st().touch_devices({{ds[0].id, 9000}, {ds[1].id, 8000}, {777, 1}}));
    // This later batch carries 5000, which is older than 9000, so the check below shows last_seen
    // kept the larger value.
    ASSERT_TRUE(st().touch_devices({{ds[0].id, 5000}}));
    ds = *st().devices_of(ana.id);
    EXPECT_EQ(ds[0].last_seen, 9000);
    EXPECT_EQ(ds[1].last_seen, 8000);
}

TEST_P(StoreTest, SessionsInvitesSettingsAndAudit)
{
    auto ana = *st().add_user("ana", true, 1);
    ASSERT_TRUE(st().add_session("h1", ana.id, "csrf1", 10, 100));
    auto s = *st().session("h1", 50);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->csrf, "csrf1");
    // The session was added with expiry 100, so asking at 100 already finds it expired.
    EXPECT_FALSE(*st().session("h1", 100)) << "expired";
    EXPECT_FALSE(*st().session("nope", 50));
    ASSERT_TRUE(st().remove_session("h1"));
    EXPECT_FALSE(*st().session("h1", 50));

    ASSERT_TRUE(st().add_invite("i1", InviteKind::invite, ana.id, 10, 100));
    auto inv = *st().invite("i1", 50);
    ASSERT_TRUE(inv);
    EXPECT_EQ(inv->user_id, ana.id);
    EXPECT_EQ(st().open_invites(50)->size(), 1u);
    EXPECT_TRUE(*st().take_invite(inv->id));
    EXPECT_FALSE(*st().take_invite(inv->id)) << "one use only";
    // An invite that has been taken can no longer be looked up.
    EXPECT_FALSE(*st().invite("i1", 50));

    EXPECT_FALSE(*st().setting("k"));
    ASSERT_TRUE(st().set_setting("k", "v1"));
    // A second set on the same key overwrites the first value.
    ASSERT_TRUE(st().set_setting("k", "v2"));
    EXPECT_EQ(**st().setting("k"), "v2");

    ASSERT_TRUE(st().audit({0, 1, "ana", "first", "d", "1.2.3.4"}));
    // Quotes, a semicolon and SQL text in the detail are stored and read back exactly as written,
    // and the users table still has its one row afterwards.
    ASSERT_TRUE(st().audit({0, 2, "ana", "second", "it's \"quoted\"; DROP TABLE users", ""}));
    auto log = *st().audit_log(10);
    ASSERT_EQ(log.size(), 2u);
    // The entry with time 2 comes before the one with time 1, so the log lists newest first.
    EXPECT_EQ(log[0].action, "second");
    EXPECT_EQ(log[0].detail, "it's \"quoted\"; DROP TABLE users");
    EXPECT_EQ(st().users()->size(), 1u);
}

TEST_P(StoreTest, ConcurrentCollectorsGetOneDelivery)
{
    auto ana = *st().add_user("ana", false, 1);
    auto id = signin(key_a);
    ASSERT_EQ(*st().approve_signin(id, ana.id, hash_secret(new_secret()), 1500), Decision::done);
    // A second connection to the same database, as a second server process would have.
    auto other = test::open_test_store(GetParam(), tmp_.path());
    ASSERT_TRUE(other);
    std::atomic<int> wins{0};
    std::thread t1([&] { wins += *st().deliver_token(id, hash_secret(new_secret()), "a", 1600) ? 1 : 0; });
    std::thread t2([&] { wins += *other->deliver_token(id, hash_secret(new_secret()), "b", 1600) ? 1 : 0; });
    t1.join();
    t2.join();
    // Both threads race to deliver for one approved sign-in; exactly one of them may report
    // success.
    EXPECT_EQ(wins.load(), 1);
}

TEST_P(StoreTest, ServersStartingTogetherMigrateOnce)
{
    // A new directory gives a database that has not been migrated yet, shared by all four stores
    // below.
    test::TempDir fresh;
    std::vector<std::unique_ptr<Store>> stores;
    for (int i = 0; i < 4; ++i) {
        stores.push_back(test::open_test_store(GetParam(), fresh.path()));
        ASSERT_TRUE(stores.back());
    }
    std::atomic<int> ok{0};
    std::vector<std::thread> starts;
    for (auto& s : stores) starts.emplace_back([&ok, &s] { ok += s->migrate() ? 1 : 0; });
    for (auto& t : starts) t.join();
    // All four migrations run at once and each must succeed.
    EXPECT_EQ(ok.load(), 4);
    EXPECT_TRUE(stores[0]->add_user("ana", true, 1));
    // A user written through the first connection must be visible through the fourth, which shows
    // they share one migrated database.
    EXPECT_TRUE(*stores[3]->user_by_name("ana"));
}

// Tests are named after the backend string, for example StoreTest/sqlite.
INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::ValuesIn(test::store_backends()),
                         [](const auto& p) { return p.param; });

TEST(SqliteBackup, CopiesALiveDatabase)
{
    test::TempDir tmp;
    auto db = (tmp / "live.db").string();
    auto st = open_sqlite(db);
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->migrate());
    ASSERT_TRUE((*st)->add_user("ana", true, 1));
    ASSERT_TRUE(sqlite_backup(db, (tmp / "copy.db").string()));
    auto copy = open_sqlite((tmp / "copy.db").string());
    ASSERT_TRUE(copy);
    EXPECT_TRUE(*(*copy)->user_by_name("ana"));
    // A source path whose directory does not exist makes the backup fail.
    EXPECT_FALSE(sqlite_backup((tmp / "missing" / "x.db").string(), (tmp / "y.db").string()));
}

}  // namespace
