/*
 * Adds the admin subcommands of the command line: users, devices, pending sign-ins, backup, and
 * copying the database into PostgreSQL. No callback does the work while arguments are parsed; each
 * stores a closure in `run`, which the caller invokes afterwards. Most closures open the store
 * through `open` and act on it directly or through Service, and user changes are written to the
 * audit log under a fixed actor name. Results go to stdout, often as aligned tables; errors go to
 * stderr, and the closure returns 1.
 */
#include "admin.hpp"

#include "html.hpp"
#include "secrets.hpp"
#include "service.hpp"

#include <charconv>
#include <iostream>

namespace karvo::server {

namespace {

// Prints the error's report and returns 1, which the closures hand back as the exit status.
int fail(const Error& e)
{
    std::cerr << e.report();
    return 1;
}

// Recorded as the actor in every audit entry and decision made from here.
constexpr const char* actor = "admin command line";

// Falls back to a default when the lookup fails, the setting is absent, or it is empty.
std::string public_url_of(Store& store)
{
    auto url = store.setting("public_url");
    return url && *url ? **url : std::string("https://SERVER");
}

// Store errors pass through; a missing user becomes an error that names the list command.
Result<User> need_user(Store& store, const std::string& name)
{
    KARVO_TRY_ASSIGN(auto u, store.user_by_name(name));
    if (!u) return Error::msg("no user named \"" + name + "\" (karvo-server users list)");
    return *u;
}

// The whole string must parse: "12a", "" and values beyond 64 bits all give nullopt.
std::optional<std::int64_t> number(const std::string& s)
{
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// A pending sign-in by its number (from `pending list`) or by its link.
Result<SignIn> find_signin(Service& svc, const std::string& which)
{
    // A numeric argument is only ever treated as an ID; if no sign-in has that ID, it is not tried
    // as a link.
    if (auto n = number(which)) {
        KARVO_TRY_ASSIGN(auto s, svc.store().signin_by_id(*n));
        if (s) return *s;
    } else {
        KARVO_TRY_ASSIGN(auto s, svc.signin_for_link(which));
        if (s) return *s;
    }
    return Error::msg("no sign-in \"" + which + "\" (karvo-server pending list)");
}

std::string decision_text(Decision d)
{
    switch (d) {
    case Decision::done: return "done";
    case Decision::expired: return "the sign-in link has expired";
    case Decision::not_pending: return "the sign-in was approved or denied already";
    case Decision::unknown: return "no such sign-in";
    }
    // Reached only by a value outside the four listed cases.
    return "?";
}

// Every column but the last is padded to its width plus two spaces. Example: width 4 and cell "ID"
// give 4 spaces; a cell wider than its width still gets 2.
void print_row(const std::vector<std::string>& cols, const std::vector<std::size_t>& widths)
{
    std::string line;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        line += cols[i];
        if (i + 1 < cols.size()) line += std::string(widths[i] > cols[i].size() ? widths[i] - cols[i].size() + 2 : 2, ' ');
    }
    std::cout << line << "\n";
}

// Prints a table with a header, columns as wide as their widest cell.
void print_table(const std::vector<std::string>& head, const std::vector<std::vector<std::string>>& rows)
{
    // Widths start from the header cells and grow to the longest cell in each column.
    std::vector<std::size_t> w(head.size());
    for (std::size_t i = 0; i < head.size(); ++i) w[i] = head[i].size();
    for (const auto& r : rows)
        for (std::size_t i = 0; i < r.size(); ++i) w[i] = std::max(w[i], r[i].size());
    print_row(head, w);
    for (const auto& r : rows) print_row(r, w);
}

}  // namespace

// Only the secret's hash is stored, so the plain secret exists only in the returned link, which
// stays valid for invite_lifetime_ms.
Result<std::string> make_invite_link(Store& store, const std::string& public_url, InviteKind kind, std::int64_t user_id,
                                     std::int64_t now)
{
    auto secret = new_secret();
    KARVO_TRY(store.add_invite(hash_secret(secret), kind, user_id, now, now + invite_lifetime_ms));
    return public_url + (kind == InviteKind::setup ? "/setup/" : "/invite/") + secret;
}

// `run` is captured by reference and assigned later by callbacks, so it must outlive parsing. `db`
// is also captured by reference by the backup and copy commands.
void add_admin_commands(CLI::App& app, std::function<Result<std::unique_ptr<Store>>()> open, const std::string& db,
                        std::function<int()>& run)
{
    // Runs `f` with the opened store.
    auto with_store = [open, &run](std::function<int(Store&)> f) {
        run = [open, f] {
            auto s = open();
            if (!s) return fail(s.error());
            return f(**s);
        };
    };

    auto* users = app.add_subcommand("users", "People who may sign devices in")->require_subcommand(1);
    {
        auto* add = users->add_subcommand("add", "Add a user and print a one-time link to set the password");
        // Option values live in shared_ptrs so the storage CLI writes into outlives this function;
        // the callbacks copy the pointers.
        auto name = std::make_shared<std::string>();
        auto admin = std::make_shared<bool>(false);
        add->add_option("NAME", *name, "The user's name (e.g. an e-mail address)")->required();
        add->add_flag("--admin", *admin, "The user may manage the server in the browser");
        add->callback([=] {
            with_store([=](Store& st) {
                auto now = unix_ms();
                auto u = st.add_user(*name, *admin, now);
                if (!u) return fail(u.error());
                // The invite is made after the user is added, and is tied to the new user's id.
                auto link = make_invite_link(st, public_url_of(st), InviteKind::invite, u->id, now);
                if (!link) return fail(link.error());
                Service(st, public_url_of(st)).audit(actor, "user added", *name + (*admin ? " (admin)" : ""), "", now);
                std::cout << "Added " << *name << ". Their one-time link to set a password (valid 7 days):\n" << *link << "\n";
                return 0;
            });
        });
    }
    users->add_subcommand("list", "List the users")->callback([=] {
        with_store([](Store& st) {
            auto us = st.users();
            if (!us) return fail(us.error());
            std::vector<std::vector<std::string>> rows;
            for (const auto& u : *us)
                rows.push_back({std::to_string(u.id), u.name, u.admin ? "admin" : "user", u.disabled ? "disabled" : "active",
                                u.password_hash.empty() ? "no password yet" : "password set"});
            print_table({"ID", "NAME", "ROLE", "STATE", "PASSWORD"}, rows);
            return 0;
        });
    });
    // One body builds both commands; `disable` is copied into each callback.
    for (bool disable : {true, false}) {
        auto* cmd = users->add_subcommand(disable ? "disable" : "enable",
                                          disable ? "Stop a user's devices and sessions (kept for enabling again)" : "Enable a user again");
        auto name = std::make_shared<std::string>();
        cmd->add_option("NAME", *name)->required();
        cmd->callback([=] {
            with_store([=](Store& st) {
                auto u = need_user(st, *name);
                if (!u) return fail(u.error());
                if (auto r = st.set_user_disabled(u->id, disable); !r) return fail(r.error());
                // On disable, the user's sessions are removed too; the result of that removal does
                // not affect the exit status.
                if (disable) (void)st.remove_sessions_of(u->id);
                Service(st, public_url_of(st)).audit(actor, disable ? "user disabled" : "user enabled", *name, "", unix_ms());
                std::cout << (disable ? "Disabled " : "Enabled ") << *name << ".\n";
                return 0;
            });
        });
    }
    {
        auto* cmd = users->add_subcommand("reset-link", "Print a new one-time link to set the user's password");
        auto name = std::make_shared<std::string>();
        cmd->add_option("NAME", *name)->required();
        cmd->callback([=] {
            with_store([=](Store& st) {
                auto u = need_user(st, *name);
                if (!u) return fail(u.error());
                auto now = unix_ms();
                // The user's earlier invites are dropped before the new link is made.
                if (auto r = st.drop_invites_of(u->id); !r) return fail(r.error());
                auto link = make_invite_link(st, public_url_of(st), InviteKind::invite, u->id, now);
                if (!link) return fail(link.error());
                Service(st, public_url_of(st)).audit(actor, "password link issued", *name, "", now);
                std::cout << "One-time link for " << *name << " to set a password (valid 7 days):\n" << *link << "\n";
                return 0;
            });
        });
    }

    auto* devices = app.add_subcommand("devices", "Signed-in devices")->require_subcommand(1);
    {
        auto* list = devices->add_subcommand("list", "List the devices");
        auto user = std::make_shared<std::string>();
        list->add_option("--user", *user, "Only this user's devices");
        list->callback([=] {
            with_store([=](Store& st) {
                // All devices are fetched first and replaced by the user's own when --user is
                // given.
                Result<std::vector<Device>> ds = st.all_devices();
                if (!user->empty()) {
                    auto u = need_user(st, *user);
                    if (!u) return fail(u.error());
                    ds = st.devices_of(u->id);
                }
                if (!ds) return fail(ds.error());
                auto now = unix_ms();
                std::vector<std::vector<std::string>> rows;
                for (const auto& d : *ds)
                    rows.push_back({std::to_string(d.id), d.name, d.os, d.user_name, key_fingerprint(d.pubkey), html::age(d.last_seen, now)});
                print_table({"ID", "NAME", "OS", "USER", "KEY", "LAST SEEN"}, rows);
                return 0;
            });
        });
    }
    {
        auto* rm = devices->add_subcommand("remove", "Remove a device: it is signed out at its next refresh");
        auto id = std::make_shared<std::int64_t>(0);
        rm->add_option("ID", *id, "The device's ID (devices list)")->required();
        rm->callback([=] {
            with_store([=](Store& st) {
                Service svc(st, public_url_of(st));
                auto r = svc.remove_device(*id, actor, "", unix_ms());
                if (!r) return fail(r.error());
                // An Ok result of false means no device had that ID.
                if (!*r) return fail(Error::msg("no device " + std::to_string(*id) + " (karvo-server devices list)"));
                std::cout << "Removed device " << *id << ".\n";
                return 0;
            });
        });
    }

    auto* pending = app.add_subcommand("pending", "Sign-ins waiting for approval")->require_subcommand(1);
    pending->add_subcommand("list", "List the sign-ins waiting for approval")->callback([=] {
        with_store([](Store& st) {
            auto now = unix_ms();
            auto ps = st.pending_signins(now);
            if (!ps) return fail(ps.error());
            std::vector<std::vector<std::string>> rows;
            for (const auto& s : *ps)
                rows.push_back({std::to_string(s.id), s.name, s.os, key_fingerprint(s.pubkey), s.ip, html::age(s.created_at, now)});
            print_table({"ID", "DEVICE", "OS", "KEY", "FROM", "REQUESTED"}, rows);
            return 0;
        });
    });
    // Both commands share one body; --user is required only for approve, and deny passes an empty
    // User when it is omitted.
    for (bool approve : {true, false}) {
        auto* cmd = pending->add_subcommand(approve ? "approve" : "deny",
                                            approve ? "Approve a sign-in for a user" : "Deny a sign-in");
        auto which = std::make_shared<std::string>();
        auto user = std::make_shared<std::string>();
        cmd->add_option("SIGNIN", *which, "The sign-in's ID (pending list) or its link")->required();
        auto* u_opt = cmd->add_option("--user", *user, "The user the device joins");
        if (approve) u_opt->required();
        cmd->callback([=] {
            with_store([=](Store& st) {
                Service svc(st, public_url_of(st));
                auto s = find_signin(svc, *which);
                if (!s) return fail(s.error());
                User u;
                if (!user->empty()) {
                    auto found = need_user(st, *user);
                    if (!found) return fail(found.error());
                    u = *found;
                    // A disabled user is refused before any decision is made.
                    if (u.disabled) return fail(Error::msg("the user " + *user + " is disabled"));
                }
                auto now = unix_ms();
                auto d = approve ? svc.approve(s->id, u, actor, "", now) : svc.deny(s->id, u, actor, "", now);
                if (!d) return fail(d.error());
                // Any decision other than done, such as expired or already decided, is reported as
                // an error.
                if (*d != Decision::done) return fail(Error::msg(decision_text(*d)));
                std::cout << (approve ? "Approved " : "Denied ") << s->name << (approve ? " for " + *user : std::string()) << ".\n";
                return 0;
            });
        });
    }

    auto* backup = app.add_subcommand("backup", "Write a consistent copy of the database to FILE (safe while serving)");
    auto file = std::make_shared<std::string>();
    backup->add_option("FILE", *file)->required();
    // Backup works on the database path directly, without opening the store.
    backup->callback([file, &run, &db] {
        run = [file, &db] {
            if (is_postgres_url(db)) return fail(Error::msg("backup copies SQLite databases; use pg_dump for PostgreSQL"));
            if (auto r = sqlite_backup(db, *file); !r) return fail(r.error());
            std::cout << "Wrote " << *file << ".\n";
            return 0;
        };
    });

    auto* dbcmd = app.add_subcommand("db", "Move the database")->require_subcommand(1);
    auto* copy = dbcmd->add_subcommand("copy", "Copy every row of this SQLite database (--db) into a PostgreSQL database");
    auto target = std::make_shared<std::string>();
    auto replace = std::make_shared<bool>(false);
    copy->add_option("TARGET", *target, "The PostgreSQL database, postgresql://...")->required();
    copy->add_flag("--replace", *replace, "Overwrite a target that holds data already");
    copy->callback([=, &run, &db] {
        run = [=, &db] {
            if (is_postgres_url(db)) return fail(Error::msg("db copy reads a SQLite database: give its file with --db"));
            if (!is_postgres_url(*target)) return fail(Error::msg("the target must be a postgresql:// address"));
            auto r = copy_sqlite_to_postgres(db, *target, *replace);
            if (!r) return fail(r.error().context("copying " + db));
            std::string summary;
            // Builds a comma-separated list such as "3 users, 10 devices" from the per-table row
            // counts.
            for (const auto& [table, n] : *r) summary += (summary.empty() ? "" : ", ") + std::to_string(n) + " " + table;
            std::cout << "Copied " << summary << ".\n";
            return 0;
        };
    });
}

}  // namespace karvo::server
