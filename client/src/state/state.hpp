// The state directory and its three files: "device.key", "state.json", "control.json".
#pragma once

#include "base/crypto.hpp"
#include "base/error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace karvo::state {

namespace fs = std::filesystem;

// The state directory: the choice when given, else the per-user config directory + "karvo"; created if missing.
Result<fs::path> dir(const std::optional<fs::path>& choice);

// The per-user configuration directory ($XDG_CONFIG_HOME, else ~/.config; the roaming AppData on Windows).
std::optional<fs::path> config_dir();

// Loads "device.key", creating it when it does not exist. An existing key that cannot be read or
// parsed is an error and is never overwritten.
Result<SecretKey> secret_key(const fs::path& dir);

// The same for a key file of any name (64 hexadecimal digits of the Ed25519 seed).
Result<SecretKey> secret_key_file(const fs::path& path);

// The sign-in record and settings of this device ("state.json").
struct Enrollment {
    std::optional<std::string> server;
    std::optional<std::string> token;
    bool paused = false;
    bool agent_read = false;
    bool agent_write = false;

    static Result<Enrollment> load(const fs::path& dir);
    static Result<Enrollment> parse(std::string_view bytes);
    Result<void> save(const fs::path& dir) const;
    // Pretty JSON, two-space indentation, every key present, no final line break.
    std::string to_json() const;

    // The coordination-server origin to use: `server`, or the build's default origin.
    std::string origin() const;

    friend bool operator==(const Enrollment&, const Enrollment&) = default;
};

// The built-in coordination-server origin.
std::string_view default_server();

// Where the running daemon's control server listens ("control.json").
struct Control {
    std::uint16_t port = 0;
    std::string token;

    static Result<Control> load(const fs::path& dir);
    static Result<Control> parse(std::string_view bytes);
    // Compact JSON, "port" then "token".
    std::string to_json() const;
};

inline constexpr std::string_view not_running = "karvo is not running (start the tray app or `karvo daemon`)";

// The name of this device: KARVO_DEVICE_NAME, COMPUTERNAME, /etc/hostname, `hostname`; "device" otherwise.
std::string device_name();

// Where device_name looks; replaced in tests.
struct NameSources {
    std::function<std::optional<std::string>(const char*)> env;
    fs::path hostname_file = "/etc/hostname";
    std::function<std::optional<std::string>()> hostname_command;
};
NameSources default_name_sources();
std::string device_name(const NameSources& sources);

// Writes `bytes` to `path` atomically: to the sibling with the extension "tmp" (mode 0600), fsync,
// then rename over the target. A failure before the rename leaves the target as it was.
Result<void> write_private(const fs::path& path, std::string_view bytes);

// The same, calling `before_rename` after the temporary file is complete (lets tests stop there).
Result<void> write_private(const fs::path& path, std::string_view bytes, const std::function<void()>& before_rename);

// The platform label a device gives the coordination server: "linux", "windows", "macos".
std::string_view os_label();

}  // namespace karvo::state

namespace karvo::state {

// An advisory lock on a file, held until the object goes (released by the system if the process dies).
class FileLock {
public:
    // A file descriptor, or a Windows HANDLE; -1 for none.
    using Native = std::intptr_t;
    FileLock() = default;
    explicit FileLock(Native handle) : handle_(handle) {}
    FileLock(FileLock&& o) noexcept : handle_(std::exchange(o.handle_, -1)) {}
    FileLock& operator=(FileLock&& o) noexcept
    {
        std::swap(handle_, o.handle_);
        return *this;
    }
    ~FileLock();

private:
    Native handle_ = -1;
};

// Takes the exclusive lock on `path` (created if missing, never deleted) without waiting; nullopt
// when another process holds it.
Result<std::optional<FileLock>> try_lock_file(const fs::path& path);

}  // namespace karvo::state
