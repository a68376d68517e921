// One QUIC connection: ngtcp2 and GnuTLS state, the read and write paths and closing
// (quic_connection.hpp).
#include "mesh/endpoint/quic_connection.hpp"

#include "mesh/endpoint/internal.hpp"

#include "base/log.hpp"

#include <boost/asio/post.hpp>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace karvo::mesh::endpoint {

namespace {

// Caps how many packets one flush() sends before it posts itself back onto the strand. With a send
// quantum of 120000 bytes and 1200-byte packets the quantum alone would allow 100, so this cap
// takes over.
constexpr std::size_t max_packets_per_flush = 64;
// A first RTT guess for a LAN: the first flight is repeated sooner than after the default 333 ms.
constexpr ngtcp2_duration initial_rtt = 100 * NGTCP2_MILLISECONDS;
// Sets the connection-wide receive window as a multiple of one stream's window. With stream_bytes
// at 256 KiB, init_conn sets initial_max_data to 1 MiB.
constexpr std::uint64_t stream_windows_per_connection = 4;  // the connection's flow-control window, in streams' windows
constexpr std::uint64_t active_connection_ids = 4;          // the peer's connection IDs we keep at once
constexpr std::uint64_t close_ptos = 3;                     // a closing connection answers stray packets this many PTOs
// Handshake failures carry the TLS alert as a code from this base (as QUIC's CRYPTO_ERROR does).
constexpr std::uint64_t tls_alert_base = 0x100;

// Process-wide counter that gives each connection a distinct id_ for logs, starting at 1. It is
// atomic so two constructions running at the same time never take the same value.
std::atomic<std::uint64_t> next_id{1};

// ngtcp2's random callback, filled from the endpoint's random_bytes; the context argument is
// ignored.
void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes({dest, len}); }

// Builds a connection ID of len random bytes. len must fit ngtcp2_cid's fixed data array.
ngtcp2_cid random_cid(std::size_t len)
{
    ngtcp2_cid c;
    c.datalen = len;
    random_bytes({c.data, len});
    return c;
}

}  // namespace

// ngtcp2's callbacks; each forwards to a member of the connection.
struct QuicConnection::Callbacks {
    // Every connection passes `this` as user_data to ngtcp2_conn_server_new or
    // ngtcp2_conn_client_new, so this cast recovers the QuicConnection.
    static QuicConnection* self(void* ud) { return static_cast<QuicConnection*>(ud); }

    // The stream offset is not used: the data and the FIN flag go straight to the stream table.
    static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                const std::uint8_t* data, std::size_t len, void* ud, void*)
    {
        return self(ud)->on_stream_data(id, flags, data, len);
    }
    static int stream_open(ngtcp2_conn*, std::int64_t id, void* ud) { return self(ud)->on_stream_open(id); }
    static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void*)
    {
        return self(ud)->on_stream_close(id, flags, code);
    }
    // The final stream size is dropped; only the application error code reaches the stream table.
    static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*)
    {
        return self(ud)->on_stream_reset(id, code);
    }
    static int stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* ud, void*)
    {
        return self(ud)->on_stream_stop_sending(id, code);
    }
    // Runs when the peer raises how many one-way streams we may open. Ringing the bell lets
    // senders that were waiting for a stream slot try to open one again.
    static int extend_max_local_streams_uni(ngtcp2_conn*, std::uint64_t, void* ud)
    {
        return self(ud)->on_streams_allowed();
    }
    static int handshake_confirmed(ngtcp2_conn*, void* ud) { return self(ud)->on_handshake_confirmed(); }
    static int handshake_completed(ngtcp2_conn*, void* ud) { return self(ud)->on_handshake_completed(); }
    static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud)
    {
        return self(ud)->on_new_cid(cid, token, len);
    }
    static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud)
    {
        return self(ud)->on_remove_cid(cid);
    }
    // DATAGRAM frames hold only traversal candidates, so they go to the traversal driver. A
    // nonzero return is handed back to ngtcp2 and fails the packet read.
    static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud)
    {
        return self(ud)->traversal_.on_candidates({data, len});
    }
    // Reduces ngtcp2's validation result to success or failure for the traversal driver.
    static int path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path, ngtcp2_path_validation_result res,
                               void* ud)
    {
        return self(ud)->traversal_.on_path_validation(*path, res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS);
    }
    // conn_ref_.user_data holds the TlsPeer base of the connection (see the constructor). The
    // pointer must be cast back through TlsPeer* before the downcast, because casting the void*
    // straight to QuicConnection* would be wrong if that base does not sit at offset zero.
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref)
    {
        return static_cast<QuicConnection*>(static_cast<TlsPeer*>(ref->user_data))->conn_;
    }

    // Servers get the callback for a client's first Initial; clients get the callbacks to send
    // their Initial and to handle a Retry. The crypto callbacks from ngtcp2_crypto are shared by
    // both roles. No bidirectional stream callbacks are needed, since init_conn allows the peer no
    // bidirectional streams.
    static ngtcp2_callbacks make(bool server)
    {
        ngtcp2_callbacks cb{};
        if (server) {
            cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        } else {
            cb.client_initial = ngtcp2_crypto_client_initial_cb;
            cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
        }
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.recv_stream_data = recv_stream_data;
        cb.stream_open = stream_open;
        cb.stream_close = stream_close;
        cb.stream_reset = stream_reset;
        cb.stream_stop_sending = stream_stop_sending;
        cb.extend_max_local_streams_uni = extend_max_local_streams_uni;
        cb.handshake_confirmed = handshake_confirmed;
        cb.handshake_completed = handshake_completed;
        cb.rand = cb_rand;
        cb.get_new_connection_id = get_new_connection_id;
        cb.remove_connection_id = remove_connection_id;
        cb.recv_datagram = recv_datagram;
        cb.path_validation = path_validation;
        return cb;
    }
};

