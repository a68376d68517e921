/*
 * Keeps one link to the relay up and turns it into a packet path: QUIC packets for a peer go out
 * through the relay client under the peer's key, and packets arriving from the relay are handed to
 * the sink as datagrams from that peer's synthetic address. `run` is the reconnect loop: it
 * connects, hands the client to `serve` until the link drops, then waits a jittered, doubling
 * pause. `known_` maps the low half of each synthetic address back to its key, so `send` can only
 * reach addresses that `address_for` or an incoming packet has registered. All state is touched on
 * `strand_` except `up_`.
 */
#include "mesh/endpoint/relay_path.hpp"

#include "mesh/endpoint/udp_path.hpp"

#include "base/log.hpp"
#include "relay/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace karvo::mesh::endpoint {

namespace {

// A link that stayed up this long was healthy: the next reconnect starts with the shortest pause.
constexpr std::chrono::seconds healthy_link{30};
// Relayed packets handed to the endpoint before it writes replies and lets other work in.
constexpr std::size_t batch = 64;
// A closed relay client's tasks end at once; this only bounds a stuck one.
constexpr std::chrono::seconds client_wait{2};

// The low half of a relayed address, or nullopt for any other address.
std::optional<std::array<std::uint8_t, 8>> relayed_host(const ngtcp2_addr& a)
{
    // Bytes 8 to 15 of the IPv6 address are the part derived from the key; the prefix and port
    // only tell relayed addresses apart from real ones.
    if (!a.addr) return std::nullopt;
    auto ep = to_endpoint(a);
    if (ep.port() != relayed_port || !is_relayed_address(ep)) return std::nullopt;
    auto b = ep.address().to_v6().to_bytes();
    std::array<std::uint8_t, 8> host;
    std::copy_n(b.begin() + 8, host.size(), host.begin());
    return host;
}

// For example, a 1000 ms pause gives 500 + r % 501, so 500 to 1000 ms; a 1 ms pause has half 0 and
// gives 0 ms.
std::chrono::milliseconds jittered(std::chrono::milliseconds pause)
{
    // Between half and all of the pause, so devices that lost the relay together do not come back together.
    std::uint32_t r;
    random_bytes({reinterpret_cast<std::uint8_t*>(&r), sizeof r});
    auto half = pause.count() / 2;
    return std::chrono::milliseconds(half + (half > 0 ? static_cast<std::int64_t>(r % static_cast<std::uint32_t>(half + 1)) : 0));
}

}  // namespace

// The local address is derived from this endpoint's own public key, so it is the same on every
// relayed path.
RelayPath::RelayPath(asio::strand<asio::any_io_executor> strand, RelayConfig config, SecretKey key)
    : strand_(strand), config_(std::move(config)), key_(std::move(key)), local_(relayed_address(key_.public_key())),
      retry_timer_(strand)
{
}

std::shared_ptr<RelayPath> RelayPath::create(asio::strand<asio::any_io_executor> strand, RelayConfig config, SecretKey key)
{
    return std::shared_ptr<RelayPath>(new RelayPath(std::move(strand), std::move(config), std::move(key)));
}

void RelayPath::start(std::weak_ptr<PacketSink> sink)
{
    sink_ = std::move(sink);
    // The coroutine holds a shared_ptr to this path, so the path lives until the link task ends.
    tasks_.spawn(strand_, run(shared_from_this()), "relay link");
}

udp::endpoint RelayPath::address_for(const PublicKey& key)
{
    // Bytes 8 to 15 are taken as in relayed_host, so key_at finds this entry from the same
    // address.
    auto ep = relayed_address(key);
    auto b = ep.address().to_v6().to_bytes();
    Host host;
    std::copy_n(b.begin() + 8, host.size(), host.begin());
    // Re-registering a known key only refreshes its use stamp; the table grows only for a new
    // host.
    known_[host] = Known{key, ++clock_};
    if (known_.size() > max_known_keys) {
        // A linear scan for the smallest stamp; the entry just written has the largest, so it is
        // never the one dropped.
        auto oldest = std::min_element(known_.begin(), known_.end(),
                                       [](const auto& x, const auto& y) { return x.second.used < y.second.used; });
        known_.erase(oldest);
    }
    return ep;
}

std::optional<PublicKey> RelayPath::key_at(const ngtcp2_addr& a)
{
    auto host = relayed_host(a);
    if (!host) return std::nullopt;
    auto it = known_.find(*host);
    if (it == known_.end()) return std::nullopt;
    it->second.used = ++clock_;
    return it->second.key;
}

std::optional<RelayPath::ProbeOut> RelayPath::make_probe()
{
    if (closed_ || !client_) return std::nullopt;
    // A new nonce replaces the last one, so an answer to any earlier probe no longer matches in
    // read_answer.
    random_bytes(probe_nonce_);
    auto at = client_->relay_endpoint();
    return ProbeOut{udp::endpoint(at.address(), at.port()), client_->probe(probe_nonce_)};
}

std::optional<udp::endpoint> RelayPath::read_answer(std::span<const std::uint8_t> datagram) const
{
    if (!client_) return std::nullopt;
    return client_->read_answer(datagram, probe_nonce_);
}

SendResult RelayPath::send(const ngtcp2_addr&, const ngtcp2_addr& remote, std::span<const std::uint8_t> bytes, std::uint8_t)
{
    // Returning failed rather than would_block means ngtcp2 is not left waiting for a writability
    // signal that this path never gives.
    if (closed_ || !client_) return SendResult::failed;  // lost, as on a network that is down
    auto key = key_at(remote);
    // The remote address is unknown when no packet or address_for call has registered its key, or
    // when LRU eviction dropped it.
    if (!key) return SendResult::failed;
    // A full queue towards the relay drops the packet; QUIC's congestion control backs off.
    return client_->send(*key, bytes) ? SendResult::sent : SendResult::failed;
}

