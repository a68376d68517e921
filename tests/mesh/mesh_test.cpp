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

// `every_loopback`: listens on all of 127/8 (inside the test's namespace), and the lookup gives three
// of its addresses, so a dialler races three handshakes and abandons two.
MeshNode start_mesh(Net& net, std::chrono::milliseconds dial_limit = 3000ms, bool every_loopback = false,
                    const std::function<void(mesh::Options&)>& tweak = {})
{
    MeshNode n;
    auto [tx, rx] = channel<mesh::Incoming>(mesh::incoming_capacity);
    mesh::Options o;
    o.lan_discovery = false;
    o.dial_limit = dial_limit;
    o.endpoint.bind_v4 = asio::ip::make_address(every_loopback ? "0.0.0.0" : "127.0.0.1");
    o.endpoint.lookups = {net.lookup};
    if (tweak) tweak(o);
    auto m = mesh::Mesh::start(net.executor(), n.key, std::move(tx), o);
    if (!m) throw std::runtime_error(m.error().to_string());
    n.mesh = *m;
    n.incoming = std::make_shared<Receiver<mesh::Incoming>>(std::move(rx));
    for (auto& l : n.mesh->local_endpoints()) {
        if (!l.address().is_v4()) continue;
        std::vector<udp::endpoint> at;
        for (auto* a : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
            at.emplace_back(asio::ip::make_address(a), l.port());
            if (!every_loopback) break;
        }
        net.lookup->set(n.pk(), at);
    }
    return n;
}

// The log lines written while it lives, at the filter given.
class LogLines {
public:
    explicit LogLines(const std::string& filter)
    {
        log::install(*log::Filter::parse(filter));
        log::set_extra_sink([this](const std::string& line) {
            std::lock_guard lock(m_);
            lines_.push_back(line);
        });
    }
    ~LogLines() { log::set_extra_sink({}); }
    std::vector<std::string> take()
    {
        log::set_extra_sink({});
        std::lock_guard lock(m_);
        return std::move(lines_);
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
};

// Shuts a mesh down; it must see all of its tasks end.
asio::awaitable<void> stop(MeshNode& n)
{
    n.mesh->shutdown();
    EXPECT_TRUE(co_await n.mesh->wait(5s)) << n.mesh->tasks() << " tasks left after shutdown";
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
        // (The reader stops that stream part way: its sender's result does not matter.)
        [[maybe_unused]] auto stopped = co_await c->send_uni(bytes(std::string(mesh::read_limit + 1, ' ')));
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
        co_await stop(a);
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
        co_await stop(a);
        co_await stop(b);
        co_await stop(c);
    });
    EXPECT_EQ(failure, "");
}

// A connection carries a bounded number of clips from each side (the QUIC library keeps every stream
// the peer opened until the connection ends); then sends move to a fresh connection, in order, and
// the retired one closes once idle.
TEST(Mesh, AConnectionCarriesABoundedNumberOfClipsThenSendsMoveOn)
{
    Net net;
    auto few = [](mesh::Options& o) {
        o.streams_per_connection = 3;
        o.endpoint.limits.idle_timeout = 1000ms;
    };
    auto a = start_mesh(net, 3000ms, false, few);
    auto b = start_mesh(net, 3000ms, false, few);
    LogLines lines("karvo::mesh=info");
    auto failure = net.run([&]() -> asio::awaitable<void> {
        a.mesh->set_peers({{b.pk(), "b"}});
        b.mesh->set_peers({{a.pk(), "a"}});
        for (int i = 0; i < 7; ++i) {
            a.mesh->broadcast(clip("clip " + std::to_string(i)));
            auto got = co_await next(b);
            CO_ASSERT(got);
            EXPECT_EQ(got->second.text, "clip " + std::to_string(i));
        }
        // b answers on the connection a uses now.
        b.mesh->broadcast(clip("back"));
        auto back = co_await next(a);
        CO_ASSERT(back);
        EXPECT_EQ(back->second.text, "back");
        EXPECT_TRUE(a.mesh->is_connected(b.pk()));
        co_await stop(a);
        co_await stop(b);
    });
    EXPECT_EQ(failure, "");
    int dialled = 0;
    for (const auto& l : lines.take()) dialled += l.find(": connected") != std::string::npos;
    EXPECT_EQ(dialled, 3) << "clips 0-2, 3-5 and 6 each on a connection of their own";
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
        co_await stop(a);
        co_await stop(b);
    });
    EXPECT_EQ(failure, "");
}

TEST(Mesh, AbandonedHandshakesNeverHideTheLiveConnection)
{
    // The dialler races a handshake on each of three addresses and closes the two that lose; the
    // acceptor completes those too. After clips both ways each side must still hold the connection
    // the other uses, once the losers are gone. Several pairs, as the order of the handshakes varies.
    Net net;
    std::vector<std::pair<MeshNode, MeshNode>> pairs;
    for (int i = 0; i < 4; ++i) pairs.emplace_back(start_mesh(net, 3000ms, true), start_mesh(net, 3000ms, true));
    auto failure = net.run([&]() -> asio::awaitable<void> {
        for (auto& [a, b] : pairs) {
            a.mesh->set_peers({{b.pk(), "bee"}});
            b.mesh->set_peers({{a.pk(), "ay"}});
            a.mesh->broadcast(clip("to b"));
            auto at_b = co_await next(b);
            CO_ASSERT(at_b);
            b.mesh->broadcast(clip("to a"));
            auto at_a = co_await next(a);
            CO_ASSERT(at_a);
            // Left running: the dialler's read loop and the acceptor's handler, one each; the
            // abandoned handshakes have ended.
            EXPECT_TRUE(co_await eventually([&] { return a.mesh->tasks() == 1 && b.mesh->tasks() == 1; }))
                << a.mesh->tasks() << " and " << b.mesh->tasks() << " tasks";
            EXPECT_TRUE(a.mesh->is_connected(b.pk()));
            EXPECT_TRUE(b.mesh->is_connected(a.pk()));
        }
        for (auto& [a, b] : pairs) {
            co_await stop(a);
            co_await stop(b);
        }
    });
    EXPECT_EQ(failure, "");
}

