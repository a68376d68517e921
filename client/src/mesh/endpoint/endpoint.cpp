// The endpoint: sockets, packet dispatch to connections, dialling, and the public handles.
#include "mesh/endpoint/internal.hpp"

#include "base/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace karvo::mesh::endpoint {

// For handshake_failed the reason replaces the code when present. endpoint_shutdown with by_peer
// reads like a peer close, because the peer ended it.
std::string CloseReason::to_string() const
{
    std::string detail = std::to_string(code);
    if (!reason.empty()) detail += " " + reason;
    switch (kind) {
    case Kind::application:
        return (by_peer ? "closed by peer: " : "closed: ") + detail;
    case Kind::transport:
        return (by_peer ? "transport error from peer: " : "transport error: ") + detail;
    case Kind::idle_timeout:
        return "idle timeout";
    case Kind::handshake_failed:
        return "handshake failed: " + (reason.empty() ? detail : reason);
    case Kind::local:
        return "closed locally: " + detail;
    case Kind::endpoint_shutdown:
        return by_peer ? "closed by peer: " + detail : "endpoint shut down";
    }
    // Reached only for a kind outside the enum.
    return detail;
}

// ---- EndpointImpl ----

EndpointImpl::EndpointImpl(const asio::any_io_executor& ex, Config cfg, std::function<void(Connection)> on_incoming)
    : strand(asio::make_strand(ex)), config(std::move(cfg)), on_incoming_(std::move(on_incoming))
{
}

// live_ is moved out and both maps are emptied before forget_endpoint runs. The loop therefore
// walks a local set that keeps each connection alive, whatever those calls do to live_ or by_cid_.
EndpointImpl::~EndpointImpl()
{
    // Only reached without a shutdown when the executor stopped first; nothing runs on the strand now.
    if (v4_) v4_->close();
    if (v6_) v6_->close();
    if (relay) relay->close();
    auto live = std::move(live_);
    live_.clear();
    by_cid_.clear();
    for (auto& c : live) c->forget_endpoint();
}

Result<void> EndpointImpl::start()
{
    crypto_init();
    auto id = TlsIdentity::create(config.key, config.alpn);
    if (!id) return std::move(id).error().context("cannot set up TLS");
    tls = std::move(*id);
    random_bytes(reset_secret);
    // Both secrets are fresh per endpoint, so a Retry token issued by another endpoint or run
    // fails verification here.
    random_bytes(retry_secret);

    const bool pinned = config.bind_v4 || config.bind_v6;
    std::optional<Error> failure;
    auto open = [&](const asio::ip::address& addr, std::shared_ptr<UdpPath>& out) {
        auto p = UdpPath::open(strand, udp::endpoint(addr, 0));
        if (!p) {
            failure = std::move(p).error();
            return;
        }
        out = std::move(*p);
    };
    if (config.bind_v4 || !pinned) open(config.bind_v4.value_or(asio::ip::address_v4::any()), v4_);
    if (config.bind_v6 || !pinned) open(config.bind_v6.value_or(asio::ip::address_v6::any()), v6_);
    // One family failing is tolerated. Start fails only when no socket opened, reporting the last
    // error kept in failure.
    if (!v4_ && !v6_) return failure.value_or(Error::msg("no address to bind")).context("cannot open the endpoint");
    if (failure) log::debug(log::mesh, "an address family is unavailable", {{"error", failure->to_string()}});

    std::uint16_t port4 = 0, port6 = 0;
    // A family with no socket keeps port 0. Each path gets a weak_ptr, so the sockets do not own
    // the endpoint.
    for (auto* p : {&v4_, &v6_}) {
        if (!*p) continue;
        locals.push_back((*p)->local_endpoint());
        (*p == v4_ ? port4 : port6) = (*p)->local_endpoint().port();
        (*p)->start(std::weak_ptr<PacketSink>(shared_from_this()));
    }
    if (config.relay) {
        relay = RelayPath::create(strand, *config.relay, config.key);
        relay->start(std::weak_ptr<PacketSink>(shared_from_this()));
        arm_traversal(std::chrono::milliseconds(500));
    }
    // Lookups publish only after both ports are known; a missing family is published as port 0.
    for (auto& l : config.lookups) l->publish(port4, port6);
    log::info(log::mesh, "endpoint listening",
              {{"key", config.key.public_key().to_hex()},
               {"port_v4", std::to_string(port4)},
               {"port_v6", std::to_string(port6)}});
    return {};
}

