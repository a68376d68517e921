/*
 * Tests the device's local state handling. The state directory is created along with any missing
 * parents. The secret key file holds 64 hex digits with mode 0600, is reloaded on later runs, and
 * is never overwritten when it is bad. state.json (Enrollment) and control.json (Control) are
 * strict JSON files, and their errors name the file and escape raw bytes. Further tests cover the
 * order of sources for the device name, write_private's write to a temporary file followed by a
 * rename, and the OS label.
 */
#include "base/hex.hpp"
#include "state/state.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace karvo;
using karvo::test::read_file;
using karvo::test::TempDir;
using karvo::test::write_file;

TEST(StateDir, CreatesMissingParentsAndReportsFailure)
{
    TempDir tmp;
    // All three missing levels, a, b and c, are created in one call.
    auto d = state::dir(tmp / "a/b/c");
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_TRUE(std::filesystem::is_directory(*d));
    EXPECT_TRUE(state::dir(*d));  // an existing directory is fine

    write_file(tmp / "file", "x");
    auto bad = state::dir(tmp / "file/sub");
    ASSERT_FALSE(bad);
    // A path under a regular file cannot be created. The top message names the path, and a second
    // link in the chain carries the cause.
    EXPECT_EQ(bad.error().message(), "creating " + (tmp / "file/sub").string());
    EXPECT_EQ(bad.error().chain().size(), 2u);
}

