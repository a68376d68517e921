// Relay fixtures shared by the relayed-path and NAT tests: a karvo-relay process, an address lookup
// the test fills in, and a mesh whose sockets live in a network namespace.
#pragma once

#include "discovery/netns.hpp"
#include "support/static_lookup.hpp"
#include "mesh/endpoint/relay_path.hpp"
#include "mesh/mesh.hpp"
#include "relay/address.hpp"
#include "support/support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace karvo::test {

using namespace std::chrono_literals;
namespace ep = mesh::endpoint;
namespace asio = boost::asio;
using udp = asio::ip::udp;

// Direct addresses as the test sets them.
using Lookup = StaticLookup;

// A karvo-relay in namespace `ns`, answering as `host`, killed by PID at the end.
class Relay {
public:
    Relay(const NetNamespace& ns, const TempDir& dir, std::uint16_t port, int run, const std::string& host)
    {
        auto out = dir / ("relay" + std::to_string(run) + ".out");
        err_ = dir / ("relay" + std::to_string(run) + ".err");
        proc_ = std::make_unique<Process>(
            std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", ns.name(), KARVO_RELAY_BIN, "--listen", "0.0.0.0",
                                     "--port", std::to_string(port), "--host", host, "--key",
                                     (dir / "relay.key").string()},
            RunOptions{}, err_, out);
        std::string line;
        bool up = eventually([&] {
            auto text = read_file(out);
            auto nl = text.find('\n');
            if (nl == std::string::npos) return false;
            line = text.substr(0, nl);
            return true;
        });
        if (!up) throw std::runtime_error("karvo-relay did not start: " + read_file(err_));
        auto a = relay::parse_address(line);
        if (!a) throw std::runtime_error("karvo-relay printed " + line);
        address = *a;
    }

    void stop()
    {
        proc_->signal(SIGTERM);
        if (!proc_->wait(10s)) proc_.reset();  // killed by PID
    }

    relay::RelayAddress address;

private:
    std::filesystem::path err_;
    std::unique_ptr<Process> proc_;
};

// A mesh whose sockets live in namespace `ns`: it is created, and its one runtime thread runs, on a
// thread that moved there first.
class Device {
public:
    Device(const NetNamespace& ns, const relay::RelayAddress& relay_at, std::shared_ptr<Lookup> lookup)
        : work_(ctx_.get_executor())
    {
        auto [tx, rx] = channel<mesh::Incoming>(mesh::incoming_capacity);
        incoming_ = std::make_unique<Receiver<mesh::Incoming>>(std::move(rx));
        std::promise<std::string> started;
        auto ready = started.get_future();
        thread_ = std::thread([&, tx = std::move(tx), started = std::move(started)]() mutable {
            ns.enter_on_this_thread();
            mesh::Options o;
            o.lan_discovery = false;
            o.endpoint.lookups = {lookup};
            ep::RelayConfig rc;
            rc.address = relay_at;
            rc.retry_min = 100ms;
            rc.retry_max = 1000ms;
            o.endpoint.relay = rc;
            auto m = mesh::Mesh::start(ctx_.get_executor(), key, std::move(tx), o);
            if (!m) {
                started.set_value(m.error().to_string());
                return;
            }
            mesh = *m;
            started.set_value("");
            ctx_.run();
        });
        auto err = ready.get();
        if (!err.empty()) {
            thread_.join();
            throw std::runtime_error(err);
        }
    }

    ~Device()
    {
        if (mesh) {
            // The mesh's own tasks (sends, read loops, the relay link and its client) all end.
            mesh->shutdown();
            auto ended = std::make_shared<std::promise<bool>>();
            auto all = ended->get_future();
            asio::co_spawn(ctx_, mesh->wait(5s), [ended](std::exception_ptr e, bool done) { ended->set_value(!e && done); });
            EXPECT_TRUE(all.wait_for(10s) == std::future_status::ready && all.get())
                << "mesh tasks were left running after shutdown";
        }
        work_.reset();
        // Everything ends on its own once the mesh is shut down; a stuck task is cut off.
        for (int i = 0; i < 500 && !ctx_.stopped(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(ctx_.stopped()) << "work was left running after the mesh shut down";
        ctx_.stop();
        thread_.join();
        mesh.reset();  // before the runtime it was made on
    }

    PublicKey pk() const { return key.public_key(); }

    std::optional<mesh::Incoming> next(std::chrono::seconds limit = 20s)
    {
        mesh::Incoming in;
        if (incoming_->receive_blocking(in, limit) != RecvStatus::ok) return std::nullopt;
        return in;
    }

    SecretKey key = SecretKey::generate();
    std::shared_ptr<mesh::Mesh> mesh;

private:
    asio::io_context ctx_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::unique_ptr<Receiver<mesh::Incoming>> incoming_;
    std::thread thread_;
};

inline mesh::ClipMsg clip(std::string text, std::string id = "0123456789abcdef01234567")
{
    return mesh::ClipMsg{std::move(id), "somewhere", 1700000000000, std::move(text), "user"};
}

// Makes the two devices one account.
inline void pair(Device& a, Device& b)
{
    a.mesh->set_peers({{b.pk(), "b"}});
    b.mesh->set_peers({{a.pk(), "a"}});
}

inline bool both_signed_in(const Device& a, const Device& b)
{
    return eventually([&] { return a.mesh->relay_connected() && b.mesh->relay_connected(); }, 20s);
}

// A veth pair between the relay's namespace and a device's: NET.1 on the relay's side, NET.2 on the
// device's, which gets a route to `relay_ip` only.
inline void link_to_relay(const NetNamespace& r, const NetNamespace& d, const std::string& name, const std::string& net,
                          const std::string& relay_ip)
{
    sh("ip link add " + name + "r type veth peer name " + name + "d");
    sh("ip link set " + name + "r netns " + r.name());
    sh("ip link set " + name + "d netns " + d.name());
    sh(r.exec("ip addr add " + net + ".1/24 dev " + name + "r"));
    sh(d.exec("ip addr add " + net + ".2/24 dev " + name + "d"));
    sh(r.exec("ip link set " + name + "r up"));
    sh(d.exec("ip link set " + name + "d up"));
    sh(d.exec("ip route add " + relay_ip + "/32 via " + net + ".1"));
}

}  // namespace karvo::test
