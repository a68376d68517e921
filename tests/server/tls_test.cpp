// HTTPS: a certificate from a (test) authority that devices trust through KARVO_CA_FILE, a
// self-signed certificate pinned in the server address, and a certificate reloaded on SIGHUP.
#include "fixture.hpp"

#include "api/api.hpp"
#include "tls.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

using namespace karvo;
using namespace karvo::test;
using namespace std::chrono_literals;

namespace {

// A test authority and certificates for 127.0.0.1 signed by it (openssl command line).
struct TestCa {
    fs::path dir;
    explicit TestCa(fs::path d) : dir(std::move(d))
    {
        fs::create_directories(dir);
        ok({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
            "/CN=karvo test CA", "-keyout", (dir / "ca.key").string(), "-out", (dir / "ca.pem").string()});
    }
    // A certificate for 127.0.0.1: NAME.pem and NAME.key.
    void issue(const std::string& name) const
    {
        auto key = (dir / (name + ".key")).string(), csr = (dir / (name + ".csr")).string(), pem = (dir / (name + ".pem")).string();
        auto ext = (dir / "ext.cnf").string();
        write_file(ext, "subjectAltName=IP:127.0.0.1\n");
        ok({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", key,
            "-out", csr});
        ok({"/usr/bin/openssl", "x509", "-req", "-in", csr, "-CA", (dir / "ca.pem").string(), "-CAkey", (dir / "ca.key").string(),
            "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", pem});
    }
    static void ok(const std::vector<std::string>& argv)
    {
        auto r = run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

void sign_in(DaemonProc& d, const ServerProc& server, const std::string& address)
{
    auto link = d.start_login(address);
    ASSERT_FALSE(link.empty());
    auto ok = server.admin({"pending", "approve", link, "--user", "ana"});
    ASSERT_EQ(ok.status, 0) << ok.err;
    auto r = d.finish_login();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Two daemons sign in to `address` and a clip goes from one to the other.
void two_devices_sync(const fs::path& dir, const ServerProc& server, const std::string& address,
                      std::map<std::string, std::optional<std::string>> env = {})
{
    DaemonProc a(dir, "a", env), b(dir, "b", env);
    sign_in(a, server, address);
    sign_in(b, server, address);
    EXPECT_TRUE(eventually([&] { return a.peer_names() == std::vector<std::string>{"b"}; }, 30s)) << a.log();
    ASSERT_EQ(a.karvo({"copy", "over https"}).status, 0);
    EXPECT_TRUE(eventually([&] { return b.karvo({"paste"}).out == "over https"; }, 20s)) << b.log();
}

TEST(ServerTls, DevicesTrustingATestAuthoritySignInAndSync)
{
    TempDir tmp;
    TestCa ca(tmp / "ca");
    ca.issue("server");
    ServerProc server(tmp / "server", {"--cert", (ca.dir / "server.pem").string(), "--key", (ca.dir / "server.key").string()});
    ASSERT_EQ(server.url().rfind("https://127.0.0.1:", 0), 0u) << server.log();
    ASSERT_EQ(server.admin({"users", "add", "ana"}).status, 0);

    // Without the authority the device refuses the server.
    DaemonProc stranger(tmp.path(), "stranger");
    auto refused = stranger.karvo({"login", "--server", server.url()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("could not reach the server"), std::string::npos) << refused.err;

    two_devices_sync(tmp.path(), server, server.url(), {{"KARVO_CA_FILE", (ca.dir / "ca.pem").string()}});

    // SIGHUP loads a new certificate for new connections.
    ca.issue("next");
    fs::copy_file(ca.dir / "next.pem", ca.dir / "server.pem", fs::copy_options::overwrite_existing);
    fs::copy_file(ca.dir / "next.key", ca.dir / "server.key", fs::copy_options::overwrite_existing);
    auto pin = server::spki_sha256((ca.dir / "next.pem").string());
    ASSERT_TRUE(pin);
    ::kill(server.pid(), SIGHUP);
    api::Api pinned(server.url() + "#" + *pin);
    EXPECT_TRUE(eventually([&] { return pinned.login_poll_blocking(std::string(64, '0')).has_value(); }, 10s)) << server.log();
}

TEST(ServerTls, ASelfSignedServerIsPinnedInItsAddress)
{
    TempDir tmp;
    ServerProc server(tmp / "server", {"--self-signed"});
    std::smatch m;
    ASSERT_TRUE(std::regex_match(server.url(), m, std::regex(R"((https://127\.0\.0\.1:\d+)#([0-9a-f]{64}))"))) << server.url();
    EXPECT_EQ(*server::spki_sha256(server.db() + ".cert.pem"), m[2].str());
    ASSERT_EQ(server.admin({"users", "add", "ana"}).status, 0);

    // A wrong pin, and the address without its pin (no authority vouches for it), are refused.
    for (auto wrong : {m[1].str() + "#" + std::string(64, 'e'), m[1].str()}) {
        auto r = api::Api(wrong).login_start_blocking(std::string(64, 'a'), "x");
        EXPECT_FALSE(r) << wrong;
    }
    auto plain = api::Api("http://127.0.0.1:1#" + m[2].str()).login_start_blocking(std::string(64, 'a'), "x");
    ASSERT_FALSE(plain);
    EXPECT_NE(plain.error().message().find("a pinned key needs an https server address"), std::string::npos);

    two_devices_sync(tmp.path(), server, server.url());
}

}  // namespace
