#include "mesh/mesh.hpp"

#include "base/log.hpp"
#include "base/task_group.hpp"
#include "mesh/endpoint/discovery.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <shared_mutex>

namespace karvo::mesh {

using endpoint::Connection;
using namespace boost::asio::experimental::awaitable_operators;

struct Mesh::Shared {
    mutable std::shared_mutex allowed_m;
    Peers allowed;
    // Open connections per device, the one sends use last. A dialler may race several handshakes
    // and close the losers once one wins; the acceptor sees the losers too, so a new connection
    // never pushes out the others: it goes last, and when it ends the next open one takes over.
    mutable std::mutex conns_m;
    struct Link {
        Connection conn;
        std::uint64_t sent = 0;  // streams this device opened on it
    };
    std::map<PublicKey, std::vector<Link>> conns;
    std::uint64_t streams_per_connection = 0;
    Sender<Incoming> incoming;
    std::shared_ptr<endpoint::Endpoint> ep;
    std::shared_ptr<endpoint::LanDiscovery> discovery;
    std::chrono::milliseconds dial_limit;
    std::mutex undelivered_m;
    std::deque<Undelivered> undelivered;
    // Sends, read loops and incoming connections.
    TaskGroup tasks;
};

namespace {

using Shared = Mesh::Shared;

// The last open connection to `key` (null when none); with `for_send`, only one that has not
// carried its share of streams yet. Call with conns_m held.
template <class SharedT>
auto* last_open(SharedT& s, const PublicKey& key, bool for_send)
{
    decltype(&s.conns.begin()->second.front()) found = nullptr;
    auto it = s.conns.find(key);
    if (it == s.conns.end()) return found;
    for (auto c = it->second.rbegin(); c != it->second.rend() && !found; ++c)
        if (!c->conn.is_closed() && (!for_send || c->sent < s.streams_per_connection)) found = &*c;
    return found;
}

// The connection to `key` that is up (for the status), whether or not sends still use it.
std::optional<Connection> current_locked(const Shared& s, const PublicKey& key)
{
    auto* link = last_open(s, key, false);
    return link ? std::optional<Connection>(link->conn) : std::nullopt;
}

// Puts a connection last in `key`'s list (the one sends use), forgetting closed ones. `sent`: the
// streams this device has already opened on it (1 when it was dialled for a clip).
void store(Shared& s, const PublicKey& key, const Connection& conn, std::uint64_t sent = 0)
{
    std::lock_guard lock(s.conns_m);
    auto& list = s.conns[key];
    std::erase_if(list, [&](const Shared::Link& l) { return l.conn == conn || l.conn.is_closed(); });
    list.push_back({conn, sent});
}

// The peer just used `conn`: it is live on both sides, so sends go there too. Only a connection
// still in the list moves.
void prefer(Shared& s, const PublicKey& key, const Connection& conn)
{
    std::lock_guard lock(s.conns_m);
    auto it = s.conns.find(key);
    if (it == s.conns.end() || it->second.empty() || it->second.back().conn == conn) return;
    auto& list = it->second;
    auto at = std::find_if(list.begin(), list.end(), [&](const Shared::Link& l) { return l.conn == conn; });
    if (at == list.end()) return;
    auto link = *at;
    list.erase(at);
    list.push_back(link);
}

// Takes this very connection out of the table; the others to the device stay.
void drop(Shared& s, const PublicKey& key, const Connection& conn)
{
    std::lock_guard lock(s.conns_m);
    auto it = s.conns.find(key);
    if (it == s.conns.end()) return;
    std::erase_if(it->second, [&](const Shared::Link& l) { return l.conn == conn; });
    if (it->second.empty()) s.conns.erase(it);
}

// The connection the next clip to `key` goes on, counted as used (nullopt: dial a fresh one).
std::optional<Connection> take_for_send(Shared& s, const PublicKey& key)
{
    std::lock_guard lock(s.conns_m);
    auto* link = last_open(s, key, true);
    if (!link) return std::nullopt;
    ++link->sent;
    return link->conn;
}

// Reads one clip per stream until the connection ends, then takes it out of the table.
asio::awaitable<void> read_clips(std::shared_ptr<Shared> s, Connection conn, PublicKey key, std::string name)
{
    auto incoming = s->incoming;
    for (;;) {
        auto stream = co_await conn.accept_uni();
        if (!stream) break;
        prefer(*s, key, conn);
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
    drop(*s, key, conn);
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

void report_too_large(Shared& s, Undelivered u)
{
    log::warn(log::mesh, "clip not sent: too large once encoded for this device's version of karvo",
              {{"peer", u.peer}, {"bytes", std::to_string(u.encoded_bytes)}, {"limit", std::to_string(u.peer_limit)}});
    std::lock_guard lock(s.undelivered_m);
    s.undelivered.push_back(std::move(u));
    while (s.undelivered.size() > undelivered_kept) s.undelivered.pop_front();
}

// One clip to one device: a cached or new connection, one retry on a fresh connection.
// The second attempt always dials a fresh connection. A clip longer than the device reads is not
// sent but reported (report_too_large).
asio::awaitable<Result<void>> send(std::shared_ptr<Shared> s, PublicKey key, std::string name, std::string clip_id,
                                   std::shared_ptr<const std::string> bytes)
{
    for (int attempt = 1;; ++attempt) {
        std::optional<Connection> conn;
        if (attempt == 1) conn = take_for_send(*s, key);
        if (!conn) {
            KARVO_CO_TRY_ASSIGN(auto fresh, co_await dial(s, key));
            log::info(log::mesh, "connected", {{"peer", name}});
            store(*s, key, fresh, 1);
            s->tasks.spawn(co_await asio::this_coro::executor, read_clips(s, fresh, key, name), "mesh read loop");
            conn = fresh;
        }
        if (auto limit = read_limit_of(conn->protocol()); bytes->size() > limit) {
            report_too_large(*s, {name, clip_id, bytes->size(), limit});
            co_return Result<void>{};
        }
        auto sent = co_await conn->send_uni(bytes);
        if (sent) co_return Result<void>{};
        if (attempt == 2) co_return sent.error();
        log::debug(log::mesh, "retrying after: " + sent.error().to_string(), {{"peer", name}});
        drop(*s, key, *conn);
    }
}

// A send task: fire and forget, its failure goes to the log only.
asio::awaitable<void> send_task(std::shared_ptr<Shared> s, PublicKey key, std::string name, std::string clip_id,
                                std::shared_ptr<const std::string> bytes)
{
    auto r = co_await send(s, key, name, std::move(clip_id), bytes);
    if (!r) log::debug(log::mesh, "send failed: " + r.error().to_string(), {{"peer", name}});
}

}  // namespace

Result<std::shared_ptr<Mesh>> Mesh::start(asio::any_io_executor ex, const SecretKey& key, Sender<Incoming> incoming,
                                          Options options)
{
    auto shared = std::make_shared<Shared>();
    shared->incoming = std::move(incoming);
    shared->dial_limit = options.dial_limit;
    shared->streams_per_connection = std::max<std::uint64_t>(options.streams_per_connection, 1);
    auto config = std::move(options.endpoint);
    config.key = key;
    config.alpn = {std::string(alpn_v2), std::string(alpn_v1)};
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
        if (auto s = weak.lock()) s->tasks.spawn(ex, accept(s, std::move(conn)), "mesh incoming connection");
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
        for (auto& l : it->second) l.conn.close(close_removed, "removed");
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
    for (auto& [key, name] : targets)
        shared_->tasks.spawn(ex_, send_task(shared_, key, name, msg.id, bytes), "mesh send");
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
    return current_locked(*shared_, key).has_value();
}

std::optional<bool> Mesh::relayed_to(const PublicKey& key) const
{
    std::lock_guard lock(shared_->conns_m);
    auto c = current_locked(*shared_, key);
    if (!c) return std::nullopt;
    return c->relayed();
}

std::optional<bool> Mesh::traversal_settled(const PublicKey& key) const
{
    std::lock_guard lock(shared_->conns_m);
    auto c = current_locked(*shared_, key);
    if (!c) return std::nullopt;
    return c->traversal_settled();
}

std::vector<Undelivered> Mesh::take_undelivered()
{
    std::lock_guard lock(shared_->undelivered_m);
    std::vector<Undelivered> out(std::make_move_iterator(shared_->undelivered.begin()),
                                 std::make_move_iterator(shared_->undelivered.end()));
    shared_->undelivered.clear();
    return out;
}

bool Mesh::relay_connected() const { return shared_->ep->relay_connected(); }

// The mesh's tasks end by themselves once the endpoint has closed every connection: read loops see
// their connection end, dials and sends fail. (Cancelling them at once would interrupt waits on
// the endpoint's strand, which Asio 1.81 does not do safely; wait() cancels only what is stuck.)
void Mesh::shutdown()
{
    if (shared_->discovery) shared_->discovery->shutdown();
    shared_->ep->shutdown();
}

asio::awaitable<bool> Mesh::wait(std::chrono::steady_clock::duration limit)
{
    auto s = shared_;
    const auto until = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
        return std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    };
    bool ended = co_await s->tasks.wait(limit / 2);
    if (!ended) {
        s->tasks.close();
        ended = co_await s->tasks.wait(left());
    }
    if (s->discovery) ended = co_await s->discovery->wait(left()) && ended;
    ended = co_await s->ep->wait(left()) && ended;
    co_return ended;
}

std::size_t Mesh::tasks() const { return shared_->tasks.size(); }

}  // namespace karvo::mesh
