/*
 * Speaks the coordination server's JSON API over libcurl, with a fresh easy handle for each
 * request. Each request method builds a Request and hands it to send. There, check_url parses the
 * address and enforces https, or plain http to a loopback host only. send then sets the headers,
 * time limit, optional key pin or CA file and body, and collects the answer under a 4 MiB cap. The
 * caller judges the status, and decode parses the body strictly before a per-record decoder reads
 * it. The awaitable forms copy the Api and their arguments into work run through off_loop, and
 * on_progress polls transfer_aborted so that a cancelled wait stops the transfer.
 */
#include "api/api.hpp"

#include "base/hex.hpp"
#include "base/json.hpp"
#include "state/state.hpp"

#include <boost/asio/ip/address.hpp>
#include <curl/curl.h>

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

namespace karvo::api {

namespace {

namespace http = boost::beast::http;

// No answer of this API comes near this; a larger one is cut off rather than buffered.
constexpr std::size_t answer_limit = std::size_t{4} << 20;

// curl_global_init has to run before any other libcurl use. call_once lets the first of any
// concurrent callers do it while the rest wait, and check_url calls this before it touches curl.
void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Each overload pairs one libcurl type with its own release function, so the aliases below free
// handles, parsed URLs, header lists and curl-allocated strings on every return path.
struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    void operator()(char* s) const { curl_free(s); }
};
using Easy = std::unique_ptr<CURL, CurlDeleter>;
using Url = std::unique_ptr<CURLU, CurlDeleter>;
using Headers = std::unique_ptr<curl_slist, CurlDeleter>;
using CurlText = std::unique_ptr<char, CurlDeleter>;

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool is_loopback_host(std::string host)
{
    host = lower(std::move(host));
    if (host == "localhost") return true;
    boost::system::error_code ec;
    auto v4 = boost::asio::ip::make_address_v4(host, ec);
    if (!ec) return v4.is_loopback();
    // The length test needs at least one character between the brackets, so "[]" falls through to
    // false.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        auto inner = host.substr(1, host.size() - 2);
        if (inner.find('%') != std::string::npos) return false;  // a zone is no part of a URL's host
        auto v6 = boost::asio::ip::make_address_v6(inner, ec);
        if (!ec) return v6.is_loopback();
    }
    return false;
}

// Parses the URL of one request and applies the transport rule: https anywhere, plain http only
// to a loopback host.
struct Target {
    // This handle is the one given to curl through CURLOPT_CURLU, so the address that was checked
    // is the address used.
    Url url;
    // True for http to a loopback host; send uses it to skip proxies, to refuse a pinned key and
    // to ignore KARVO_CA_FILE.
    bool plain = false;
};

Result<Target> check_url(const std::string& text)
{
    global_init();
    Url url(curl_url());
    if (!url) return Error::msg("out of memory");
    if (auto rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
        return Error::msg("invalid server address \"" + text + "\": " + curl_url_strerror(rc));
    char* raw = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK)
        return Error::msg("invalid server address \"" + text + "\"");
    CurlText scheme(raw);
    // scheme now owns the string, and raw is reset before it is reused for the host.
    raw = nullptr;
    std::string s = lower(scheme.get());
    if (s == "https") return Target{std::move(url), false};
    if (s != "http")
        return Error::msg("unsupported scheme \"" + s + "\" in server address \"" + text + "\" (use https)");
    if (curl_url_get(url.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK)
        return Error::msg("invalid server address \"" + text + "\": no host");
    CurlText host(raw);
    if (!is_loopback_host(host.get()))
        return Error::msg("refusing plain http to " + std::string(host.get()) +
                          ": the server address must use https (plain http is allowed on loopback only)");
    return Target{std::move(url), true};
}

// For example, 404 gives "404 Not Found", while a code Beast does not know, such as 599, stays
// "599".
std::string status_text(long code)
{
    auto status = http::int_to_status(static_cast<unsigned>(code));
    std::string out = std::to_string(code);
    if (status != http::status::unknown) {
        auto reason = http::obsolete_reason(status);
        out += ' ';
        out.append(reason.data(), reason.size());
    }
    return out;
}

struct Answer {
    long status = 0;
    std::string body;
};

struct Request {
    const char* method;  // "GET" or "POST"
    std::string url;
    std::string pin;  // hex SHA-256 of the server's public key, or empty
    std::optional<std::string> token;
    std::optional<std::string> json;  // POST body; a POST without one sends an empty body
};

// curl may call this many times for one answer, and each chunk is appended whole or not at all.
// With 4,190,000 bytes held, an 8,000-byte chunk would pass 4,194,304 and is refused. A return
// other than len makes curl stop with CURLE_WRITE_ERROR.
size_t on_data(char* data, size_t size, size_t n, void* user)
{
    auto* body = static_cast<std::string*>(user);
    size_t len = size * n;
    if (body->size() + len > answer_limit) return 0;  // makes curl fail the transfer
    body->append(data, len);
    return len;
}

// Called by curl at least once a second while a transfer runs: a non-zero answer aborts it.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return transfer_aborted() ? 1 : 0; }

// Standard base64 with padding, as curl wants pinned keys.
std::string base64(std::span<const std::uint8_t> bytes)
{
    // Each 3-byte group becomes 4 characters. A 32-byte key is 10 full groups plus one of 2 bytes,
    // giving 44 characters that end in a single '='.
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (i + 1 < bytes.size()) v |= std::uint32_t{bytes[i + 1]} << 8;
        if (i + 2 < bytes.size()) v |= bytes[i + 2];
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? table[v & 63] : '=';
    }
    return out;
}

