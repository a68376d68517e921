// Everything karvo-server keeps lives behind this one interface: users, devices, sign-ins, browser
// sessions, invites, the audit log and a few settings. Several server processes may share one
// store (and the admin command line may use it while they run), so nothing here is cached: each
// call reads or writes the database. Times are Unix milliseconds, given by the caller.
//
// Secrets are never stored: callers pass their hashes (see secrets.hpp).
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace karvo::server {

struct User {
    std::int64_t id = 0;
    std::string name;
    bool admin = false;
    bool disabled = false;
    std::int64_t created_at = 0;
    std::string password_hash;  // argon2id string; empty until the user has set one
    std::int64_t failed_logins = 0;
    std::int64_t locked_until = 0;  // back-off after failed password attempts
};

struct Device {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string user_name;
    std::string name, os, pubkey;
    std::int64_t created_at = 0;
    std::int64_t last_seen = 0;
};

enum class SignInState { pending, approved, denied };

struct NewSignIn {
    std::string link_hash, poll_hash;
    std::string name, os, pubkey, ip;
    std::int64_t created_at = 0, expires_at = 0;
};

struct SignIn {
    std::int64_t id = 0;
    std::string name, os, pubkey, ip;
    std::int64_t created_at = 0, expires_at = 0;
    SignInState state = SignInState::pending;
    std::int64_t user_id = 0;         // once approved or denied: by whom
    std::int64_t device_id = 0;       // once approved
    std::string token_wrapped;        // once collected, until the grace period is over
    std::int64_t delivered_at = 0;    // when the token was first collected (0: not yet)
};

struct Session {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string csrf;  // the session's form token (not a credential by itself)
    std::int64_t created_at = 0, expires_at = 0;
};

enum class InviteKind { setup, invite };

struct Invite {
    std::int64_t id = 0;
    InviteKind kind = InviteKind::invite;
    std::int64_t user_id = 0;  // 0 for the first-run setup link
    std::int64_t created_at = 0, expires_at = 0;
};

struct AuditEntry {
    std::int64_t id = 0;
    std::int64_t at = 0;
    std::string actor;   // user name, "admin command line" or "device"
    std::string action;  // e.g. "device approved"
    std::string detail;
    std::string ip;
};

// The outcome of approving or denying a sign-in.
enum class Decision { done, not_pending, expired, unknown };

class Store {
public:
    virtual ~Store() = default;

    // Creates or brings the schema up to date (run once at start; safe with other processes).
    virtual Result<void> migrate() = 0;
    virtual std::string kind() const = 0;  // "sqlite" or "postgresql"

    // --- settings ---
    virtual Result<std::optional<std::string>> setting(const std::string& key) = 0;
    virtual Result<void> set_setting(const std::string& key, const std::string& value) = 0;

    // --- users ---
    virtual Result<User> add_user(const std::string& name, bool admin, std::int64_t now) = 0;  // error when taken
    virtual Result<std::optional<User>> user_by_name(const std::string& name) = 0;
    virtual Result<std::optional<User>> user_by_id(std::int64_t id) = 0;
    virtual Result<std::vector<User>> users() = 0;
    virtual Result<bool> set_user_disabled(std::int64_t id, bool disabled) = 0;
    virtual Result<bool> set_user_admin(std::int64_t id, bool admin) = 0;
    virtual Result<void> set_password(std::int64_t user_id, const std::string& hash) = 0;
    virtual Result<void> record_login_failure(std::int64_t user_id, std::int64_t locked_until) = 0;
    virtual Result<void> clear_login_failures(std::int64_t user_id) = 0;

    // --- devices ---
    virtual Result<std::optional<Device>> device_by_token(const std::string& token_hash) = 0;
    virtual Result<std::optional<Device>> device_by_id(std::int64_t id) = 0;
    virtual Result<std::vector<Device>> devices_of(std::int64_t user_id) = 0;  // ordered by id
    virtual Result<std::vector<Device>> all_devices() = 0;
    virtual Result<bool> remove_device(std::int64_t id) = 0;
    virtual Result<bool> rename_device(std::int64_t id, const std::string& name) = 0;
    virtual Result<std::size_t> remove_devices_of(std::int64_t user_id) = 0;
    // Last-seen times, written in one batch; a time never moves backwards.
    virtual Result<void> touch_devices(const std::vector<std::pair<std::int64_t, std::int64_t>>& id_and_time) = 0;

    // --- sign-ins ---
    virtual Result<std::int64_t> add_signin(const NewSignIn& s) = 0;
    virtual Result<std::optional<SignIn>> signin_by_link(const std::string& link_hash) = 0;
    virtual Result<std::optional<SignIn>> signin_by_poll(const std::string& poll_hash) = 0;
    virtual Result<std::optional<SignIn>> signin_by_id(std::int64_t id) = 0;
    // Sign-ins still waiting for a decision and not expired at `now`, oldest first.
    virtual Result<std::vector<SignIn>> pending_signins(std::int64_t now) = 0;
    virtual Result<std::int64_t> count_pending(std::int64_t now, const std::optional<std::string>& ip) = 0;
    // In one transaction: the sign-in must be pending and unexpired; the device is created (it
    // replaces an earlier device with the same key) with a token hash that no token has yet: the
    // token itself is made when the device collects it (`deliver_token`).
    virtual Result<Decision> approve_signin(std::int64_t id, std::int64_t user_id, const std::string& unusable_hash,
                                            std::int64_t now) = 0;
    virtual Result<Decision> deny_signin(std::int64_t id, std::int64_t user_id, std::int64_t now) = 0;
    // First collection of an approved sign-in's token: the device gets the token's hash and the
    // sign-in keeps the wrapped token for the grace period. False when it was collected before.
    virtual Result<bool> deliver_token(std::int64_t id, const std::string& token_hash, const std::string& token_wrapped,
                                       std::int64_t now) = 0;
    // Drops wrapped tokens collected before `delivered_before` and sign-ins expired before `expired_before`.
    virtual Result<void> purge_signins(std::int64_t delivered_before, std::int64_t expired_before) = 0;

    // --- browser sessions ---
    virtual Result<void> add_session(const std::string& id_hash, std::int64_t user_id, const std::string& csrf,
                                     std::int64_t now, std::int64_t expires_at) = 0;
    virtual Result<std::optional<Session>> session(const std::string& id_hash, std::int64_t now) = 0;
    virtual Result<void> remove_session(const std::string& id_hash) = 0;
    virtual Result<void> remove_sessions_of(std::int64_t user_id) = 0;

    // --- invites and the setup link (one-time) ---
    virtual Result<void> add_invite(const std::string& hash, InviteKind kind, std::int64_t user_id, std::int64_t now,
                                    std::int64_t expires_at) = 0;
    virtual Result<std::optional<Invite>> invite(const std::string& hash, std::int64_t now) = 0;
    // Uses the invite up: true only for the one caller that got it.
    virtual Result<bool> take_invite(std::int64_t id) = 0;
    virtual Result<std::vector<Invite>> open_invites(std::int64_t now) = 0;
    virtual Result<void> drop_invites_of(std::int64_t user_id) = 0;

    // --- audit log ---
    virtual Result<void> audit(const AuditEntry& e) = 0;
    virtual Result<std::vector<AuditEntry>> audit_log(std::size_t limit) = 0;  // newest first
};

// Opens the store a location names: a file path (SQLite) or "postgresql://..." / "postgres://...".
Result<std::unique_ptr<Store>> open_store(const std::string& location);

Result<std::unique_ptr<Store>> open_sqlite(const std::string& path);
// A libpq connection string: "postgresql://user@host/db", or "postgresql:///db?host=/run/postgresql".
Result<std::unique_ptr<Store>> open_postgres(const std::string& url);
bool is_postgres_url(std::string_view location);

// Copies every row of a SQLite database into a PostgreSQL one (migrated first). A target that holds
// data already is refused unless `replace`, which empties it first. Returns each table's row count.
Result<std::vector<std::pair<std::string, std::int64_t>>> copy_sqlite_to_postgres(const std::string& from, const std::string& to,
                                                                                 bool replace);

// A consistent copy of a live SQLite database (other processes may write while it runs).
Result<void> sqlite_backup(const std::string& from, const std::string& to);

}  // namespace karvo::server
