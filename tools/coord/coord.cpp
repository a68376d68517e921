/*
 * An in-memory HTTP server for device accounts: devices sign in through a link approved on a web
 * page, then list their peers with a bearer token, and a console page lists and removes devices.
 * `serve` puts a fresh `Coord` behind a shared pointer and starts `accept_loop`, which runs one
 * `session` coroutine per connection; each request goes through `handle`, which routes on path and
 * method to a handler that reads or changes the `Coord` and returns a `Response`. Sign-in needs
 * this order: login/start creates a `Link`, approval on its page adds a `Device` and keeps its
 * token in the link, and login/poll then hands that token out. The admin paths are test hooks: one
 * adds a device directly, one makes every /api/ request hang.
 */
#include "coord.hpp"

#include "base/crypto.hpp"
#include "base/json.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <charconv>
#include <variant>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace karvo::coord {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
// Completion token that gives back (error_code, result) instead of throwing, so the coroutines
// test `ec` and break or continue rather than unwind.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Passed to each request parser as its body limit; a larger body makes the read fail, and the
// session then ends without an answer.
constexpr std::size_t request_limit = 64 * 1024;

// Wall-clock time, used only for `last_seen` as reported to peers; whether a device is online is
// judged on the steady clock instead.
std::int64_t unix_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A sign-in in progress: created by login/start, approved on its page (or by the test hook).
struct Link {
    // A pending link becomes expired only when `state_of` reads it at or after `expires`, or
    // through the expire hook; done is reached only through `approve`. No path in this code leads
    // out of expired or done.
    enum class State { pending, done, expired };
    std::string name, os, pubkey;
    Clock::time_point expires;
    State state = State::pending;
    std::string token;  // once done
};

struct Device {
    std::int64_t id = 0;
    std::string name, os, pubkey, token;
    // Set by `add_device` at sign-in and by each `peers` call; no other request changes it.
    std::int64_t last_seen = 0;  // Unix milliseconds of sign-in or the last peer-list call
    // Empty until the device first calls `peers`, so a device that has just signed in is reported
    // offline.
    std::optional<Clock::time_point> last_call;
};

// Everything the server knows. Only the io_context's one thread touches it.
struct Coord {
    Config config;
    std::string base;
    std::map<std::string, Link> links;  // by link id (which is also the poll handle)
    std::vector<Device> devices;
    // Increments on every added device and is never reused, so a device that signs in again gets a
    // new id.
    std::int64_t next_id = 1;

    // Online means a `peers` call within `online_window` of now, measured on the steady clock.
    bool online(const Device& d) const { return d.last_call && Clock::now() - *d.last_call < online_window; }

    // Takes the link by non-const reference because it writes the expiry back: once read as
    // expired, a link stays expired even if it is approved later.
    Link::State state_of(Link& l) const
    {
        if (l.state == Link::State::pending && Clock::now() >= l.expires) l.state = Link::State::expired;
        return l.state;
    }

    // Looks for the "Bearer " scheme prefix (case-sensitive, 7 characters) and strips it; a
    // missing header or another scheme gives nullptr, which the callers answer with 401.
    Device* by_token(const Request& req)
    {
        auto it = req.find(http::field::authorization);
        if (it == req.end()) return nullptr;
        std::string_view value(it->value().data(), it->value().size());
        if (!value.starts_with("Bearer ")) return nullptr;
        value.remove_prefix(7);
        Device* found = nullptr;
        // Every device is compared with `equal_constant_time` and the loop does not stop at a
        // match, so a later match overwrites an earlier one.
        for (auto& d : devices)
            if (equal_constant_time(value, d.token)) found = &d;
        return found;
    }
};