// Monotonic nanosecond timestamps from the steady clock. Every ngtcp2 call and the timer deadline
// in arm_timer use this one clock, so their values can be compared.
ngtcp2_tstamp now_ts()
{
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// shared_from_this cannot be used in a constructor, so the ngtcp2 and TLS state is built later in
// init_conn, after make_shared. conn_ref_ is how the TLS session finds conn_.
QuicConnection::QuicConnection(const std::shared_ptr<EndpointImpl>& e, bool is_server)
    : ep_(e),
      ep_raw_(e.get()),
      strand_(e->strand),
      id_(next_id++),
      server_(is_server),
      timer_(e->strand),
      traversal_(*this, *e, id_, !is_server)
{
    conn_ref_.get_conn = Callbacks::get_conn;
    conn_ref_.user_data = static_cast<TlsPeer*>(this);
}

QuicConnection::~QuicConnection()
{
    // Normally freed by teardown on the strand; this only covers an endpoint destroyed without a shutdown.
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
}

// Builds ngtcp2 settings and transport parameters from the endpoint's limits, creates the ngtcp2
// connection, attaches a new GnuTLS session and registers our source ID with the endpoint. Only
// accept() passes original_dcid. If the TLS session fails, conn_ is left set, and the caller's
// teardown() frees it.
Result<void> QuicConnection::init_conn(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_path& path,
                                       std::uint32_t version, const ngtcp2_cid* original_dcid,
                                       const ngtcp2_cid* retry_scid)
{
    auto& limits = ep_raw_->config.limits;
    auto callbacks = Callbacks::make(server_);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    // path.user_data must be a PacketPath. Its datagram limit becomes the largest packet we send,
    // and path MTU discovery is turned off so that size never grows.
    settings.max_tx_udp_payload_size = static_cast<PacketPath*>(path.user_data)->max_datagram();
    settings.no_pmtud = 1;
    settings.handshake_timeout = ns(limits.handshake_timeout);
    settings.initial_rtt = initial_rtt;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // The peer may open no bidirectional streams, only one-way ones up to the configured count.
    params.initial_max_streams_bidi = 0;
    params.initial_max_streams_uni = limits.uni_streams_per_connection;
    params.initial_max_stream_data_uni = limits.stream_bytes;
    params.initial_max_data = limits.stream_bytes * stream_windows_per_connection;
    params.max_idle_timeout = ns(limits.idle_timeout);
    params.active_connection_id_limit = active_connection_ids;
    // Only karvo endpoints offer DATAGRAM frames; they carry traversal candidates, never clips.
    params.max_datagram_frame_size = max_datagram_frame;
    // Set only on the server side. A server echoes the client's first destination ID and may carry
    // a stateless reset token for its own source ID, derived from the endpoint's reset secret.
    if (original_dcid) {
        params.original_dcid = *original_dcid;
        params.stateless_reset_token_present = 1;
        ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep_raw_->reset_secret.data(),
                                                     ep_raw_->reset_secret.size(), &scid);
    }
    if (retry_scid) {
        params.retry_scid = *retry_scid;
        params.retry_scid_present = 1;
    }

    // `this` is given as user_data, which is what Callbacks::self relies on.
    int rv = server_ ? ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, version, &callbacks, &settings, &params,
                                              nullptr, this)
                     : ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, version, &callbacks, &settings, &params,
                                              nullptr, this);
    // conn_ is cleared so the destructor and teardown never free a half-made object.
    if (rv != 0) {
        conn_ = nullptr;
        return Error::msg(ngtcp2_strerror(rv)).context("cannot create the QUIC connection");
    }
    // The session receives &conn_ref_, the way back to conn_ through Callbacks::get_conn.
    auto session = ep_raw_->tls->new_session(server_, &conn_ref_);
    if (!session) return std::move(session).error();
    tls_ = *session;
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);

    // The endpoint routes incoming packets by connection ID, so our source ID must be in its table
    // before any reply arrives.
    add_cid(cid_key(scid));
    return {};
}

