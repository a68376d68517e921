#include "state/state.hpp"

#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef KARVO_DEFAULT_SERVER
#define KARVO_DEFAULT_SERVER "https://karvo.invalid"
#endif

namespace karvo::state {

namespace {

Error io_error(int err) { return Error::from_errno(err); }

// Reads a whole file; the errno on failure.
std::optional<std::string> read_file(const fs::path& path, int& err)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return std::nullopt;
    }
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string_view trim_ws(std::string_view s)
{
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<fs::path> config_dir()
{
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute()) return fs::path(x);
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config";
    return std::nullopt;
}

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
    int err = 0;
    auto text = read_file(path, err);
    if (!text) {
        if (err != ENOENT) return io_error(err).context("reading " + path.string());
        auto key = SecretKey::generate();
        KARVO_TRY(write_private(path, hex::encode(key.seed())));
        return key;
    }
    if (!utf8::valid(*text)) return Error::msg(path.string() + " is not UTF-8 text");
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
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    KARVO_TRY_ASSIGN(auto value, json::parse_strict(bytes));
    KARVO_TRY_ASSIGN(auto f, json::Fields::of(value, "struct Enrollment"));
    Enrollment e;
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
    int err = 0;
    auto bytes = read_file(path, err);
    if (!bytes) {
        if (err == ENOENT) return Enrollment{};
        return io_error(err).context("reading " + path.string());
    }
    return readable_failure(parse(*bytes), path);
}

std::string Enrollment::to_json() const
{
    json::Ordered j = json::Ordered::object();
    j["server"] = server ? json::Ordered(*server) : json::Ordered(nullptr);
    j["token"] = token ? json::Ordered(*token) : json::Ordered(nullptr);
    j["paused"] = paused;
    j["agent_read"] = agent_read;
    j["agent_write"] = agent_write;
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
    int err = 0;
    auto path = dir / "control.json";
    auto bytes = read_file(path, err);
    if (!bytes) return io_error(err).context(std::string(not_running));
    return readable_failure(parse(*bytes), path);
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
    s.env = [](const char* name) -> std::optional<std::string> {
        if (const char* v = std::getenv(name)) return std::string(v);
        return std::nullopt;
    };
    s.hostname_command = []() -> std::optional<std::string> {
        FILE* p = ::popen("hostname 2>/dev/null", "r");
        if (!p) return std::nullopt;
        std::string out;
        char buf[256];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        int status = ::pclose(p);
        // A shell that could not find the program exits with 127 and prints nothing useful.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && out.empty()) return std::nullopt;
        return out;
    };
    return s;
}

std::string device_name(const NameSources& sources)
{
    auto pick = [&]() -> std::optional<std::string> {
        for (const char* var : {"KARVO_DEVICE_NAME", "COMPUTERNAME"}) {
            if (auto v = sources.env(var); v && utf8::valid(*v)) return v;
        }
        int err = 0;
        if (auto f = read_file(sources.hostname_file, err); f && utf8::valid(*f)) return f;
        if (sources.hostname_command) {
            if (auto out = sources.hostname_command(); out && utf8::valid(*out)) return out;
        }
        return std::nullopt;
    };
    auto chosen = pick();
    if (!chosen) return "device";
    auto name = trim_ws(*chosen);
    return name.empty() ? std::string("device") : std::string(name);
}

std::string device_name() { return device_name(default_name_sources()); }

Result<void> write_private(const fs::path& path, std::string_view bytes, const std::function<void()>& before_rename)
{
    fs::path tmp = path;
    tmp.replace_extension("tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return io_error(errno);
    auto fail = [&](int err) -> Result<void> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return io_error(err);
    };
    // An older temporary file may have had wider permissions.
    if (::fchmod(fd, 0600) != 0) return fail(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return io_error(err);
    }
    if (before_rename) before_rename();
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return io_error(err);
    }
    // Make the rename itself durable.
    auto parent = path.parent_path();
    int dfd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

Result<void> write_private(const fs::path& path, std::string_view bytes) { return write_private(path, bytes, {}); }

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

