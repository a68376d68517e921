/*
 * Implements the device API: starting a sign-in, polling for its token, listing peers and signing
 * out. It also offers approve, deny and remove operations for other callers. Credentials arrive as
 * secrets and are looked up only by hash_secret. Store failures become 503 replies through
 * store_failed. Device call times go to presence_ and reach the store only in housekeeping.
 * Sign-in rate limits keep per-IP counters in starts_ under starts_mu_.
 */
#include "service.hpp"

#include "base/json.hpp"
#include "log.hpp"
#include "secrets.hpp"

#include <chrono>
#include <variant>

namespace karvo::server {

std::int64_t unix_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

constexpr std::size_t max_name = 200;

// The error details go only to the log. The client gets a generic 503.
Reply store_failed(const Error& e)
{
    log::error(server_log, "store failed", {{"error", e.to_string()}});
    return Reply::error(503, "the server's database is not available; try again shortly");
}

// The JSON object of a body, or the 400 answer.
std::variant<json::Value, Reply> body_object(std::string_view body)
{
    auto parsed = json::parse_strict(body);
    if (!parsed) return Reply::error(400, "the body is not JSON: " + parsed.error().message());
    if (!parsed->is_object()) return Reply::error(400, "invalid type: " + json::type_name(*parsed) + ", expected an object");
    return std::move(*parsed);
}

// The token of an "authorization: Bearer <token>" header, when it has the shape of one.
std::optional<std::string> bearer(std::string_view authorization)
{
    // The prefix match is case-sensitive, with exactly one space. A token not shaped as a secret
    // is treated as absent.
    constexpr std::string_view prefix = "Bearer ";
    if (!authorization.starts_with(prefix)) return std::nullopt;
    authorization.remove_prefix(prefix.size());
    if (!is_secret(authorization)) return std::nullopt;
    return std::string(authorization);
}

// Bytes below 0x20 and DEL are refused. Bytes from 0x80 up pass, so UTF-8 names are accepted. The
// limit of 200 counts bytes.
bool is_printable_name(const std::string& s)
{
    if (s.empty() || s.size() > max_name) return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

Service::Service(Store& store, std::string public_url, Limits limits)
    : store_(store), public_url_(std::move(public_url)), limits_(limits)
{
}

void Service::audit(const std::string& actor, const std::string& action, const std::string& detail, const std::string& ip,
                    std::int64_t now)
{
    // A failed audit write is only warned about, and the log line below is still written.
    if (auto r = store_.audit(AuditEntry{0, now, actor, action, detail, ip}); !r)
        log::warn(server_log, "audit log write failed", {{"error", r.error().to_string()}});
    log::info(server_log, action, {{"by", actor}, {"detail", detail}, {"ip", ip}});
}

bool Service::start_allowed(const std::string& ip, std::int64_t now)
{
    std::lock_guard lock(starts_mu_);
    // This is a fixed window per calendar minute. With a limit of 5, the sixth call from one
    // address within the same minute returns false, and the count resets when the minute changes.
    auto minute = now / 60'000;
    // Past 100,000 addresses, entries from earlier minutes are dropped, which bounds the map.
    if (starts_.size() > 100'000) std::erase_if(starts_, [&](const auto& kv) { return kv.second.first != minute; });
    auto& [at, n] = starts_[ip];
    if (at != minute) at = minute, n = 0;
    return ++n <= limits_.starts_per_ip_per_minute;
}

Reply Service::login_start(std::string_view body, const std::string& ip, std::int64_t now)
{
    auto parsed = body_object(body);
    if (auto* r = std::get_if<Reply>(&parsed)) return *r;
    auto fields = *json::Fields::of(std::get<json::Value>(parsed), "an object");
    auto name = fields.string("name");
    auto os = fields.string("os");
    auto pubkey = fields.string("pubkey");
    for (auto* r : {&name, &os, &pubkey})
        if (!*r) return Reply::error(400, r->error().message());
    if (!is_printable_name(*name)) return Reply::error(400, "name must be 1 to 200 printable characters");
    if (!is_printable_name(*os)) return Reply::error(400, "os must be 1 to 200 printable characters");
    if (!is_secret(*pubkey)) return Reply::error(400, "pubkey must be 64 lower-case hexadecimal digits");

    // The cheap in-memory rate check runs before the two store counts, and the per-address count
    // runs before the server-wide one.
    if (!start_allowed(ip, now))
        return Reply::error(429, "too many sign-ins started from your address; wait a minute and try again");
    auto mine = store_.count_pending(now, ip);
    if (!mine) return store_failed(mine.error());
    if (*mine >= limits_.pending_per_ip)
        return Reply::error(429, "too many sign-ins are waiting from your address; approve or let some expire first");
    auto all = store_.count_pending(now, std::nullopt);
    if (!all) return store_failed(all.error());
    if (*all >= limits_.pending_total) return Reply::error(503, "the server has too many sign-ins waiting; try again later");

    auto link = new_secret(), poll = new_secret();
    // Only hashes of the link and poll secrets are stored. The plain values go back to the device
    // once, in this reply.
    auto id = store_.add_signin(NewSignIn{hash_secret(link), hash_secret(poll), *name, *os, *pubkey, ip, now,
                                          now + limits_.link_lifetime_ms});
    if (!id) return store_failed(id.error());
    log::info(server_log, "sign-in started", {{"signin", std::to_string(*id)}, {"device", *name}, {"ip", ip}});
    nlohmann::ordered_json out;
    out["url"] = public_url_ + "/signin/" + link;
    out["poll"] = poll;
    return Reply::ok(std::move(out));
}

Reply Service::login_poll(std::string_view body, std::int64_t now)
{
    auto parsed = body_object(body);
    if (auto* r = std::get_if<Reply>(&parsed)) return *r;
    auto fields = *json::Fields::of(std::get<json::Value>(parsed), "an object");
    auto poll = fields.string("poll");
    if (!poll) return Reply::error(400, poll.error().message());

    nlohmann::ordered_json out;
    out["status"] = "expired";
    // A handle this server never issued (or has forgotten) cannot succeed any more.
    if (!is_secret(*poll)) return Reply::ok(out);
    auto found = store_.signin_by_poll(hash_secret(*poll));
    if (!found) return store_failed(found.error());
    if (!*found) return Reply::ok(out);
    SignIn& s = **found;

    if (s.state == SignInState::pending) {
        // A pending sign-in past expires_at is reported as expired, even before it is purged.
        if (now < s.expires_at) out["status"] = "pending";
        return Reply::ok(out);
    }
    if (s.state == SignInState::denied) return Reply::ok(out);

    // Approved: the first poll gets a fresh token; a repeat within the grace period gets it again.
    if (s.delivered_at == 0) {
        auto token = new_secret();
        // wrapped is always set here, because token comes from new_secret and *poll passed
        // is_secret.
        auto wrapped = wrap_token(token, *poll);
        // The result is true only for the poll that recorded the delivery. A concurrent poll gets
        // false and takes the repeat path below.
        auto first = store_.deliver_token(s.id, hash_secret(token), *wrapped, now);
        if (!first) return store_failed(first.error());
        if (*first) {
            log::info(server_log, "device token collected", {{"signin", std::to_string(s.id)}, {"device", s.name}});
            out["status"] = "done";
            out["token"] = token;
            return Reply::ok(out);
        }
        auto again = store_.signin_by_id(s.id);  // another poll won the race: answer as a repeat
        if (!again) return store_failed(again.error());
        if (!*again) return Reply::ok(out);
        s = **again;
    }
    // Within the grace period a repeated poll recovers the same token by unwrapping it with its
    // own poll secret. After the grace period, or once token_wrapped is empty, the status stays
    // "expired".
    if (now - s.delivered_at < limits_.token_grace_ms && !s.token_wrapped.empty()) {
        if (auto token = unwrap_token(s.token_wrapped, *poll)) {
            out["status"] = "done";
            out["token"] = *token;
        }
    }
    return Reply::ok(out);
}

Result<std::optional<Device>> Service::device_for(std::string_view authorization)
{
    auto token = bearer(authorization);
    // A missing or malformed header gives an empty result rather than an error, which callers
    // answer with 401.
    if (!token) return std::optional<Device>{};
    return store_.device_by_token(hash_secret(*token));
}

Reply Service::peers(std::string_view authorization, std::int64_t now)
{
    auto me = device_for(authorization);
    if (!me) return store_failed(me.error());
    if (!*me) return Reply::error(401, "this device is not signed in to this server");
    // Recording the call before listing makes the caller's own time current for other devices.
    presence_.seen((*me)->id, now);
    auto all = store_.devices_of((*me)->user_id);
    if (!all) return store_failed(all.error());

    nlohmann::ordered_json out;
    out["me"] = {{"id", (*me)->id}, {"name", (*me)->name}, {"user", (*me)->user_name}};
    out["peers"] = nlohmann::ordered_json::array();
    for (const auto& d : *all) {
        if (d.id == (*me)->id) continue;
        nlohmann::ordered_json p;
        p["id"] = d.id;
        p["name"] = d.name;
        p["os"] = d.os;
        p["pubkey"] = d.pubkey;
        // online and last_seen combine the time held in memory with the stored one, so they are
        // current even before a flush.
        p["online"] = presence_.online(d, now);
        p["last_seen"] = presence_.last_seen(d);
        out["peers"].push_back(std::move(p));
    }
    out["console_url"] = public_url_ + "/console";
    return Reply::ok(std::move(out));
}

Reply Service::logout(std::string_view authorization, std::int64_t now)
{
    auto me = device_for(authorization);
    if (!me) return store_failed(me.error());
    if (!*me) return Reply::error(401, "this device is not signed in to this server");
    auto removed = store_.remove_device((*me)->id);
    if (!removed) return store_failed(removed.error());
    presence_.forget((*me)->id);
    audit("device", "device signed out", (*me)->name + " of " + (*me)->user_name, "", now);
    // A successful sign-out has no body.
    return Reply{204, std::nullopt, {}};
}

Result<std::optional<SignIn>> Service::signin_for_link(std::string_view link)
{
    // Both a full "/signin/<id>" URL and a bare id are accepted. Trailing slashes and line endings
    // from pasting are stripped.
    if (auto at = link.rfind("/signin/"); at != std::string_view::npos) link.remove_prefix(at + 8);
    while (!link.empty() && (link.back() == '/' || link.back() == '\n' || link.back() == '\r')) link.remove_suffix(1);
    if (!is_secret(link)) return std::optional<SignIn>{};
    return store_.signin_by_link(hash_secret(link));
}

Result<Decision> Service::approve(std::int64_t signin_id, const User& user, const std::string& actor, const std::string& ip,
                                  std::int64_t now)
{
    KARVO_TRY_ASSIGN(auto d, store_.approve_signin(signin_id, user.id, hash_secret(new_secret()), now));
    // Only a decision this call made is audited. If the sign-in cannot be re-read, the audit
    // detail falls back to the user's name.
    if (d == Decision::done) {
        auto s = store_.signin_by_id(signin_id);
        std::string what = s && *s ? (*s)->name + " (" + (*s)->os + ") for " + user.name : user.name;
        audit(actor, "sign-in approved", what, ip, now);
    }
    return d;
}

Result<Decision> Service::deny(std::int64_t signin_id, const User& user, const std::string& actor, const std::string& ip,
                               std::int64_t now)
{
    KARVO_TRY_ASSIGN(auto d, store_.deny_signin(signin_id, user.id, now));
    if (d == Decision::done) {
        auto s = store_.signin_by_id(signin_id);
        audit(actor, "sign-in denied", s && *s ? (*s)->name + " (" + (*s)->os + ")" : std::string("?"), ip, now);
    }
    return d;
}

Result<bool> Service::remove_device(std::int64_t device_id, const std::string& actor, const std::string& ip, std::int64_t now)
{
    KARVO_TRY_ASSIGN(auto d, store_.device_by_id(device_id));
    // An unknown device gives false, not an error.
    if (!d) return false;
    KARVO_TRY_ASSIGN(bool removed, store_.remove_device(device_id));
    // The presence entry is dropped even when the store reports that nothing was removed.
    presence_.forget(device_id);
    if (removed) audit(actor, "device removed", d->name + " of " + d->user_name, ip, now);
    return removed;
}

Result<void> Service::housekeeping(std::int64_t now)
{
    // If the flush fails, KARVO_TRY returns early and no purge runs. The purge gets two cutoffs:
    // one grace period ago and one day ago.
    KARVO_TRY(presence_.flush(store_));
    return store_.purge_signins(now - limits_.token_grace_ms, now - 24 * 3600 * 1000);
}

}  // namespace karvo::server