// Each key is kept in cids_ as well as in the endpoint's table, so teardown can remove every one.
// This needs an owning shared_ptr to exist already.
void QuicConnection::add_cid(const std::string& key)
{
    cids_.push_back(key);
    ep_raw_->add_cid(key, shared_from_this());
}

// Client side: expected_key_ makes accept_peer reject any peer whose key differs. If init_conn
// fails, teardown undoes whatever was registered before the error is returned.
Result<std::shared_ptr<QuicConnection>> QuicConnection::dial(const std::shared_ptr<EndpointImpl>& e, PublicKey key,
                                                             PacketPath* path, const udp::endpoint& local,
                                                             const udp::endpoint& remote)
{
    auto c = std::make_shared<QuicConnection>(e, false);
    c->expected_key_ = key;
    auto ps = path_storage(local, remote, path);
    // A client picks both IDs at random: the server's ID is only a guess until the server answers
    // with its own.
    auto r = c->init_conn(random_cid(initial_dcid_len), random_cid(scid_len), ps.path, NGTCP2_PROTO_VER_V1, nullptr,
                          nullptr);
    if (!r) {
        c->teardown();
        return std::move(r).error();
    }
    return c;
}

// Server side, created from a client's first Initial. The client's source ID becomes our
// destination ID, and we pick a fresh source ID.
Result<std::shared_ptr<QuicConnection>> QuicConnection::accept(const std::shared_ptr<EndpointImpl>& e,
                                                               const Datagram& d, const ngtcp2_pkt_hd& hd,
                                                               const std::optional<ngtcp2_cid>& retried)
{
    auto c = std::make_shared<QuicConnection>(e, true);
    ngtcp2_path path{*d.local, *d.remote, d.path};
    // After a Retry the original ID is the one in the token, and the client now uses ours.
    auto r = retried ? c->init_conn(hd.scid, random_cid(scid_len), path, hd.version, &*retried, &hd.dcid)
                     : c->init_conn(hd.scid, random_cid(scid_len), path, hd.version, &hd.dcid, nullptr);
    if (!r) {
        c->teardown();
        return std::move(r).error();
    }
    // Retransmitted Initials still carry the client's chosen ID.
    c->add_cid(cid_key(hd.dcid));
    // The client's address is kept so handshake_over can release the endpoint's count of
    // handshakes in progress from that address. That happens once, at confirmation, at close or at
    // finish.
    c->handshake_from_ = to_endpoint(*d.remote).address();
    e->handshake_started(*c->handshake_from_);
    // The Initial that made the connection is read right away.
    c->on_datagram(d);
    return c;
}

// Reads one incoming datagram into ngtcp2. A closed connection drops it, and a closing one may
// only answer with its saved close packet.
void QuicConnection::on_datagram(const Datagram& d)
{
    if (phase_ == Phase::closed) return;
    if (phase_ == Phase::closing) {
        // Repeat the close for the 1st, 2nd, 4th, 8th... packet only: two ends closing at the same
        // time must not bounce their closes off each other.
        ++close_answered_;
        // x & (x - 1) is zero only for powers of two. For the 4th packet, 4 & 3 = 0 and the close
        // is resent; for the 6th, 6 & 5 = 4 and it is not.
        if (!close_packet_.empty() && (close_answered_ & (close_answered_ - 1)) == 0)
            send_packet(close_path_.path, close_packet_);
        return;
    }
    ngtcp2_path path{*d.local, *d.remote, d.path};
    ngtcp2_pkt_info pi{};
    pi.ecn = d.ecn;
    // Any packet that did not come through the relay path counts as direct traffic for the
    // traversal driver, even before ngtcp2 has checked it.
    if (d.path != static_cast<PacketPath*>(ep_raw_->relay.get())) traversal_.direct_packet(now_ts());
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, d.bytes.data(), d.bytes.size(), now_ts());
    if (rv != 0) {
        handle_read_error(rv);
        return;
    }
    after_read();
}

// Moves a confirmed handshake to open. A confirmed handshake with no accepted peer key is closed
// instead. Both roles set announced_, which makes later errors count as transport errors rather
// than handshake failures. Only a server announces itself to the endpoint and releases its
// handshake slot here. The state bell wakes anyone waiting for the connection to open.
void QuicConnection::after_read()
{
    if (phase_ != Phase::handshake || !confirmed_) return;
    if (!peer_key_) {
        CloseReason r{CloseReason::Kind::handshake_failed, false, 0, "the peer presented no key"};
        close(r);
        return;
    }
    phase_ = Phase::open;
    announced_ = true;
    log::debug(log::mesh, "handshake confirmed",
               {{"id", std::to_string(id_)},
                {"server", server_ ? "yes" : "no"},
                {"peer", peer_key_->to_hex()},
                {"path", relayed() ? "relay" : "direct"}});
    traversal_.opened(now_ts());
    if (server_) {
        handshake_over();
        ep_raw_->announce(*this);
    }
    state_bell_->ring();
}

