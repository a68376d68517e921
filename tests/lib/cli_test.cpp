/*
 * Tests for the command-line parser and for the status formatter. The helpers put the program name
 * "karvo" in front of the given arguments, then either require a parse or require an early exit,
 * recording the other outcome as a test failure. The parser tests cover subcommand payloads, the
 * global --state-dir option against the KARVO_STATE_DIR environment variable, usage errors that
 * exit 2 with text only on stderr, and help and version texts that exit 0 on stdout. The
 * format_status tests feed status JSON objects and compare the exact multi-line text, column
 * padding included.
 */
#include "lib/cli.hpp"
#include "lib/commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace karvo;

namespace {
// parse_cli takes argv-style input with the program name first, so each test passes only what
// follows it.
std::variant<Cli, ParseExit> parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "karvo");
    return parse_cli(args);
}
Cli ok(std::vector<std::string> args)
{
    auto r = parse(args);
    // On an early exit, its stderr and stdout texts go into the failure report; std::get below
    // then throws and ends the test.
    if (auto* e = std::get_if<ParseExit>(&r)) ADD_FAILURE() << e->err << e->out;
    return std::get<Cli>(r);
}
ParseExit exits(std::vector<std::string> args)
{
    auto r = parse(args);
    if (std::holds_alternative<Cli>(r)) {
        ADD_FAILURE() << "parsed";
        // A default ParseExit is returned after the failure so callers can still read its fields.
        return {};
    }
    return std::get<ParseExit>(r);
}
}  // namespace

TEST(CommandLine, SubcommandsAndPayloads)
{
    // No arguments parse with no subcommand, which the help text calls running the tray app.
    EXPECT_FALSE(ok({}).command.has_value());
    EXPECT_TRUE(std::holds_alternative<cmd::Up>(*ok({"up"}).command));
    EXPECT_TRUE(std::get<cmd::Daemon>(*ok({"daemon", "--headless"}).command).headless);
    EXPECT_FALSE(std::get<cmd::Daemon>(*ok({"daemon"}).command).headless);
    EXPECT_EQ(std::get<cmd::Login>(*ok({"login", "--server", "http://x"}).command).server, "http://x");
    EXPECT_EQ(std::get<cmd::Login>(*ok({"login"}).command).server, std::nullopt);
    EXPECT_EQ(std::get<cmd::Copy>(*ok({"copy"}).command).text, std::nullopt);
    EXPECT_EQ(std::get<cmd::Copy>(*ok({"copy", "hi there"}).command).text, "hi there");
    // An empty argument is still given text, unlike no argument, which leaves text unset.
    EXPECT_EQ(std::get<cmd::Copy>(*ok({"copy", ""}).command).text, "");
    auto agent = std::get<cmd::Agent>(*ok({"agent", "--write", "on"}).command);
    // An option that is not given stays nullopt rather than defaulting to off.
    EXPECT_EQ(agent.read, std::nullopt);
    EXPECT_EQ(agent.write, Toggle::on);
    agent = std::get<cmd::Agent>(*ok({"agent", "--read", "off", "--write", "off"}).command);
    EXPECT_EQ(agent.read, Toggle::off);
    for (const char* simple : {"logout", "status", "paste", "mcp", "pause", "resume"})
        EXPECT_TRUE(ok({simple}).command.has_value()) << simple;
}

TEST(CommandLine, StateDirIsGlobalAndBeatsTheEnvironment)
{
    ::setenv("KARVO_STATE_DIR", "/from/env", 1);
    // --state-dir is accepted both before and after the subcommand and wins over the environment.
    EXPECT_EQ(ok({"--state-dir", "/d", "status"}).state_dir, std::filesystem::path("/d"));
    EXPECT_EQ(ok({"status", "--state-dir", "/d"}).state_dir, std::filesystem::path("/d"));
    EXPECT_EQ(ok({"status"}).state_dir, std::filesystem::path("/from/env"));
    ::unsetenv("KARVO_STATE_DIR");
    EXPECT_EQ(ok({"status"}).state_dir, std::nullopt);
}

TEST(CommandLine, UsageErrorsExitTwoOnStderr)
{
    // The cases: an extra positional argument, a bad toggle value, an unknown subcommand, an
    // unknown long option, an unknown short flag and an option missing its value.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"copy", "a", "b"}, {"agent", "--read", "maybe"}, {"frobnicate"}, {"status", "--bogus"}, {"-s"},
             {"login", "--server"}}) {
        auto e = exits(args);
        EXPECT_EQ(e.status, 2) << args[0];
        EXPECT_TRUE(e.out.empty());
        EXPECT_FALSE(e.err.empty());
    }
    auto e = exits({"agent", "--read", "maybe"});
    // The message for a bad toggle value names both accepted values.
    EXPECT_NE(e.err.find("on"), std::string::npos);
    EXPECT_NE(e.err.find("off"), std::string::npos);
}

