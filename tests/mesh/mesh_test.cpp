// The mesh manager over real endpoints: who may connect, what is read, what is sent where.
#include "mesh/co_assert.hpp"
#include "mesh/harness.hpp"
#include "base/log.hpp"
#include "mesh/mesh.hpp"

#include <gtest/gtest.h>

using namespace karvo;
using namespace karvo::test;

namespace {

struct MeshNode {
    SecretKey key = SecretKey::generate();
    std::shared_ptr<mesh::Mesh> mesh;
    std::shared_ptr<Receiver<mesh::Incoming>> incoming;
    PublicKey pk() const { return key.public_key(); }
};

MeshNode start_mesh(Net& net, std::chrono::milliseconds dial_limit = 3000ms)
{
    MeshNode n;
    auto [tx, rx] = channel<mesh::Incoming>(mesh::incoming_capacity);
    mesh::Options o;
    o.lan_discovery = false;
    o.dial_limit = dial_limit;
    o.endpoint.bind_v4 = asio::ip::make_address("127.0.0.1");
    o.endpoint.lookups = {net.lookup};
    auto m = mesh::Mesh::start(net.executor(), n.key, std::move(tx), o);
    if (!m) throw std::runtime_error(m.error().to_string());
    n.mesh = *m;
    n.incoming = std::make_shared<Receiver<mesh::Incoming>>(std::move(rx));
    for (auto& l : n.mesh->local_endpoints())
        if (l.address().is_v4()) net.lookup->set(n.pk(), {udp::endpoint(asio::ip::make_address("127.0.0.1"), l.port())});
    return n;
}

mesh::ClipMsg clip(std::string text, std::string origin = "somewhere")
{
    return mesh::ClipMsg{"0123456789abcdef01234567", std::move(origin), 1700000000000, std::move(text), "user"};
}

asio::awaitable<std::optional<mesh::Incoming>> next(const MeshNode& n, std::chrono::milliseconds limit = 5000ms)
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (auto v = n.incoming->try_receive()) co_return v;
        co_await sleep_for(2ms);
    }
    co_return std::nullopt;
}

}  // namespace

TEST(Mesh, OnlyAllowedKeysConnectAndClipsCarryTheAllowListName)
{
    Net net;
    auto a = start_mesh(net);
    auto b = net.node();
    auto failure = net.run([&]() -> asio::awaitable<void> {
        // Not on the list: refused with 2 "not allowed" right after the handshake.
        // (The close may even beat the dialler's own confirmation of the handshake.)
        auto refused = co_await b.ep->connect(a.pk());
        if (refused) {
            EXPECT_TRUE(co_await eventually([&] { return refused->is_closed(); }));
            auto why = refused->close_reason().value_or(ep::CloseReason{});
            EXPECT_TRUE(why.by_peer);
            EXPECT_EQ(why.code, mesh::close_not_allowed);
            EXPECT_EQ(why.reason, "not allowed");
        } else {
            EXPECT_NE(refused.error().to_string().find("not allowed"), std::string::npos) << refused.error().to_string();
        }

        a.mesh->set_peers({{b.pk(), "bee"}});
        auto c = co_await b.ep->connect(a.pk());
        CO_ASSERT(c);
        // The sender's own origin does not matter: the allow-list names it.
        CO_ASSERT(co_await c->send_uni(bytes(mesh::encode(clip("one", "liar")))));
        // A stream over the limit and bad clips are dropped; the next stream is still read.
        CO_ASSERT(co_await c->send_uni(bytes(std::string(mesh::read_limit + 1, ' '))));
        CO_ASSERT(co_await c->send_uni(bytes(R"({"id":"a","origin":"o","created_at":1,"text":"t"})")));
        CO_ASSERT(co_await c->send_uni(bytes(mesh::encode(clip("two")) + "x")));
        CO_ASSERT(co_await c->send_uni(bytes(mesh::encode(clip("three")) + std::string(mesh::read_limit - mesh::encode(clip("three")).size(), ' '))));
        auto first = co_await next(a);
        CO_ASSERT(first);
        EXPECT_EQ(first->first, "bee");
        EXPECT_EQ(first->second.text, "one");
        auto second = co_await next(a);
        CO_ASSERT(second);
        EXPECT_EQ(second->second.text, "three");  // exactly the limit is read
        EXPECT_TRUE(co_await eventually([&] { return a.mesh->is_connected(b.pk()); }));

        // Dropped from the list: the connection closes with 1 "removed".
        a.mesh->set_peers({});
        CO_ASSERT(co_await eventually([&] { return c->is_closed(); }));
        EXPECT_EQ(c->close_reason()->code, mesh::close_removed);
        EXPECT_EQ(c->close_reason()->reason, "removed");
        EXPECT_FALSE(a.mesh->is_connected(b.pk()));
        a.mesh->shutdown();
    });
    EXPECT_EQ(failure, "");
}

