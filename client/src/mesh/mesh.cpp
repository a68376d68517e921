#include "mesh/mesh.hpp"

#include "base/log.hpp"
#include "mesh/endpoint/discovery.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <shared_mutex>

namespace karvo::mesh {

using endpoint::Connection;
using namespace boost::asio::experimental::awaitable_operators;

struct Mesh::Shared {
    mutable std::shared_mutex allowed_m;
    Peers allowed;
    mutable std::mutex conns_m;
    std::map<PublicKey, Connection> conns;
    Sender<Incoming> incoming;
    std::shared_ptr<endpoint::Endpoint> ep;
    std::shared_ptr<endpoint::LanDiscovery> discovery;
    std::chrono::milliseconds dial_limit;
};

namespace {

using Shared = Mesh::Shared;

// Puts a connection in the table under `key`, replacing (not closing) an older one.
void store(Shared& s, const PublicKey& key, const Connection& conn)
{
    std::lock_guard lock(s.conns_m);
    s.conns.insert_or_assign(key, conn);
}

// Reads one clip per stream until the connection ends, then drops its table entry if it is still this one.
asio::awaitable<void> read_clips(std::shared_ptr<Shared> s, Connection conn, PublicKey key, std::string name)
{
    auto incoming = s->incoming;
    for (;;) {
        auto stream = co_await conn.accept_uni();
        if (!stream) break;
        auto bytes = co_await stream->read_to_end(read_limit);
        if (!bytes) {
            log::debug(log::mesh, "bad stream: " + bytes.error().to_string(), {{"peer", name}});
            continue;
        }
        auto msg = decode(*bytes);
        if (!msg) {
            log::debug(log::mesh, "bad clip: " + msg.error().to_string(), {{"peer", name}});
            continue;
        }
        Incoming clip{name, std::move(*msg)};
        if (!co_await incoming.async_send(std::move(clip))) break;
    }
    std::lock_guard lock(s->conns_m);
    if (auto it = s->conns.find(key); it != s->conns.end() && it->second == conn) s->conns.erase(it);
}

asio::awaitable<void> accept(std::shared_ptr<Shared> s, Connection conn)
{
    auto key = conn.remote_key();
    std::optional<std::string> name;
    {
        std::shared_lock lock(s->allowed_m);
        if (auto it = s->allowed.find(key); it != s->allowed.end()) name = it->second;
    }
    if (!name) {
        log::warn(log::mesh, "refused a device that is not on this account", {{"id", key.to_hex()}});
        conn.close(close_not_allowed, "not allowed");
        co_return;
    }
    log::info(log::mesh, "accepted", {{"peer", *name}});
    store(*s, key, conn);
    co_await read_clips(s, conn, key, *name);
}

asio::awaitable<Result<Connection>> dial(std::shared_ptr<Shared> s, PublicKey key)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, s->dial_limit);
    auto outcome = co_await (s->ep->connect(key) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return Error::msg("deadline has elapsed").context("dial timed out");
    co_return std::move(std::get<0>(outcome));
}

// One clip to one device: a cached or new connection, one retry on a fresh connection.
asio::awaitable<Result<void>> send(std::shared_ptr<Shared> s, PublicKey key, std::string name,
                                   std::shared_ptr<const std::string> bytes)
{
    for (int attempt = 1;; ++attempt) {
        std::optional<Connection> conn;
        {
            std::lock_guard lock(s->conns_m);
            if (auto it = s->conns.find(key); it != s->conns.end() && !it->second.is_closed()) conn = it->second;
        }
        if (!conn) {
            KARVO_CO_TRY_ASSIGN(auto fresh, co_await dial(s, key));
            log::info(log::mesh, "connected", {{"peer", name}});
            store(*s, key, fresh);
            asio::co_spawn(co_await asio::this_coro::executor, read_clips(s, fresh, key, name), asio::detached);
            conn = fresh;
        }
        auto sent = co_await conn->send_uni(bytes);
        if (sent) co_return Result<void>{};
        if (attempt == 2) co_return sent.error();
        log::debug(log::mesh, "retrying after: " + sent.error().to_string(), {{"peer", name}});
        std::lock_guard lock(s->conns_m);
        s->conns.erase(key);
    }
}

// A send task: fire and forget, its failure goes to the log only.
asio::awaitable<void> send_task(std::shared_ptr<Shared> s, PublicKey key, std::string name,
                                std::shared_ptr<const std::string> bytes)
{
    auto r = co_await send(s, key, name, bytes);
    if (!r) log::debug(log::mesh, "send failed: " + r.error().to_string(), {{"peer", name}});
}

}  // namespace