// Maps a failed read to a close reason. A peer's close (DRAINING) and a dropped connection or
// Retry end the connection at once with no close packet. Other errors send our own
// CONNECTION_CLOSE through close(). For example, TLS alert 42 becomes code 0x100 + 42 = 0x12A,
// which close() turns back into alert 42 on the wire.
void QuicConnection::handle_read_error(int rv)
{
    CloseReason r;
    r.kind = announced_ ? CloseReason::Kind::transport : CloseReason::Kind::handshake_failed;
    switch (rv) {
    case NGTCP2_ERR_DRAINING: {
        ngtcp2_connection_close_error e;
        ngtcp2_conn_get_connection_close_error(conn_, &e);
        r.by_peer = true;
        r.code = e.error_code;
        if (e.reason && e.reasonlen) r.reason.assign(reinterpret_cast<const char*>(e.reason), e.reasonlen);
        // A peer's application close keeps its own reason text, even when that text is empty.
        if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) r.kind = CloseReason::Kind::application;
        if (r.reason.empty() && r.kind != CloseReason::Kind::application) r.reason = "transport error";
        finish(std::move(r));
        return;
    }
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
        r.reason = ngtcp2_strerror(rv);
        finish(std::move(r));
        return;
    case NGTCP2_ERR_CRYPTO: {
        std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
        r.kind = CloseReason::Kind::handshake_failed;
        r.code = tls_alert_base + alert;
        r.reason = "TLS handshake failed (alert " + std::to_string(alert) + ")";
        close(std::move(r));
        return;
    }
    default:
        r.code = ngtcp2_err_infer_quic_transport_error_code(rv);
        r.reason = ngtcp2_strerror(rv);
        close(std::move(r));
        return;
    }
}

// Decides whether a peer is accepted. The negotiated ALPN must be one we offered. A dialed
// connection needs exactly the expected key. An accepted connection is refused once that key
// already has connections_per_key live connections; with a limit of 2 and two open, a third is
// rejected. peer_key_ and alpn_ are set only on success.
bool QuicConnection::accept_peer(const PublicKey& key, std::string_view negotiated)
{
    auto& offered = ep_raw_->config.alpn;
    if (std::find(offered.begin(), offered.end(), negotiated) == offered.end()) return false;
    if (expected_key_) {
        if (key != *expected_key_) return false;
    } else if (ep_raw_->connections_with(key) >= ep_raw_->config.limits.connections_per_key) {
        return false;
    }
    peer_key_ = key;
    alpn_ = std::string(negotiated);
    return true;
}

// True when ngtcp2's current path belongs to the relay's PacketPath. False without ngtcp2 state,
// once closed, or when the endpoint has no relay.
bool QuicConnection::relayed() const
{
    if (!conn_ || phase_ == Phase::closed || !ep_raw_->relay) return false;
    return ngtcp2_conn_get_path(conn_)->user_data == static_cast<PacketPath*>(ep_raw_->relay.get());
}

// Only one-way streams are tracked. The stream table gets a weak pointer, so it never keeps the
// connection alive.
int QuicConnection::on_stream_open(std::int64_t sid)
{
    if (!ngtcp2_is_bidi_stream(sid)) streams_.opened(weak_from_this(), sid);
    return 0;
}

// Stream traffic the table reports as meaningful marks the connection as in use for the traversal
// driver.
int QuicConnection::on_stream_data(std::int64_t sid, std::uint32_t flags, const std::uint8_t* data, std::size_t len)
{
    if (streams_.data(sid, {data, len}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0)) note_used();
    return 0;
}

// For our own streams the application code is passed only if ngtcp2 flagged it as set. Streams the
// peer opened always pass the code.
int QuicConnection::on_stream_close(std::int64_t sid, std::uint32_t flags, std::uint64_t code)
{
    if (ngtcp2_conn_is_local_stream(conn_, sid))
        streams_.closed_ours(sid, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? std::optional(code)
                                                                                        : std::nullopt);
    else
        streams_.closed_theirs(sid, code);
    return 0;
}

int QuicConnection::on_stream_reset(std::int64_t sid, std::uint64_t code)
{
    streams_.reset(sid, code);
    return 0;
}

int QuicConnection::on_stream_stop_sending(std::int64_t sid, std::uint64_t code)
{
    streams_.stop_sending(sid, code);
    return 0;
}

int QuicConnection::on_streams_allowed()
{
    streams_.allowed_bell->ring();
    return 0;
}

int QuicConnection::on_handshake_confirmed()
{
    confirmed_ = true;
    return 0;
}

// A server's handshake is confirmed once it completes; ngtcp2 0.12 tells the server only this.
int QuicConnection::on_handshake_completed()
{
    if (server_) confirmed_ = true;
    return 0;
}

