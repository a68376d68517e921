// The control API's routes: what the server decides from a request's head, and the handlers.
#include "control/server.hpp"

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <variant>

namespace karvo::control {

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Sets a content type only when there is a body or the status is 200, so 401, 503 and 204 answers
// carry none, while an empty 200 (a paste of an empty clipboard) is still typed; prepare_payload
// fills in Content-Length from the body.
Response make(http::status status, std::string body = {}, const char* type = "text/plain; charset=utf-8")
{
    Response res{status, 11};
    if (!body.empty() || status == http::status::ok) res.set(http::field::content_type, type);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

// Every JSON answer is a 200; error answers in this file are always plain text.
Response json_response(std::string body) { return make(http::status::ok, std::move(body), "application/json"); }
Response unauthorized() { return make(http::status::unauthorized); }
Response unavailable() { return make(http::status::service_unavailable); }

// A JSON body as the HTTP layer extracts it: 415 without a JSON content type, 400 when it does not
// parse, 422 when it has the wrong shape (the caller's reader reports those).
struct Extracted {
    // After extract_json exactly one of the two is set: the parsed object, or the finished error
    // answer to send back.
    std::optional<json::Value> value;
    std::optional<Response> rejection;
};

// Only the media type before any ';' counts, with trailing spaces trimmed and letters lowered:
// "Application/Problem+JSON; charset=utf-8" becomes "application/problem+json" and is accepted,
// while "text/json" is not.
bool is_json_content_type(std::string_view ct)
{
    auto semi = ct.find(';');
    auto mime = ct.substr(0, semi);
    while (!mime.empty() && mime.back() == ' ') mime.remove_suffix(1);
    std::string lower(mime);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "application/json") return true;
    return lower.starts_with("application/") && lower.ends_with("+json");
}

// Checks run in a fixed order: content type (415), then strict parsing, then the top-level shape,
// so a body that fails several checks gets the first one's status.
Extracted extract_json(const Request& req)
{
    auto ct = req[http::field::content_type];
    if (!is_json_content_type(ct))
        return {std::nullopt, make(http::status::unsupported_media_type,
                                   "Expected request with `Content-Type: application/json`")};
    auto parsed = json::parse_strict(req.body());
    if (!parsed) {
        auto msg = parsed.error().message();
        // The status is chosen from the parser's message text: one starting with "duplicate field"
        // is treated as a shape problem (422), any other parse failure as malformed input (400).
        auto status = msg.starts_with("duplicate field") ? http::status::unprocessable_entity : http::status::bad_request;
        return {std::nullopt, make(status, "Failed to parse the request body as JSON: " + msg)};
    }
    if (!parsed->is_object())
        return {std::nullopt, make(http::status::unprocessable_entity,
                                   "Failed to deserialize the JSON body: expected an object")};
    return {std::move(*parsed), std::nullopt};
}

// Used when a field is missing or has the wrong type; the field reader's message follows the fixed
// prefix.
Response shape_error(const Error& e)
{
    return make(http::status::unprocessable_entity, "Failed to deserialize the JSON body: " + e.message());
}

// "limit" from the query string: nullopt when absent; an error response when it is not an
// unsigned 64-bit decimal integer.
std::variant<std::optional<std::uint64_t>, Response> extract_limit(std::string_view target)
{
    // Walks the '&'-separated pairs and compares keys as raw bytes, with no percent-decoding;
    // pairs with other keys are skipped. "?limit=5&x=1" gives 5, no '?' gives nullopt, while
    // "?limit=", "?limit", "?limit=+5", "?limit=5x", a value past 2^64-1 and a second "limit" each
    // give 400.
    auto q = target.find('?');
    std::optional<std::uint64_t> limit;
    if (q == std::string_view::npos) return limit;
    auto query = target.substr(q + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        auto eq = pair.find('=');
        auto key = pair.substr(0, eq);
        if (key == "limit") {
            auto value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
            std::uint64_t n = 0;
            auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // The final `limit` test rejects a repeated key, since limit is only set once a first
            // "limit" was accepted.
            if (value.empty() || ec != std::errc{} || ptr != value.data() + value.size() || limit)
                return make(http::status::bad_request, "Failed to deserialize query string: invalid limit");
            limit = n;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return limit;
}

// Sends a command, waiting for room; false when the sync loop is gone.
asio::awaitable<bool> send_cmd(Ctl& ctl, daemon::Cmd c)
{
    auto sender = ctl.cmd;
    co_return co_await sender.async_send(std::move(c));
}

asio::awaitable<Response> status_h(std::shared_ptr<Ctl> ctl, Request req)
{
    if (!authorized(*ctl, req)) co_return unauthorized();
    co_return json_response(daemon::to_json(ctl->status->borrow()));
}

// Sends a command that changes "state.json" and waits for the loop's word: 204 when it was saved,
// 500 with the loop's text when it could not be (the change then holds in memory).
asio::awaitable<Response> saved_answer(Ctl& ctl, daemon::Cmd c, OneShotReceiver<daemon::Answer>& answer)
{
    // 503 both when the command cannot be delivered and when the reply end is dropped without an
    // answer.
    if (!co_await send_cmd(ctl, std::move(c))) co_return unavailable();
    auto a = co_await answer.receive();
    if (!a) co_return unavailable();
    if (!a->ok) co_return make(http::status::internal_server_error, a->text);
    co_return make(http::status::no_content);
}

asio::awaitable<Response> copy_h(std::shared_ptr<Ctl> ctl, Request req)
{
    // Counts bytes, not characters; the route's body limit equals clip_limit, so an oversized body
    // is normally turned away by admit or the parser before this check.
    if (!utf8::valid(req.body()))
        co_return make(http::status::bad_request, "Request body didn't contain valid UTF-8");
    if (!authorized(*ctl, req)) co_return unauthorized();
    if (req.body().size() > clip_limit) co_return make(http::status::payload_too_large, "clip too large");
    ctl->clip.copy(std::move(req.body()));
    co_return make(http::status::no_content);
}

asio::awaitable<Response> paste_h(std::shared_ptr<Ctl> ctl, Request req)
{
    if (!authorized(*ctl, req)) co_return unauthorized();
    // An empty clipboard answers 200 with an empty body rather than an error.
    co_return make(http::status::ok, ctl->clip.current().value_or(""));
}

asio::awaitable<Response> login_h(std::shared_ptr<Ctl> ctl, Request req)
{
    auto body = extract_json(req);
    if (body.rejection) co_return *body.rejection;
    // The dereference relies on extract_json having already confirmed the body is an object.
    auto fields = *json::Fields::of(*body.value, "struct LoginReq");
    // "server" may be left out; only a present value of the wrong type is a 422.
    auto server = fields.opt_string("server");
    if (!server) co_return shape_error(server.error());
    if (!authorized(*ctl, req)) co_return unauthorized();
    auto [reply, answer] = oneshot<daemon::Answer>();
    daemon::Cmd login = daemon::cmd::Login{*server, std::move(reply)};
    if (!co_await send_cmd(*ctl, std::move(login))) co_return unavailable();
    auto a = co_await answer.receive();
    if (!a) co_return unavailable();
    // A sign-in the daemon could not start is a 502 carrying its text; on success that text is
    // returned as the "url" field of a JSON object.
    if (!a->ok) co_return make(http::status::bad_gateway, a->text);
    json::Ordered out = json::Ordered::object();
    out["url"] = a->text;
    co_return json_response(json::dump(out));
}

asio::awaitable<Response> logout_h(std::shared_ptr<Ctl> ctl, Request req)
{
    if (!authorized(*ctl, req)) co_return unauthorized();
    auto [reply, answer] = oneshot<daemon::Answer>();
    daemon::Cmd logout = daemon::cmd::Logout{std::move(reply)};
    co_return co_await saved_answer(*ctl, std::move(logout), answer);
}

asio::awaitable<Response> pause_h(std::shared_ptr<Ctl> ctl, Request req)
{
    auto body = extract_json(req);
    if (body.rejection) co_return *body.rejection;
    auto paused = json::Fields::of(*body.value, "struct PauseReq")->boolean("paused");
    if (!paused) co_return shape_error(paused.error());
    if (!authorized(*ctl, req)) co_return unauthorized();
    auto [reply, answer] = oneshot<daemon::Answer>();
    daemon::Cmd pause = daemon::cmd::Pause{*paused, std::move(reply)};
    co_return co_await saved_answer(*ctl, std::move(pause), answer);
}

asio::awaitable<Response> agent_access_h(std::shared_ptr<Ctl> ctl, Request req)
{
    auto body = extract_json(req);
    if (body.rejection) co_return *body.rejection;
    auto fields = *json::Fields::of(*body.value, "struct AccessReq");
    // Both flags are required; "read" is checked first, so when both are wrong the 422 names
    // "read".
    auto read = fields.boolean("read");
    if (!read) co_return shape_error(read.error());
    auto write = fields.boolean("write");
    if (!write) co_return shape_error(write.error());
    if (!authorized(*ctl, req)) co_return unauthorized();
    auto [reply, answer] = oneshot<daemon::Answer>();
    daemon::Cmd access = daemon::cmd::AgentAccess{*read, *write, std::move(reply)};
    co_return co_await saved_answer(*ctl, std::move(access), answer);
}

asio::awaitable<Response> agent_history_h(std::shared_ptr<Ctl> ctl, Request req)
{
    auto limit = extract_limit(req.target());
    if (auto* rejection = std::get_if<Response>(&limit)) co_return *rejection;
    if (!authorized(*ctl, req)) co_return unauthorized();
    // Checked after the limit is parsed, so a malformed limit gets 400 even when read access is
    // off.
    if (!ctl->status->borrow().agent_read)
        co_return make(http::status::forbidden,
                       "agent read access is off on this device (turn it on with `karvo agent --read on`)");
    // With no limit one entry is returned; limit=0 becomes 1 and limit=1000000000 becomes
    // History::capacity.
    auto n = std::get<std::optional<std::uint64_t>>(limit).value_or(1);
    n = std::clamp<std::uint64_t>(n, 1, daemon::History::capacity);
    co_return json_response(daemon::to_json(ctl->history->newest(n)));
}

asio::awaitable<Response> agent_write_h(std::shared_ptr<Ctl> ctl, Request req)
{
    auto body = extract_json(req);
    if (body.rejection) co_return *body.rejection;
    auto fields = *json::Fields::of(*body.value, "struct WriteReq");
    auto text = fields.string("text");
    if (!text) co_return shape_error(text.error());
    auto device = fields.opt_string("device");
    if (!device) co_return shape_error(device.error());
    if (!authorized(*ctl, req)) co_return unauthorized();
    // The text's byte length after JSON unescaping is compared here, which is why this route's
    // body limit allows six bytes per clip byte plus slack.
    if (text->size() > clip_limit) co_return make(http::status::payload_too_large, "clip too large");
    auto [reply, answer] = oneshot<daemon::Answer>();
    daemon::Cmd write = daemon::cmd::AgentWrite{std::move(*text), *device, std::move(reply)};
    if (!co_await send_cmd(*ctl, std::move(write))) co_return unavailable();
    auto a = co_await answer.receive();
    if (!a) co_return unavailable();
    // The daemon's text is returned either way: 200 when it wrote the clip, 403 when it refused.
    co_return make(a->ok ? http::status::ok : http::status::forbidden, a->text);
}

using Handler = asio::awaitable<Response> (*)(std::shared_ptr<Ctl>, Request);

// body_limit is the most body bytes the route accepts; 0 for the GET routes means any declared
// body is refused with 413.
struct Route {
    http::verb method;
    std::string_view path;
    Handler handler;
    std::uint64_t body_limit;
    std::string_view too_large;
};

constexpr std::string_view clip_too_large = "clip too large";
constexpr std::string_view body_too_large = "request body too large";

// Searched in order; each path appears with one method only, so a path/method pair matches at most
// one entry.
constexpr Route routes[] = {
    {http::verb::get, "/status", status_h, 0, body_too_large},
    {http::verb::post, "/copy", copy_h, clip_limit, clip_too_large},
    {http::verb::get, "/paste", paste_h, 0, body_too_large},
    {http::verb::post, "/login", login_h, small_body_limit, body_too_large},
    {http::verb::post, "/logout", logout_h, small_body_limit, body_too_large},
    {http::verb::post, "/pause", pause_h, small_body_limit, body_too_large},
    {http::verb::post, "/agent/access", agent_access_h, small_body_limit, body_too_large},
    {http::verb::get, "/agent/history", agent_history_h, 0, body_too_large},
    {http::verb::post, "/agent/write", agent_write_h, body_limit, body_too_large},
};

// The route for a head, or the answer when there is none (404 for an unknown path, 405 for a known
// path with another method).
std::variant<const Route*, Response> route_of(const http::request_header<>& head)
{
    // Only the part before '?' is compared, and exactly: "/status?x=1" matches /status, while
    // "/status/" and "/Status" give 404.
    std::string_view target = head.target();
    auto path = target.substr(0, target.find('?'));
    bool path_known = false;
    for (const auto& r : routes) {
        if (r.path != path) continue;
        path_known = true;
        if (r.method == head.method()) return &r;
    }
    // 405 only when some route had this path but none had the method.
    if (path_known) return make(http::status::method_not_allowed, "Method Not Allowed");
    return make(http::status::not_found, "Not Found");
}

}  // namespace

bool authorized(const Ctl& ctl, const http::fields& head)
{
    // Only the first Authorization field is examined. Any byte outside printable ASCII, tab
    // excepted, fails before the comparison; the scheme must be "Bearer" with that exact case and
    // one space.
    auto it = head.find(http::field::authorization);
    if (it == head.end()) return false;
    auto value = it->value();
    for (char c : value) {
        auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 || b > 0x7e) && b != '\t') return false;
    }
    std::string expected = "Bearer " + ctl.token;
    return equal_constant_time(std::string_view(value.data(), value.size()), expected);
}