TEST(CommandLine, HelpAndVersionGoToStdoutWithZero)
{
    auto v = exits({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "karvo 0.1.0\n");
    EXPECT_EQ(exits({"-V"}).out, "karvo 0.1.0\n");

    auto h = exits({"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.out.find("One clipboard across all your computers"), std::string::npos);
    // Subcommands appear in their order, with their help texts.
    std::size_t pos = 0;
    for (const char* line : {"Run the tray app (the default)", "Run without a tray icon",
                             "Sign this device in. Prints the link to finish it in a browser",
                             "Sign this device out and remove it from the account",
                             "Show the account, this device and its peers",
                             "Put text on the clipboard of every device (reads stdin when no text is given)",
                             "Print this device's current clip", "Serve the mesh to a coding agent as an MCP server over stdio",
                             "Show or set what agents may do through `karvo mcp` on this device",
                             "Stop syncing until `resume`"}) {
        // Each search starts at the previous match, so a subcommand listed out of order makes the
        // search fail.
        auto at = h.out.find(line, pos);
        ASSERT_NE(at, std::string::npos) << line;
        pos = at;
    }
    // "help" alone prints the same text as --help, and "help daemon" the same as "daemon -h".
    EXPECT_EQ(exits({"help"}).out, h.out);
    auto sub = exits({"help", "daemon"});
    EXPECT_EQ(sub.status, 0);
    EXPECT_NE(sub.out.find("No desktop: keep an in-memory clipboard that `copy`/`paste` (and agents) use"), std::string::npos);
    EXPECT_EQ(exits({"daemon", "-h"}).out, sub.out);
    EXPECT_EQ(exits({"help", "nosuch"}).status, 2);

    // resume has no description line: its help starts with the usage.
    EXPECT_EQ(exits({"resume", "--help"}).out.rfind("Usage:", 0), 0u);
}

TEST(StatusOutput, SignedOutDeviceWithNoPeers)
{
    auto st = json::Value::parse(R"({"server":"https://s","device":"box","user":null,"peers":[],"paused":false,
        "login_url":null,"console_url":null,"error":null,"sent":0,"received":0,"agent_read":false,
        "agent_write":false,"last_agent_clip":null})");
    // A null user prints "(signed out)", and unpaused, errorless, agent-off status adds no sync,
    // error or agent-detail line.
    EXPECT_EQ(format_status(st),
              "server   https://s\n"
              "device   box\n"
              "account  (signed out)\n"
              "clips    0 sent, 0 received\n"
              "agents   read off, write off\n");
}

TEST(StatusOutput, EveryOptionalLineAndPeerPadding)
{
    auto st = json::Value::parse(R"({"server":"https://s","device":"box","user":"ana@example.com",
        "peers":[{"name":"laptop","os":"linux","online":true,"connected":true},
                 {"name":"a-name-of-thirty-characters-xx","os":"windows","online":true,"connected":false},
                 {"name":"caf\u00e9","os":"","online":false,"connected":false},
                 {"os":"linux","online":false}],
        "paused":true,"error":"sign-in link expired","sent":3,"received":12,"agent_read":true,
        "agent_write":false,"last_agent_clip":"Agent on build wrote to the clipboard at 14:05 UTC"})");
    // A peer's state reads "connected" when connected, else "online" or "offline"; a missing name
    // prints "?", the last agent clip is indented under the agents line, and a name longer than
    // the name column pushes the OS over with a single space.
    EXPECT_EQ(format_status(st),
              "server   https://s\n"
              "device   box\n"
              "account  ana@example.com\n"
              "sync     PAUSED\n"
              "clips    3 sent, 12 received\n"
              "error    sign-in link expired\n"
              "agents   read on, write off\n"
              "         Agent on build wrote to the clipboard at 14:05 UTC\n"
              "  laptop                   linux    connected\n"
              "  a-name-of-thirty-characters-xx windows  online\n"
              "  caf\u00e9                              offline\n"
              "  ?                        linux    offline\n");
    // Missing keys: dashes and JSON null counters.
    EXPECT_EQ(format_status(json::Value::object()),
              "server   -\ndevice   -\naccount  (signed out)\nclips    null sent, null received\nagents   read off, write off\n");
}
