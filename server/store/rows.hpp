// The column lists both SQL stores select and the readers that turn a result row into a record.
// `R` is a backend's row view with `i(col)` (an integer) and `s(col)` (a text).
#pragma once

#include "store/store.hpp"

namespace karvo::server::rows {

inline constexpr const char* user_cols = "id, name, admin, disabled, created_at, password_hash, failed_logins, locked_until";
inline constexpr const char* device_cols =
    "d.id, d.user_id, u.name, d.name, d.os, d.pubkey, d.created_at, d.last_seen FROM devices d JOIN users u ON u.id = d.user_id";
inline constexpr const char* signin_cols =
    "id, name, os, pubkey, ip, created_at, expires_at, state, user_id, device_id, token_wrapped, delivered_at FROM signins";
inline constexpr const char* session_query =
    "SELECT s.id, s.user_id, s.csrf, s.created_at, s.expires_at FROM sessions s JOIN users u ON u.id = s.user_id "
    "WHERE s.id_hash = ? AND s.expires_at > ? AND u.disabled = 0";
inline constexpr const char* invite_cols = "id, kind, user_id, created_at, expires_at FROM invites";
inline constexpr const char* audit_query = "SELECT id, at, actor, action, detail, ip FROM audit ORDER BY id DESC LIMIT ?";

// Every table, parents before the tables that refer to them.
inline constexpr const char* tables[] = {"settings", "users", "devices", "signins", "sessions", "invites", "audit"};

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
    return Invite{r.i(0), static_cast<InviteKind>(r.i(1)), r.i(2), r.i(3), r.i(4)};
}
template <class R>
AuditEntry read_audit(const R& r)
{
    return AuditEntry{r.i(0), r.i(1), r.s(2), r.s(3), r.s(4), r.s(5)};
}

}  // namespace karvo::server::rows
