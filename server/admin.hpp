// The admin command line: users, devices, pending sign-ins and backups, run against the same
// database as the server (safe while it runs).
#pragma once

#include "store/store.hpp"

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <string>

namespace karvo::server {

// Adds the admin subcommands to `app`. `store` opens the database when a command runs; each
// command's work is stored in `run` (its exit status).
void add_admin_commands(CLI::App& app, std::function<Result<std::unique_ptr<Store>>()> store, const std::string& db,
                        std::function<int()>& run);

// One-time links: the first-run setup link and invites to set a password.
inline constexpr std::int64_t invite_lifetime_ms = 7LL * 24 * 3600 * 1000;
Result<std::string> make_invite_link(Store& store, const std::string& public_url, InviteKind kind, std::int64_t user_id,
                                     std::int64_t now);

}  // namespace karvo::server