// The order is route (404/405), then token (401), then declared length (413). Without a
// Content-Length (chunked), no 413 is decided here; the limits returned are applied while the body
// is read. Example: POST /copy declaring 300000 bytes exceeds 262144 and gets 413 "clip too
// large".
Admission admit(const Ctl& ctl, const http::request_header<>& head, std::optional<std::uint64_t> content_length)
{
    Admission a;
    auto route = route_of(head);
    if (auto* rejection = std::get_if<Response>(&route)) {
        a.rejection = std::move(*rejection);
        return a;
    }
    const Route& r = *std::get<const Route*>(route);
    if (!authorized(ctl, head)) {
        a.rejection = unauthorized();
        return a;
    }
    // The limits are filled in even when a 413 follows, so a caller sees the same values either
    // way.
    a.body_limit = r.body_limit;
    a.too_large = r.too_large;
    if (content_length && *content_length > r.body_limit)
        a.rejection = make(http::status::payload_too_large, std::string(r.too_large));
    return a;
}

asio::awaitable<Response> handle(std::shared_ptr<Ctl> ctl, Request req)
{
    // The actual body size stands in for the declared length, so a request built in memory with an
    // oversized body is turned away the same way as one from a socket.
    auto admission = admit(*ctl, req, req.body().size());
    if (admission.rejection) co_return std::move(*admission.rejection);
    // The route is looked up again; std::get does not throw here, because admit already returned a
    // rejection for any head without a route.
    auto route = route_of(req);
    co_return co_await std::get<const Route*>(route)->handler(std::move(ctl), std::move(req));
}

}  // namespace karvo::control