TEST(SecretKey, CreatedOnceAsSixtyFourHexDigitsAndReloaded)
{
    TempDir tmp;
    auto k1 = state::secret_key(tmp.path());
    ASSERT_TRUE(k1) << k1.error().to_string();
    auto text = read_file(tmp / "device.key");
    // 64 hex digits encode the 32-byte seed.
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text, hex::encode(k1->seed()));
    // The key is written to device.tmp and then renamed, so no temporary file remains.
    EXPECT_FALSE(std::filesystem::exists(tmp / "device.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "device.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto k2 = state::secret_key(tmp.path());
    ASSERT_TRUE(k2);
    // The second call loads the existing file instead of generating a new key, so the public keys
    // match.
    EXPECT_EQ(k2->public_key(), k1->public_key());
}

TEST(SecretKey, AcceptsLineBreakAndUpperCase)
{
    TempDir tmp;
    auto key = SecretKey::generate();
    auto hex = hex::encode(key.seed());
    // Three variants are tried: a trailing newline, leading spaces with CRLF, and, in place of the
    // empty string, the same digits in upper case. Each must load the same key.
    for (std::string variant : {hex + "\n", "  " + hex + "\r\n", std::string()}) {
        if (variant.empty())
            for (char c : hex) variant += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        write_file(tmp / "device.key", variant);
        auto k = state::secret_key(tmp.path());
        ASSERT_TRUE(k) << variant;
        EXPECT_EQ(k->public_key(), key.public_key());
    }
}

TEST(SecretKey, CorruptOrUnreadableKeyFailsAndIsNeverReplaced)
{
    TempDir tmp;
    auto path = tmp / "device.key";
    auto hex = hex::encode(SecretKey::generate().seed());
    struct Case {
        std::string content;
        std::string message;
    };
    const Case cases[] = {
        {hex.substr(0, 62), path.string() + " is corrupt"},
        {hex + "ab", path.string() + " is corrupt"},
        {hex.substr(0, 63) + "g", path.string() + " is corrupt"},
        {hex.substr(0, 63), path.string() + " is corrupt"},
        {"", path.string() + " is corrupt"},
        {hex.substr(0, 62) + "\xff\xfe", path.string() + " is not UTF-8 text"},
    };
    for (const auto& c : cases) {
        write_file(path, c.content);
        auto k = state::secret_key(tmp.path());
        ASSERT_FALSE(k) << c.content;
        EXPECT_EQ(k.error().message(), c.message);
        // After a failure the file still holds exactly what was written, so a bad key is never
        // replaced by a new one.
        EXPECT_EQ(read_file(path), c.content);
    }
    // A key that exists but cannot be read (here: a directory) is an error naming the file.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    auto k = state::secret_key(tmp.path());
    ASSERT_FALSE(k);
    // A directory at the key's path cannot be read. The error names the path, and the directory is
    // left in place.
    EXPECT_EQ(k.error().message(), "reading " + path.string());
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST(Enrollment, LoadsDefaultsBomExtrasAndRejectsDuplicates)
{
    TempDir tmp;
    auto e = state::Enrollment::load(tmp.path());
    ASSERT_TRUE(e);
    // A missing state.json loads as the default Enrollment.
    EXPECT_EQ(*e, state::Enrollment{});

    struct Case {
        std::string text;
        std::optional<state::Enrollment> expect;  // nullopt: an error
        std::string error_part;
    };
    // Fields in order: server, token, paused, agent_read, agent_write, as the saved layout further
    // down also shows.
    state::Enrollment full{"http://127.0.0.1:9", "tok", true, true, false};
    const Case cases[] = {
        {"{}", state::Enrollment{}, ""},
        {"\xEF\xBB\xBF{\"paused\":true}", state::Enrollment{std::nullopt, std::nullopt, true, false, false}, ""},
        {R"({"server":"http://127.0.0.1:9","token":"tok","paused":true,"agent_read":true,"extra":[1]})", full, ""},
        {R"({"server":null,"token":null})", state::Enrollment{}, ""},
        {R"({"token":"a","token":"b"})", std::nullopt, "duplicate field `token`"},
        {R"({"paused":"yes"})", std::nullopt, "`paused`"},
        {R"({"server":5})", std::nullopt, "`server`"},
        {"not json", std::nullopt, ""},
        {"[]", std::nullopt, "expected struct Enrollment"},
    };
    for (const auto& c : cases) {
        write_file(tmp / "state.json", c.text);
        auto r = state::Enrollment::load(tmp.path());
        if (c.expect) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
            EXPECT_EQ(*r, *c.expect) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            // Every rejection has the same top message naming the file; the specific reason is
            // found only in the full chain.
            EXPECT_EQ(r.error().message(), (tmp / "state.json").string() + " is not valid");
            EXPECT_NE(r.error().to_string().find(c.error_part), std::string::npos) << r.error().to_string();
        }
    }
}

// A corrupt file is named, and the junk bytes the parser quotes are escaped, never written as they are.
TEST(StateFiles, ACorruptFileIsNamedAndItsBytesEscaped)
{
    TempDir tmp;
    const std::string junk = "\xff\xfe\x1b[2J{";
    // The same junk goes through both loaders, so both file types share the escaping.
    for (auto name : {"state.json", "control.json"}) {
        write_file(tmp / name, junk);
        auto text = std::string(name) == "state.json" ? state::Enrollment::load(tmp.path()).error().to_string()
                                                       : state::Control::load(tmp.path()).error().to_string();
        EXPECT_TRUE(text.starts_with((tmp / name).string() + " is not valid: ")) << text;
        for (char raw : {'\x01', '\x1b', '\xff', '\xfe'}) EXPECT_EQ(text.find(raw), std::string::npos) << text;
        // Raw bytes such as 0xff appear in the message only as the text \xff.
        EXPECT_NE(text.find("\\xff"), std::string::npos) << text;
    }
}

TEST(Enrollment, SavesThePrettyLayoutAndDropsUnknownKeys)
{
    TempDir tmp;
    // "extra" is unknown and is dropped on save, while agent_write is kept.
    write_file(tmp / "state.json", R"({"extra":1,"agent_write":true})");
    auto e = *state::Enrollment::load(tmp.path());
    e.token = "t\"1";
    ASSERT_TRUE(e.save(tmp.path()));
    // Saved with a two-space indent, the quote in the token escaped, null for an unset server, and
    // no trailing newline.
    EXPECT_EQ(read_file(tmp / "state.json"),
              "{\n  \"server\": null,\n  \"token\": \"t\\\"1\",\n  \"paused\": false,\n  \"agent_read\": false,\n"
              "  \"agent_write\": true\n}");
    EXPECT_FALSE(std::filesystem::exists(tmp / "state.tmp"));
    EXPECT_EQ(*state::Enrollment::load(tmp.path()), e);
    // With no server set, origin falls back to default_server.
    EXPECT_EQ(e.origin(), std::string(state::default_server()));
    e.server = "http://127.0.0.1:1";
    EXPECT_EQ(e.origin(), "http://127.0.0.1:1");
}

TEST(Control, LoadRequiresBothKeysAndReportsAMissingDaemon)
{
    TempDir tmp;
    auto none = state::Control::load(tmp.path());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), std::string(state::not_running));
    // A missing control.json reports not_running as the top message, with the underlying cause as
    // a second link.
    EXPECT_EQ(none.error().chain().size(), 2u);

    state::Control c{4242, std::string(48, 'a')};
    ASSERT_TRUE(state::write_private(tmp / "control.json", c.to_json()));
    // Control is written as compact one-line JSON, unlike Enrollment's indented layout.
    EXPECT_EQ(read_file(tmp / "control.json"), R"({"port":4242,"token":")" + std::string(48, 'a') + "\"}");
    auto back = state::Control::load(tmp.path());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->port, 4242);

    // Both keys are required, an unknown extra key alone does not cause a failure, and a port of
    // 70000 is rejected as outside the port range.
    for (auto [text, part] : {std::pair{R"({"port":1})", "missing field `token`"},
                              std::pair{R"({"token":"x","extra":0})", "missing field `port`"},
                              std::pair{R"({"port":70000,"token":"x"})", "`port`"}}) {
        write_file(tmp / "control.json", text);
        auto r = state::Control::load(tmp.path());
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().to_string().find(part), std::string::npos) << r.error().to_string();
    }
}