void RelayPath::deliver(const PublicKey& from, std::span<const std::uint8_t> bytes)
{
    auto sink = sink_.lock();
    // A packet that names this endpoint's own key as its source is dropped. Registering the sender
    // here lets replies to it find its key in send.
    if (!sink || from == key_.public_key()) return;
    auto remote_ep = address_for(from);
    auto remote = to_addr(remote_ep), local = to_addr(local_);
    // `local` and `remote` are stack objects, valid only during the on_datagram call.
    Datagram d{this, &local, &remote, bytes, 0};
    sink->on_datagram(d);
}

void RelayPath::unreachable(const PublicKey& key)
{
    auto sink = sink_.lock();
    if (!sink) return;
    auto remote_ep = relayed_address(key);
    sink->on_unreachable(this, to_addr(remote_ep));
}

asio::awaitable<void> RelayPath::serve(std::shared_ptr<relay::Client> client)
{
    client_ = client;
    up_ = true;
    // Only a warning: the link is still served, but packets over the relay's cap will not get
    // through.
    if (client->max_packet() < max_packet)
        log::warn(log::mesh, "the relay's frames are too small for whole packets: connections through it will fail",
                  {{"relay", config_.address.to_string()}, {"max", std::to_string(client->max_packet())}});
    for (;;) {
        // An error here ends the session; run then closes the client and reconnects.
        auto e = co_await client->next();
        if (!e) {
            if (!closed_) log::info(log::mesh, "relay link down: " + e.error().to_string(), {{"relay", config_.address.to_string()}});
            break;
        }
        std::optional<relay::Event> ev = std::move(*e);
        // The first event comes from the awaited next(); up to 63 more are taken with try_next
        // while they are ready, so a batch holds at most 64 events before on_batch_end.
        for (std::size_t n = 0; ev && !closed_; ++n) {
            if (auto* p = std::get_if<relay::Packet>(&*ev)) deliver(p->from, p->bytes);
            else if (auto* nc = std::get_if<relay::NotConnected>(&*ev)) unreachable(nc->key);
            ev.reset();
            if (n + 1 < batch) ev = client->try_next();
        }
        if (closed_) break;
        if (auto sink = sink_.lock()) sink->on_batch_end();
    }
    // Cleared on every exit, so send and make_probe stop using the client once the link is gone.
    up_ = false;
    client_.reset();
}

asio::awaitable<void> RelayPath::run(std::shared_ptr<RelayPath> self)
{
    auto pause = self->config_.retry_min;
    const std::string where = self->config_.address.to_string();
    bool warned = false;
    while (!self->closed_) {
        relay::ClientOptions o;
        o.address = self->config_.address;
        o.key = self->key_;
        o.trust_file = self->config_.trust_file;
        o.connect_timeout = self->config_.connect_timeout;
        std::shared_ptr<relay::Client> client;
        std::string why;
        try {
            // The connect is cancelled through `connect_cancel_`, which close() fires; a
            // cancellation that arrives as an exception is recorded as "cancelled".
            auto op = relay::Client::connect(self->strand_.get_inner_executor(), std::move(o));
            auto token = asio::bind_cancellation_slot(self->connect_cancel_.slot(), asio::use_awaitable);
            auto r = co_await asio::co_spawn(self->strand_, std::move(op), token);
            if (r) client = std::move(*r);
            else why = r.error().to_string();
        } catch (...) {
            why = "cancelled";
        }
        // close() may have run while connecting. A client that connected anyway is closed and
        // waited for, so no relay client task is left running.
        if (self->closed_) {
            if (client) {
                client->close();
                co_await client->wait(client_wait);
            }
            break;
        }
        if (client) {
            log::info(log::mesh, "relay link up", {{"relay", where}});
            warned = false;
            auto since = std::chrono::steady_clock::now();
            co_await self->serve(client);
            client->close();
            co_await client->wait(client_wait);
            // Only a link that stayed up over 30 s resets the backoff; one that drops sooner keeps
            // growing it.
            if (std::chrono::steady_clock::now() - since > healthy_link) pause = self->config_.retry_min;
        } else if (!warned) {
            // Said once per outage; the retries that follow are quiet.
            log::warn(log::mesh, "cannot reach the relay: " + why, {{"relay", where}});
            warned = true;
        } else {
            log::debug(log::mesh, "cannot reach the relay: " + why, {{"relay", where}});
        }
        if (self->closed_) break;
        self->retry_timer_.expires_after(jittered(pause));
        // as_tuple keeps a cancelled wait from throwing; close() cancels this timer and the loop
        // test sees `closed_`.
        co_await self->retry_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        // For example, with a 1 s minimum and 8 s maximum, the pauses before jitter run 1, 2, 4,
        // 8, 8 s.
        pause = std::min(pause * 2, self->config_.retry_max);
    }
    self->up_ = false;
}

void RelayPath::close()
{
    // A second call does nothing.
    if (closed_) return;
    closed_ = true;
    up_ = false;
    retry_timer_.cancel();
    connect_cancel_.emit(asio::cancellation_type::terminal);
    // Closing the client makes the awaited next() in serve fail, which ends the session and then
    // run.
    if (client_) client_->close();
}

asio::awaitable<bool> RelayPath::wait(std::chrono::steady_clock::duration limit)
{
    // Keeps this path alive while the task group is waited on.
    auto self = shared_from_this();
    co_return co_await tasks_.wait(limit);
}

}  // namespace karvo::mesh::endpoint
