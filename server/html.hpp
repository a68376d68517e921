// Server-rendered pages: escaping, the common layout and the style sheet.
#pragma once

#include "http.hpp"

#include <string>
#include <string_view>

namespace karvo::server::html {

std::string escape(std::string_view s);

// A whole page in the common layout. `nav` is the top bar's right side (already HTML).
Response page(http::status status, std::string_view title, std::string_view body_html, std::string_view nav = {});

// The style sheet at /style.css.
Response style_sheet();

// "3 min ago", "just now", "2 h ago".
std::string age(std::int64_t then_ms, std::int64_t now_ms);

}  // namespace karvo::server::html