// Runs one request to completion on the calling thread and returns whatever status arrived,
// leaving callers to judge it. Only a refused address or pin, a transport failure or an oversized
// answer becomes an error here.
Result<Answer> send(const Request& req, std::chrono::milliseconds timeout)
{
    KARVO_TRY_ASSIGN(auto target, check_url(req.url));
    Easy easy(curl_easy_init());
    if (!easy) return Error::msg("could not create an HTTP transfer");
    CURL* c = easy.get();

    // curl writes its detailed failure message here, so the buffer must live until
    // curl_easy_perform returns.
    char errbuf[CURL_ERROR_SIZE] = {};
    Answer answer;
    std::string agent(user_agent);

    curl_slist* list = nullptr;
    // A failed append returns null. Keeping the old list means that header is left out and the
    // ones already added are kept.
    auto add = [&](const std::string& h) {
        if (auto* l = curl_slist_append(list, h.c_str())) list = l;
    };
    add("accept: application/json");
    // A header given with no value removes one curl would add itself; here it stops curl from
    // waiting for a 100-continue before sending a POST body.
    add("Expect:");
    if (req.json)
        add("content-type: application/json");
    else
        add("Content-Type:");  // no form content type on an empty POST
    if (req.token) add("authorization: Bearer " + *req.token);
    // Owns the list from here, so the early returns below free it as well.
    Headers headers(list);

    curl_easy_setopt(c, CURLOPT_CURLU, target.url.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl's timeout handling from using signals; these transfers run on worker threads of
    // run_off_loop.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The limit covers the whole transfer, so a server that trickles its answer is cut off too.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
    // Redirects are not followed. A 3xx comes back as the status, and callers treat it as a
    // failure because only 200 to 299 count.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    // curl calls the progress callback only when this is off, and that callback is how a cancelled
    // coroutine stops a running transfer.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    // A local server is reached directly, never through a proxy from the environment.
    if (target.plain) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    std::string pinned;
    if (!req.pin.empty()) {
        if (target.plain) return Error::msg("a pinned key needs an https server address: " + req.url);
        auto raw = hex::decode(req.pin);
        // A pin that does not decode, or decodes to some length other than 32 bytes, is refused
        // before anything is sent.
        if (!raw || raw->size() != 32) return Error::msg("the pinned key after \"#\" must be 64 hexadecimal digits");
        // The server's key must be exactly this one; that replaces the authority and name checks.
        pinned = "sha256//" + base64(*raw);
        curl_easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, pinned.c_str());
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
        // No authority is consulted, so the system's bundle is not loaded: parsing it costs more
        // CPU than the rest of a request together.
        curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    } else if (const char* ca = std::getenv("KARVO_CA_FILE"); ca && *ca && !target.plain) {
        curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    }
    // Any method text other than "POST" is sent as a GET.
    if (std::strcmp(req.method, "POST") == 0) {
        const std::string& body = req.json ? *req.json : std::string();
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // The size is set before COPYPOSTFIELDS so that curl copies exactly that many bytes.
        // Because curl keeps its own copy, the body needs to live only through this call; a POST
        // without json sends zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        // on_data refuses only a chunk that would pass the limit. So a write error with the body
        // within one curl chunk of the limit is reported as an oversized answer instead of curl's
        // generic message.
        if (rc == CURLE_WRITE_ERROR && answer.body.size() + CURL_MAX_WRITE_SIZE > answer_limit)
            why = "the answer is larger than " + std::to_string(answer_limit) + " bytes";
        return Error::msg(std::string(req.method) + " " + req.url + ": " + why);
    }
    // Any HTTP status, 4xx and 5xx included, counts as a finished transfer; the code is read only
    // then.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

Error status_error(const Request& req, long status)
{
    return Error::msg(std::string(req.method) + " " + req.url + ": the server answered " + status_text(status));
}

// For example, 204 counts, while 301 and 401 do not.
bool ok_status(long s) { return s >= 200 && s <= 299; }

// Strict reading of the answers: every listed key is required; null or a wrong type fails.

Result<std::int64_t> integer(const json::Fields& f, std::string_view key)
{
    KARVO_TRY_ASSIGN(const json::Value* v, f.any(key));
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    // A value stored as unsigned is accepted up to 9223372036854775807, and one more is refused as
    // out of range. A fraction, string or null fails with the type message.
    if (v->is_number_unsigned()) {
        auto n = v->get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(n);
        return Error::msg("invalid value for field `" + std::string(key) + "`: " + std::to_string(n) +
                          " is out of range for a signed 64-bit integer");
    }
    return Error::msg("invalid type for field `" + std::string(key) + "`: expected a signed 64-bit integer, found " +
                      json::type_name(*v));
}

Result<LoginStarted> decode_started(const json::Value& v)
{
    KARVO_TRY_ASSIGN(auto f, json::Fields::of(v, "struct LoginStarted"));
    KARVO_TRY_ASSIGN(auto url, f.string("url"));
    KARVO_TRY_ASSIGN(auto poll, f.string("poll"));
    return LoginStarted{std::move(url), std::move(poll)};
}

Result<LoginPolled> decode_polled(const json::Value& v)
{
    // The "status" key picks the variant. Only "done" reads a second key, and a "done" without a
    // string "token" fails instead of yielding an empty token.
    KARVO_TRY_ASSIGN(auto f, json::Fields::of(v, "internally tagged enum LoginPolled"));
    KARVO_TRY_ASSIGN(auto status, f.string("status"));
    if (status == "pending") return LoginPolled{Pending{}};
    if (status == "expired") return LoginPolled{Expired{}};
    if (status == "done") {
        KARVO_TRY_ASSIGN(auto token, f.string("token"));
        return LoginPolled{Done{std::move(token)}};
    }
    // Any other status, such as "ok", fails the answer.
    return Error::msg("unknown variant `" + status + "`, expected one of `pending`, `expired`, `done`");
}

Result<Peer> decode_peer(const json::Value& v)
{
    KARVO_TRY_ASSIGN(auto f, json::Fields::of(v, "struct Peer"));
    Peer p;
    // Fields are read in order, and the first missing or mistyped one returns an error with no
    // partial Peer.
    KARVO_TRY_ASSIGN(p.id, integer(f, "id"));
    KARVO_TRY_ASSIGN(p.name, f.string("name"));
    KARVO_TRY_ASSIGN(p.os, f.string("os"));
    KARVO_TRY_ASSIGN(p.pubkey, f.string("pubkey"));
    KARVO_TRY_ASSIGN(p.online, f.boolean("online"));
    KARVO_TRY_ASSIGN(p.last_seen, integer(f, "last_seen"));
    return p;
}

Result<Peers> decode_peers(const json::Value& v)
{
    KARVO_TRY_ASSIGN(auto f, json::Fields::of(v, "struct Peers"));
    Peers out;
    // "me" is a nested object whose three fields are all required.
    KARVO_TRY_ASSIGN(const json::Value* me, f.any("me"));
    {
        KARVO_TRY_ASSIGN(auto m, json::Fields::of(*me, "struct Me"));
        KARVO_TRY_ASSIGN(out.me.id, integer(m, "id"));
        KARVO_TRY_ASSIGN(out.me.name, m.string("name"));
        KARVO_TRY_ASSIGN(out.me.user, m.string("user"));
    }
    KARVO_TRY_ASSIGN(const json::Value* list, f.any("peers"));
    if (!list->is_array())
        return Error::msg("invalid type for field `peers`: expected a sequence, found " + json::type_name(*list));
    // One bad entry fails the whole list, with its message prefixed by the field name. An empty
    // array is valid and gives no peers.
    for (const auto& item : *list) {
        auto peer = decode_peer(item);
        if (!peer) return Error::msg("field `peers`: " + peer.error().message());
        out.peers.push_back(std::move(*peer));
    }
    KARVO_TRY_ASSIGN(out.console_url, f.string("console_url"));
    return out;
}

// Reads the body as the call's record; a failure names the URL.
template <class T>
Result<T> decode(const Request& req, const Answer& answer, Result<T> (*decoder)(const json::Value&))
{
    // Both stages fail with the same "invalid answer from <url>" prefix: first a body that is not
    // strict JSON, then JSON that does not match the record.
    auto v = json::parse_strict(answer.body);
    if (!v) return Error::msg("invalid answer from " + req.url + ": " + v.error().message());
    auto r = decoder(*v);
    if (!r) return Error::msg("invalid answer from " + req.url + ": " + r.error().message());
    return r;
}

std::string trim_slashes(std::string_view origin)
{
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    return std::string(origin);
}

std::string_view before_pin(std::string_view origin) { return origin.substr(0, origin.find('#')); }
std::string pin_of(std::string_view origin)
{
    auto at = origin.find('#');
    return at == std::string_view::npos ? std::string() : std::string(origin.substr(at + 1));
}

}  // namespace