namespace {

// Texts under the clip limit whose JSON encoding is longer than a version 1 reader takes.
std::vector<std::pair<std::string, std::string>> escape_heavy_texts()
{
    std::string json = "[\n";
    for (int i = 0; json.size() < 250000; ++i)
        json += R"(  {"name": "item-)" + std::to_string(i) + R"(", "tags": ["a", "b"], "path": "C:\\dir\\file"},)" "\n";
    std::string code;
    while (code.size() < 240000) code += "\tprintf(\"%s\\t\\\"%d\\\"\\n\", name, value); /* \"quoted\" */\n";
    return {{"250 KB of JSON", json}, {"240 KB of C", code}, {"150 KB of quotes", std::string(150000, '"')}};
}

}  // namespace

TEST(Mesh, TextsLongOnceEscapedArriveWholeOrTheSenderSaysWhy)
{
    LogLines log_lines("karvo=info,off");
    Net net;
    auto a = start_mesh(net);
    auto b = start_mesh(net);
    // A device of the first protocol version: it reads at most 266,240 bytes per stream.
    auto old = net.node([](ep::Config& cfg) { cfg.alpn = {std::string(mesh::alpn_v1)}; });
    auto texts = escape_heavy_texts();
    auto failure = net.run([&]() -> asio::awaitable<void> {
        a.mesh->set_peers({{b.pk(), "bee"}});
        b.mesh->set_peers({{a.pk(), "ay"}});
        for (auto& [what, text] : texts) {
            // (No SCOPED_TRACE: the coroutine may resume on another thread.)
            EXPECT_LT(text.size(), mesh::max_text) << what;
            EXPECT_GT(mesh::encode(clip(text)).size(), mesh::read_limit_v1) << what;
            a.mesh->broadcast(clip(text));
            auto got = co_await next(b, 10000ms);
            CO_ASSERT(got);
            EXPECT_TRUE(got->second.text == text) << what << " arrived with " << got->second.text.size() << " bytes";
        }
        // The worst case: every byte escaped to six.
        auto worst = clip(std::string(mesh::max_text, '\x01'));
        EXPECT_LE(mesh::encode(worst).size(), mesh::read_limit);
        a.mesh->broadcast(worst);
        auto got = co_await next(b, 10000ms);
        CO_ASSERT(got);
        EXPECT_EQ(got->second.text.size(), mesh::max_text);
        EXPECT_TRUE(a.mesh->take_undelivered().empty());

        // The older device gets what it can read; for the rest the sender says why.
        a.mesh->set_peers({{b.pk(), "bee"}, {old.pk(), "old"}});
        a.mesh->send_to("old", clip("small"));
        auto conn = co_await old.next_incoming();
        EXPECT_EQ(conn.protocol(), mesh::alpn_v1);
        auto stream = co_await conn.accept_uni();
        CO_ASSERT_OK(stream);
        auto bytes = co_await stream->read_to_end(mesh::read_limit_v1);
        CO_ASSERT_OK(bytes);
        auto small = mesh::decode(*bytes);
        CO_ASSERT_OK(small);
        EXPECT_EQ(small->text, "small");
        auto big = clip(texts.back().second);
        big.id = "00000000000000000000000b";
        a.mesh->send_to("old", big);
        std::vector<mesh::Undelivered> refused;
        EXPECT_TRUE(co_await eventually([&] {
            for (auto& u : a.mesh->take_undelivered()) refused.push_back(u);
            return !refused.empty();
        }));
        CO_ASSERT(refused.size() == 1);
        EXPECT_EQ(refused[0].peer, "old");
        EXPECT_EQ(refused[0].clip_id, big.id);
        EXPECT_EQ(refused[0].encoded_bytes, mesh::encode(big).size());
        EXPECT_EQ(refused[0].peer_limit, mesh::read_limit_v1);
        co_await stop(a);
        co_await stop(b);
    });
    EXPECT_EQ(failure, "");
    auto lines = log_lines.take();
    auto warned = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("WARN karvo::mesh: clip not sent: too large once encoded") != std::string::npos &&
               l.find("peer=old") != std::string::npos;
    });
    EXPECT_EQ(warned, 1) << ::testing::PrintToString(lines);
}

TEST(Mesh, AnOfflineDeviceCostsOneDialUpToTheLimit)
{
    LogLines log_lines("karvo=debug,off");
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
        co_await stop(a);
    });
    EXPECT_EQ(failure, "");
    auto lines = log_lines.take();
    auto found = std::find(lines.begin(), lines.end(),
                           "DEBUG karvo::mesh: send failed: dial timed out: deadline has elapsed peer=gone");
    EXPECT_NE(found, lines.end()) << ::testing::PrintToString(lines);
}