Response make(http::status status, std::string body = {}, const char* type = "text/plain; charset=utf-8")
{
    // HTTP/1.1 (version 11); Content-Type is set only when there is a body, and `prepare_payload`
    // fills in Content-Length.
    Response res{status, 11};
    if (!body.empty()) res.set(http::field::content_type, type);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

Response json_ok(const json::Ordered& j) { return make(http::status::ok, json::dump(j), "application/json"); }

// 303 makes a browser follow a form POST with a GET of the location, so reloading the result page
// does not repeat the POST.
Response see_other(const std::string& location)
{
    Response res = make(http::status::see_other);
    res.set(http::field::location, location);
    return res;
}

// All text that comes from devices or the config passes through here before it goes into a page.
std::string escape(std::string_view s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

Response page(http::status status, std::string_view title, const std::string& content)
{
    // Only the title is escaped here; `content` goes in as given, so every caller builds it from
    // escaped pieces.
    std::string html = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + escape(title) +
                       "</title></head>\n<body>\n<h1>" + escape(title) + "</h1>\n" + content + "</body></html>\n";
    return make(status, std::move(html), "text/html; charset=utf-8");
}

// The JSON object of a request body, or the 400 answer.
std::variant<json::Value, Response> body_object(const Request& req)
{
    auto parsed = json::parse_strict(req.body());
    if (!parsed) return make(http::status::bad_request, "the body is not JSON");
    if (!parsed->is_object()) return make(http::status::bad_request, "invalid type: " + json::type_name(*parsed) + ", expected an object");
    return std::move(*parsed);
}

bool is_hex_key(std::string_view s)
{
    // Exactly 64 characters of 0-9 and a-f; upper-case digits such as "A" are refused.
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A device as a request body describes it: {"name", "os", "pubkey"}; or the 400 answer.
struct NewDevice {
    std::string name, os, pubkey;
};

std::variant<NewDevice, Response> read_device(const Request& req)
{
    auto body = body_object(req);
    if (auto* r = std::get_if<Response>(&body)) return *r;
    // The unchecked dereference relies on `body_object` having already refused anything that is
    // not an object.
    auto fields = *json::Fields::of(std::get<json::Value>(body), "an object");
    auto name = fields.string("name");
    auto os = fields.string("os");
    auto pubkey = fields.string("pubkey");
    // Checked in the order name, os, pubkey, so the answer names the first field that is missing
    // or not a string.
    for (auto* r : {&name, &os, &pubkey})
        if (!*r) return make(http::status::bad_request, r->error().message());
    if (!is_hex_key(*pubkey)) return make(http::status::bad_request, "pubkey must be 64 lower-case hexadecimal digits");
    return NewDevice{std::move(*name), std::move(*os), std::move(*pubkey)};
}

// --- the device API ---

Response login_start(Coord& c, const Request& req)
{
    auto device = read_device(req);
    if (auto* r = std::get_if<Response>(&device)) return *r;
    auto& [name, os, pubkey] = std::get<NewDevice>(device);

    // The same id is both the path segment of the sign-in page and the poll handle returned to the
    // device.
    auto id = random_hex(16);
    // Aggregate order: name, os, pubkey, expiry; the link starts pending with an empty token.
    c.links[id] = Link{name, os, pubkey, Clock::now() + c.config.link_lifetime};
    json::Ordered out = json::Ordered::object();
    out["url"] = c.base + "/signin/" + id;
    out["poll"] = id;
    return json_ok(out);
}

Response login_poll(Coord& c, const Request& req)
{
    auto body = body_object(req);
    if (auto* r = std::get_if<Response>(&body)) return *r;
    auto fields = *json::Fields::of(std::get<json::Value>(body), "an object");
    auto poll = fields.string("poll");
    if (!poll) return make(http::status::bad_request, poll.error().message());

    json::Ordered out = json::Ordered::object();
    auto it = c.links.find(*poll);
    // A handle this server never issued (or forgot) cannot succeed any more.
    auto state = it == c.links.end() ? Link::State::expired : c.state_of(it->second);
    switch (state) {
    case Link::State::pending: out["status"] = "pending"; break;
    case Link::State::expired: out["status"] = "expired"; break;
    case Link::State::done:
        out["status"] = "done";
        // Reached only for a found link, since a handle that is not in `links` is answered as
        // expired.
        out["token"] = it->second.token;
        break;
    }
    return json_ok(out);
}

Response peers(Coord& c, const Request& req)
{
    Device* me = c.by_token(req);
    if (!me) return make(http::status::unauthorized, "unknown device token");
    // This call is what keeps a device online and refreshes its `last_seen`.
    me->last_call = Clock::now();
    me->last_seen = unix_ms();

    json::Ordered out = json::Ordered::object();
    out["me"] = json::Ordered{{"id", me->id}, {"name", me->name}, {"user", c.config.user}};
    out["peers"] = json::Ordered::array();
    // Skips the caller by address; the others come in the vector's order, which is sign-in order
    // because re-signed devices go to the back.
    for (const auto& d : c.devices) {
        if (&d == me) continue;
        json::Ordered p = json::Ordered::object();
        p["id"] = d.id;
        p["name"] = d.name;
        p["os"] = d.os;
        p["pubkey"] = d.pubkey;
        p["online"] = c.online(d);
        p["last_seen"] = d.last_seen;
        out["peers"].push_back(std::move(p));
    }
    out["console_url"] = c.base + "/console";
    return json_ok(out);
}

Response logout(Coord& c, const Request& req)
{
    Device* me = c.by_token(req);
    if (!me) return make(http::status::unauthorized, "unknown device token");
    // Removes the caller's record by address, after which `me` must not be used; the answer is 204
    // with no body.
    std::erase_if(c.devices, [&](const Device& d) { return &d == me; });
    return make(http::status::no_content);
}

// --- pages and hooks ---

Response signin_page(Coord& c, const std::string& id)
{
    auto it = c.links.find(id);
    if (it == c.links.end()) return page(http::status::not_found, "Unknown sign-in link", "<p>This link is not known.</p>\n");
    Link& l = it->second;
    std::string who = "<p>Device <b>" + escape(l.name) + "</b> (" + escape(l.os) + ")<br>key <code>" +
                      escape(l.pubkey) + "</code></p>\n";
    // `state_of` may turn the link to expired here, so simply viewing an old page expires it.
    switch (c.state_of(l)) {
    case Link::State::expired:
        return page(http::status::gone, "Sign-in link expired", who + "<p>Start the sign-in again on the device.</p>\n");
    case Link::State::done:
        return page(http::status::ok, "Device signed in",
                    who + "<p>It now belongs to the account of " + escape(c.config.user) +
                        ". You can close this page.</p>\n<p><a href=\"/console\">Devices of the account</a></p>\n");
    case Link::State::pending:
        break;
    }
    // The Approve button posts to /signin/<id>/approve, which redirects back to this page.
    return page(http::status::ok, "Sign in a device",
                who + "<p>Add this device to the account of " + escape(c.config.user) + "?</p>\n<form method=\"post\" action=\"/signin/" +
                    escape(id) + "/approve\"><button type=\"submit\">Approve</button></form>\n");
}

// Adds a signed-in device record; a device that signs in again replaces its earlier one.
Device& add_device(Coord& c, std::string name, std::string os, std::string pubkey)
{
    // A device with the same public key loses its earlier record, so its old token and id stop
    // working and the new record gets a fresh id and token.
    std::erase_if(c.devices, [&](const Device& d) { return d.pubkey == pubkey; });
    c.devices.push_back(Device{c.next_id++, std::move(name), std::move(os), std::move(pubkey), random_hex(32), unix_ms(),
                               std::nullopt});
    // The reference stays valid only until `devices` changes again; callers copy what they need
    // right away.
    return c.devices.back();
}

// Test hook: a device joins the account without the browser round trip; answers its token.
Response admin_device(Coord& c, const Request& req)
{
    auto device = read_device(req);
    if (auto* r = std::get_if<Response>(&device)) return *r;
    auto& [name, os, pubkey] = std::get<NewDevice>(device);
    auto& d = add_device(c, name, os, pubkey);
    json::Ordered out = json::Ordered::object();
    out["id"] = d.id;
    out["token"] = d.token;
    return json_ok(out);
}

Response approve(Coord& c, const std::string& id)
{
    auto it = c.links.find(id);
    if (it == c.links.end()) return make(http::status::not_found, "unknown sign-in link");
    Link& l = it->second;
    auto state = c.state_of(l);
    if (state == Link::State::expired) return make(http::status::gone, "the sign-in link has expired");
    // Approving a done link adds nothing and just redirects again, so a repeated POST creates no
    // second device.
    if (state == Link::State::pending) {
        l.token = add_device(c, l.name, l.os, l.pubkey).token;
        l.state = Link::State::done;
    }
    return see_other("/signin/" + id);
}

Response expire(Coord& c, const std::string& id)
{
    auto it = c.links.find(id);
    if (it == c.links.end()) return make(http::status::not_found, "unknown sign-in link");
    // A done link answers 409; a pending or already expired one is set to expired.
    if (c.state_of(it->second) == Link::State::done) return make(http::status::conflict, "the sign-in is already done");
    it->second.state = Link::State::expired;
    return see_other("/signin/" + id);
}

Response console(Coord& c)
{
    std::string rows;
    for (const auto& d : c.devices) {
        // The key column shows only the first 16 characters of the public key.
        rows += "<tr><td>" + std::to_string(d.id) + "</td><td>" + escape(d.name) + "</td><td>" + escape(d.os) +
                "</td><td><code>" + escape(d.pubkey.substr(0, 16)) + "&hellip;</code></td><td>" +
                (c.online(d) ? "online" : "offline") + "</td><td><form method=\"post\" action=\"/console/remove/" +
                std::to_string(d.id) + "\"><button type=\"submit\">Remove</button></form></td></tr>\n";
    }
    // The colspan of 6 matches the six header columns, the last being the remove form.
    if (rows.empty()) rows = "<tr><td colspan=\"6\">No devices.</td></tr>\n";
    return page(http::status::ok, "Devices of " + c.config.user,
                "<table>\n<tr><th>id</th><th>name</th><th>os</th><th>key</th><th>status</th><th></th></tr>\n" + rows +
                    "</table>\n");
}

Response remove(Coord& c, std::string_view id_text)
{
    std::int64_t id = 0;
    // The whole segment must parse as a decimal integer: "/console/remove/7" removes id 7, while
    // "7x", an empty segment or an overflowing number get the same 404 as an unknown id.
    auto [ptr, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
    if (ec != std::errc{} || ptr != id_text.data() + id_text.size()) return make(http::status::not_found, "unknown device");
    auto n = std::erase_if(c.devices, [&](const Device& d) { return d.id == id; });
    if (n == 0) return make(http::status::not_found, "unknown device");
    return see_other("/console");
}

Response set_hang(Coord& c, const Request& req)
{
    auto body = body_object(req);
    if (auto* r = std::get_if<Response>(&body)) return *r;
    auto fields = *json::Fields::of(std::get<json::Value>(body), "an object");
    auto on = fields.boolean("on");
    if (!on) return make(http::status::bad_request, on.error().message());
    // Only /api/ paths hang, so this hook stays reachable to turn hang mode off again.
    c.config.hang = *on;
    return make(http::status::no_content);
}

// One request; nullopt when it must never be answered (hang mode).
std::optional<Response> handle(Coord& c, const Request& req)
{
    std::string_view target = req.target();
    // The query string is dropped before routing: "/api/v1/peers?x=1" is routed as
    // "/api/v1/peers".
    std::string path(target.substr(0, target.find('?')));
    auto method = req.method();
    bool get = method == http::verb::get;
    bool post = method == http::verb::post;

    if (path.starts_with("/api/")) {
        // Checked before any route is matched, so unknown /api/ paths hang too.
        if (c.config.hang) return std::nullopt;
        if (path == "/api/v1/login/start" && post) return login_start(c, req);
        if (path == "/api/v1/login/poll" && post) return login_poll(c, req);
        if (path == "/api/v1/peers" && get) return peers(c, req);
        if (path == "/api/v1/logout" && post) return logout(c, req);
        return make(http::status::not_found, "Not Found");
    }
    if ((path == "/" || path == "/console") && get) return path == "/" ? see_other("/console") : console(c);
    if (path == "/admin/hang" && post) return set_hang(c, req);
    if (path == "/admin/device" && post) return admin_device(c, req);
    constexpr std::string_view signin = "/signin/", remove_prefix = "/console/remove/";
    if (path.starts_with(remove_prefix) && post) return remove(c, std::string_view(path).substr(remove_prefix.size()));
    if (path.starts_with(signin)) {
        // "/signin/abc" gives id "abc" and an empty action; "/signin/abc/approve" gives action
        // "approve"; "/signin/abc/x/y" gives action "x/y", which matches nothing and falls through
        // to 404.
        std::string rest = path.substr(signin.size());
        auto slash = rest.find('/');
        std::string id = rest.substr(0, slash);
        std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
        if (action.empty() && get) return signin_page(c, id);
        if (action == "approve" && post) return approve(c, id);
        if (action == "expire" && post) return expire(c, id);
    }
    return make(http::status::not_found, "Not Found");
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<Coord> c)
{
    boost::beast::tcp_stream stream(std::move(socket));
    boost::beast::flat_buffer buffer;
    for (;;) {
        // A new parser for each request, as a parser holds one message; the buffer outlives the
        // loop turn because it may already hold bytes of the next request.
        http::request_parser<http::string_body> parser;
        parser.body_limit(request_limit);
        // An idle client gets two minutes to send a request; the deadline is lifted while the
        // request is handled and the answer written.
        stream.expires_after(std::chrono::minutes(2));
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (ec) break;
        stream.expires_never();
        auto req = parser.release();
        auto res = handle(*c, req);
        if (!res) {
            std::cerr << "karvo-coord: " << req.method_string() << ' ' << req.target() << " -> (hanging)" << std::endl;
            // Never answer; keep the connection until the client gives up.
            char sink[512];
            // Reads and discards whatever the client sends until the read fails, typically when it
            // closes; later requests on this connection are never parsed.
            for (;;) {
                auto [rec, rn] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
                if (rec) co_return;
            }
        }
        std::cerr << "karvo-coord: " << req.method_string() << ' ' << req.target() << " -> " << res->result_int()
                  << std::endl;
        // Follows the request: the connection closes after the answer when the client did not ask
        // to keep it open.
        bool keep_alive = req.keep_alive();
        res->keep_alive(keep_alive);
        auto [wec, wn] = co_await http::async_write(stream, *res, use_tuple);
        if (wec || !keep_alive) break;
    }
    boost::system::error_code ignored;
    // Half-closes the sending side so the client sees end of stream; a failure here changes
    // nothing, so it is ignored.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<Coord> c)
{
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        // Aborted means the acceptor was closed or cancelled, which ends the loop; any other
        // accept error is skipped and accepting goes on.
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        // Each session holds its own copy of the shared pointer, so the `Coord` lives as long as
        // the loop or any session does.
        asio::co_spawn(acceptor.get_executor(), session(std::move(socket), c), asio::detached);
    }
}

}  // namespace

// Only schedules the accept loop; nothing is served until the io_context runs. `base` is the
// prefix of every URL the server hands out, such as base + "/signin/" + id.
void serve(asio::io_context& io, tcp::acceptor acceptor, std::string base, Config config)
{
    auto c = std::make_shared<Coord>();
    c->config = std::move(config);
    c->base = std::move(base);
    asio::co_spawn(io, accept_loop(std::move(acceptor), c), asio::detached);
}

}  // namespace karvo::coord
