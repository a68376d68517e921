/*
 * Routes each HTTP request to the device JSON API, the health check or the browser pages, by path
 * and method. The Service's Reply values are turned into HTTP responses. The constructor derives
 * the public origin and the cookie naming from the public URL once, and later page handling reads
 * them.
 */
#include "routes.hpp"

#include "base/json.hpp"

namespace karvo::server {

namespace {

Response from_reply(const Reply& r)
{
    if (!r.json) return text_response(static_cast<http::status>(r.status), r.text);
    // 11 is the HTTP version field, HTTP/1.1.
    Response res{static_cast<http::status>(r.status), 11};
    res.set(http::field::content_type, "application/json");
    res.body() = json::dump(*r.json);
    return res;
}

std::string_view header(const Request& req, http::field f)
{
    auto it = req.find(f);
    // An absent header reads as an empty view. For authorization that means no bearer token.
    return it == req.end() ? std::string_view() : std::string_view(it->value().data(), it->value().size());
}

}  // namespace

// cookies_ is built from whether the public URL uses https.
Routes::Routes(Service& service) : service_(service), cookies_{service.public_url().starts_with("https://")}
{
    const auto& url = service.public_url();
    auto scheme_end = url.find("://");
    // origin_ is cut at the first slash after "://". A URL with no path, or with no scheme, is
    // kept whole.
    auto path_at = scheme_end == std::string::npos ? std::string::npos : url.find('/', scheme_end + 3);
    origin_ = url.substr(0, path_at);
}

Response Routes::handle(const Request& req, const ClientInfo& client)
{
    std::string_view target(req.target().data(), req.target().size());
    // The query string is dropped before matching, so "/api/v1/peers?x=1" still routes to peers.
    std::string path(target.substr(0, target.find('?')));
    if (path.starts_with("/api/")) return api(req, path, client);
    if (path == "/healthz" && (req.method() == http::verb::get || req.method() == http::verb::head)) {
        // Reading the "schema" setting doubles as a database probe. A failure answers 503, so a
        // health checker sees the server as down.
        auto r = service_.store().setting("schema");
        return text_response(r ? http::status::ok : http::status::service_unavailable, r ? "ok" : "database unavailable");
    }
    return pages(req, path, client);
}

Response Routes::api(const Request& req, const std::string& path, const ClientInfo& client)
{
    auto now = unix_ms();
    auto m = req.method();
    auto auth = header(req, http::field::authorization);
    if (path == "/api/v1/login/start" && m == http::verb::post) return from_reply(service_.login_start(req.body(), client.ip, now));
    if (path == "/api/v1/login/poll" && m == http::verb::post) return from_reply(service_.login_poll(req.body(), now));
    if (path == "/api/v1/peers" && m == http::verb::get) return from_reply(service_.peers(auth, now));
    if (path == "/api/v1/logout" && m == http::verb::post) return from_reply(service_.logout(auth, now));
    // A known API path with the wrong method gets 405 rather than 404.
    for (const char* known : {"/api/v1/login/start", "/api/v1/login/poll", "/api/v1/peers", "/api/v1/logout"})
        if (path == known) return text_response(http::status::method_not_allowed, "method not allowed");
    return text_response(http::status::not_found, "not found");
}

}  // namespace karvo::server