// ngtcp2 asks for another source ID of its chosen length together with its stateless reset token,
// which comes from the endpoint's reset secret and the new ID. The ID is registered so packets
// sent to it reach this connection. A failure to make the token fails ngtcp2's call.
int QuicConnection::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len)
{
    *cid = random_cid(len);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, ep_raw_->reset_secret.data(), ep_raw_->reset_secret.size(),
                                                     cid) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    add_cid(cid_key(*cid));
    return 0;
}

// The ID is removed from both the endpoint and cids_, so teardown does not remove it a second
// time.
int QuicConnection::on_remove_cid(const ngtcp2_cid* cid)
{
    auto key = cid_key(*cid);
    ep_raw_->remove_cid(key);
    std::erase(cids_, key);
    return 0;
}

// Returns false only when the socket would block. The packet and a copy of its path are then held,
// and writing must stop until the path signals it is writable; that callback resends through
// flush(). Every other outcome, including a send error, counts as done, and the packet is left to
// QUIC's loss recovery.
bool QuicConnection::send_packet(const ngtcp2_path& path, std::span<const std::uint8_t> bytes)
{
    auto* p = static_cast<PacketPath*>(path.user_data);
    if (!p) return true;  // a path that is gone: the packet is lost
    auto r = p->send(path.local, path.remote, bytes, 0);
    if (r != SendResult::would_block) return true;
    held_.assign(bytes.begin(), bytes.end());
    // The path storage copies the addresses, because the caller's path buffer is reused by the
    // next write.
    ngtcp2_path_storage_init(&held_path_, path.local.addr, path.local.addrlen, path.remote.addr, path.remote.addrlen,
                             path.user_data);
    write_blocked_ = true;
    p->notify_writable([w = weak_from_this()] {
        if (auto s = w.lock()) {
            s->write_blocked_ = false;
            s->flush();
        }
    });
    return false;
}

