/*
 * Builds the CLI11 parser for the global --state-dir option and the subcommands, then parses the
 * argument vector. The result is either a Cli (an optional state directory and at most one
 * command) or a ParseExit holding text and a status. Help, version and usage errors become strings
 * instead of being printed, so the caller chooses the stream. The help subcommand is resolved by
 * hand: it walks the named subcommand chain and formats that target's help.
 */
#include "lib/cli.hpp"

#include <CLI/CLI.hpp>

#include <sstream>

namespace karvo {

namespace {

constexpr const char* version_text = "karvo 0.1.0";

// Only ever sees values that passed the IsMember check, so anything other than "on" maps to off.
Toggle to_toggle(const std::string& s) { return s == "on" ? Toggle::on : Toggle::off; }

}  // namespace

std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args)
{
    CLI::App app{"One clipboard across all your computers", "karvo"};
    app.set_version_flag("-V,--version", version_text, "Print version");
    app.set_help_flag("-h,--help", "Print help");
    // Zero or one subcommand is allowed. With none, the returned Cli has no command.
    app.require_subcommand(0, 1);
    // Lets options the chosen subcommand does not know be matched by the top-level app.
    app.fallthrough();  // --state-dir may follow the subcommand

    std::string state_dir;
    // envname lets KARVO_STATE_DIR supply the value when the flag is absent.
    app.add_option("--state-dir", state_dir, "Directory for this device's key and state (default: the user config directory)")
        ->envname("KARVO_STATE_DIR")
        ->type_name("<STATE_DIR>");

    auto* up = app.add_subcommand("up", "Run the tray app (the default)");
    auto* daemon = app.add_subcommand("daemon", "Run without a tray icon");
    bool headless = false;
    daemon->add_flag("--headless", headless, "No desktop: keep an in-memory clipboard that `copy`/`paste` (and agents) use");
    auto* login = app.add_subcommand("login", "Sign this device in. Prints the link to finish it in a browser");
    std::string server;
    login->add_option("--server", server, "Coordination server URL")->type_name("<SERVER>");
    auto* logout = app.add_subcommand("logout", "Sign this device out and remove it from the account");
    auto* status = app.add_subcommand("status", "Show the account, this device and its peers");
    auto* copy = app.add_subcommand("copy", "Put text on the clipboard of every device (reads stdin when no text is given)");
    std::string text;
    // each stores the single value in text. count("text") later tells an empty given text apart
    // from no text.
    copy->add_option("text")->type_name("[TEXT]")->expected(1)->each([&](const std::string& v) { text = v; });
    auto* paste = app.add_subcommand("paste", "Print this device's current clip");
    auto* mcp = app.add_subcommand("mcp", "Serve the mesh to a coding agent as an MCP server over stdio");
    auto* agent = app.add_subcommand("agent", "Show or set what agents may do through `karvo mcp` on this device");
    std::string read, write;
    agent->add_option("--read", read, "on / off")->check(CLI::IsMember({"on", "off"}))->type_name("<READ>");
    agent->add_option("--write", write, "on / off")->check(CLI::IsMember({"on", "off"}))->type_name("<WRITE>");
    auto* pause = app.add_subcommand("pause", "Stop syncing until `resume`");
    auto* resume = app.add_subcommand("resume", "");
    auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    std::vector<std::string> help_topics;
    help->add_option("command", help_topics)->type_name("[COMMAND]...");

    // Gives every subcommand the same -h/--help flag and wording.
    for (auto* sub : app.get_subcommands([](CLI::App*) { return true; })) sub->set_help_flag("-h,--help", "Print help");

    // CLI11 wants the arguments without the program name, last first.
    std::vector<std::string> rest(args.rbegin(), args.rend());
    // After the reversal the program name is at the back, so pop_back removes it. An empty
    // argument list removes nothing.
    if (!rest.empty()) rest.pop_back();
    std::ostringstream out, err;
    try {
        app.parse(rest);
    } catch (const CLI::ParseError& e) {
        // app.exit writes help or version text to out and errors to err, returning 0 for the
        // former. Any nonzero code is reported as 2.
        int code = app.exit(e, out, err);
        return ParseExit{code == 0 ? 0 : 2, out.str(), err.str()};
    }

    if (help->parsed()) {
        CLI::App* target = &app;
        std::string usage_name = "karvo";
        for (const auto& name : help_topics) {
            usage_name += " " + name;
            try {
                // get_subcommand throws OptionNotFound for an unknown name. For example, "help
                // login" targets login with the usage name "karvo login". With no topics, the
                // target stays the top-level app.
                target = target->get_subcommand(name);
            } catch (const CLI::OptionNotFound&) {
                return ParseExit{2, "", "error: unrecognized subcommand '" + name + "'\n"};
            }
        }
        // App::help() would describe the `help` subcommand itself, which was selected.
        auto help_text = app.get_formatter()->make_help(target, usage_name, CLI::AppFormatMode::Normal);
        return ParseExit{0, help_text, ""};
    }

    Cli cli;
    // Also counts a value from the environment. An explicitly empty --state-dir "" still counts
    // and sets an empty path.
    if (app.count("--state-dir") || !state_dir.empty()) cli.state_dir = std::filesystem::path(state_dir);
    // At most one subcommand is parsed, so the chain picks it; help was already handled above.
    if (up->parsed()) cli.command = cmd::Up{};
    else if (daemon->parsed()) cli.command = cmd::Daemon{headless};
    else if (login->parsed())
        cli.command = cmd::Login{login->count("--server") ? std::optional<std::string>(server) : std::nullopt};
    else if (logout->parsed()) cli.command = cmd::Logout{};
    else if (status->parsed()) cli.command = cmd::Status{};
    else if (copy->parsed())
        cli.command = cmd::Copy{copy->count("text") ? std::optional<std::string>(text) : std::nullopt};
    else if (paste->parsed()) cli.command = cmd::Paste{};
    else if (mcp->parsed()) cli.command = cmd::Mcp{};
    else if (agent->parsed()) {
        cmd::Agent a;
        // Toggles that were not given stay unset, so only the named access changes.
        if (agent->count("--read")) a.read = to_toggle(read);
        if (agent->count("--write")) a.write = to_toggle(write);
        cli.command = a;
    } else if (pause->parsed()) cli.command = cmd::Pause{};
    else if (resume->parsed()) cli.command = cmd::Resume{};
    return cli;
}

}  // namespace karvo