TEST(Mesh, SendsByNameAndByBroadcastAndRedialsAfterAClose)
{
    Net net;
    auto a = start_mesh(net);
    auto b = start_mesh(net);
    auto c = start_mesh(net);
    auto failure = net.run([&]() -> asio::awaitable<void> {
        a.mesh->set_peers({{b.pk(), "twin"}, {c.pk(), "twin"}});
        b.mesh->set_peers({{a.pk(), "alpha"}});
        c.mesh->set_peers({{a.pk(), "alpha"}});
        EXPECT_FALSE(a.mesh->send_to("Twin", clip("case differs")));
        EXPECT_TRUE(a.mesh->send_to("twin", clip("to both")));
        for (auto* n : {&b, &c}) {
            auto got = co_await next(*n);
            CO_ASSERT(got);
            EXPECT_EQ(got->first, "alpha");
            EXPECT_EQ(got->second.text, "to both");
        }
        // Two clips on one connection keep their order; the reply goes back on the same connection.
        a.mesh->broadcast(clip("x1"));
        auto x1 = co_await next(b);
        CO_ASSERT(x1);
        a.mesh->broadcast(clip("x2"));
        auto x2 = co_await next(b);
        CO_ASSERT(x2);
        EXPECT_EQ(x1->second.text, "x1");
        EXPECT_EQ(x2->second.text, "x2");
        b.mesh->broadcast(clip("back"));
        auto back = co_await next(a);
        CO_ASSERT(back);
        EXPECT_EQ(back->first, "twin");
        EXPECT_TRUE(a.mesh->is_connected(b.pk()));

        // The peer goes away: the entry goes stale, and the next send dials anew.
        b.mesh->set_peers({});
        CO_ASSERT(co_await eventually([&] { return !a.mesh->is_connected(b.pk()); }));
        b.mesh->set_peers({{a.pk(), "alpha"}});
        a.mesh->send_to("twin", clip("again"));
        auto again = co_await next(b);
        CO_ASSERT(again);
        EXPECT_EQ(again->second.text, "again");
        for (auto* n : {&a, &b, &c}) n->mesh->shutdown();
    });
    EXPECT_EQ(failure, "");
}

TEST(Mesh, DevicesDiallingEachOtherAtOnceBothDeliver)
{
    Net net;
    auto a = start_mesh(net);
    auto b = start_mesh(net);
    auto failure = net.run([&]() -> asio::awaitable<void> {
        a.mesh->set_peers({{b.pk(), "bee"}});
        b.mesh->set_peers({{a.pk(), "ay"}});
        a.mesh->broadcast(clip("from a"));
        b.mesh->broadcast(clip("from b"));
        auto at_b = co_await next(b);
        auto at_a = co_await next(a);
        CO_ASSERT(at_a && at_b);
        EXPECT_EQ(at_a->second.text, "from b");
        EXPECT_EQ(at_b->second.text, "from a");
        a.mesh->shutdown();
        b.mesh->shutdown();
    });
    EXPECT_EQ(failure, "");
}

TEST(Mesh, AnOfflineDeviceCostsOneDialUpToTheLimit)
{
    std::mutex m;
    std::vector<std::string> lines;
    log::install(*log::Filter::parse("karvo=debug,off"));
    log::set_extra_sink([&](const std::string& line) {
        std::lock_guard lock(m);
        lines.push_back(line);
    });
    Net net;
    auto a = start_mesh(net, 300ms);
    auto failure = net.run([&]() -> asio::awaitable<void> {
        auto offline = SecretKey::generate().public_key();
        net.lookup->set(offline, {udp::endpoint(asio::ip::make_address("127.0.0.1"), 9)});
        a.mesh->set_peers({{offline, "gone"}});
        auto t0 = std::chrono::steady_clock::now();
        a.mesh->broadcast(clip("lost"));
        co_await sleep_for(600ms);
        EXPECT_FALSE(a.mesh->is_connected(offline));
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
        a.mesh->shutdown();
    });
    EXPECT_EQ(failure, "");
    log::set_extra_sink({});
    std::lock_guard lock(m);
    auto found = std::find(lines.begin(), lines.end(),
                           "DEBUG karvo::mesh: send failed: dial timed out: deadline has elapsed peer=gone");
    EXPECT_NE(found, lines.end()) << ::testing::PrintToString(lines);
}
