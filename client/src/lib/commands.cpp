/*
 * Implements the CLI subcommands that talk to a running daemon. It connects a control client for
 * the state directory, makes one request, and prints the answer through a Terminal whose print and
 * stdin reader can be replaced. Status JSON is read leniently: missing or wrongly typed keys fall
 * back to defaults. Login requests a link, prints it, then polls status until the daemon shows a
 * user, an error, or the poll limit runs out.
 */
#include "lib/commands.hpp"

#include "base/utf8.hpp"
#include "control/client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <unistd.h>

namespace karvo {

namespace asio = boost::asio;

namespace {

const char* on_off(bool v) { return v ? "on" : "off"; }

// True only for a present boolean true; a missing key or the string "true" reads as false.
bool flag(const json::Value& v, const char* key)
{
    auto it = v.find(key);
    return it != v.end() && it->is_boolean() && it->get<bool>();
}

std::string text_or(const json::Value& v, const char* key, std::string fallback)
{
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

// Dumps any JSON value as written, so a number prints as digits and a missing key prints as null.
std::string as_json(const json::Value& v, const char* key)
{
    auto it = v.find(key);
    return it == v.end() ? "null" : json::dump(*it);
}

// Pads to `width` characters (code points); never cuts.
std::string pad(std::string s, std::size_t width)
{
    // Counts code points, so "é" (two bytes) pads as one character. Longer texts stay whole and
    // push later columns right.
    auto n = utf8::count(s);
    if (n < width) s.append(width - n, ' ');
    return s;
}

// The total wait is 450 times the terminal's login_poll; at 2 seconds that is 900 seconds.
constexpr int login_polls = 450;

asio::awaitable<Result<void>> wait_for_sign_in(const control::Client& client, const Terminal& term)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < login_polls; ++i) {
        timer.expires_after(term.login_poll);
        co_await timer.async_wait(asio::use_awaitable);
        // A failing status call ends the wait with that error instead of retrying.
        KARVO_CO_TRY_ASSIGN(auto st, co_await client.status());
        auto url = st.find("login_url");
        bool waiting = url != st.end() && !url->is_null();
        auto user = st.find("user");
        bool has_user = user != st.end() && user->is_string();
        auto error = st.find("error");
        bool has_error = error != st.end() && !error->is_null();
        // Success needs both no pending login_url and a string user.
        if (!waiting && has_user) {
            term.print("Signed in as " + user->get<std::string>() + ".\n");
            co_return Result<void>{};
        }
        // Keeps polling while a link is pending or when neither a user nor an error is set. For
        // example, login_url null, user null and error "sign-in link expired" returns that text.
        if (waiting || !has_error) continue;
        co_return Error::msg(error->is_string() ? error->get<std::string>() : "sign-in failed");
    }
    co_return Error::msg("timed out waiting for the sign-in");
}

}  // namespace

Terminal standard_terminal()
{
    Terminal t;
    t.print = [](std::string_view s) {
        std::fwrite(s.data(), 1, s.size(), stdout);
        std::fflush(stdout);
    };
    t.read_stdin = []() -> Result<std::string> {
        std::string out;
        char buf[65536];
        for (;;) {
            // Reads raw bytes until end of file. EINTR retries; any other error returns the
            // errno-based error.
            ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                return Error::from_errno(errno);
            }
            if (n == 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        // Validated once after all input is read, so one invalid byte anywhere rejects the whole
        // text.
        if (!utf8::valid(out)) return Error::msg("stream did not contain valid UTF-8");
        return out;
    };
    return t;
}

std::string format_agent(bool read, bool write)
{
    return std::string("agent read   ") + on_off(read) + "\nagent write  " + on_off(write) + "\n";
}

std::string format_status(const json::Value& st)
{
    std::string out;
    out += "server   " + text_or(st, "server", "-") + "\n";
    out += "device   " + text_or(st, "device", "-") + "\n";
    out += "account  " + text_or(st, "user", "(signed out)") + "\n";
    if (flag(st, "paused")) out += "sync     PAUSED\n";
    out += "clips    " + as_json(st, "sent") + " sent, " + as_json(st, "received") + " received\n";
    // Only a string error is shown; null or a missing key hides the line.
    if (auto e = st.find("error"); e != st.end() && e->is_string()) out += "error    " + e->get<std::string>() + "\n";
    out += std::string("agents   read ") + on_off(flag(st, "agent_read")) + ", write " + on_off(flag(st, "agent_write")) + "\n";
    if (auto n = st.find("last_agent_clip"); n != st.end() && n->is_string())
        out += std::string(9, ' ') + n->get<std::string>() + "\n";
    if (auto peers = st.find("peers"); peers != st.end() && peers->is_array()) {
        for (const auto& p : *peers) {
            if (!p.is_object()) continue;
            // connected takes precedence over online, which takes precedence over offline.
            const char* state = flag(p, "connected") ? "connected" : flag(p, "online") ? "online" : "offline";
            out += "  " + pad(text_or(p, "name", "?"), 24) + " " + pad(text_or(p, "os", ""), 8) + " " + state + "\n";
        }
    }
    return out;
}

asio::awaitable<Result<void>> cli_command(std::filesystem::path dir, Command command, Terminal term)
{
    // A connection failure is returned before the command is examined, whichever subcommand it is.
    KARVO_CO_TRY_ASSIGN(auto client, control::Client::connect(dir));
    if (auto* c = std::get_if<cmd::Login>(&command)) {
        KARVO_CO_TRY_ASSIGN(auto link, co_await client.login(c->server));
        // The link is printed before waiting so the user can open it while polling runs.
        term.print("To sign in, open:\n\n    " + link + "\n\n");
        co_return co_await wait_for_sign_in(client, term);
    }
    if (std::holds_alternative<cmd::Logout>(command)) co_return co_await client.logout();
    if (std::holds_alternative<cmd::Status>(command)) {
        KARVO_CO_TRY_ASSIGN(auto st, co_await client.status());
        term.print(format_status(st));
        co_return Result<void>{};
    }
    if (auto* c = std::get_if<cmd::Copy>(&command)) {
        std::string text;
        if (c->text) text = *c->text;
        else {
            KARVO_CO_TRY_ASSIGN(text, term.read_stdin());
        }
        co_return co_await client.copy(std::move(text));
    }
    if (std::holds_alternative<cmd::Paste>(command)) {
        KARVO_CO_TRY_ASSIGN(auto text, co_await client.paste());
        term.print(text);
        co_return Result<void>{};
    }
    if (auto* c = std::get_if<cmd::Agent>(&command)) {
        // Current access is read first so a toggle that was not given keeps its value. For
        // example, --read on with write already on sends (true, true).
        KARVO_CO_TRY_ASSIGN(auto st, co_await client.status());
        bool read = flag(st, "agent_read"), write = flag(st, "agent_write");
        // With neither toggle given, nothing is sent and the current settings are just printed.
        if (c->read || c->write) {
            if (c->read) read = *c->read == Toggle::on;
            if (c->write) write = *c->write == Toggle::on;
            KARVO_CO_TRY(co_await client.agent_access(read, write));
        }
        term.print(format_agent(read, write));
        co_return Result<void>{};
    }
    if (std::holds_alternative<cmd::Pause>(command)) co_return co_await client.pause(true);
    if (std::holds_alternative<cmd::Resume>(command)) co_return co_await client.pause(false);
    // Reached by Up, Daemon and Mcp, which this function does not handle.
    co_return Error::msg("this subcommand does not talk to a running daemon");
}

}  // namespace karvo