void EndpointImpl::on_datagram(const Datagram& d)
{
    // After shutdown every datagram is ignored, and empty ones are dropped before classify sees
    // them.
    if (shut || d.bytes.empty()) return;
    if (d.path != static_cast<PacketPath*>(relay.get())) {
        // The QUIC socket also carries the relay's probe answers and punches.
        auto kind = classify(d.bytes);
        if (kind != SocketPacket::quic) {
            on_socket_packet(d, kind);
            return;
        }
    }
    ngtcp2_version_cid vc;
    // The short-header destination ID is read with our own scid_len; a packet that cannot be
    // decoded is dropped.
    if (ngtcp2_pkt_decode_version_cid(&vc, d.bytes.data(), d.bytes.size(), scid_len) != 0) return;
    auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen));
    if (it != by_cid_.end()) {
        auto c = it->second;  // the connection may end inside and drop out of the map
        c->on_datagram(d);
        // Sending is deferred to on_batch_end, so a connection fed many datagrams in one batch
        // flushes once.
        mark_dirty(*c);
        return;
    }
    ngtcp2_pkt_hd hd;
    // With no matching connection ID, only a well-formed Initial may start a connection. Anything
    // else, such as a late packet for a forgotten connection, is dropped silently.
    if (ngtcp2_accept(&hd, d.bytes.data(), d.bytes.size()) != 0 || hd.type != NGTCP2_PKT_INITIAL) return;
    on_initial(d, hd);
}

// A new connection's first packet. Handshakes hold a slot until they finish, so who may take one is
// limited: a few per source address, and once the table is busy only sources that proved their
// address by answering a Retry (a spoofed address never sees it). A stranger who opens handshakes
// and never finishes them thus fills its own few slots, not the table.
void EndpointImpl::on_initial(const Datagram& d, const ngtcp2_pkt_hd& hd)
{
    const auto& limits = config.limits;
    const auto source = to_endpoint(*d.remote).address();
    std::optional<ngtcp2_cid> retried;
    if (hd.token.len > 0) {
        if (hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return;  // we issue no other tokens
        ngtcp2_cid odcid;
        // The token is checked against the sender's address, the version, this packet's DCID and
        // the lifetime. On success it yields the original DCID that the accepted connection needs.
        if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, retry_secret.data(),
                                             retry_secret.size(), hd.version, d.remote->addr, d.remote->addrlen,
                                             &hd.dcid, ns(limits.retry_token_lifetime), now_ts()) != 0) {
            log::debug(log::mesh, "Initial with an invalid Retry token dropped", {{"from", source.to_string()}});
            return;
        }
        retried = odcid;
    }
    // The caps apply even to address-validated clients. With the defaults, 64 handshakes in flight
    // drop every Initial, and a source that already has 8 is dropped. From 32 up, an unvalidated
    // Initial gets a Retry instead.
    if (handshakes >= limits.handshakes_in_flight) {
        log::debug(log::mesh, "too many handshakes in flight: Initial dropped");
        return;
    }
    if (auto it = handshakes_by_source.find(source);
        it != handshakes_by_source.end() && it->second >= limits.handshakes_per_source) {
        log::debug(log::mesh, "too many handshakes in flight from one address: Initial dropped",
                   {{"from", source.to_string()}});
        return;
    }
    if (!retried && handshakes >= limits.validate_above) {
        send_retry(d, hd);
        return;
    }
    // The retried original DCID is passed along, so the connection can be accepted as a Retry
    // answer.
    auto c = QuicConnection::accept(shared_from_this(), d, hd, retried);
    if (!c) {
        log::debug(log::mesh, "cannot accept a connection", {{"error", c.error().to_string()}});
        return;
    }
    // Queued so that the handshake's first flight goes out at the end of the batch.
    mark_dirty(**c);
}