// Write path. It resends any held packet first, then one packet of traversal candidates, then
// ngtcp2's stream and control packets up to the packet budget. It then clears stream blocks,
// updates traversal and pacing, rearms the timer and, if the budget ran out, posts itself again.
void QuicConnection::flush()
{
    if (phase_ == Phase::closing || phase_ == Phase::closed || write_blocked_) return;
    if (!held_.empty()) {
        auto pkt = std::move(held_);
        held_.clear();
        if (!send_packet(held_path_.path, pkt)) return;
    }
    const std::size_t max_size = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
    std::array<std::uint8_t, max_udp_payload> buf;
    const std::size_t size = std::min(max_size, buf.size());
    const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
    // Packet budget from the send quantum. With size 1200, a quantum of 30000 gives 25 packets, a
    // quantum of 600 gives 0, which is raised to 1, and a quantum of 120000 gives 100, which is
    // cut to 64.
    const std::size_t max_pkts = std::clamp<std::size_t>(quantum / size, 1, max_packets_per_flush);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto ts = now_ts();
    std::size_t sent = 0;
    bool more = false;

    // Candidates go out only on an open connection. Until then outgoing_ waits.
    if (!outgoing_.empty() && phase_ == Phase::open) {
        // A candidates message goes in a packet of its own; DATAGRAM frames are never retransmitted,
        // so it is repeated a few times instead.
        ngtcp2_vec dv{outgoing_.data(), outgoing_.size()};
        int accepted_dgram = 0;
        auto n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf.data(), size, &accepted_dgram,
                                             NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &dv, 1, ts);
        // A nonzero accepted_dgram means the frame is in the packet. A negative n also drops the
        // message, since it would fail again.
        if (n < 0 || accepted_dgram) outgoing_.clear();  // sent, or the peer takes no datagrams
        if (n < 0 && ngtcp2_err_is_fatal(static_cast<int>(n))) {
            close({CloseReason::Kind::transport, false, ngtcp2_err_infer_quic_transport_error_code(static_cast<int>(n)),
                   ngtcp2_strerror(static_cast<int>(n))});
            return;
        }
        if (n > 0) {
            if (!send_packet(ps.path, {buf.data(), static_cast<std::size_t>(n)})) return;
            ++sent;
        }
        // The path storage is cleared so the stream writes start with a fresh path.
        ngtcp2_path_storage_zero(&ps);
    }

    for (;;) {
        // The earliest stream with something left to write goes first.
        auto [sid, s] = streams_.next_to_write();
        ngtcp2_vec v{};
        std::size_t vcnt = 0;
        // WRITE_MORE asks ngtcp2 to pack more frames into the same packet. Each stream's whole
        // message sits in s->bytes, so FIN is always requested and goes with the last byte.
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (s) {
            v.base = const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(s->bytes->data())) + s->offset;
            v.len = s->bytes->size() - s->offset;
            // An empty remainder is written with no data vector, which sends a bare FIN, as for a
            // zero-length message.
            vcnt = v.len ? 1 : 0;
            flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize accepted = -1;
        auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), size, &accepted, flags, sid, &v, vcnt, ts);
        // accepted counts stream bytes handed to ngtcp2, even when the packet itself is not
        // finished yet (WRITE_MORE). Reaching the end of the bytes means the FIN went too, and the
        // bell wakes the waiting sender.
        if (s && accepted >= 0) {
            s->offset += static_cast<std::size_t>(accepted);
            if (s->offset == s->bytes->size()) {
                s->fin_sent = true;
                s->bell->ring();
            }
        }
        if (n < 0) {
            if (n == NGTCP2_ERR_WRITE_MORE) {
                // A stream that made no progress is marked blocked so next_to_write skips it.
                // Without this the loop could pick the same stream forever.
                if (s && accepted <= 0 && !s->fin_sent) s->blocked = true;  // no progress: leave it for now
                continue;
            }
            // Flow control or a stream that is shut or gone: the stream is marked blocked and
            // other streams are tried.
            if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                      n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
                s->blocked = true;
                continue;
            }
            CloseReason r;
            r.kind = announced_ ? CloseReason::Kind::transport : CloseReason::Kind::handshake_failed;
            // Idle and handshake timeouts end the connection at once without sending a close
            // packet.
            if (n == NGTCP2_ERR_IDLE_CLOSE) {
                finish({CloseReason::Kind::idle_timeout, false, 0, "idle timeout"});
            } else if (n == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
                finish({CloseReason::Kind::handshake_failed, false, 0, "handshake timed out"});
            } else {
                r.code = ngtcp2_err_infer_quic_transport_error_code(static_cast<int>(n));
                r.reason = ngtcp2_strerror(static_cast<int>(n));
                close(std::move(r));
            }
            return;
        }
        if (n == 0) break;
        // When the socket would block, the packet is already held, and the loop stops until the
        // path is writable again.
        if (!send_packet(ps.path, {buf.data(), static_cast<std::size_t>(n)})) break;
        if (++sent >= max_pkts) {
            more = true;
            break;
        }
    }
    // Blocked marks last only for one flush, so the next flush tries every stream again.
    streams_.unblock_all();
    if (phase_ == Phase::open) traversal_.note_path(now_ts());
    // In case confirmation came about while writing.
    if (phase_ == Phase::handshake && confirmed_) {
        after_read();
        // after_read may have closed the connection, and a closing connection must not rearm its
        // ngtcp2 timer here.
        if (phase_ != Phase::open) return;
    }
    if (sent > 0) {
        // Until the first RTT sample the pacer works from the 100 ms guess, which would spread the
        // handshake over tens of milliseconds; pace only with a measured RTT.
        ngtcp2_conn_stat stat;
        ngtcp2_conn_get_conn_stat(conn_, &stat);
        if (stat.first_rtt_sample_ts != UINT64_MAX && stat.first_rtt_sample_ts != 0)
            ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    }
    // Writing changes ngtcp2's next expiry, so the timer is set again after every flush.
    arm_timer();
    // A flush stopped by the socket is resumed by the writable callback instead. The weak pointer
    // lets the connection be freed before the post runs.
    if (more && !write_blocked_) {
        // The send quantum is spent: let other connections and incoming packets in, then go on.
        asio::post(strand_, [w = weak_from_this()] {
            if (auto s = w.lock()) s->flush();
        });
    }
}

// Waits for the close period's end while closing, or otherwise for ngtcp2's next expiry.
// UINT64_MAX means no deadline, and the timer is cancelled. A deadline equal to armed_for_ is
// already set and is left alone. expires_after aborts any earlier wait, whose handler then sees an
// error. A handler that finds armed_for_ moved to another deadline does nothing. armed_for_ is
// reset before on_timer so an equal deadline set from inside on_timer is not skipped.
void QuicConnection::arm_timer()
{
    if (phase_ == Phase::closed) return;
    ngtcp2_tstamp exp = phase_ == Phase::closing ? close_until_ : ngtcp2_conn_get_expiry(conn_);
    if (exp == armed_for_) return;
    armed_for_ = exp;
    if (exp == UINT64_MAX) {
        timer_.cancel();
        return;
    }
    auto now = now_ts();
    timer_.expires_after(std::chrono::nanoseconds(exp > now ? exp - now : 0));
    timer_.async_wait([w = weak_from_this(), exp](boost::system::error_code ec) {
        if (ec) return;
        auto s = w.lock();
        if (!s || s->armed_for_ != exp) return;
        s->armed_for_ = UINT64_MAX;
        s->on_timer();
    });
}