TEST(DeviceName, FirstSourceWithAValueDecides)
{
    TempDir tmp;
    // The padding around the name in the file is trimmed away.
    write_file(tmp / "hostname", "  filehost \n");
    struct Case {
        std::optional<std::string> karvo_name, computername;
        bool file;
        std::optional<std::string> command;
        std::string expect;
    };
    // The sources are asked in order: KARVO_DEVICE_NAME, COMPUTERNAME, the hostname file, then the
    // command. The first one that holds valid text decides, and "device" is the fallback. A blank
    // value that is set still decides and gives "device", while invalid UTF-8 passes on to the
    // next source.
    const Case cases[] = {
        {"  my laptop ", "PC", true, "cmd", "my laptop"},
        {"   ", "PC", true, "cmd", "device"},  // set but blank: later sources are not asked
        {std::nullopt, " PC ", true, "cmd", "PC"},
        {std::string("\xff"), "PC", true, "cmd", "PC"},  // not valid Unicode: next source
        {std::nullopt, std::nullopt, true, "cmd", "filehost"},
        {std::nullopt, std::nullopt, false, "cmdhost\n", "cmdhost"},
        {std::nullopt, std::nullopt, false, std::nullopt, "device"},
        {std::nullopt, std::nullopt, false, "\n", "device"},
    };
    for (const auto& c : cases) {
        state::NameSources s;
        s.env = [&](const char* var) -> std::optional<std::string> {
            // Any variable other than KARVO_DEVICE_NAME gets the case's computername value.
            return std::string(var) == "KARVO_DEVICE_NAME" ? c.karvo_name : c.computername;
        };
        s.hostname_file = c.file ? tmp / "hostname" : tmp / "absent";
        s.hostname_command = [&] { return c.command; };
        EXPECT_EQ(state::device_name(s), c.expect);
    }
}

TEST(WritePrivate, ReplacesWholeAndNeverLeavesAHalfWrittenTarget)
{
    TempDir tmp;
    auto target = tmp / "state.json";
    ASSERT_TRUE(state::write_private(target, "old"));

    // A process that dies between the write and the rename leaves the old target.
    pid_t pid = ::fork();
    if (pid == 0) {
        (void)state::write_private(target, "new", [] { ::_exit(0); });
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // Status 0 proves the hook ran, so the child really died partway through.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(target), "old");
    // The temporary file sits next to the target as state.tmp and holds the unfinished write.
    EXPECT_EQ(read_file(tmp / "state.tmp"), "new");

    // The next write truncates the leftover and completes; the file is private.
    ::chmod((tmp / "state.tmp").c_str(), 0644);
    ASSERT_TRUE(state::write_private(target, "newer"));
    EXPECT_EQ(read_file(target), "newer");
    EXPECT_FALSE(std::filesystem::exists(tmp / "state.tmp"));
    struct stat st {};
    ::stat(target.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A temporary path that cannot be written (a directory there) fails and keeps the target.
    std::filesystem::create_directory(tmp / "state.tmp");
    // With a directory sitting at state.tmp the write fails, and the target keeps its earlier
    // content.
    EXPECT_FALSE(state::write_private(target, "lost"));
    EXPECT_EQ(read_file(target), "newer");
}

// On Linux the label is "linux".
TEST(Os, LabelIsThePlatformsOwn) { EXPECT_EQ(state::os_label(), "linux"); }