Result<std::shared_ptr<Mesh>> Mesh::start(asio::any_io_executor ex, const SecretKey& key, Sender<Incoming> incoming,
                                          Options options)
{
    auto shared = std::make_shared<Shared>();
    shared->incoming = std::move(incoming);
    shared->dial_limit = options.dial_limit;
    auto config = std::move(options.endpoint);
    config.key = key;
    config.alpn = std::string(alpn);
    std::weak_ptr<Shared> weak = shared;
    if (options.lan_discovery) {
        endpoint::LanDiscoveryOptions lan;
        lan.key = key;
        lan.port = options.lan_discovery_port;
        // Keep records of the account's devices only.
        lan.accept = [weak](const PublicKey& k) {
            auto s = weak.lock();
            if (!s) return false;
            std::shared_lock lock(s->allowed_m);
            return s->allowed.contains(k);
        };
        auto discovery = endpoint::LanDiscovery::create(ex, std::move(lan));
        if (discovery) {
            shared->discovery = *discovery;
            config.lookups.push_back(*discovery);
        } else {
            // Devices can still be reached through other lookups; say why this one is missing.
            log::warn(log::mesh, "LAN discovery is off: " + discovery.error().to_string());
        }
    }
    auto ep = endpoint::Endpoint::create(ex, std::move(config), [weak, ex](Connection conn) {
        if (auto s = weak.lock()) asio::co_spawn(ex, accept(s, std::move(conn)), asio::detached);
    });
    if (!ep) return std::move(ep).error().context("starting the network endpoint");
    shared->ep = std::move(*ep);
    return std::make_shared<Mesh>(std::move(ex), std::move(shared));
}

PublicKey Mesh::public_key() const { return shared_->ep->public_key(); }

std::vector<endpoint::udp::endpoint> Mesh::local_endpoints() const { return shared_->ep->local_endpoints(); }

void Mesh::set_peers(Peers peers)
{
    std::lock_guard conns_lock(shared_->conns_m);
    for (auto it = shared_->conns.begin(); it != shared_->conns.end();) {
        if (peers.contains(it->first)) {
            ++it;
            continue;
        }
        it->second.close(close_removed, "removed");
        it = shared_->conns.erase(it);
    }
    std::unique_lock allowed_lock(shared_->allowed_m);
    bool any = !peers.empty();
    shared_->allowed = std::move(peers);
    if (shared_->discovery) shared_->discovery->set_active(any);
}

void Mesh::send_where(const std::function<bool(const PublicKey&, const std::string&)>& pred, const ClipMsg& msg)
{
    auto bytes = std::make_shared<const std::string>(encode(msg));
    std::vector<std::pair<PublicKey, std::string>> targets;
    {
        std::shared_lock lock(shared_->allowed_m);
        for (const auto& [key, name] : shared_->allowed)
            if (pred(key, name)) targets.emplace_back(key, name);
    }
    // (A named coroutine, not a capturing lambda: g++ 12 mishandles the lambda's captures.)
    for (auto& [key, name] : targets) asio::co_spawn(ex_, send_task(shared_, key, name, bytes), asio::detached);
}

bool Mesh::send_to(const std::string& name, const ClipMsg& msg)
{
    {
        std::shared_lock lock(shared_->allowed_m);
        bool found = false;
        for (const auto& [key, n] : shared_->allowed) found = found || n == name;
        if (!found) return false;
    }
    send_where([&](const PublicKey&, const std::string& n) { return n == name; }, msg);
    return true;
}

void Mesh::broadcast(const ClipMsg& msg)
{
    send_where([](const PublicKey&, const std::string&) { return true; }, msg);
}

bool Mesh::is_connected(const PublicKey& key) const
{
    std::lock_guard lock(shared_->conns_m);
    auto it = shared_->conns.find(key);
    return it != shared_->conns.end() && !it->second.is_closed();
}

std::optional<bool> Mesh::relayed_to(const PublicKey& key) const
{
    std::lock_guard lock(shared_->conns_m);
    auto it = shared_->conns.find(key);
    if (it == shared_->conns.end() || it->second.is_closed()) return std::nullopt;
    return it->second.relayed();
}

bool Mesh::relay_connected() const { return shared_->ep->relay_connected(); }

void Mesh::shutdown()
{
    if (shared_->discovery) shared_->discovery->shutdown();
    shared_->ep->shutdown();
}

}  // namespace karvo::mesh
