// The HTTP side: requests as Beast parses them, the client's address, and the routing function
// that the listener calls for each request.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>

namespace karvo::server {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Bodies larger than this are refused with 413 before they are read.
inline constexpr std::size_t body_limit = 64 * 1024;

struct ClientInfo {
    std::string ip;      // the address requests come from (after trusted proxies)
    bool secure = false; // reached over TLS (directly or through a proxy that said so)
};

Response text_response(http::status status, std::string body);
// Adds the headers every answer carries (no caching, no framing, no referrer, a strict CSP).
void add_security_headers(Response& res);

}  // namespace karvo::server
