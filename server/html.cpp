/*
 * Renders server-side HTML: escape makes text safe for element content and quoted attributes, page
 * wraps a caller's body in the shared header, navigation and footer and returns a complete
 * HTTP/1.1 response, and style_sheet serves the fixed stylesheet that every page links. age turns
 * two millisecond timestamps into a short relative phrase. The page markup has no inline styles or
 * scripts, so it fits the strict content security policy added to every response; all styling
 * comes from /style.css.
 */
#include "html.hpp"

#include <cstdint>

namespace karvo::server::html {

std::string escape(std::string_view s)
{
    std::string out;
    // The input size is only a floor; each of the five special characters grows the output
    // further, "a<b" becoming "a&lt;b".
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        // Single quotes are escaped too, so the result fits inside attributes quoted with either '
        // or ".
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

Response page(http::status status, std::string_view title, std::string_view body_html, std::string_view nav)
{
    std::string out;
    // The 1024 extra bytes cover the fixed layout text around the body, so the string rarely has
    // to regrow.
    out.reserve(body_html.size() + 1024);
    out += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>";
    // Only the title is escaped here; body_html and nav are inserted verbatim, so callers must
    // escape any user text inside them before passing it.
    out += escape(title);
    out += " · karvo</title><link rel=\"stylesheet\" href=\"/style.css\"></head>\n<body>\n"
           "<header class=\"top\"><a class=\"brand\" href=\"/console\"><span class=\"logo\">k</span>karvo</a>"
           "<nav>";
    // nav fills the header's nav element; with the default empty view the bar shows only the brand
    // link.
    out += nav;
    out += "</nav></header>\n<main>\n";
    out += body_html;
    out += "</main>\n<footer>karvo-server · one clipboard across all your computers</footer>\n</body></html>\n";
    // 11 is HTTP/1.1 in Beast's encoding; keep-alive and Content-Length are not set here, the
    // listener's finish step sets them before writing.
    Response res{status, 11};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() = std::move(out);
    return res;
}

Response style_sheet()
{
    // Kept as a static constexpr string view, so each request copies the same text into the
    // response body without building it again.
    static constexpr std::string_view css = R"CSS(
:root { --bg:#f5f6f8; --card:#fff; --ink:#1d2330; --muted:#667085; --line:#e4e7ec; --brand:#4f46e5;
        --brand-ink:#fff; --danger:#d92d20; --ok:#079455; --radius:12px; }
* { box-sizing: border-box; }
html { -webkit-text-size-adjust: 100%; }
body { margin:0; background:var(--bg); color:var(--ink); font: 15px/1.5 system-ui, -apple-system, "Segoe UI", Roboto,
       "Noto Sans", "DejaVu Sans", sans-serif; }
a { color: var(--brand); text-decoration: none; } a:hover { text-decoration: underline; }
header.top { display:flex; align-items:center; justify-content:space-between; padding: 14px 28px; background: var(--card);
             border-bottom: 1px solid var(--line); }
.brand { display:flex; align-items:center; gap:10px; font-weight:700; font-size:18px; color:var(--ink); }
.brand:hover { text-decoration:none; }
.logo { display:inline-grid; place-items:center; width:30px; height:30px; border-radius:8px; background:var(--brand);
        color:var(--brand-ink); font-weight:800; }
nav { display:flex; align-items:center; gap:18px; color:var(--muted); }
nav form { margin:0; }
main { max-width: 960px; margin: 32px auto; padding: 0 20px; }
main.narrow, .narrow { max-width: 460px; margin-left:auto; margin-right:auto; }
h1 { font-size: 26px; margin: 0 0 6px; letter-spacing: -0.01em; }
h2 { font-size: 17px; margin: 0 0 12px; }
p.lead { color: var(--muted); margin: 0 0 24px; }
.card { background: var(--card); border: 1px solid var(--line); border-radius: var(--radius); padding: 22px 24px;
        margin-bottom: 22px; box-shadow: 0 1px 2px rgba(16,24,40,.04); overflow-x: auto; }
.grid { display:grid; grid-template-columns: repeat(auto-fit, minmax(260px, 1fr)); gap: 22px; }
dl.facts { display:grid; grid-template-columns: max-content 1fr; gap: 8px 18px; margin: 0 0 20px; }
dl.facts dt { color: var(--muted); } dl.facts dd { margin:0; font-weight:500; overflow-wrap:anywhere; }
code, .mono { font-family: ui-monospace, "SFMono-Regular", "DejaVu Sans Mono", Menlo, monospace; font-size: 13px; }
table { width:100%; border-collapse: collapse; }
th { text-align:left; font-size:12px; text-transform:uppercase; letter-spacing:.04em; color:var(--muted); font-weight:600;
     padding: 8px 10px; border-bottom: 1px solid var(--line); white-space:nowrap; }
td { padding: 10px; border-bottom: 1px solid var(--line); vertical-align: middle; }
tr:last-child td { border-bottom: 0; }
td .mono { overflow-wrap:anywhere; }  /* long key fingerprints wrap instead of pushing the actions out of the card */
td.actions { text-align:right; white-space:nowrap; padding-right: 0; }
td.actions form { display:inline-flex; gap:6px; margin:0 0 0 6px; }
label { display:block; font-weight:600; font-size:13px; margin: 14px 0 6px; }
input[type=text], input[type=password] { width:100%; padding: 10px 12px; border:1px solid #d0d5dd; border-radius: 8px;
     font: inherit; background:#fff; }
input.small { width: 120px; padding: 6px 8px; }
input:focus { outline: 2px solid #c7d2fe; border-color: var(--brand); }
button, .button { display:inline-block; font: inherit; font-weight:600; padding: 9px 16px; border-radius: 8px;
     border: 1px solid var(--brand); background: var(--brand); color: var(--brand-ink); cursor:pointer; white-space: nowrap; }
button.secondary { background:#fff; color: var(--ink); border-color:#d0d5dd; }
button.danger { background:#fff; color: var(--danger); border-color:#fda29b; }
button.small { padding: 5px 10px; font-size: 13px; }
button.link { background:none; border:0; color: var(--muted); padding:0; font-weight:500; }
.actions-row { display:flex; gap: 12px; margin-top: 20px; }
.actions-row form { margin: 0; }
.badge { display:inline-block; font-size:12px; font-weight:600; padding: 2px 8px; border-radius: 999px; background:#f2f4f7;
         color: var(--muted); }
.badge.on { background:#ecfdf3; color: var(--ok); } .badge.off { background:#f2f4f7; color:var(--muted); }
.badge.warn { background:#fef3f2; color: var(--danger); }
.notice { padding: 12px 14px; border-radius: 8px; background:#eef4ff; color:#3538cd; margin-bottom: 18px; }
.notice.error { background:#fef3f2; color: var(--danger); }
.notice.ok { background:#ecfdf3; color: var(--ok); }
label.check { display:flex; align-items:center; gap:6px; margin:0; font-weight:500; white-space:nowrap; }
.muted { color: var(--muted); } .empty { color: var(--muted); text-align:center; padding: 18px; }
.copy { display:block; padding: 10px 12px; background:#f9fafb; border:1px dashed #d0d5dd; border-radius:8px; overflow-wrap:anywhere; }
footer { text-align:center; color: var(--muted); font-size: 12px; padding: 24px 0 40px; }
)CSS";
    // Like pages, this answer gets the no-store cache header when the listener finishes it, so
    // browsers fetch the stylesheet again each time.
    Response res{http::status::ok, 11};
    // Served as text/css because the nosniff header added to every response makes browsers refuse
    // a stylesheet sent with another type.
    res.set(http::field::content_type, "text/css; charset=utf-8");
    res.body() = std::string(css);
    return res;
}

std::string age(std::int64_t then_ms, std::int64_t now_ms)
{
    // Integer division truncates, so 59 999 ms is 59 s and 125 s reads "2 min ago"; a then_ms
    // later than now_ms gives a negative count and reads "just now".
    auto s = (now_ms - then_ms) / 1000;
    if (s < 10) return "just now";
    if (s < 60) return std::to_string(s) + " s ago";
    if (s < 3600) return std::to_string(s / 60) + " min ago";
    if (s < 86400) return std::to_string(s / 3600) + " h ago";
    // There is no singular form: anything from 86 400 s up to 172 799 s reads "1 days ago".
    return std::to_string(s / 86400) + " days ago";
}

}  // namespace karvo::server::html
