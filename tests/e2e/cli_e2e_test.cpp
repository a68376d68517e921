// The real `karvo` and `karvo_tray` executables, as a user runs them.
#include "support/support.hpp"

#include <gtest/gtest.h>

using namespace karvo::test;

namespace {

// The whole message is compared in several tests, so its wording has to match the client's output
// exactly.
const std::string not_running = "karvo is not running (start the tray app or `karvo daemon`)";

RunResult run_karvo(std::vector<std::string> args, RunOptions options = {})
{
    // The binary path goes in front of the caller's arguments; emplace leaves any KARVO_STATE_DIR
    // or KARVO_LOG value the caller already set and adds a nullopt entry for each one that is
    // absent.
    args.insert(args.begin(), KARVO_BIN);
    options.env.emplace("KARVO_STATE_DIR", std::nullopt);
    options.env.emplace("KARVO_LOG", std::nullopt);
    return run(args, options);
}

}  // namespace

TEST(CliE2e, VersionHelpAndUsageErrors)
{
    auto v = run_karvo({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "karvo 0.1.0\n");

    // A usage error exits with status 2, unlike the runtime failures below, which exit with 1; the
    // message lists the allowed values {on,off}.
    auto bad = run_karvo({"agent", "--read", "maybe"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("{on,off}"), std::string::npos) << bad.err;

    // copy accepts at most one text argument, so two words are a usage error.
    EXPECT_EQ(run_karvo({"copy", "a", "b"}).status, 2);
    auto help = run_karvo({"help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Stop syncing until `resume`"), std::string::npos);
}

TEST(CliE2e, StatusCreatesTheStateDirAndReportsNoDaemonWithItsCause)
{
    TempDir tmp;
    auto dir = tmp / "not/yet";
    RunOptions o;
    // The state directory is two levels that do not exist yet; the test checks that status creates
    // them even though the command then fails.
    o.env["KARVO_STATE_DIR"] = dir.string();
    auto args = std::vector<std::string>{KARVO_BIN, "status"};
    auto r = run(args, o);
    EXPECT_EQ(r.status, 1);
    // With no control file, the cause reported is the operating system's "No such file" (error 2).
    EXPECT_EQ(r.err, "Error: " + not_running + "\n\nCaused by:\n    No such file or directory (os error 2)\n");
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_TRUE(r.out.empty());
}

TEST(CliE2e, StaleControlFileReadsAsNotRunningWithNoCause)
{
    TempDir tmp;
    int port = 9;  // the discard port: nothing listens there on a test machine
    // The token is 48 characters long, the same length a running daemon writes, so only the dead
    // port makes this file stale.
    write_file(tmp / "control.json", R"({"port":)" + std::to_string(port) + R"(,"token":")" + std::string(48, '0') + "\"}");
    auto r = run_karvo({"--state-dir", tmp.path().string(), "paste"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + not_running + "\n");

    // `copy` without a text reads standard input first, then fails the same way...
    RunOptions o;
    // Bytes that are not UTF-8 fail with the stream error instead of "not running", which proves
    // standard input is read before the daemon is contacted.
    o.input = "\xff\xfe not utf-8";
    auto c = run_karvo({"copy", "--state-dir", tmp.path().string()}, o);
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "Error: stream did not contain valid UTF-8\n");
    o.input = "fine";
    // Valid input gets past the read and then reaches the same not-running error as paste.
    EXPECT_EQ(run_karvo({"copy", "--state-dir", tmp.path().string()}, o).err, "Error: " + not_running + "\n");

    // ...but with no control file it fails before reading anything.
    TempDir empty;
    o.input = "\xff";
    auto n = run_karvo({"copy", "--state-dir", empty.path().string()}, o);
    EXPECT_EQ(n.status, 1);
    // Only the start is compared, because the cause text comes from the operating system; the
    // invalid byte is never reached.
    EXPECT_EQ(n.err.rfind("Error: " + not_running + "\n\nCaused by:", 0), 0u) << n.err;
}

TEST(CliE2e, UnusableStateDirFailsBeforeAnythingRuns)
{
    TempDir tmp;
    write_file(tmp / "file", "");
    // The parent path is a regular file, so creating the state directory fails with "Not a
    // directory" (error 20) before any subcommand runs.
    auto r = run_karvo({"--state-dir", (tmp / "file/sub").string(), "status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: creating " + (tmp / "file/sub").string() + "\n\nCaused by:\n    Not a directory (os error 20)\n");
}

TEST(CliE2e, NoSubcommandIsUpAndTheTrayIgnoresArguments)
{
    TempDir tmp;
    // Running with no subcommand must match `up` in status, stderr and stdout.
    auto none = run_karvo({"--state-dir", tmp.path().string()});
    auto up = run_karvo({"--state-dir", tmp.path().string(), "up"});
    EXPECT_EQ(none.status, up.status);
    EXPECT_EQ(none.err, up.err);
    EXPECT_EQ(none.out, up.out);

    RunOptions o;
    o.env["KARVO_STATE_DIR"] = tmp.path().string();
    // The tray binary is given a bogus flag and a subcommand, yet ends like `up` in the same
    // directory, so it does not parse its arguments.
    auto tray = run({KARVO_TRAY_BIN, "--bogus", "status"}, o);
    EXPECT_EQ(tray.err, up.err);
    EXPECT_EQ(tray.status, up.status);
}