// The pin is cut off before the slashes are trimmed, so a "/" just before the '#' is removed as
// well.
Api::Api(std::string_view origin, Options options)
    : base_(trim_slashes(before_pin(origin))), pin_(pin_of(origin)), options_(options)
{
}

Result<LoginStarted> Api::login_start_blocking(std::string_view pubkey, std::string_view name) const
{
    json::Ordered body = json::Ordered::object();
    body["name"] = std::string(name);
    body["os"] = std::string(state::os_label());
    body["pubkey"] = std::string(pubkey);
    // Sent with no token. A 503, for example, fails as "POST <base>/api/v1/login/start: the server
    // answered 503 Service Unavailable".
    Request req{"POST", base_ + "/api/v1/login/start", pin_, std::nullopt, json::dump(body)};
    KARVO_TRY_ASSIGN(auto answer, send(req, options_.timeout));
    if (!ok_status(answer.status)) return status_error(req, answer.status);
    return decode(req, answer, decode_started);
}

Result<LoginPolled> Api::login_poll_blocking(std::string_view poll) const
{
    json::Ordered body = json::Ordered::object();
    body["poll"] = std::string(poll);
    Request req{"POST", base_ + "/api/v1/login/poll", pin_, std::nullopt, json::dump(body)};
    KARVO_TRY_ASSIGN(auto answer, send(req, options_.timeout));
    if (!ok_status(answer.status)) return status_error(req, answer.status);
    return decode(req, answer, decode_polled);
}

