/*
 * Resolves the state directory and reads and writes the files kept in it: the device key, which is
 * generated on first use and stored as hex, the enrollment record in state.json, and the daemon's
 * control endpoint in control.json. Each load tells a missing file apart from an unreadable or
 * unparsable one. A missing file gives a default or a specific error, while a bad file gives an
 * error naming its path. Every write goes through write_private. The device name and the platform
 * label come from the environment, the hostname and the build target, with fixed fallbacks.
 */
#include "state/state.hpp"

#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"

#include "state/files.hpp"

#include <cerrno>
#include <cstdlib>

#ifndef KARVO_DEFAULT_SERVER
// The origin used when state.json names no server; a build may define its own.
#define KARVO_DEFAULT_SERVER "https://karvo.invalid"
#endif

namespace karvo::state {

namespace {

// Strips ASCII whitespace from both ends. The result views the input, so it must not outlive it.
std::string_view trim_ws(std::string_view s)
{
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

// A given choice is used as it is; otherwise it is the config directory plus "karvo".
// create_directories also succeeds on an existing directory, so only a failure to create one is an
// error.
Result<fs::path> dir(const std::optional<fs::path>& choice)
{
    fs::path path;
    if (choice) {
        path = *choice;
    } else {
        auto base = config_dir();
        if (!base) return Error::msg("no config directory on this system");
        path = *base / "karvo";
    }
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return Error::from_code(ec).context("creating " + path.string());
    return path;
}

Result<SecretKey> secret_key(const fs::path& dir) { return secret_key_file(dir / "device.key"); }

Result<SecretKey> secret_key_file(const fs::path& path)
{
    auto read = files::read_whole(path);
    if (!read) return std::move(read).error().context("reading " + path.string());
    // There is no file yet, so a new key is made and saved as hex before it is returned. A failed
    // write returns the error instead of a key that was never stored.
    if (!*read) {
        auto key = SecretKey::generate();
        KARVO_TRY(write_private(path, hex::encode(key.seed())));
        return key;
    }
    const auto& text = *read;
    if (!utf8::valid(*text)) return Error::msg(path.string() + " is not UTF-8 text");
    // Trimming lets a trailing newline or surrounding spaces pass. Any text that does not decode
    // to exactly 32 bytes (64 hex digits) is reported corrupt, and the file is left untouched.
    auto bytes = hex::decode(trim_ws(*text));
    if (!bytes || bytes->size() != 32) return Error::msg(path.string() + " is corrupt");
    std::array<std::uint8_t, 32> seed{};
    std::copy(bytes->begin(), bytes->end(), seed.begin());
    return SecretKey::from_seed(seed);
}

// A file that does not parse: the error names the file, and whatever of its bytes the parser
// quotes is escaped, so junk never reaches a terminal or a log as it is.
template <class T>
Result<T> readable_failure(Result<T> parsed, const fs::path& path)
{
    if (parsed) return parsed;
    return Error::msg(utf8::printable(parsed.error().to_string())).context(path.string() + " is not valid");
}

std::string_view default_server() { return KARVO_DEFAULT_SERVER; }

std::string Enrollment::origin() const { return server ? *server : std::string(default_server()); }

Result<Enrollment> Enrollment::parse(std::string_view bytes)
{
    // A leading UTF-8 byte order mark is dropped before parsing.
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    KARVO_TRY_ASSIGN(auto value, json::parse_strict(bytes));
    KARVO_TRY_ASSIGN(auto f, json::Fields::of(value, "struct Enrollment"));
    Enrollment e;
    // server and token may be absent, and each flag defaults to false when its key is missing.
    KARVO_TRY_ASSIGN(e.server, f.opt_string("server"));
    KARVO_TRY_ASSIGN(e.token, f.opt_string("token"));
    KARVO_TRY_ASSIGN(e.paused, f.boolean_or("paused", false));
    KARVO_TRY_ASSIGN(e.agent_read, f.boolean_or("agent_read", false));
    KARVO_TRY_ASSIGN(e.agent_write, f.boolean_or("agent_write", false));
    return e;
}

Result<Enrollment> Enrollment::load(const fs::path& dir)
{
    auto path = dir / "state.json";
    auto read = files::read_whole(path);
    if (!read) return std::move(read).error().context("reading " + path.string());
    // With no state.json the device counts as not enrolled: every optional is empty and every flag
    // is false.
    if (!*read) return Enrollment{};
    return readable_failure(parse(**read), path);
}

std::string Enrollment::to_json() const
{
    json::Ordered j = json::Ordered::object();
    j["server"] = server ? json::Ordered(*server) : json::Ordered(nullptr);
    j["token"] = token ? json::Ordered(*token) : json::Ordered(nullptr);
    j["paused"] = paused;
    j["agent_read"] = agent_read;
    j["agent_write"] = agent_write;
    // Absent values are written as null so that every key appears. ensure_ascii false keeps UTF-8
    // text as it is, and the replace handler substitutes invalid UTF-8 instead of throwing.
    return j.dump(2, ' ', false, json::Ordered::error_handler_t::replace);
}

Result<void> Enrollment::save(const fs::path& dir) const { return write_private(dir / "state.json", to_json()); }

Result<Control> Control::parse(std::string_view bytes)
{
    KARVO_TRY_ASSIGN(auto value, json::parse_strict(bytes));
    KARVO_TRY_ASSIGN(auto f, json::Fields::of(value, "struct Control"));
    Control c;
    KARVO_TRY_ASSIGN(auto port, f.unsigned_int("port", 65535));
    c.port = static_cast<std::uint16_t>(port);
    KARVO_TRY_ASSIGN(c.token, f.string("token"));
    return c;
}

Result<Control> Control::load(const fs::path& dir)
{
    auto path = dir / "control.json";
    auto read = files::read_whole(path);
    // A failed read and a missing file both report not_running; a missing file carries ENOENT.
    if (!read) return std::move(read).error().context(std::string(not_running));
    if (!*read) return Error::from_errno(ENOENT).context(std::string(not_running));
    return readable_failure(parse(**read), path);
}

std::string Control::to_json() const
{
    json::Ordered j = json::Ordered::object();
    j["port"] = port;
    j["token"] = token;
    return json::dump(j);
}

NameSources default_name_sources()
{
    NameSources s;
    // An unset variable gives nullopt; a variable set to nothing gives an empty string.
    s.env = [](const char* name) -> std::optional<std::string> {
        if (const char* v = std::getenv(name)) return std::string(v);
        return std::nullopt;
    };
    s.hostname_command = files::system_hostname;
    return s;
}

std::string device_name(const NameSources& sources)
{
    // The first source that yields valid UTF-8 wins. Invalid text, an unset variable or a failed
    // read moves on to the next source.
    auto pick = [&]() -> std::optional<std::string> {
        for (const char* var : {"KARVO_DEVICE_NAME", "COMPUTERNAME"}) {
            if (auto v = sources.env(var); v && utf8::valid(*v)) return v;
        }
        // A read error and a missing hostname file both just skip this source.
        if (auto f = files::read_whole(sources.hostname_file); f && *f && utf8::valid(**f)) return *f;
        if (sources.hostname_command) {
            if (auto out = sources.hostname_command(); out && utf8::valid(*out)) return out;
        }
        return std::nullopt;
    };
    auto chosen = pick();
    if (!chosen) return "device";
    // Trimming happens after the choice, so a source holding only whitespace gives "device"
    // without trying later ones. Example: KARVO_DEVICE_NAME set to "  " yields "device" even when
    // /etc/hostname holds a name.
    auto name = trim_ws(*chosen);
    return name.empty() ? std::string("device") : std::string(name);
}

std::string device_name() { return device_name(default_name_sources()); }

// Forwards with an empty before_rename hook.
Result<void> write_private(const fs::path& path, std::string_view bytes) { return write_private(path, bytes, {}); }

// Chosen at compile time from the target platform.
std::string_view os_label()
{
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#else
    return "linux";
#endif
}

}  // namespace karvo::state