// Asks the client to prove its address: it must come back with the token, which only reaches it at
// the address it claims. Nothing is kept here; the token carries what the answer needs.
void EndpointImpl::send_retry(const Datagram& d, const ngtcp2_pkt_hd& hd)
{
    ngtcp2_cid scid;
    // The new source ID must be scid_len long, because later packets are routed by decoding that
    // length.
    scid.datalen = scid_len;
    random_bytes({scid.data, scid.datalen});
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
    auto tokenlen =
        ngtcp2_crypto_generate_retry_token(token.data(), retry_secret.data(), retry_secret.size(), hd.version,
                                           d.remote->addr, d.remote->addrlen, &scid, &hd.dcid, now_ts());
    // If the token or the packet cannot be built, nothing is sent and the Initial is simply
    // dropped.
    if (tokenlen < 0) return;
    std::array<std::uint8_t, max_udp_payload> buf;
    auto n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                       static_cast<std::size_t>(tokenlen));
    if (n <= 0) return;
    log::debug(log::mesh, "handshakes are busy: Retry sent", {{"to", to_endpoint(*d.remote).address().to_string()}});
    // The Retry leaves through the same path and local address that received the Initial.
    d.path->send(*d.local, *d.remote, {buf.data(), static_cast<std::size_t>(n)}, 0);
}

// Each call must be matched by exactly one handshake_over for the same source, or the caps drift.
void EndpointImpl::handshake_started(const asio::ip::address& source)
{
    ++handshakes;
    ++handshakes_by_source[source];
}

void EndpointImpl::handshake_over(const asio::ip::address& source)
{
    --handshakes;
    // The entry is erased at zero, so the map holds only sources with handshakes in flight.
    if (auto it = handshakes_by_source.find(source); it != handshakes_by_source.end() && --it->second == 0)
        handshakes_by_source.erase(it);
}

void EndpointImpl::on_batch_end()
{
    // The list is moved out first, so a connection marked during a flush lands in the next batch's
    // list. The flag is cleared before flush for the same reason: a connection marked again while
    // flushing is still queued. Expired weak pointers are skipped.
    auto dirty = std::move(dirty_);
    dirty_.clear();
    for (auto& w : dirty) {
        if (auto c = w.lock()) {
            c->set_flush_queued(false);
            c->flush();
        }
    }
}

void EndpointImpl::on_unreachable(PacketPath*, const ngtcp2_addr& remote)
{
    // Only a hint: the peer's link may be coming up this very moment, and QUIC retransmits, so
    // nothing is given up on here.
    log::debug(log::mesh, "the relay has no link for a peer", {{"address", to_endpoint(remote).address().to_string()}});
}

void EndpointImpl::mark_dirty(QuicConnection& c)
{
    // The flag removes duplicates, and closed connections are never queued.
    if (c.flush_queued() || c.phase() == QuicConnection::Phase::closed) return;
    c.set_flush_queued(true);
    dirty_.push_back(c.weak_from_this());
}

void EndpointImpl::add_cid(const std::string& cid, const std::shared_ptr<QuicConnection>& c)
{
    // One connection may register several IDs; live_ holds ownership until forget.
    by_cid_[cid] = c;
    live_.insert(c);
}

void EndpointImpl::remove_cid(const std::string& cid) { by_cid_.erase(cid); }

void EndpointImpl::forget(QuicConnection& c)
{
    for (auto& k : c.cids()) by_cid_.erase(k);
    by_token_.erase(c.punch_token());
    live_.erase(c.shared_from_this());
}