Result<PeersReply> Api::peers_blocking(std::string_view token) const
{
    // 401 is tested before the 2xx check, so a revoked device yields the NotAuthorized value
    // rather than an error.
    Request req{"GET", base_ + "/api/v1/peers", pin_, std::string(token), std::nullopt};
    KARVO_TRY_ASSIGN(auto answer, send(req, options_.timeout));
    if (answer.status == 401) return PeersReply{NotAuthorized{}};
    if (!ok_status(answer.status)) return status_error(req, answer.status);
    KARVO_TRY_ASSIGN(auto peers, decode(req, answer, decode_peers));
    return PeersReply{std::move(peers)};
}

Result<void> Api::logout_blocking(std::string_view token) const
{
    Request req{"POST", base_ + "/api/v1/logout", pin_, std::string(token), std::nullopt};
    KARVO_TRY_ASSIGN(auto answer, send(req, options_.timeout));
    // 401 counts as success here, unlike in every other call.
    if (ok_status(answer.status) || answer.status == 401) return {};
    return Error::msg("logout failed: " + status_text(answer.status));
}

asio::awaitable<Result<LoginStarted>> Api::login_start(std::string pubkey, std::string name) const
{
    // This function is not itself a coroutine: it returns off_loop's awaitable at once, so the
    // work runs after this call has returned. That is why the lambda holds its own copy of the Api
    // and owns the strings.
    std::function<Result<LoginStarted>()> work = [api = *this, pubkey = std::move(pubkey), name = std::move(name)] {
        // The blocking call receives views of the lambda's own strings, which live as long as the
        // work runs.
        return api.login_start_blocking(pubkey, name);
    };
    return off_loop(std::move(work));
}

asio::awaitable<Result<LoginPolled>> Api::login_poll(std::string poll) const
{
    std::function<Result<LoginPolled>()> work = [api = *this, poll = std::move(poll)] {
        return api.login_poll_blocking(poll);
    };
    return off_loop(std::move(work));
}

asio::awaitable<Result<PeersReply>> Api::peers(std::string token) const
{
    std::function<Result<PeersReply>()> work = [api = *this, token = std::move(token)] {
        return api.peers_blocking(token);
    };
    return off_loop(std::move(work));
}

asio::awaitable<Result<void>> Api::logout(std::string token) const
{
    std::function<Result<void>()> work = [api = *this, token = std::move(token)] { return api.logout_blocking(token); };
    return off_loop(std::move(work));
}

// The record readers alone, for the fuzz targets.
Result<LoginStarted> read_login_started(std::string_view body)
{
    // Parses and decodes the same way the calls do, but errors carry no URL prefix.
    KARVO_TRY_ASSIGN(auto v, json::parse_strict(body));
    return decode_started(v);
}

Result<LoginPolled> read_login_polled(std::string_view body)
{
    KARVO_TRY_ASSIGN(auto v, json::parse_strict(body));
    return decode_polled(v);
}

Result<Peers> read_peers(std::string_view body)
{
    KARVO_TRY_ASSIGN(auto v, json::parse_strict(body));
    return decode_peers(v);
}

}  // namespace karvo::api
