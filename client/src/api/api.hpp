// The coordination server's JSON API: sign-in, the account's peer list, sign-out.
#pragma once

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace karvo::api {

namespace asio = boost::asio;

inline constexpr std::string_view user_agent = "karvo/0.1.0";
inline constexpr std::chrono::milliseconds default_timeout{20000};

// Answer to the sign-in start.
struct LoginStarted {
    std::string url;   // the link the user opens in a browser
    std::string poll;  // opaque handle sent back when polling
    friend bool operator==(const LoginStarted&, const LoginStarted&) = default;
};

// Answer to a sign-in poll: "status" is "pending", "expired" or "done" (with "token").
struct Pending {
    friend bool operator==(const Pending&, const Pending&) = default;
};
struct Expired {
    friend bool operator==(const Expired&, const Expired&) = default;
};
struct Done {
    std::string token;
    friend bool operator==(const Done&, const Done&) = default;
};
using LoginPolled = std::variant<Pending, Expired, Done>;

// The server's record of this device and its account.
struct Me {
    std::int64_t id = 0;
    std::string name;
    std::string user;
    friend bool operator==(const Me&, const Me&) = default;
};

// Another device of the account.
struct Peer {
    std::int64_t id = 0;
    std::string name;
    std::string os;
    std::string pubkey;
    bool online = false;
    std::int64_t last_seen = 0;  // in the server's own units; not interpreted
    friend bool operator==(const Peer&, const Peer&) = default;
};

struct Peers {
    Me me;
    std::vector<Peer> peers;  // the account's devices other than this one
    std::string console_url;
    friend bool operator==(const Peers&, const Peers&) = default;
};

// The peer-list request was answered 401: this device no longer belongs to the account.
struct NotAuthorized {
    friend bool operator==(const NotAuthorized&, const NotAuthorized&) = default;
};
using PeersReply = std::variant<Peers, NotAuthorized>;

struct Options {
    // For the whole request, from connecting until the answer's body has been read.
    std::chrono::milliseconds timeout = default_timeout;
};

// The client of one coordination server. Cheap to copy; holds no connection between calls (each
// call uses a fresh transfer handle).
//
// Plain "http://" is accepted only for a loopback host (127.0.0.0/8, [::1], localhost), for local
// servers in development and tests; any other plain-http origin fails every call before anything
// is sent, so a device token never travels in the clear. "https://" checks the server against the
// system's trusted roots, or against the PEM file named by KARVO_CA_FILE when that is set.
//
// A server with a certificate of its own (no authority, e.g. a box at home) is named with its key
// pinned: "https://host:port#<64 hex digits>", the SHA-256 of the certificate's public key
// (SubjectPublicKeyInfo). Such a server is accepted only when its key is exactly that one; the
// authority and host-name checks are replaced by that comparison.
class Api {
public:
    // The origin is not examined here: a bad one shows up as the error of the first call.
    explicit Api(std::string_view origin, Options options = {});

    // The origin, without a pinned key, with every trailing "/" removed.
    const std::string& base() const { return base_; }
    // The pinned key's hex digits ("" when the origin pins none).
    const std::string& pin() const { return pin_; }

    // Blocking calls: each waits for the server, up to the time limit. Never call these on an
    // event-loop thread; use the awaitable forms below.
    Result<LoginStarted> login_start_blocking(std::string_view pubkey, std::string_view name) const;
    Result<LoginPolled> login_poll_blocking(std::string_view poll) const;
    Result<PeersReply> peers_blocking(std::string_view token) const;
    // Success on 2xx and on 401 (the token is void anyway); else "logout failed: {code} {reason}".
    Result<void> logout_blocking(std::string_view token) const;

    // The same calls for coroutines. The transfer runs on a thread of its own and the coroutine
    // resumes on its executor, which is never blocked. When the awaiting coroutine is cancelled the
    // transfer is aborted (within about a second) and the coroutine gets operation_aborted.
    asio::awaitable<Result<LoginStarted>> login_start(std::string pubkey, std::string name) const;
    asio::awaitable<Result<LoginPolled>> login_poll(std::string poll) const;
    asio::awaitable<Result<PeersReply>> peers(std::string token) const;
    asio::awaitable<Result<void>> logout(std::string token) const;

private:
    std::string base_;
    std::string pin_;
    Options options_;
};

// Runs `work` on a thread of its own and resumes the awaiting coroutine on its executor when it is
// done; the thread is always joined by the coroutine. When the wait is cancelled (or the
// coroutine's execution context goes) the work is asked to stop (`transfer_aborted`), the coroutine
// waits for it without blocking its executor, joins the thread and throws operation_aborted.
asio::awaitable<void> run_off_loop(std::function<void()> work);

// True on a thread of run_off_loop whose waiter has gone: the transfer it runs should give up.
bool transfer_aborted();

// The same for work with a result.
template <class T>
asio::awaitable<T> off_loop(std::function<T()> work)
{
    // Shared with the thread, which may outlive this coroutine.
    auto out = std::make_shared<std::optional<T>>();
    std::function<void()> job = [out, work = std::move(work)] { out->emplace(work()); };
    co_await run_off_loop(std::move(job));
    co_return std::move(**out);
}

// How each call reads the server's answer body (the calls add the URL to a failure); for fuzzing.
Result<LoginStarted> read_login_started(std::string_view body);
Result<LoginPolled> read_login_polled(std::string_view body);
Result<Peers> read_peers(std::string_view body);

}  // namespace karvo::api