void EndpointImpl::announce(QuicConnection& c)
{
    log::debug(log::mesh, "connection accepted", {{"peer", c.peer_key()->to_hex()}, {"id", std::to_string(c.id())}});
    // No new connection reaches the application after shutdown.
    if (on_incoming_ && !shut) on_incoming_(Connection(c.shared_from_this()));
}

std::size_t EndpointImpl::connections_with(const PublicKey& key) const
{
    std::size_t n = 0;
    for (auto& c : live_)
        if (c->peer_key() == key && c->phase() != QuicConnection::Phase::closing) ++n;
    return n;
}

PacketPath* EndpointImpl::path_for(const udp::endpoint& remote, udp::endpoint& local)
{
    // The socket is chosen by the remote's address family. On nullptr, `local` is left untouched.
    auto& p = remote.address().is_v4() ? v4_ : v6_;
    if (!p) return nullptr;
    auto l = p->local_for(remote);
    if (!l) return nullptr;
    local = *l;
    return p.get();
}

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> EndpointImpl::resolve_and_connect(PublicKey key)
{
    auto self = shared_from_this();
    const auto started = std::chrono::steady_clock::now();
    // Every lookup is asked at once; a slow one (a query on the LAN) does not hold up the others.
    struct Answer {
        asio::cancellation_signal cancel;
        std::optional<std::vector<udp::endpoint>> found;
    };
    // The bell and each Answer are shared with the completion handlers, so they stay valid if this
    // coroutine ends first.
    auto bell = std::make_shared<Bell>();
    std::vector<std::shared_ptr<Answer>> answers;
    for (auto& l : config.lookups) {
        auto a = std::make_shared<Answer>();
        answers.push_back(a);
        auto op = l->resolve(key);
        asio::co_spawn(strand, std::move(op),
                       asio::bind_cancellation_slot(a->cancel.slot(),
                                                    [a, bell](const std::exception_ptr&, std::vector<udp::endpoint> v) {
                                                        a->found = std::move(v);
                                                        bell->ring();
                                                    }));
    }
    try {
        // The bell may ring for any one answer, so the loop checks them all again before it stops
        // waiting.
        while (!std::all_of(answers.begin(), answers.end(), [](auto& a) { return a->found.has_value(); }))
            co_await bell->wait();
    } catch (...) {
        // Our caller gave up: so do the lookups.
        for (auto& a : answers)
            if (!a->found) a->cancel.emit(asio::cancellation_type::terminal);
        throw;
    }
    std::vector<udp::endpoint> candidates;
    // Candidates are concatenated in lookup order, each lookup's own order kept.
    for (auto& a : answers) candidates.insert(candidates.end(), a->found->begin(), a->found->end());
    // The relay waits for direct addresses a little; with none known it is tried at once.
    std::optional<std::chrono::steady_clock::time_point> relay_at;
    // The fallback counts from the start of the dial, lookup time included. If the lookups took
    // 1000 ms with the default 1500 ms, the relay joins 500 ms after they answered.
    if (relay) relay_at = candidates.empty() ? started : started + config.relay->fallback;
    co_return co_await connect(key, std::move(candidates), relay_at);
}

void EndpointImpl::shutdown_now()
{
    if (shut) return;
    shut = true;
    // It iterates a copy, because abandon may remove connections from live_.
    auto live = live_;
    for (auto& c : live) c->abandon();
    if (v4_) v4_->close();
    if (v6_) v6_->close();
    if (relay) relay->close();
    if (trav_timer_) trav_timer_->cancel();
    for (auto& l : config.lookups) l->shutdown();
}

// ---- Endpoint ----

Result<std::shared_ptr<Endpoint>> Endpoint::create(const asio::any_io_executor& ex, Config config,
                                                   std::function<void(Connection)> on_incoming)
{
    auto impl = std::make_shared<EndpointImpl>(ex, std::move(config), std::move(on_incoming));
    // start calls shared_from_this, so the impl must already be owned by a shared_ptr. On failure
    // it is released here.
    KARVO_TRY(impl->start());
    return std::shared_ptr<Endpoint>(new Endpoint(std::move(impl)));
}

