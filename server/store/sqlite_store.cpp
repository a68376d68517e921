// The embedded store: one SQLite database file in WAL mode, so the admin command line and backups
// can read and write while the server runs. Every statement is prepared once with placeholders and
// its values are bound; no SQL text is ever built from data.
#include "store/sql_store.hpp"
#include "store/store.hpp"

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace karvo::server {

namespace {

// Builds an error from the connection's last message. db is null only when opening could not even
// allocate a connection, hence the fixed text.
Error sql_error(sqlite3* db, std::string_view what)
{
    return Error::msg(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// The schema, one step per entry; a database records how many it has applied.
constexpr const char* migrations[] = {
    R"(CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
       CREATE TABLE users (
         id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, admin INTEGER NOT NULL DEFAULT 0,
         disabled INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, password_hash TEXT NOT NULL DEFAULT '',
         failed_logins INTEGER NOT NULL DEFAULT 0, locked_until INTEGER NOT NULL DEFAULT 0);
       CREATE TABLE devices (
         id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
         name TEXT NOT NULL, os TEXT NOT NULL, pubkey TEXT NOT NULL UNIQUE, token_hash TEXT NOT NULL UNIQUE,
         created_at INTEGER NOT NULL, last_seen INTEGER NOT NULL);
       CREATE INDEX devices_user ON devices(user_id);
       CREATE TABLE signins (
         id INTEGER PRIMARY KEY, link_hash TEXT NOT NULL UNIQUE, poll_hash TEXT NOT NULL UNIQUE,
         name TEXT NOT NULL, os TEXT NOT NULL, pubkey TEXT NOT NULL, ip TEXT NOT NULL,
         created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, state INTEGER NOT NULL DEFAULT 0,
         user_id INTEGER NOT NULL DEFAULT 0, device_id INTEGER NOT NULL DEFAULT 0,
         token_wrapped TEXT NOT NULL DEFAULT '', delivered_at INTEGER NOT NULL DEFAULT 0);
       CREATE INDEX signins_pending ON signins(state, expires_at);
       CREATE TABLE sessions (
         id INTEGER PRIMARY KEY, id_hash TEXT NOT NULL UNIQUE, user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
         csrf TEXT NOT NULL, created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL);
       CREATE TABLE invites (
         id INTEGER PRIMARY KEY, hash TEXT NOT NULL UNIQUE, kind INTEGER NOT NULL, user_id INTEGER NOT NULL,
         created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0);
       CREATE TABLE audit (
         id INTEGER PRIMARY KEY, at INTEGER NOT NULL, actor TEXT NOT NULL, action TEXT NOT NULL,
         detail TEXT NOT NULL, ip TEXT NOT NULL);)",
};

// A prepared statement, reset after each use.
class Stmt {
public:
    // Borrows both pointers. The statement belongs to the store's cache, so the destructor resets
    // it rather than finalizing it.
    Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
    ~Stmt()
    {
        // Resetting and clearing bindings on scope exit leaves the cached statement ready for its
        // next user and ends any read it held open. Callers nest each Stmt in braces for this.
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    // Placeholders are numbered from 1, so ++n_ gives the first bind 1 and the second 2, in the
    // order the ? marks appear.
    Stmt& bind(std::int64_t v)
    {
        sqlite3_bind_int64(s_, ++n_, v);
        return *this;
    }
    Stmt& bind(const std::string& v)
    {
        // SQLITE_TRANSIENT makes SQLite copy the text, so v may go before the statement runs. The
        // explicit length keeps any embedded NUL bytes.
        sqlite3_bind_text(s_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // true: a row is ready; false: done.
    Result<bool> step()
    {
        // Retries a busy or locked database up to 50 more times, 20 ms apart (about a second), on
        // top of the connection's busy timeout. Any other code, or running out of tries, becomes
        // an error.
        for (int tries = 0;; ++tries) {
            int rc = sqlite3_step(s_);
            if (rc == SQLITE_ROW) return true;
            if (rc == SQLITE_DONE) return false;
            if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && tries < 50) {
                // The statement is reset before retrying, so the next sqlite3_step starts it over.
                sqlite3_reset(s_);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            return sql_error(db_, "database");
        }
    }
    Result<void> run()
    {
        // For statements that return no rows, the row/done flag is dropped; only an error matters.
        KARVO_TRY(step());
        return {};
    }
    // NULL reads as 0.
    std::int64_t i(int col) const { return sqlite3_column_int64(s_, col); }
    std::string s(int col) const
    {
        // The text is fetched before its byte count, the order SQLite needs for an accurate
        // length; NULL gives an empty string.
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : std::string();
    }

private:
    sqlite3* db_;
    sqlite3_stmt* s_;
    int n_ = 0;
};

using namespace rows;

// The SQLite backend of SqlStore: one connection, the mutex mu_ around every use of it and of the
// statement cache, and explicit transactions for steps that must change several rows together.
class SqliteStore final : public SqlStore<SqliteStore> {
    friend class SqlStore<SqliteStore>;

public:
    using Row = Stmt;

    // Takes ownership of an open connection; the destructor finalizes every cached statement
    // before closing it.
    explicit SqliteStore(sqlite3* db) : db_(db) {}
    ~SqliteStore() override
    {
        for (auto& [sql, s] : cache_) sqlite3_finalize(s);
        sqlite3_close_v2(db_);
    }

    std::string kind() const override { return "sqlite"; }

    // The version table is made outside the transaction. BEGIN IMMEDIATE then takes the write lock
    // before the version is read, so two processes cannot both apply the same step, and a failure
    // rolls every step back.
    Result<void> migrate() override
    {
        std::lock_guard lock(mu_);
        KARVO_TRY(exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"));
        KARVO_TRY(exec("BEGIN IMMEDIATE"));
        auto r = migrate_locked();
        KARVO_TRY(exec(r ? "COMMIT" : "ROLLBACK"));
        return r;
    }

    Result<User> add_user(const std::string& name, bool admin, std::int64_t now) override
    {
        {
            // The lock is held only in this block because user_by_name goes through one(), which
            // takes mu_ itself, and std::mutex is not recursive.
            std::lock_guard lock(mu_);
            KARVO_TRY_ASSIGN(auto s, stmt("INSERT INTO users (name, admin, created_at) VALUES (?, ?, ?) ON CONFLICT(name) DO NOTHING"));
            s->bind(name).bind(std::int64_t{admin}).bind(now);
            KARVO_TRY(s->run());
            // ON CONFLICT DO NOTHING turns a duplicate name into zero changed rows instead of a
            // constraint error, and that case is reported here.
            if (sqlite3_changes(db_) == 0) return Error::msg("a user named \"" + name + "\" exists already");
        }
        KARVO_TRY_ASSIGN(auto u, user_by_name(name));
        if (!u) return Error::msg("the new user vanished");
        return *u;
    }

    Result<std::size_t> remove_devices_of(std::int64_t user_id) override
    {
        std::lock_guard lock(mu_);
        KARVO_TRY_ASSIGN(auto s, stmt("DELETE FROM devices WHERE user_id = ?"));
        s->bind(user_id);
        KARVO_TRY(s->run());
        // sqlite3_changes is read under the same lock, so it counts this delete and no other.
        return static_cast<std::size_t>(sqlite3_changes(db_));
    }
    Result<void> touch_devices(const std::vector<std::pair<std::int64_t, std::int64_t>>& batch) override
    {
        std::lock_guard lock(mu_);
        // The whole batch is one transaction with a single commit, and any failure rolls all of it
        // back.
        KARVO_TRY(exec("BEGIN IMMEDIATE"));
        for (const auto& [id, at] : batch) {
            // The last_seen < ? guard only moves a time forward: a device last seen at 5000
            // ignores a batch entry of 4000 but takes one of 6000.
            auto s = stmt("UPDATE devices SET last_seen = ? WHERE id = ? AND last_seen < ?");
            if (!s) return rollback(s.error());
            (*s)->bind(at).bind(id).bind(at);
            if (auto r = (*s)->run(); !r) return rollback(r.error());
        }
        return exec("COMMIT");
    }

    Result<std::int64_t> add_signin(const NewSignIn& n) override
    {
        std::lock_guard lock(mu_);
        KARVO_TRY_ASSIGN(auto s, stmt("INSERT INTO signins (link_hash, poll_hash, name, os, pubkey, ip, created_at, expires_at) "
                                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
        s->bind(n.link_hash).bind(n.poll_hash).bind(n.name).bind(n.os).bind(n.pubkey).bind(n.ip).bind(n.created_at).bind(n.expires_at);
        KARVO_TRY(s->run());
        // The new row's id, read before the lock is released, so another insert cannot change it.
        return sqlite3_last_insert_rowid(db_);
    }
    Result<std::int64_t> count_pending(std::int64_t now, const std::optional<std::string>& ip) override
    {
        std::lock_guard lock(mu_);
        // Two statements, with and without the address filter. Binding now first and then ip
        // matches the ? order in each.
        auto s = ip ? stmt("SELECT count(*) FROM signins WHERE state = 0 AND expires_at > ? AND ip = ?")
                    : stmt("SELECT count(*) FROM signins WHERE state = 0 AND expires_at > ?");
        if (!s) return s.error();
        (*s)->bind(now);
        if (ip) (*s)->bind(*ip);
        // count(*) always yields one row, so the row flag is not checked.
        KARVO_TRY((*s)->step());
        return (*s)->i(0);
    }

    Result<Decision> approve_signin(std::int64_t id, std::int64_t user_id, const std::string& unusable_hash,
                                    std::int64_t now) override
    {
        std::lock_guard lock(mu_);
        KARVO_TRY(exec("BEGIN IMMEDIATE"));
        auto r = approve_locked(id, user_id, unusable_hash, now);
        // Commits only when the sign-in was really approved. An error or any other decision rolls
        // back, undoing a device delete or insert made before a failure.
        if (!r || *r != Decision::done) {
            KARVO_TRY(exec("ROLLBACK"));
            return r;
        }
        KARVO_TRY(exec("COMMIT"));
        return r;
    }
    Result<Decision> deny_signin(std::int64_t id, std::int64_t user_id, std::int64_t now) override
    {
        std::lock_guard lock(mu_);
        // One guarded update decides the outcome: only a pending, unexpired row changes, and state
        // 2 marks the denial.
        KARVO_TRY_ASSIGN(auto s, stmt("UPDATE signins SET state = 2, user_id = ? WHERE id = ? AND state = 0 AND expires_at > ?"));
        s->bind(user_id).bind(id).bind(now);
        KARVO_TRY(s->run());
        if (sqlite3_changes(db_) == 1) return Decision::done;
        // No row changed, so why_not reads the current row for the reason.
        KARVO_TRY_ASSIGN(auto why, why_not(id, now));
        return why;
    }
    Result<bool> deliver_token(std::int64_t id, const std::string& token_hash, const std::string& token_wrapped,
                               std::int64_t now) override
    {
        std::lock_guard lock(mu_);
        KARVO_TRY(exec("BEGIN IMMEDIATE"));
        // Only the first delivery of an approved sign-in matches (state 1, delivered_at still 0).
        // A repeat changes nothing, rolls back and returns false, leaving the first token in
        // place.
        auto first = stmt("UPDATE signins SET delivered_at = ?, token_wrapped = ? WHERE id = ? AND state = 1 AND delivered_at = 0");
        if (!first) return rollback(first.error());
        (*first)->bind(now).bind(token_wrapped).bind(id);
        if (auto r = (*first)->run(); !r) return rollback(r.error());
        if (sqlite3_changes(db_) == 0) {
            KARVO_TRY(exec("ROLLBACK"));
            return false;
        }
        // The device made at approval gets the delivered token's hash. This runs in the same
        // transaction as the update above, so both change or neither does.
        auto dev = stmt("UPDATE devices SET token_hash = ? WHERE id = (SELECT device_id FROM signins WHERE id = ?)");
        if (!dev) return rollback(dev.error());
        (*dev)->bind(token_hash).bind(id);
        if (auto r = (*dev)->run(); !r) return rollback(r.error());
        KARVO_TRY(exec("COMMIT"));
        return true;
    }

private:
    // Like Stmt::step, but it retries only on SQLITE_BUSY, 50 times 20 ms apart. sqlite3_exec runs
    // every statement in sql, which the multi-statement migration relies on.
    Result<void> exec(const char* sql)
    {
        for (int tries = 0;; ++tries) {
            int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) return {};
            if (rc == SQLITE_BUSY && tries < 50) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            return sql_error(db_, "database");
        }
    }
    // The rollback's own result is dropped, so the caller sees the error that caused it.
    Error rollback(Error e)
    {
        (void)exec("ROLLBACK");
        return e;
    }

    // Statements are keyed by their SQL text and prepared once; SQLITE_PREPARE_PERSISTENT tells
    // SQLite they will be reused. Every caller holds mu_, so the cache needs no lock of its own.
    Result<std::unique_ptr<Stmt>> stmt(const std::string& sql)
    {
        auto it = cache_.find(sql);
        if (it == cache_.end()) {
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
                return sql_error(db_, "database: preparing a statement");
            it = cache_.emplace(sql, s).first;
        }
        return std::make_unique<Stmt>(db_, it->second);
    }

    // The helpers SqlStore calls. Each takes mu_ for the whole statement, and the fold expression
    // binds the arguments left to right.
    template <class... A>
    Result<void> write(const std::string& sql, const A&... args)
    {
        std::lock_guard lock(mu_);
        KARVO_TRY_ASSIGN(auto s, stmt(sql));
        (s->bind(args), ...);
        return s->run();
    }
    template <class... A>
    Result<bool> changed(const std::string& sql, const A&... args)
    {
        std::lock_guard lock(mu_);
        KARVO_TRY_ASSIGN(auto s, stmt(sql));
        (s->bind(args), ...);
        KARVO_TRY(s->run());
        // True if at least one row changed; reading changes under the lock keeps the count tied to
        // this statement.
        return sqlite3_changes(db_) > 0;
    }
    template <class T, class F, class... A>
    Result<std::optional<T>> one(const std::string& sql, F read, const A&... args)
    {
        std::lock_guard lock(mu_);
        KARVO_TRY_ASSIGN(auto s, stmt(sql));
        (s->bind(args), ...);
        KARVO_TRY_ASSIGN(bool row, s->step());
        // Only the first row is read; the Stmt's destructor resets the statement and drops any
        // rest.
        if (!row) return std::optional<T>{};
        return std::optional<T>{read(*s)};
    }
    template <class T, class F, class... A>
    Result<std::vector<T>> many(const std::string& sql, F read, const A&... args)
    {
        std::lock_guard lock(mu_);
        KARVO_TRY_ASSIGN(auto s, stmt(sql));
        (s->bind(args), ...);
        std::vector<T> out;
        for (;;) {
            KARVO_TRY_ASSIGN(bool row, s->step());
            if (!row) break;
            out.push_back(read(*s));
        }
        return out;
    }

    // Expects mu_ held and a transaction open. Entry v brings the schema to version v+1: with have
    // = 0 and one entry, migrations[0] runs and version 1 is recorded.
    Result<void> migrate_locked()
    {
        std::int64_t have = 0;
        {
            KARVO_TRY_ASSIGN(auto s, stmt("SELECT coalesce(max(version), 0) FROM schema_version"));
            KARVO_TRY(s->step());
            have = s->i(0);
        }
        constexpr auto total = static_cast<std::int64_t>(std::size(migrations));
        // A recorded version higher than this list knows is refused, not run against an unknown
        // schema.
        if (have > total) return Error::msg("the database was made by a newer karvo-server (schema " + std::to_string(have) + ")");
        for (auto v = have; v < total; ++v) {
            KARVO_TRY(exec(migrations[v]));
            KARVO_TRY_ASSIGN(auto s, stmt("INSERT INTO schema_version (version) VALUES (?)"));
            s->bind(v + 1);
            KARVO_TRY(s->run());
        }
        return {};
    }

    // Explains an unchanged row, checked in this order: no such row is unknown, any state but
    // pending is not_pending, and a pending row with expires_at at or before now is expired.
    Result<Decision> why_not(std::int64_t id, std::int64_t now)
    {
        KARVO_TRY_ASSIGN(auto s, stmt(std::string("SELECT state, expires_at FROM signins WHERE id = ?")));
        s->bind(id);
        KARVO_TRY_ASSIGN(bool row, s->step());
        if (!row) return Decision::unknown;
        if (s->i(0) != 0) return Decision::not_pending;
        if (s->i(1) <= now) return Decision::expired;
        return Decision::not_pending;
    }

    // Runs inside approve_signin's lock and transaction.
    Result<Decision> approve_locked(std::int64_t id, std::int64_t user_id, const std::string& token_hash, std::int64_t now)
    {
        std::string name, os, pubkey;
        {
            KARVO_TRY_ASSIGN(auto s, stmt("SELECT name, os, pubkey FROM signins WHERE id = ? AND state = 0 AND expires_at > ?"));
            s->bind(id).bind(now);
            KARVO_TRY_ASSIGN(bool row, s->step());
            // When the row is not pending and unexpired, nothing has been written yet, so the
            // caller's rollback only ends the transaction.
            if (!row) return why_not(id, now);
            name = s->s(0), os = s->s(1), pubkey = s->s(2);
        }
        {
            // pubkey is UNIQUE in devices, so a device signing in again with the same key replaces
            // its old row, and the old token with it, instead of failing the insert.
            KARVO_TRY_ASSIGN(auto s, stmt("DELETE FROM devices WHERE pubkey = ?"));
            s->bind(pubkey);
            KARVO_TRY(s->run());
        }
        {
            // token_hash is UNIQUE and NOT NULL, so the device is stored with the passed hash
            // until deliver_token replaces it.
            KARVO_TRY_ASSIGN(auto s, stmt("INSERT INTO devices (user_id, name, os, pubkey, token_hash, created_at, last_seen) "
                                          "VALUES (?, ?, ?, ?, ?, ?, ?)"));
            s->bind(user_id).bind(name).bind(os).bind(pubkey).bind(token_hash).bind(now).bind(now);
            KARVO_TRY(s->run());
        }
        // Read right after the insert on the same locked connection, so it is this device's id.
        auto device_id = sqlite3_last_insert_rowid(db_);
        KARVO_TRY_ASSIGN(auto s, stmt("UPDATE signins SET state = 1, user_id = ?, device_id = ? WHERE id = ?"));
        s->bind(user_id).bind(device_id).bind(id);
        KARVO_TRY(s->run());
        return Decision::done;
    }

    // Guards db_ and cache_. The connection is opened with SQLITE_OPEN_NOMUTEX, so SQLite does not
    // serialize its use.
    std::mutex mu_;
    sqlite3* db_;
    std::map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace

Result<std::unique_ptr<Store>> open_sqlite(const std::string& path)
{
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still leave a handle carrying the error message; it is read, then
        // closed.
        auto e = sql_error(db, "cannot open the database " + path);
        sqlite3_close_v2(db);
        return e;
    }
    // A statement waits up to 5 s on another connection's lock before it reports busy.
    sqlite3_busy_timeout(db, 5000);
    auto store = std::make_unique<SqliteStore>(db);
    // foreign_keys must be turned on for each connection for ON DELETE CASCADE to remove a user's
    // devices and sessions.
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON"}) {
        if (sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK)
            return sql_error(db, "cannot open the database " + path);
    }
    return std::unique_ptr<Store>(std::move(store));
}

Result<void> sqlite_backup(const std::string& from, const std::string& to)
{
    sqlite3* src = nullptr;
    sqlite3* dst = nullptr;
    // sqlite3_close_v2 on a null handle does nothing, so close works whichever open failed.
    auto close = [&] {
        sqlite3_close_v2(src);
        sqlite3_close_v2(dst);
    };
    if (sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        auto e = sql_error(src, "cannot open " + from);
        close();
        return e;
    }
    sqlite3_busy_timeout(src, 5000);
    if (sqlite3_open_v2(to.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        auto e = sql_error(dst, "cannot create " + to);
        close();
        return e;
    }
    // Copies the main database of src over dst's main database, replacing what dst held.
    sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
    if (!b) {
        auto e = sql_error(dst, "backup");
        close();
        return e;
    }
    // Holds the last step's code; the loop ends on SQLITE_DONE or any error.
    int rc;
    // Copy in steps; a writer in between makes the copy restart, so the result is one consistent state.
    while ((rc = sqlite3_backup_step(b, 256)) == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
        if (rc != SQLITE_OK) sqlite3_sleep(20);
    // Finishing frees the backup object whether or not the copy completed; rc still tells which.
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) {
        // sqlite3_errstr turns the step's code into text.
        auto e = Error::msg(std::string("backup: ") + sqlite3_errstr(rc));
        close();
        return e;
    }
    close();
    return {};
}

}  // namespace karvo::server
