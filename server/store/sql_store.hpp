// What both SQL stores share: the column lists, the readers that turn a result row into a record
// (`R` is a backend's row view with `i(col)`, an integer, and `s(col)`, a text), and every
// statement that both run the same way. Statements use "?" placeholders.
#pragma once

#include "store/store.hpp"

namespace karvo::server::rows {

// Column order here fixes the indexes read_user reads: id is 0, name 1, admin 2 and so on, up to
// locked_until at 7.
inline constexpr const char* user_cols = "id, name, admin, disabled, created_at, password_hash, failed_logins, locked_until";
// Ends with its own FROM and JOIN, so callers append only a WHERE or ORDER BY. u.name comes third
// and is read as the Device's third field.
inline constexpr const char* device_cols =
    "d.id, d.user_id, u.name, d.name, d.os, d.pubkey, d.created_at, d.last_seen FROM devices d JOIN users u ON u.id = d.user_id";
// Also carries its FROM. Neither link_hash nor poll_hash is listed, so a SignIn read back never
// holds the value it was found by.
inline constexpr const char* signin_cols =
    "id, name, os, pubkey, ip, created_at, expires_at, state, user_id, device_id, token_wrapped, delivered_at FROM signins";
// A whole query with two placeholders, the id hash and then the current time. Sessions of disabled
// users, and those at or past expires_at, come back as none.
inline constexpr const char* session_query =
    "SELECT s.id, s.user_id, s.csrf, s.created_at, s.expires_at FROM sessions s JOIN users u ON u.id = s.user_id "
    "WHERE s.id_hash = ? AND s.expires_at > ? AND u.disabled = 0";
inline constexpr const char* invite_cols = "id, kind, user_id, created_at, expires_at FROM invites";
// Newest first by id; the one placeholder is the row limit.
inline constexpr const char* audit_query = "SELECT id, at, actor, action, detail, ip FROM audit ORDER BY id DESC LIMIT ?";

// Every table, parents before the tables that refer to them.
inline constexpr const char* tables[] = {"settings", "users", "devices", "signins", "sessions", "invites", "audit"};

// Each reader pulls columns by position, so it must match its column list entry for entry.
// Integers stored as 0 or 1 become bools by != 0.
template <class R>
User read_user(const R& r)
{
    return User{r.i(0), r.s(1), r.i(2) != 0, r.i(3) != 0, r.i(4), r.s(5), r.i(6), r.i(7)};
}
template <class R>
Device read_device(const R& r)
{
    return Device{r.i(0), r.i(1), r.s(2), r.s(3), r.s(4), r.s(5), r.i(6), r.i(7)};
}
template <class R>
SignIn read_signin(const R& r)
{
    // Columns 7 to 11 are state, user_id, device_id, token_wrapped and delivered_at; state is cast
    // straight to its enum with no range check.
    return SignIn{r.i(0), r.s(1), r.s(2), r.s(3), r.s(4), r.i(5), r.i(6), static_cast<SignInState>(r.i(7)),
                  r.i(8), r.i(9), r.s(10), r.i(11)};
}
template <class R>
Session read_session(const R& r)
{
    return Session{r.i(0), r.i(1), r.s(2), r.i(3), r.i(4)};
}
template <class R>
Invite read_invite(const R& r)
{
    // kind is cast straight to InviteKind, the reverse of the integer add_invite stores.
    return Invite{r.i(0), static_cast<InviteKind>(r.i(1)), r.i(2), r.i(3), r.i(4)};
}
template <class R>
AuditEntry read_audit(const R& r)
{
    // The row id comes first, then the time, matching audit_query's column order.
    return AuditEntry{r.i(0), r.i(1), r.s(2), r.s(3), r.s(4), r.s(5)};
}

// The single-statement parts of the store. `Db` derives from this and provides its row type `Row`
// and four ways to run a statement with bound values: `one<T>(sql, read, values...)` (the first
// row, if any), `many<T>(...)` (every row), `write(sql, values...)` and `changed(sql, values...)`
// (whether any row changed).
template <class Db>
class SqlStore : public Store {
public:
    // Empty optional when no row has the key.
    Result<std::optional<std::string>> setting(const std::string& key) override
    {
        // `template` is needed because db() depends on Db; without it, `one<` would parse as a
        // less-than.
        return db().template one<std::string>("SELECT value FROM settings WHERE key = ?",
                                              [](const typename Db::Row& r) { return r.s(0); }, key);
    }
    Result<void> set_setting(const std::string& key, const std::string& value) override
    {
        // An upsert: a new key is inserted, and an existing one has its value replaced by the one
        // just offered (excluded.value), all in one statement.
        return db().write("INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                          key, value);
    }

    Result<std::optional<User>> user_by_name(const std::string& name) override
    {
        return db().template one<User>(std::string("SELECT ") + user_cols + " FROM users WHERE name = ?", read_user<typename Db::Row>,
                                       name);
    }
    Result<std::optional<User>> user_by_id(std::int64_t id) override
    {
        return db().template one<User>(std::string("SELECT ") + user_cols + " FROM users WHERE id = ?", read_user<typename Db::Row>, id);
    }
    Result<std::vector<User>> users() override
    {
        // Ordered by id, so listings come out in creation order of ids.
        return db().template many<User>(std::string("SELECT ") + user_cols + " FROM users ORDER BY id", read_user<typename Db::Row>);
    }
    Result<bool> set_user_disabled(std::int64_t id, bool disabled) override
    {
        // The bool is bound as an int64, 1 or 0, since the binders take only int64 and text. The
        // result says whether any row matched the id.
        return db().changed("UPDATE users SET disabled = ? WHERE id = ?", std::int64_t{disabled}, id);
    }
    Result<bool> set_user_admin(std::int64_t id, bool admin) override
    {
        return db().changed("UPDATE users SET admin = ? WHERE id = ?", std::int64_t{admin}, id);
    }
    Result<void> set_password(std::int64_t user_id, const std::string& hash) override
    {
        // A new hash also clears the failure count and any lock, so a reset password works at
        // once.
        return db().write("UPDATE users SET password_hash = ?, failed_logins = 0, locked_until = 0 WHERE id = ?", hash, user_id);
    }
    Result<void> record_login_failure(std::int64_t user_id, std::int64_t locked_until) override
    {
        // The count only grows here. The caller chooses locked_until, and only set_password or
        // clear_login_failures bring both back to 0.
        return db().write("UPDATE users SET failed_logins = failed_logins + 1, locked_until = ? WHERE id = ?", locked_until, user_id);
    }
    Result<void> clear_login_failures(std::int64_t user_id) override
    {
        return db().write("UPDATE users SET failed_logins = 0, locked_until = 0 WHERE id = ?", user_id);
    }

    Result<std::optional<Device>> device_by_token(const std::string& token_hash) override
    {
        // The u.disabled = 0 filter makes every token of a disabled user stop matching, without
        // touching the device rows.
        return db().template one<Device>(std::string("SELECT ") + device_cols + " WHERE d.token_hash = ? AND u.disabled = 0",
                                         read_device<typename Db::Row>, token_hash);
    }
    Result<std::optional<Device>> device_by_id(std::int64_t id) override
    {
        // Unlike device_by_token, this finds devices of disabled users too.
        return db().template one<Device>(std::string("SELECT ") + device_cols + " WHERE d.id = ?", read_device<typename Db::Row>, id);
    }
    Result<std::vector<Device>> devices_of(std::int64_t user_id) override
    {
        return db().template many<Device>(std::string("SELECT ") + device_cols + " WHERE d.user_id = ? ORDER BY d.id", read_device<typename Db::Row>,
                                          user_id);
    }
    Result<std::vector<Device>> all_devices() override
    {
        return db().template many<Device>(std::string("SELECT ") + device_cols + " ORDER BY d.id", read_device<typename Db::Row>);
    }
    // Returns false when no device had this id.
    Result<bool> remove_device(std::int64_t id) override { return db().changed("DELETE FROM devices WHERE id = ?", id); }
    Result<bool> rename_device(std::int64_t id, const std::string& name) override
    {
        return db().changed("UPDATE devices SET name = ? WHERE id = ?", name, id);
    }

    Result<std::optional<SignIn>> signin_by_link(const std::string& h) override
    {
        // At most one row can match, since link_hash and poll_hash are each UNIQUE in the schema.
        return db().template one<SignIn>(std::string("SELECT ") + signin_cols + " WHERE link_hash = ?", read_signin<typename Db::Row>, h);
    }
    Result<std::optional<SignIn>> signin_by_poll(const std::string& h) override
    {
        return db().template one<SignIn>(std::string("SELECT ") + signin_cols + " WHERE poll_hash = ?", read_signin<typename Db::Row>, h);
    }
    Result<std::optional<SignIn>> signin_by_id(std::int64_t id) override
    {
        return db().template one<SignIn>(std::string("SELECT ") + signin_cols + " WHERE id = ?", read_signin<typename Db::Row>, id);
    }
    Result<std::vector<SignIn>> pending_signins(std::int64_t now) override
    {
        // State 0 is pending. A pending row whose expires_at has passed is left out, so the list
        // holds only sign-ins still open to a decision.
        return db().template many<SignIn>(std::string("SELECT ") + signin_cols + " WHERE state = 0 AND expires_at > ? ORDER BY id",
                                          read_signin<typename Db::Row>, now);
    }
    Result<void> purge_signins(std::int64_t delivered_before, std::int64_t expired_before) override
    {
        // First blanks the stored token of sign-ins delivered before the cutoff; never-delivered
        // rows have delivered_at 0 and are skipped. Example: a cutoff of 100000 clears a row
        // delivered at 90000, but not one at 0 or at 120000. If this fails, KARVO_TRY returns and
        // the delete below does not run.
        KARVO_TRY(db().write("UPDATE signins SET token_wrapped = '' WHERE delivered_at > 0 AND delivered_at < ? AND token_wrapped <> ''",
                             delivered_before));
        // Then removes every sign-in that expired before the second cutoff, whatever its state.
        return db().write("DELETE FROM signins WHERE expires_at < ?", expired_before);
    }

    Result<void> add_session(const std::string& id_hash, std::int64_t user_id, const std::string& csrf, std::int64_t now,
                             std::int64_t expires_at) override
    {
        return db().write("INSERT INTO sessions (id_hash, user_id, csrf, created_at, expires_at) VALUES (?, ?, ?, ?, ?)", id_hash,
                          user_id, csrf, now, expires_at);
    }
    Result<std::optional<Session>> session(const std::string& id_hash, std::int64_t now) override
    {
        // session_query is already a full statement, so no SELECT prefix is added.
        return db().template one<Session>(session_query, read_session<typename Db::Row>, id_hash, now);
    }
    Result<void> remove_session(const std::string& id_hash) override
    {
        return db().write("DELETE FROM sessions WHERE id_hash = ?", id_hash);
    }
    Result<void> remove_sessions_of(std::int64_t user_id) override
    {
        return db().write("DELETE FROM sessions WHERE user_id = ?", user_id);
    }

    Result<void> add_invite(const std::string& hash, InviteKind kind, std::int64_t user_id, std::int64_t now,
                            std::int64_t expires_at) override
    {
        // kind is stored as its integer value, the number read_invite casts back.
        return db().write("INSERT INTO invites (hash, kind, user_id, created_at, expires_at) VALUES (?, ?, ?, ?, ?)", hash,
                          static_cast<std::int64_t>(kind), user_id, now, expires_at);
    }
    Result<std::optional<Invite>> invite(const std::string& hash, std::int64_t now) override
    {
        // Finds only an unused invite that has not expired. Claiming it is a separate step,
        // take_invite.
        return db().template one<Invite>(std::string("SELECT ") + invite_cols + " WHERE hash = ? AND used = 0 AND expires_at > ?",
                                         read_invite<typename Db::Row>, hash, now);
    }
    Result<bool> take_invite(std::int64_t id) override
    {
        // The used = 0 guard makes this a one-time claim: of two callers taking the same id, only
        // the first sees true.
        return db().changed("UPDATE invites SET used = 1 WHERE id = ? AND used = 0", id);
    }
    Result<std::vector<Invite>> open_invites(std::int64_t now) override
    {
        return db().template many<Invite>(std::string("SELECT ") + invite_cols + " WHERE used = 0 AND expires_at > ? ORDER BY id",
                                          read_invite<typename Db::Row>, now);
    }
    Result<void> drop_invites_of(std::int64_t user_id) override
    {
        // Retires the user's open invites by marking them used, not by deleting them.
        return db().write("UPDATE invites SET used = 1 WHERE user_id = ? AND used = 0", user_id);
    }

    Result<void> audit(const AuditEntry& e) override
    {
        // The entry's id is not bound; the database assigns it.
        return db().write("INSERT INTO audit (at, actor, action, detail, ip) VALUES (?, ?, ?, ?, ?)", e.at, e.actor, e.action, e.detail,
                          e.ip);
    }
    Result<std::vector<AuditEntry>> audit_log(std::size_t limit) override
    {
        // The limit is cast because the binders take int64, not size_t.
        return db().template many<AuditEntry>(audit_query, read_audit<typename Db::Row>, static_cast<std::int64_t>(limit));
    }

private:
    // The CRTP cast: SqlStore is meant only as a base of Db, so *this is a Db and the statement
    // helpers come from it.
    Db& db() { return static_cast<Db&>(*this); }
};

}  // namespace karvo::server::rows
