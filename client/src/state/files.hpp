// What the state directory needs from the file system and the system, written per system
// (files_posix.cpp, files_win32.cpp); write_private, config_dir and try_lock_file (state.hpp) live
// there too.
#pragma once

#include "base/error.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace karvo::state::files {

// The whole file; nullopt when it does not exist.
Result<std::optional<std::string>> read_whole(const std::filesystem::path& path);

// This machine's name as the system reports it, when it can say.
std::optional<std::string> system_hostname();

}  // namespace karvo::state::files