// A timer that fires while closing means the close period is over. Any other expiry goes to
// ngtcp2, and what it produces, such as retransmissions or keep-alives, is then written by
// flush().
void QuicConnection::on_timer()
{
    if (phase_ == Phase::closed) return;
    if (phase_ == Phase::closing) {
        finish(reason().value_or(CloseReason{CloseReason::Kind::local, false, 0, "closed"}));
        return;
    }
    int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        finish({CloseReason::Kind::idle_timeout, false, 0, "idle timeout"});
        return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        finish({CloseReason::Kind::handshake_failed, false, 0, "handshake timed out"});
        return;
    }
    if (rv != 0) {
        CloseReason r{announced_ ? CloseReason::Kind::transport : CloseReason::Kind::handshake_failed, false,
                      ngtcp2_err_infer_quic_transport_error_code(rv), ngtcp2_strerror(rv)};
        close(std::move(r));
        return;
    }
    flush();
}

std::optional<CloseReason> QuicConnection::reason() const
{
    // reason_m_ guards closed_reason_, so reason() and record_reason may run on different threads.
    std::lock_guard lock(reason_m_);
    return closed_reason_;
}

// The first reason wins: after close() records a local reason, the finish() that ends the close
// period leaves it unchanged. Returns whether r was stored.
bool QuicConnection::record_reason(CloseReason r)
{
    std::lock_guard lock(reason_m_);
    if (closed_reason_) return false;
    closed_reason_ = std::move(r);
    return true;
}

// Safe to call more than once: handshake_from_ is cleared after the first call.
void QuicConnection::handshake_over()
{
    if (!handshake_from_) return;
    ep_raw_->handshake_over(*handshake_from_);
    handshake_from_.reset();
}

void QuicConnection::wake_all()
{
    streams_.wake_all();
    state_bell_->ring();
}

// Sends CONNECTION_CLOSE once and enters the closing period. Application, shutdown and local
// reasons go out as application errors. A handshake failure with a code from 0x100 to 0x1FF goes
// out as a TLS alert, so 0x12A is sent as alert 0x2A. Everything else is a transport error. If no
// close packet can be written, the connection finishes at once.
void QuicConnection::close(CloseReason r)
{
    if (phase_ == Phase::closing || phase_ == Phase::closed) return;
    log::debug(log::mesh, "closing connection", {{"id", std::to_string(id_)}, {"reason", r.to_string()}});
    record_reason(std::move(r));
    // why is the reason actually recorded, which may be an earlier one than r.
    auto why = reason();
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    auto* text = reinterpret_cast<const std::uint8_t*>(why->reason.data());
    if (why->kind == CloseReason::Kind::application || why->kind == CloseReason::Kind::endpoint_shutdown ||
        why->kind == CloseReason::Kind::local)
        ngtcp2_connection_close_error_set_application_error(&ccerr, why->code, text, why->reason.size());
    else if (why->kind == CloseReason::Kind::handshake_failed && why->code >= tls_alert_base &&
             why->code <= tls_alert_base + 0xFF)
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &ccerr, static_cast<std::uint8_t>(why->code - tls_alert_base), text, why->reason.size());
    else
        ngtcp2_connection_close_error_set_transport_error(&ccerr, why->code, text, why->reason.size());

    std::array<std::uint8_t, max_udp_payload> buf;
    ngtcp2_path_storage_zero(&close_path_);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn_, &close_path_.path, &pi, buf.data(),
                                                std::min(buf.size(), ngtcp2_conn_get_max_tx_udp_payload_size(conn_)),
                                                &ccerr, now_ts());
    if (n <= 0) {
        finish(*why);
        return;
    }
    close_packet_.assign(buf.data(), buf.data() + n);
    // Nothing held may go out after the close. If this send would block, send_packet holds the
    // close packet, and clearing held_ again drops it. From here on only on_datagram answers, with
    // close_packet_.
    held_.clear();
    write_blocked_ = false;
    send_packet(close_path_.path, close_packet_);
    held_.clear();
    phase_ = Phase::closing;
    // Answer stray packets with the close for three PTOs, then forget the connection.
    close_until_ = now_ts() + close_ptos * ngtcp2_conn_get_pto(conn_);
    // A server that never reached open still holds a handshake slot, which is released here.
    if (server_ && !announced_) {
        handshake_over();
        announced_ = true;
    }
    wake_all();
    arm_timer();
}

// Ends the connection at once, with no close packet and no closing period. The first recorded
// reason is kept, waiters are woken, and all ngtcp2, TLS and routing state is freed.
void QuicConnection::finish(CloseReason r)
{
    if (phase_ == Phase::closed) return;
    log::debug(log::mesh, "connection ended", {{"id", std::to_string(id_)}, {"reason", r.to_string()}});
    record_reason(std::move(r));
    if (server_) handshake_over();  // (a no-op once it was over)
    phase_ = Phase::closed;
    wake_all();
    teardown();
}

// close() sends CONNECTION_CLOSE if it can, and finish() then ends the connection without waiting
// out the close period. The second reason is dropped when close() already recorded one.
void QuicConnection::abandon()
{
    close({CloseReason::Kind::endpoint_shutdown, false, 0, "endpoint shut down"});
    finish({CloseReason::Kind::endpoint_shutdown, false, 0, "endpoint shut down"});
}

