// From a request to an answer: the device API under /api/v1/, /healthz and the browser pages.
#pragma once

#include "auth.hpp"
#include "http.hpp"
#include "service.hpp"

#include <atomic>

namespace karvo::server {

class Routes {
public:
    explicit Routes(Service& service);
    Response handle(const Request& req, const ClientInfo& client);

    struct Web;  // one browser request with its session, if any

private:
    Response api(const Request& req, const std::string& path, const ClientInfo& client);
    Response pages(const Request& req, const std::string& path, const ClientInfo& client);

    Response login_page(Web& w, std::string_view next, std::string_view error, http::status status = http::status::ok);
    Response login_post(Web& w);
    Response logout_post(Web& w);
    Response onboarding_page(Web& w, const std::string& secret, bool setup, std::string_view error = {},
                             http::status status = http::status::ok);
    Response onboarding_post(Web& w, const std::string& secret, bool setup);
    Response signin_page(Web& w, const std::string& link);
    Response signin_post(Web& w, const std::string& link);
    Response console_page(Web& w);
    Response admin_page(Web& w, const std::string& notice_html = {});
    Response console_post(Web& w, const std::string& path);

    // Starts a session for `user` and sends the browser on to `to`.
    Response start_session(Web& w, const User& user, const std::string& to);
    // The form token for pages shown without a session (set as a cookie too).
    std::string anonymous_form_token(Web& w);
    bool origin_ok(const Request& req) const;
    bool form_token_ok(Web& w) const;

    Service& service_;
    CookieNames cookies_;
    std::string origin_;  // scheme://host[:port] of the public URL
    std::atomic<int> hashing_{0};  // password hashes running now (each takes 64 MiB)
};

}  // namespace karvo::server
