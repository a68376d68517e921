// Two hosts on one LAN: each device in a network namespace of its own, joined by a veth pair.
// Each host has its own stand-in coordination server on its loopback (devices speak plain http to
// loopback only), both knowing the same two devices, so the devices find each other over the LAN.
#include "../discovery/netns.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <unistd.h>

using namespace karvo;
using namespace karvo::test;
using namespace std::chrono_literals;

namespace {

struct Host {
    NetNamespace ns;
    fs::path dir;
    SecretKey key = SecretKey::generate();
    std::string name;
    std::unique_ptr<Process> coord, daemon;
    std::string url;

    Host(const TempDir& tmp, const std::string& n) : ns(n), dir(tmp / n), name(n) { fs::create_directories(dir); }

    RunResult in_ns(std::vector<std::string> argv, RunOptions o = {}) const
    {
        argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", ns.name()});
        return run(argv, o);
    }
    RunResult karvo(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {KARVO_BIN, "--state-dir", dir.string()});
        return in_ns(args);
    }

    void start_coord()
    {
        coord = std::make_unique<Process>(
            std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", ns.name(), KARVO_COORD_BIN, "--port", "0"},
            RunOptions{}, dir / "coord.log", dir / "coord.out");
        ASSERT_TRUE(eventually([&] { return read_file(dir / "coord.out").find('\n') != std::string::npos; }));
        auto out = read_file(dir / "coord.out");
        url = out.substr(0, out.find('\n'));
    }

    // Adds a device to this host's account; its token.
    std::string add(const Host& device) const
    {
        nlohmann::json body = {{"name", device.name}, {"os", "linux"}, {"pubkey", device.key.public_key().to_hex()}};
        auto r = in_ns({"/usr/bin/curl", "-s", "-H", "content-type: application/json", "-d", body.dump(), url + "/admin/device"});
        return nlohmann::json::parse(r.out)["token"];
    }

    void start_daemon(const std::string& token)
    {
        write_file(dir / "device.key", hex::encode(key.seed()));
        write_file(dir / "state.json", nlohmann::json{{"server", url}, {"token", token}}.dump());
        RunOptions o;
        o.env["KARVO_DEVICE_NAME"] = name;
        o.env["KARVO_LOG"] = "karvo=debug,warn";
        daemon = std::make_unique<Process>(
            std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", ns.name(), KARVO_BIN, "--state-dir", dir.string(),
                                     "daemon", "--headless"},
            o, dir / "daemon.log");
        ASSERT_TRUE(eventually([&] { return karvo({"status"}).status == 0; }, 20s)) << read_file(dir / "daemon.log");
    }

    ~Host()
    {
        if (daemon) {
            daemon->signal(SIGINT);
            daemon->wait(10s);
        }
    }
};

}  // namespace

TEST(LanE2e, TwoHostsJoinedByAVethPairSyncBothWays)
{
    TempDir tmp;
    Host a(tmp, "a"), b(tmp, "b");
    auto tag = std::to_string(::getpid() % 100000);
    auto va = "kva" + tag, vb = "kvb" + tag;
    ASSERT_EQ(sh("ip link add " + va + " type veth peer name " + vb), 0);
    sh("ip link set " + va + " netns " + a.ns.name());
    sh("ip link set " + vb + " netns " + b.ns.name());
    sh(a.ns.exec("ip addr add 10.77.0.1/24 dev " + va));
    sh(b.ns.exec("ip addr add 10.77.0.2/24 dev " + vb));
    sh(a.ns.exec("ip link set " + va + " up"));
    sh(b.ns.exec("ip link set " + vb + " up"));

    a.start_coord();
    b.start_coord();
    auto token_a = a.add(a);
    a.add(b);
    auto token_b = b.add(b);
    b.add(a);
    a.start_daemon(token_a);
    b.start_daemon(token_b);

    auto lists = [](const Host& h, const std::string& peer) {
        return h.karvo({"status"}).out.find("  " + peer + " ") != std::string::npos;
    };
    EXPECT_TRUE(eventually([&] { return lists(a, "b") && lists(b, "a"); }, 30s));

    EXPECT_EQ(a.karvo({"copy", "over the LAN"}).status, 0);
    EXPECT_TRUE(eventually([&] { return b.karvo({"paste"}).out == "over the LAN"; }, 30s)) << read_file(a.dir / "daemon.log");
    EXPECT_EQ(b.karvo({"copy", "and back"}).status, 0);
    EXPECT_TRUE(eventually([&] { return a.karvo({"paste"}).out == "and back"; }, 30s)) << read_file(b.dir / "daemon.log");
}
