// Hosts on one LAN for end-to-end tests: each device in a network namespace of its own with its own
// karvo-server on its loopback (plain http is for loopback only), both servers knowing both devices,
// the namespaces joined by a veth pair.
#pragma once

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "discovery/netns.hpp"
#include "support/procs.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <unistd.h>

namespace karvo::test {

struct Host {
    std::unique_ptr<NetNamespace> own_ns;
    const NetNamespace& ns;
    fs::path dir;
    SecretKey key = SecretKey::generate();
    std::string name;
    std::unique_ptr<ServerProc> server;
    std::unique_ptr<DaemonProc> daemon;
    std::string url;
    std::map<std::string, std::string> env;  // more environment for the daemon

    // In a network namespace of its own, or in one the test made (`in`).
    Host(const TempDir& tmp, const std::string& n) : Host(tmp, n, std::make_unique<NetNamespace>(n)) {}
    Host(const TempDir& tmp, const std::string& n, const NetNamespace& in) : ns(in), dir(tmp / n), name(n)
    {
        fs::create_directories(dir);
    }

    // The start of a command line that runs a program inside this host.
    std::vector<std::string> prefix() const { return {"/usr/sbin/ip", "netns", "exec", ns.name()}; }

    RunResult in_ns(std::vector<std::string> argv, RunOptions o = {}) const
    {
        auto p = prefix();
        argv.insert(argv.begin(), p.begin(), p.end());
        return run(argv, o);
    }
    RunResult karvo(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {KARVO_BIN, "--state-dir", dir.string()});
        return in_ns(args);
    }

    static constexpr const char* user = "dev@example.com";

    void start_server()
    {
        server = std::make_unique<ServerProc>(dir / "server", std::vector<std::string>{}, std::string{}, prefix());
        url = server->url();
        auto r = server->admin({"users", "add", user});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    // Signs a device in to this host's server through the device API (as `karvo login` would, with
    // the device's key) and the admin command line; its token.
    std::string add(const Host& device) const
    {
        auto post = [&](const std::string& path, const nlohmann::json& body) {
            auto r =
                in_ns({"/usr/bin/curl", "-s", "-H", "content-type: application/json", "-d", body.dump(), url + path});
            return nlohmann::json::parse(r.out, nullptr, false);
        };
        auto started = post("/api/v1/login/start",
                            {{"name", device.name}, {"os", "linux"}, {"pubkey", device.key.public_key().to_hex()}});
        EXPECT_TRUE(started.is_object() && started["url"].is_string()) << started.dump();
        if (!started.is_object() || !started["url"].is_string()) return {};
        server->approve(started["url"], user);
        auto polled = post("/api/v1/login/poll", {{"poll", started["poll"]}});
        EXPECT_EQ(polled["status"], "done") << polled.dump();
        return polled["token"].is_string() ? polled["token"].get<std::string>() : std::string();
    }

    // Starts the daemon signed in with `token`: on the in-memory clipboard, or on the desktop
    // clipboard of the X display given.
    void start_daemon(const std::string& token, const std::optional<std::string>& display = std::nullopt)
    {
        write_file(dir / "device.key", hex::encode(key.seed()));
        write_file(dir / "state.json", nlohmann::json{{"server", url}, {"token", token}}.dump());
        DaemonProc::Env daemon_env(env.begin(), env.end());
        daemon = std::make_unique<DaemonProc>(dir.parent_path(), name, std::move(daemon_env),
                                              DaemonProc::Launch{prefix(), display});
    }

    // Whether `karvo status` lists the peer.
    bool lists(const std::string& peer) const
    {
        return karvo({"status"}).out.find("  " + peer + " ") != std::string::npos;
    }

private:
    Host(const TempDir& tmp, const std::string& n, std::unique_ptr<NetNamespace> own)
        : own_ns(std::move(own)), ns(*own_ns), dir(tmp / n), name(n)
    {
        fs::create_directories(dir);
    }
};

// Joins two hosts by a veth pair, 10.77.0.1 and 10.77.0.2.
inline void join(const Host& a, const Host& b)
{
    auto tag = std::to_string(::getpid() % 100000);
    auto va = "kva" + tag, vb = "kvb" + tag;
    ASSERT_EQ(sh("ip link add " + va + " type veth peer name " + vb), 0);
    sh("ip link set " + va + " netns " + a.ns.name());
    sh("ip link set " + vb + " netns " + b.ns.name());
    sh(a.ns.exec("ip addr add 10.77.0.1/24 dev " + va));
    sh(b.ns.exec("ip addr add 10.77.0.2/24 dev " + vb));
    sh(a.ns.exec("ip link set " + va + " up"));
    sh(b.ns.exec("ip link set " + vb + " up"));
}

// Two hosts on one account, each knowing both devices, daemons running (on the displays, if given),
// and each listing the other.
inline void sign_in_both(Host& a, Host& b, const std::optional<std::string>& display_a = std::nullopt,
                         const std::optional<std::string>& display_b = std::nullopt)
{
    a.start_server();
    b.start_server();
    auto token_a = a.add(a);
    a.add(b);
    auto token_b = b.add(b);
    b.add(a);
    a.start_daemon(token_a, display_a);
    b.start_daemon(token_b, display_b);
    EXPECT_TRUE(eventually([&] { return a.lists(b.name) && b.lists(a.name); }, std::chrono::seconds(30)));
}

}  // namespace karvo::test
