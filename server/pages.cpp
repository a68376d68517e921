// The browser pages: first-run setup, invites, signing in with a password, approving a device's
// sign-in, the console (my devices, password, sign out) and the administration page (users,
// invites, all devices, the audit log). Every form carries a token and is checked against the
// request's Origin.
#include "admin.hpp"
#include "html.hpp"
#include "routes.hpp"
#include "secrets.hpp"

#include "base/crypto.hpp"

#include <charconv>

namespace karvo::server {

using html::escape;

// Per-request state for the pages: one timestamp used for every check, and the session and user
// only when the cookie proves a sign-in. Also collects Set-Cookie values that respond attaches to
// the final response.
struct Routes::Web {
    const Request& req;
    const ClientInfo& client;
    std::int64_t now;
    std::optional<Session> session;
    std::optional<User> user;
    std::vector<std::string> set_cookies;

    // A missing form field reads as an empty string.
    std::string field(std::string_view name) const { return form_field(req.body(), name).value_or(""); }
};

namespace {

// 303 See Other makes the browser follow with a GET, so reloading the result page does not
// resubmit the form; 11 is HTTP/1.1.
Response redirect(const std::string& to)
{
    Response res{http::status::see_other, 11};
    res.set(http::field::location, to);
    return res;
}


// Both name and value are escaped, so a token or user text cannot leave the attribute.
std::string hidden(std::string_view name, std::string_view value)
{
    return "<input type=\"hidden\" name=\"" + escape(name) + "\" value=\"" + escape(value) + "\">";
}

std::string card(std::string_view inner, bool narrow = false)
{
    return std::string("<div class=\"card") + (narrow ? " narrow" : "") + "\">" + std::string(inner) + "</div>";
}

// Only the title is escaped. text and nav are inserted as HTML, so callers escape any user data
// they put in them.
Response message_page(http::status status, std::string_view title, std::string_view text, std::string_view nav = {})
{
    return html::page(status, title, card("<h1>" + escape(title) + "</h1><p class=\"lead\">" + std::string(text) + "</p>", true), nav);
}

// The answer whenever the Origin check or the form token fails.
Response refused()
{
    return message_page(http::status::forbidden, "Request refused",
                        "This form has expired or did not come from this server. Go back, reload the page and try again.");
}

// Accepts only when the whole string is a decimal integer: "12" gives 12, "-3" gives -3, and "12x"
// or "" give nullopt.
std::optional<std::int64_t> number(std::string_view s)
{
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Empty when the target has no query or lacks the parameter.
std::string query_param(std::string_view target, std::string_view name)
{
    auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    return form_field(target.substr(q + 1), name).value_or("");
}

// Fixed notices shown after a redirect (never text from the query itself).
std::string notice_for(std::string_view code)
{
    // Only these codes produce a notice; any other ?done= value shows nothing.
    static const std::pair<std::string_view, std::string_view> notices[] = {
        {"removed", "The device was removed. It is signed out at its next refresh."},
        {"renamed", "The device was renamed."},
        {"password", "Your password was changed."},
        {"disabled", "The user was disabled: their devices and sessions stop working."},
        {"enabled", "The user was enabled again."},
    };
    for (auto [k, v] : notices)
        if (k == code) return "<div class=\"notice ok\">" + std::string(v) + "</div>";
    return {};
}

bool valid_name(const std::string& s)
{
    // Names are 1 to 200 bytes with no ASCII control characters or DEL. Bytes of 0x80 and up pass,
    // so UTF-8 names are allowed.
    if (s.empty() || s.size() > 200) return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

// --- helpers of the class ---

bool Routes::origin_ok(const Request& req) const
{
    // The header's value as a view, or nullopt when it is absent.
    auto value = [&](std::string_view name) -> std::optional<std::string_view> {
        auto it = req.find(name);
        if (it == req.end()) return std::nullopt;
        return std::string_view(it->value().data(), it->value().size());
    };
    // Browsers say where a request comes from. Under "Referrer-Policy: no-referrer" they send
    // "Origin: null" even for our own forms, so then Sec-Fetch-Site must say "same-origin".
    auto site = value("sec-fetch-site");
    // "cross-site" and "same-site" are refused outright. "none", which a browser sends for an
    // address typed by the user, passes.
    if (site && *site != "same-origin" && *site != "none") return false;
    auto origin = value("origin");
    if (!origin) return true;  // not from a browser's form; the form token decides
    if (*origin == "null") return site && *site == "same-origin";
    // Otherwise the Origin must match this server's origin exactly.
    return *origin == origin_;
}

// A signed-in request must carry its session's csrf secret. An anonymous one must echo the form
// cookie that anonymous_form_token set. Both comparisons run in constant time, and a missing or
// empty token is refused.
bool Routes::form_token_ok(Web& w) const
{
    if (!origin_ok(w.req)) return false;
    auto sent = form_field(w.req.body(), "csrf");
    if (!sent || sent->empty()) return false;
    if (w.session) return equal_constant_time(*sent, w.session->csrf);
    auto c = cookie(w.req, cookies_.form());
    return c && equal_constant_time(*sent, *c);
}

// Reuses a well-formed form cookie, so several open forms share one token. Otherwise it makes a
// new secret and queues a cookie valid for 3600 seconds.
std::string Routes::anonymous_form_token(Web& w)
{
    auto existing = cookie(w.req, cookies_.form());
    if (existing && is_secret(*existing)) return *existing;
    auto token = new_secret();
    w.set_cookies.push_back(cookies_.set(cookies_.form(), token, 3600));
    return token;
}

// The store keeps only the hash of the session id; the raw id goes only into the cookie. Each
// session gets its own csrf secret. The cookie's lifetime is converted from milliseconds to
// seconds.
Response Routes::start_session(Web& w, const User& user, const std::string& to)
{
    auto id = new_secret();
    if (auto r = service_.store().add_session(hash_secret(id), user.id, new_secret(), w.now, w.now + session_lifetime_ms); !r)
        return message_page(http::status::service_unavailable, "Unavailable", "The database is not available; try again shortly.");
    // The cookie reaches the browser only if the caller passes this redirect through respond.
    w.set_cookies.push_back(cookies_.set(cookies_.session(), id, session_lifetime_ms / 1000));
    return redirect(to);
}

namespace {

// Empty when nobody is signed in. The sign-out form carries csrf because logout_post checks it.
std::string nav_for(const Routes::Web& w, const std::string& csrf)
{
    if (!w.user) return {};
    std::string n = "<a href=\"/console\">Devices</a>";
    if (w.user->admin) n += "<a href=\"/console/admin\">Administration</a>";
    n += "<span>" + escape(w.user->name) + "</span><form method=\"post\" action=\"/logout\">" + hidden("csrf", csrf) +
         "<button class=\"secondary small\" type=\"submit\">Sign out</button></form>";
    return n;
}

}  // namespace

// --- the pages ---

Response Routes::pages(const Request& req, const std::string& path, const ClientInfo& client)
{
    // The session cookie counts only when it is well-formed, the store finds it unexpired at
    // w.now, and its user exists and is not disabled. Any failed lookup leaves the visitor
    // anonymous.
    Web w{req, client, unix_ms(), std::nullopt, std::nullopt, {}};
    if (auto id = cookie(req, cookies_.session()); id && is_secret(*id)) {
        auto s = service_.store().session(hash_secret(*id), w.now);
        if (s && *s) {
            auto u = service_.store().user_by_id((*s)->user_id);
            if (u && *u && !(*u)->disabled) w.session = **s, w.user = **u;
        }
    }
    // HEAD is served like GET.
    bool get = req.method() == http::verb::get || req.method() == http::verb::head;
    bool post = req.method() == http::verb::post;
    std::string_view target(req.target().data(), req.target().size());

    // Copies the queued cookies onto the response; a response returned without going through
    // respond carries none of them.
    auto respond = [&](Response res) {
        for (const auto& c : w.set_cookies) res.insert(http::field::set_cookie, c);
        return res;
    };

    if (path == "/style.css" && get) return html::style_sheet();
    if ((path == "/" || path == "/admin") && get) return redirect("/console");
    if (path == "/login" && get) {
        if (w.user) return redirect(safe_next(query_param(target, "next")));
        return respond(login_page(w, query_param(target, "next"), {}));
    }
    if (path == "/login" && post) return respond(login_post(w));
    if (path == "/logout" && post) return respond(logout_post(w));
    // Setup and invite links share one path. The setup flag decides which invite kind must match.
    // Other methods fall through to "not found".
    for (bool setup : {true, false}) {
        std::string prefix = setup ? "/setup/" : "/invite/";
        if (path.starts_with(prefix)) {
            auto secret = path.substr(prefix.size());
            if (get) return respond(onboarding_page(w, secret, setup));
            if (post) return respond(onboarding_post(w, secret, setup));
        }
    }
    // Signing a device in requires a signed-in user. A GET goes to the login page with this path
    // as next, so the user comes back here; other methods are refused.
    if (path.starts_with("/signin/")) {
        // 8 is the length of "/signin/".
        auto link = path.substr(8);
        if (!w.user) {
            if (get) return redirect("/login?next=" + url_encode(path));
            return refused();
        }
        if (get) return respond(signin_page(w, link));
        if (post) return respond(signin_post(w, link));
    }
    if (path == "/console" || path.starts_with("/console/")) {
        if (!w.user) {
            if (get) return redirect("/login?next=" + url_encode(path));
            return refused();
        }
        if (path == "/console" && get) return respond(console_page(w));
        if (path == "/console/admin" && get) {
            // A signed-in non-admin gets 403 rather than the page.
            if (!w.user->admin) return message_page(http::status::forbidden, "Administrators only", "Ask an administrator.", nav_for(w, w.session->csrf));
            return respond(admin_page(w));
        }
        // Every console POST goes to console_post, which checks the form token first.
        if (post) return respond(console_post(w, path));
    }
    return message_page(http::status::not_found, "Page not found", "There is nothing at this address.", nav_for(w, w.session ? w.session->csrf : ""));
}

Response Routes::login_page(Web& w, std::string_view next, std::string_view error, http::status status)
{
    // Ensures the anonymous form cookie exists before the form that echoes it is rendered.
    auto token = anonymous_form_token(w);
    std::string body = "<h1>Sign in</h1><p class=\"lead\">to manage your devices on this karvo server.</p>";
    if (!error.empty()) body += "<div class=\"notice error\">" + escape(error) + "</div>";
    // next passes through safe_next before it goes into the form, and login_post passes it through
    // again before redirecting.
    body += "<form method=\"post\" action=\"/login\">" + hidden("csrf", token) + hidden("next", safe_next(next)) +
            "<label for=\"name\">Name</label><input type=\"text\" id=\"name\" name=\"name\" autocomplete=\"username\" autofocus required>"
            "<label for=\"password\">Password</label><input type=\"password\" id=\"password\" name=\"password\" "
            "autocomplete=\"current-password\" required><div class=\"actions-row\"><button type=\"submit\">Sign in</button></div></form>";
    return html::page(status, "Sign in", card(body, true));
}

Response Routes::login_post(Web& w)
{
    // The token is checked before any user lookup or password hashing.
    if (!form_token_ok(w)) return refused();
    auto next = w.field("next");
    auto name = w.field("name");
    auto password = w.field("password");
    auto u = service_.store().user_by_name(name);
    // A database error gets its own 503 answer, not the wrong-password message.
    if (!u) return message_page(http::status::service_unavailable, "Unavailable", "The database is not available; try again shortly.");
    const char* wrong = "Wrong name or password.";
    // An unknown, disabled or passwordless user still costs one password hash, so the reply takes
    // about as long as a real check and shows the same message.
    if (!*u || (*u)->disabled || (*u)->password_hash.empty()) {
        (void)hash_password("timing: as slow as a real check");
        return login_page(w, next, wrong, http::status::unauthorized);
    }
    const User& user = **u;
    // Checked before hashing, so a locked account costs no hash. The wait is rounded up: 1500 ms
    // left gives (1500+999)/1000 = 2 seconds, and never "0 seconds".
    if (user.locked_until > w.now) {
        auto secs = (user.locked_until - w.now + 999) / 1000;
        return login_page(w, next, "Too many failed attempts. Try again in " + std::to_string(secs) + " seconds.",
                          http::status::too_many_requests);
    }
    // At most four password checks run at once. A fifth concurrent request sees the counter at 4,
    // undoes its own increment and gets 503.
    if (hashing_.fetch_add(1) >= 4) {
        hashing_.fetch_sub(1);
        return message_page(http::status::service_unavailable, "Busy", "The server is busy; try again in a moment.");
    }
    bool ok = check_password(user.password_hash, password);
    hashing_.fetch_sub(1);
    if (!ok) {
        (void)service_.store().record_login_failure(user.id, lock_after_failures(user.failed_logins + 1, w.now));
        service_.audit(user.name, "password sign-in failed", "", w.client.ip, w.now);
        return login_page(w, next, wrong, http::status::unauthorized);
    }
    (void)service_.store().clear_login_failures(user.id);
    service_.audit(user.name, "signed in", "", w.client.ip, w.now);
    return start_session(w, user, safe_next(next));
}

Response Routes::logout_post(Web& w)
{
    // Needs both a session and a valid token. The stored session is removed by the hash of the
    // cookie, and the cookie is cleared with a lifetime of 0.
    if (!w.session || !form_token_ok(w)) return refused();
    if (auto id = cookie(w.req, cookies_.session())) (void)service_.store().remove_session(hash_secret(*id));
    w.set_cookies.push_back(cookies_.set(cookies_.session(), "", 0));
    return redirect("/login");
}

Response Routes::onboarding_page(Web& w, const std::string& secret, bool setup, std::string_view error, http::status status)
{
    std::optional<Invite> inv;
    // The link is valid only if the secret is well-formed, the store finds it unexpired, and its
    // kind matches the path; a setup secret is not accepted under /invite/, nor the other way
    // round.
    if (is_secret(secret)) {
        auto r = service_.store().invite(hash_secret(secret), w.now);
        if (r && *r && ((*r)->kind == InviteKind::setup) == setup) inv = **r;
    }
    if (!inv)
        return message_page(http::status::not_found, "Link not valid",
                            "This link has been used already, has expired, or never existed. Ask an administrator for a new one.");
    auto token = anonymous_form_token(w);
    std::string body;
    if (setup) {
        body = "<h1>Set up this server</h1><p class=\"lead\">Create the first administrator. This link works once.</p>";
    } else {
        auto u = service_.store().user_by_id(inv->user_id);
        // Shows "?" if the invited user cannot be read.
        std::string who = u && *u ? (*u)->name : "?";
        body = "<h1>Welcome</h1><p class=\"lead\">Choose a password for <b>" + escape(who) + "</b>. This link works once.</p>";
    }
    if (!error.empty()) body += "<div class=\"notice error\">" + escape(error) + "</div>";
    body += "<form method=\"post\">" + hidden("csrf", token);
    if (setup) body += "<label for=\"name\">Your name</label><input type=\"text\" id=\"name\" name=\"name\" autocomplete=\"username\" placeholder=\"you@example.com\" required>";
    body += "<label for=\"password\">Password</label><input type=\"password\" id=\"password\" name=\"password\" autocomplete=\"new-password\" "
            "minlength=\"10\" required><label for=\"password2\">Password again</label><input type=\"password\" id=\"password2\" "
            "name=\"password2\" autocomplete=\"new-password\" required><p class=\"muted\">At least 10 characters.</p>"
            "<div class=\"actions-row\"><button type=\"submit\">" + std::string(setup ? "Create administrator" : "Set password") +
            "</button></div></form>";
    return html::page(status, setup ? "Set up" : "Welcome", card(body, true));
}

Response Routes::onboarding_post(Web& w, const std::string& secret, bool setup)
{
    // The invite is checked again here, because it may have expired or been used since the page
    // was shown.
    if (!form_token_ok(w)) return refused();
    if (!is_secret(secret)) return onboarding_page(w, secret, setup);
    auto inv = service_.store().invite(hash_secret(secret), w.now);
    if (!inv || !*inv || ((*inv)->kind == InviteKind::setup) != setup) return onboarding_page(w, secret, setup);
    auto password = w.field("password");
    // The form's minlength only helps the browser; this is the check that holds.
    if (password.size() < min_password) return onboarding_page(w, secret, setup, "The password needs at least 10 characters.", http::status::bad_request);
    if (password != w.field("password2")) return onboarding_page(w, secret, setup, "The two passwords differ.", http::status::bad_request);
    std::string name = w.field("name");
    if (setup && !valid_name(name)) return onboarding_page(w, secret, setup, "Enter a name.", http::status::bad_request);
    auto hash = hash_password(password);
    // An empty hash is answered as "busy".
    if (hash.empty()) return message_page(http::status::service_unavailable, "Busy", "The server is busy; try again in a moment.");
    // Taken only after every input check, so a mistyped password does not use up the link. If the
    // take fails or returns false, the invalid-link page is shown.
    auto taken = service_.store().take_invite((*inv)->id);
    if (!taken || !*taken) return onboarding_page(w, secret, setup);
    User user;
    if (setup) {
        auto u = service_.store().add_user(name, true, w.now);
        // The store's error message is shown with 409 Conflict.
        if (!u) return onboarding_page(w, secret, setup, u.error().message(), http::status::conflict);
        user = *u;
    } else {
        auto u = service_.store().user_by_id((*inv)->user_id);
        if (!u || !*u) return onboarding_page(w, secret, setup);
        user = **u;
    }
    // The new or invited user gets the password and is signed in straight away.
    if (auto r = service_.store().set_password(user.id, hash); !r)
        return message_page(http::status::service_unavailable, "Unavailable", "The database is not available; try again shortly.");
    service_.audit(user.name, setup ? "server set up" : "password set from invite", "", w.client.ip, w.now);
    return start_session(w, user, "/console");
}

Response Routes::signin_page(Web& w, const std::string& link)
{
    // Only reached with a signed-in user, so session is set.
    auto nav = nav_for(w, w.session->csrf);
    auto found = service_.signin_for_link(link);
    if (!found) return message_page(http::status::service_unavailable, "Unavailable", "The database is not available.", nav);
    if (!*found)
        return message_page(http::status::not_found, "Sign-in link not valid",
                            "This link is not known here. Start the sign-in again on the device.", nav);
    const auto& s = **found;
    // An approved or denied request is reported as such even after expiry. Only a pending one past
    // its expiry gets 410 Gone.
    if (s.state == SignInState::approved)
        return message_page(http::status::ok, "Device signed in", "<b>" + escape(s.name) + "</b> is signed in. You can close this page.", nav);
    if (s.state == SignInState::denied)
        return message_page(http::status::ok, "Sign-in denied", "<b>" + escape(s.name) + "</b> was not let in.", nav);
    if (s.expires_at <= w.now)
        return message_page(http::status::gone, "Sign-in link expired",
                            "This sign-in link has expired. Start the sign-in again on the device: <code>karvo login</code>.", nav);
    std::string body = "<h1>Sign in a device?</h1><p class=\"lead\">A device asks to join the account of <b>" + escape(w.user->name) +
                       "</b>. Approve only if you started this sign-in yourself.</p><dl class=\"facts\"><dt>Device</dt><dd>" +
                       escape(s.name) + "</dd><dt>System</dt><dd>" + escape(s.os) + "</dd><dt>Key fingerprint</dt><dd class=\"mono\">" +
                       escape(key_fingerprint(s.pubkey)) + "</dd><dt>Requested from</dt><dd>" + escape(s.ip) +
                       "</dd><dt>Requested</dt><dd>" + escape(html::age(s.created_at, w.now)) + "</dd></dl><div class=\"actions-row\">";
    // Two forms, one per choice; each carries the session's csrf and an action field.
    for (bool approve : {true, false})
        body += "<form method=\"post\">" + hidden("csrf", w.session->csrf) + hidden("action", approve ? "approve" : "deny") +
                "<button type=\"submit\"" + (approve ? "" : " class=\"secondary\"") + ">" + (approve ? "Approve" : "Deny") +
                "</button></form>";
    body += "</div>";
    return html::page(http::status::ok, "Sign in a device", card(body, true), nav);
}

Response Routes::signin_post(Web& w, const std::string& link)
{
    if (!form_token_ok(w)) return refused();
    auto found = service_.signin_for_link(link);
    // An unknown link or an action other than approve or deny just shows the page again.
    if (!found || !*found) return signin_page(w, link);
    auto action = w.field("action");
    if (action != "approve" && action != "deny") return signin_page(w, link);
    auto d = action == "approve" ? service_.approve((*found)->id, *w.user, w.user->name, w.client.ip, w.now)
                                 : service_.deny((*found)->id, *w.user, w.user->name, w.client.ip, w.now);
    if (!d) return message_page(http::status::service_unavailable, "Unavailable", "The database is not available.");
    // Redirects to the same address after the decision, so the GET shows the outcome.
    return redirect("/signin/" + link);
}

Response Routes::console_page(Web& w)
{
    auto csrf = w.session->csrf;
    auto devices = service_.store().devices_of(w.user->id);
    if (!devices) return message_page(http::status::service_unavailable, "Unavailable", "The database is not available.");
    std::string body = "<h1>Your devices</h1><p class=\"lead\">Devices signed in as " + escape(w.user->name) +
                       ". New devices join with <code>karvo login --server " + escape(service_.public_url()) + "</code>.</p>";
    // The done parameter maps only to the fixed notices of notice_for.
    body += notice_for(query_param(std::string_view(w.req.target().data(), w.req.target().size()), "done"));
    std::string rows;
    for (const auto& d : *devices) {
        auto id = std::to_string(d.id);
        bool on = service_.presence().online(d, w.now);
        rows += "<tr><td><b>" + escape(d.name) + "</b><div class=\"muted mono\">" + escape(key_fingerprint(d.pubkey)) + "</div></td><td>" +
                escape(d.os) + "</td><td><span class=\"badge " + (on ? "on\">online" : "off\">offline") + "</span></td><td>" +
                escape(html::age(service_.presence().last_seen(d), w.now)) + "</td><td class=\"actions\"><form method=\"post\" action=\"/console/devices/" +
                id + "/rename\">" + hidden("csrf", csrf) + "<input class=\"small\" type=\"text\" name=\"name\" value=\"" + escape(d.name) +
                "\" aria-label=\"New name\"><button class=\"secondary small\" type=\"submit\">Rename</button></form><form method=\"post\" "
                "action=\"/console/devices/" + id + "/remove\">" + hidden("csrf", csrf) +
                "<button class=\"danger small\" type=\"submit\">Remove</button></form></td></tr>";
    }
    // A placeholder row spanning all five columns when the user has no devices.
    if (rows.empty()) rows = "<tr><td colspan=\"5\" class=\"empty\">No devices yet. Run <code>karvo login</code> on a computer.</td></tr>";
    body += card("<table><thead><tr><th>Device</th><th>System</th><th>Status</th><th>Last seen</th><th></th></tr></thead><tbody>" + rows +
                 "</tbody></table>");
    body += card("<h2>Change password</h2><form method=\"post\" action=\"/console/password\">" + hidden("csrf", csrf) +
                 "<label for=\"current\">Current password</label><input type=\"password\" id=\"current\" name=\"current\" "
                 "autocomplete=\"current-password\" required><label for=\"password\">New password</label><input type=\"password\" "
                 "id=\"password\" name=\"password\" autocomplete=\"new-password\" minlength=\"10\" required><div class=\"actions-row\">"
                 "<button type=\"submit\">Change password</button></div></form>");
    return html::page(http::status::ok, "Devices", body, nav_for(w, csrf));
}

// notice_html is inserted as HTML; callers escape any names or links they put in it.
Response Routes::admin_page(Web& w, const std::string& notice_html)
{
    auto csrf = w.session->csrf;
    auto& st = service_.store();
    auto users = st.users();
    auto devices = st.all_devices();
    auto invites = st.open_invites(w.now);
    auto audit = st.audit_log(50);
    // If any one of the four queries fails, the whole page becomes 503.
    if (!users || !devices || !invites || !audit) return message_page(http::status::service_unavailable, "Unavailable", "The database is not available.");
    std::string body = "<h1>Administration</h1><p class=\"lead\">People, their devices and what happened on this server.</p>" + notice_html;
    body += notice_for(query_param(std::string_view(w.req.target().data(), w.req.target().size()), "done"));

    std::string rows;
    for (const auto& u : *users) {
        auto id = std::to_string(u.id);
        std::size_t n = 0;
        // Counts devices per user by scanning the full device list; the bool adds 0 or 1.
        for (const auto& d : *devices) n += d.user_id == u.id;
        bool invited = false;
        for (const auto& i : *invites) invited |= i.user_id == u.id;
        // Precedence: disabled, then no password ("invited" if an open invite exists), then
        // active.
        std::string state = u.disabled ? "<span class=\"badge warn\">disabled</span>"
                            : u.password_hash.empty() ? (invited ? "<span class=\"badge\">invited</span>" : "<span class=\"badge\">no password</span>")
                                                      : "<span class=\"badge on\">active</span>";
        rows += "<tr><td><b>" + escape(u.name) + "</b>" + (u.admin ? " <span class=\"badge\">admin</span>" : "") + "</td><td>" + state +
                "</td><td>" + std::to_string(n) + "</td><td class=\"actions\">";
        // The admin's own row has no actions; console_post likewise ignores actions aimed at the
        // admin's own id.
        if (u.id != w.user->id) {
            rows += "<form method=\"post\" action=\"/console/users/" + id + "/reset-link\">" + hidden("csrf", csrf) +
                    "<button class=\"secondary small\" type=\"submit\">New password link</button></form><form method=\"post\" action=\"/console/users/" +
                    id + (u.disabled ? "/enable" : "/disable") + "\">" + hidden("csrf", csrf) + "<button class=\"" +
                    (u.disabled ? "secondary" : "danger") + " small\" type=\"submit\">" + (u.disabled ? "Enable" : "Disable") + "</button></form>";
        }
        rows += "</td></tr>";
    }
    body += card("<h2>Users</h2><table><thead><tr><th>Name</th><th>State</th><th>Devices</th><th></th></tr></thead><tbody>" + rows +
                 "</tbody></table><form method=\"post\" action=\"/console/users\" class=\"actions-row\">" + hidden("csrf", csrf) +
                 "<input type=\"text\" name=\"name\" placeholder=\"new user, e.g. sam@example.com\" aria-label=\"Name\" required>"
                 "<label class=\"muted check\"><input type=\"checkbox\" name=\"admin\" value=\"1\"> admin</label>"
                 "<button type=\"submit\">Add user</button></form>");

    rows.clear();
    for (const auto& d : *devices) {
        bool on = service_.presence().online(d, w.now);
        rows += "<tr><td><b>" + escape(d.name) + "</b><div class=\"muted mono\">" + escape(key_fingerprint(d.pubkey)) + "</div></td><td>" +
                escape(d.user_name) + "</td><td>" + escape(d.os) + "</td><td><span class=\"badge " + (on ? "on\">online" : "off\">offline") +
                "</span></td><td class=\"actions\"><form method=\"post\" action=\"/console/devices/" + std::to_string(d.id) + "/remove\">" +
                hidden("csrf", csrf) + hidden("back", "admin") + "<button class=\"danger small\" type=\"submit\">Remove</button></form></td></tr>";
    }
    if (rows.empty()) rows = "<tr><td colspan=\"5\" class=\"empty\">No devices yet.</td></tr>";
    body += card("<h2>All devices</h2><table><thead><tr><th>Device</th><th>User</th><th>System</th><th>Status</th><th></th></tr></thead><tbody>" +
                 rows + "</tbody></table>");

    rows.clear();
    for (const auto& a : *audit)
        rows += "<tr><td class=\"muted\">" + escape(html::age(a.at, w.now)) + "</td><td>" + escape(a.actor) + "</td><td>" + escape(a.action) +
                "</td><td>" + escape(a.detail) + "</td><td class=\"mono\">" + escape(a.ip) + "</td></tr>";
    if (rows.empty()) rows = "<tr><td colspan=\"5\" class=\"empty\">Nothing yet.</td></tr>";
    body += card("<h2>Audit log</h2><table><thead><tr><th>When</th><th>Who</th><th>What</th><th>Detail</th><th>From</th></tr></thead><tbody>" +
                 rows + "</tbody></table>");
    return html::page(http::status::ok, "Administration", body, nav_for(w, csrf));
}

Response Routes::console_post(Web& w, const std::string& path)
{
    // One token check covers every action below.
    if (!form_token_ok(w)) return refused();
    auto& st = service_.store();
    constexpr std::string_view devices_prefix = "/console/devices/", users_prefix = "/console/users/";
    auto unavailable = [] { return message_page(http::status::service_unavailable, "Unavailable", "The database is not available."); };

    if (path.starts_with(devices_prefix)) {
        std::string_view rest = std::string_view(path).substr(devices_prefix.size());
        auto slash = rest.find('/');
        auto id = number(rest.substr(0, slash));
        auto action = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        // An id that does not parse is treated like a missing device.
        auto d = id ? st.device_by_id(*id) : Result<std::optional<Device>>(std::optional<Device>{});
        if (!d) return unavailable();
        // A device belonging to someone else looks the same as a missing one to a non-admin.
        if (!*d || ((*d)->user_id != w.user->id && !w.user->admin))
            return message_page(http::status::not_found, "Device not found", "It may have been removed already.", nav_for(w, w.session->csrf));
        // back=admin is honoured only for admins; everyone else returns to /console.
        std::string back = w.field("back") == "admin" && w.user->admin ? "/console/admin" : "/console";
        if (action == "remove") {
            if (!service_.remove_device(*id, w.user->name, w.client.ip, w.now)) return unavailable();
            return redirect(back + "?done=removed");
        }
        if (action == "rename") {
            auto name = w.field("name");
            // An invalid new name just returns to the list without a notice.
            if (!valid_name(name)) return redirect(back);
            if (!st.rename_device(*id, name)) return unavailable();
            // The audit detail records both the old and the new name.
            service_.audit(w.user->name, "device renamed", (*d)->name + " to " + name, w.client.ip, w.now);
            return redirect(back + "?done=renamed");
        }
    }
    if (path == "/console/password") {
        // Changing the password requires the current one.
        if (!check_password(w.user->password_hash, w.field("current")))
            return message_page(http::status::unauthorized, "Password not changed", "The current password was wrong. <a href=\"/console\">Back</a>",
                                nav_for(w, w.session->csrf));
        auto password = w.field("password");
        if (password.size() < min_password)
            return message_page(http::status::bad_request, "Password not changed", "The new password needs at least 10 characters. <a href=\"/console\">Back</a>",
                                nav_for(w, w.session->csrf));
        auto hash = hash_password(password);
        if (hash.empty() || !st.set_password(w.user->id, hash)) return unavailable();
        service_.audit(w.user->name, "password changed", "", w.client.ip, w.now);
        return redirect("/console?done=password");
    }
    // Every path below here is for admins only.
    if (!w.user->admin) return message_page(http::status::forbidden, "Administrators only", "Ask an administrator.", nav_for(w, w.session->csrf));
    if (path == "/console/users") {
        auto name = w.field("name");
        if (!valid_name(name)) return admin_page(w, "<div class=\"notice error\">Enter a name for the new user.</div>");
        // The admin flag is set only when the checkbox sends "1".
        auto u = st.add_user(name, w.field("admin") == "1", w.now);
        if (!u) return admin_page(w, "<div class=\"notice error\">" + escape(u.error().message()) + "</div>");
        // The new user's one-time link is shown on the page only in this response.
        auto link = make_invite_link(st, service_.public_url(), InviteKind::invite, u->id, w.now);
        if (!link) return unavailable();
        service_.audit(w.user->name, "user added", name, w.client.ip, w.now);
        return admin_page(w, "<div class=\"notice ok\">Added " + escape(name) + ". Send them this one-time link to choose a password "
                             "(valid 7 days; it is shown only now):<span class=\"copy mono\">" + escape(*link) + "</span></div>");
    }
    if (path.starts_with(users_prefix)) {
        std::string_view rest = std::string_view(path).substr(users_prefix.size());
        auto slash = rest.find('/');
        auto id = number(rest.substr(0, slash));
        auto action = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        auto u = id ? st.user_by_id(*id) : Result<std::optional<User>>(std::optional<User>{});
        if (!u) return unavailable();
        // A missing user, or the admin's own account, just returns to the administration page.
        if (!*u || (*u)->id == w.user->id) return redirect("/console/admin");
        if (action == "disable" || action == "enable") {
            bool off = action == "disable";
            if (!st.set_user_disabled(*id, off)) return unavailable();
            // Disabling also removes the user's sessions; pages also rejects a disabled user's
            // session when reading the cookie.
            if (off) (void)st.remove_sessions_of(*id);
            service_.audit(w.user->name, off ? "user disabled" : "user enabled", (*u)->name, w.client.ip, w.now);
            return redirect(std::string("/console/admin?done=") + (off ? "disabled" : "enabled"));
        }
        if (action == "reset-link") {
            (void)st.drop_invites_of(*id);
            auto link = make_invite_link(st, service_.public_url(), InviteKind::invite, *id, w.now);
            if (!link) return unavailable();
            service_.audit(w.user->name, "password link issued", (*u)->name, w.client.ip, w.now);
            return admin_page(w, "<div class=\"notice ok\">One-time link for " + escape((*u)->name) +
                                 " to choose a password (valid 7 days; shown only now):<span class=\"copy mono\">" + escape(*link) +
                                 "</span></div>");
        }
    }
    // Reached for any other console path or action.
    return message_page(http::status::not_found, "Page not found", "There is nothing at this address.", nav_for(w, w.session->csrf));
}

}  // namespace karvo::server