Endpoint::~Endpoint() { shutdown(); }

PublicKey Endpoint::public_key() const { return impl_->config.key.public_key(); }

std::vector<udp::endpoint> Endpoint::local_endpoints() const { return impl_->locals; }

bool Endpoint::relay_connected() const { return impl_->relay && impl_->relay->is_up(); }

asio::awaitable<Result<Connection>> Endpoint::connect(PublicKey key)
{
    // The impl is copied so the Endpoint handle may be destroyed while this waits; the work itself
    // runs on the strand.
    auto impl = impl_;
    auto op = impl->resolve_and_connect(key);
    auto r = co_await asio::co_spawn(impl->strand, std::move(op), asio::use_awaitable);
    if (!r) co_return std::move(r).error();
    co_return Connection(std::move(*r));
}

asio::awaitable<Result<Connection>> Endpoint::connect_at(PublicKey key, udp::endpoint at)
{
    auto impl = impl_;
    std::vector<udp::endpoint> candidates;
    candidates.push_back(at);
    // A known address never waits for or uses the relay.
    auto op = impl->connect(key, std::move(candidates), std::nullopt);
    auto r = co_await asio::co_spawn(impl->strand, std::move(op), asio::use_awaitable);
    if (!r) co_return std::move(r).error();
    co_return Connection(std::move(*r));
}

void Endpoint::shutdown()
{
    // Runs inline when already on the strand, otherwise later. The captured impl keeps it alive
    // either way, including from the destructor.
    asio::dispatch(impl_->strand, [impl = impl_] { impl->shutdown_now(); });
}

asio::awaitable<bool> Endpoint::wait(std::chrono::steady_clock::duration limit)
{
    auto relay = impl_->relay;  // fixed after start
    if (!relay) co_return true;
    co_return co_await relay->wait(limit);
}

// ---- Connection and Stream handles ----

PublicKey Connection::remote_key() const { return s_->peer_key().value_or(PublicKey{}); }

std::uint64_t Connection::id() const { return s_->id(); }

bool Connection::relayed() const { return s_->on_relay(); }

bool Connection::traversal_settled() const { return s_->traversal_settled(); }

const std::string& Connection::protocol() const { return s_->alpn(); }

asio::awaitable<Result<void>> Connection::send_uni(std::shared_ptr<const std::string> bytes) const
{
    auto s = s_;
    auto op = s->send_uni(std::move(bytes));
    co_return co_await asio::co_spawn(s->strand(), std::move(op), asio::use_awaitable);
}

asio::awaitable<Result<Stream>> Connection::accept_uni() const
{
    auto s = s_;
    auto op = s->accept_uni();
    auto r = co_await asio::co_spawn(s->strand(), std::move(op), asio::use_awaitable);
    if (!r) co_return std::move(r).error();
    co_return Stream(std::move(*r));
}

void Connection::close(std::uint64_t code, std::string reason) const
{
    CloseReason r{CloseReason::Kind::application, false, code, std::move(reason)};
    // Seen at once by close_reason(); the packet goes out on the strand.
    if (!s_->record_reason(r)) return;
    asio::dispatch(s_->strand(), [s = s_, r = std::move(r)]() mutable { s->close(std::move(r)); });
}

std::optional<CloseReason> Connection::close_reason() const { return s_->reason(); }

asio::awaitable<Result<std::string>> Stream::read_to_end(std::size_t limit) const
{
    auto st = s_;
    // The stream holds only a weak reference to its connection; if that is gone, the read fails
    // without touching the strand.
    auto c = st->conn.lock();
    if (!c) co_return Error::msg("the connection is gone");
    auto op = c->read_to_end(st, limit);
    co_return co_await asio::co_spawn(c->strand(), std::move(op), asio::use_awaitable);
}

}  // namespace karvo::mesh::endpoint