// keep holds a reference because forget() may drop the endpoint's last one, which would destroy
// this object mid-call. teardown also runs after a failed dial or accept, while still in the
// handshake phase. After it, conn_ is null, so every path that uses conn_ first checks the phase.
void QuicConnection::teardown()
{
    auto keep = shared_from_this();
    phase_ = Phase::closed;
    timer_.cancel();
    for (auto& c : cids_) ep_raw_->remove_cid(c);
    cids_.clear();
    // Streams keep their data for readers that already have them; the connection objects go now.
    streams_.drop_sends();
    if (conn_) ngtcp2_conn_del(conn_);
    conn_ = nullptr;
    if (tls_) gnutls_deinit(tls_);
    tls_ = nullptr;
    ep_raw_->forget(*this);
}

// ---- The stream operations' view of the connection ----

asio::awaitable<Result<void>> QuicConnection::send_uni(std::shared_ptr<const std::string> bytes)
{
    // Each stream call hands the operations an owning pointer, so the connection outlives the
    // coroutine.
    return stream_ops_.send_uni(shared_from_this(), std::move(bytes));
}

asio::awaitable<Result<std::shared_ptr<StreamState>>> QuicConnection::accept_uni()
{
    return stream_ops_.accept_uni(shared_from_this());
}

asio::awaitable<Result<std::string>> QuicConnection::read_to_end(std::shared_ptr<StreamState> st, std::size_t limit)
{
    return stream_ops_.read_to_end(shared_from_this(), std::move(st), limit);
}

// Returns ngtcp2's code. When the peer's stream limit is reached, the caller can wait on the
// allowed bell, which on_streams_allowed rings.
int QuicConnection::open_uni(std::int64_t& sid) { return ngtcp2_conn_open_uni_stream(conn_, &sid, nullptr); }

void QuicConnection::stop_reading(std::int64_t sid, std::uint64_t code)
{
    // Only while open: after teardown conn_ is null.
    if (phase_ == Phase::open) ngtcp2_conn_shutdown_stream_read(conn_, sid, code);
}

// Called as a reader consumes n bytes. The connection window always grows by n, and the stream's
// own window grows too when stream is set. Returns false once the connection is no longer open.
bool QuicConnection::credit(std::int64_t sid, std::size_t n, bool stream)
{
    if (phase_ != Phase::open) return false;
    ngtcp2_conn_extend_max_offset(conn_, n);
    if (stream) ngtcp2_conn_extend_max_stream_offset(conn_, sid, n);
    return true;
}

void QuicConnection::return_slot(std::size_t discarded)
{
    if (phase_ != Phase::open) return;
    // ngtcp2 0.12 never closes a stream the peer opened one-way, so it never returns the slot by
    // itself: without this the peer stalls after `uni_streams_per_connection` streams.
    ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    // Bytes of a stream dropped unread are credited back to the connection window. Without this,
    // 64 KiB discarded would shrink the window for good.
    if (discarded) ngtcp2_conn_extend_max_offset(conn_, discarded);
}

void QuicConnection::note_used() { traversal_.used(now_ts()); }

// ---- Traversal: the endpoint's calls, and what the driver may do ----

ngtcp2_tstamp QuicConnection::traversal_tick(ngtcp2_tstamp now)
{
    if (phase_ != Phase::open || !ep_raw_->relay) return UINT64_MAX;
    bool is_relayed = relayed();
    if (is_relayed) ep_raw_->register_token(traversal_.token(), shared_from_this());
    auto next = traversal_.tick(now, is_relayed);
    flush();
    return next;
}

void QuicConnection::on_punch_from(const udp::endpoint& local, const udp::endpoint& from)
{
    // Only hints the traversal driver accepts mark the connection dirty and wake the endpoint's
    // traversal.
    if (phase_ != Phase::open || !traversal_.punch_from(local, from)) return;
    ep_raw_->mark_dirty(*this);
    ep_raw_->kick_traversal();  // a hint held back by a missing connection ID is retried on the timer
}

void QuicConnection::own_candidates_changed()
{
    if (phase_ == Phase::open) traversal_.own_candidates_changed();
}

// Returns ngtcp2's code. The immediate form moves to the new path without waiting for it to be
// validated; the other validates the path first.
int QuicConnection::start_migration(const ngtcp2_path& path, bool immediate)
{
    return immediate ? ngtcp2_conn_initiate_immediate_migration(conn_, &path, now_ts())
                     : ngtcp2_conn_initiate_migration(conn_, &path, now_ts());
}

// Needs live ngtcp2 state, so it must not be called after teardown.
void QuicConnection::set_keepalive(ngtcp2_duration interval) { ngtcp2_conn_set_keep_alive_timeout(conn_, interval); }

}  // namespace karvo::mesh::endpoint
