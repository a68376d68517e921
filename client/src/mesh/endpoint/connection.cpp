// One QUIC connection: ngtcp2 and GnuTLS state, the read and write paths, streams and closing.
#include "mesh/endpoint/internal.hpp"

#include "base/log.hpp"

#include <boost/asio/post.hpp>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace karvo::mesh::endpoint {

namespace {

// The per-flush cap on packets, applied in flush together with the send quantum.
constexpr std::size_t max_packets_per_flush = 64;
// A first RTT guess for a LAN: the first flight is repeated sooner than after the default 333 ms.
constexpr ngtcp2_duration initial_rtt = 100 * NGTCP2_MILLISECONDS;
// The connection-level window is this many stream windows: with stream_bytes of 65536,
// initial_max_data is 262144.
constexpr std::uint64_t stream_windows_per_connection = 4;  // the connection's flow-control window, in streams' windows
constexpr std::uint64_t active_connection_ids = 4;  // the peer's connection IDs we keep at once
constexpr std::uint64_t close_ptos = 3;  // a closing connection answers stray packets this many PTOs
// Handshake failures carry the TLS alert as a code from this base (as QUIC's CRYPTO_ERROR does).
constexpr std::uint64_t tls_alert_base = 0x100;
constexpr std::uint64_t stream_too_large = 0x101;  // application code in STOP_SENDING

// Gives each connection a distinct number for its log lines; it is atomic, so connections created
// on different threads never share one.
std::atomic<std::uint64_t> next_id{1};

// Every callback's user data is the ConnectionState that init_conn passed to ngtcp2_conn_*_new.
ConnectionState* self_of(void* ud) { return static_cast<ConnectionState*>(ud); }

// The callbacks forward to the connection (see internal.hpp).
int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void*)
{
    return self_of(ud)->on_stream_data(id, flags, data, len);
}
int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) { return self_of(ud)->on_stream_open(id); }
int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void*)
{
    return self_of(ud)->on_stream_close(id, flags, code);
}
int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*)
{
    return self_of(ud)->on_stream_reset(id, code);
}
int cb_stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* ud, void*)
{
    return self_of(ud)->on_stream_stop_sending(id, code);
}
int cb_extend_max_local_streams_uni(ngtcp2_conn*, std::uint64_t, void* ud) { return self_of(ud)->on_streams_allowed(); }
int cb_handshake_confirmed(ngtcp2_conn*, void* ud) { return self_of(ud)->on_handshake_confirmed(); }
int cb_handshake_completed(ngtcp2_conn*, void* ud) { return self_of(ud)->on_handshake_completed(); }
// ngtcp2 draws its randomness from the same random_bytes used for connection IDs and punch tokens.
void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes({dest, len}); }
int cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud)
{
    return self_of(ud)->on_new_cid(cid, token, len);
}
int cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) { return self_of(ud)->on_remove_cid(cid); }
int cb_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud)
{
    return self_of(ud)->on_datagram_frame({data, len});
}
int cb_path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path, ngtcp2_path_validation_result res,
                       void* ud)
{
    return self_of(ud)->on_path_validation(*path, res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS);
}
// conn_ref's user_data holds this connection converted to TlsPeer*, so the cast back must go
// through TlsPeer to undo exactly that conversion.
ngtcp2_conn* cb_get_conn(ngtcp2_crypto_conn_ref* ref)
{
    return static_cast<ConnectionState*>(static_cast<TlsPeer*>(ref->user_data))->conn;
}

// Only the initial-packet hooks differ by side: a server receives the client's first Initial,
// while a client builds its own and can follow a Retry. The crypto hooks are ngtcp2's GnuTLS
// helpers, and the rest forward to this connection.
ngtcp2_callbacks make_callbacks(bool server)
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
    cb.recv_stream_data = cb_recv_stream_data;
    cb.stream_open = cb_stream_open;
    cb.stream_close = cb_stream_close;
    cb.stream_reset = cb_stream_reset;
    cb.stream_stop_sending = cb_stream_stop_sending;
    cb.extend_max_local_streams_uni = cb_extend_max_local_streams_uni;
    cb.handshake_confirmed = cb_handshake_confirmed;
    cb.handshake_completed = cb_handshake_completed;
    cb.rand = cb_rand;
    cb.get_new_connection_id = cb_get_new_connection_id;
    cb.remove_connection_id = cb_remove_connection_id;
    cb.recv_datagram = cb_recv_datagram;
    cb.path_validation = cb_path_validation;
    return cb;
}

// len comes from scid_len, initial_dcid_len or ngtcp2's request in on_new_cid.
ngtcp2_cid random_cid(std::size_t len)
{
    ngtcp2_cid c;
    c.datalen = len;
    random_bytes({c.data, len});
    return c;
}


// Uses the recorded close reason when there is one, so a waiting caller learns why the connection
// ended and not only that it did.
Error closed_error(const std::optional<CloseReason>& r)
{
    return Error::msg(r ? r->to_string() : std::string("connection closed")).context("the connection is closed");
}

PunchToken fresh_punch_token()
{
    PunchToken t;
    random_bytes(t);
    return t;
}

// Only the idle timeout comes from the limits; the rest of PathTiming keeps its defaults.
PathTiming path_timing(const Limits& limits)
{
    PathTiming t;
    t.idle_timeout = limits.idle_timeout;
    return t;
}

}  // namespace

// ngtcp2 timestamps are nanoseconds; steady_clock keeps them monotonic, so a change to the wall
// clock cannot move expiries.
ngtcp2_tstamp now_ts()
{
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// ep keeps the endpoint alive, while ep_raw is the pointer used everywhere else. The timer runs on
// the endpoint's strand, so its handler runs alongside the connection's other work on that strand.
ConnectionState::ConnectionState(std::shared_ptr<EndpointImpl> e, bool is_server)
    : ep(e), ep_raw(e.get()), strand(e->strand), id(next_id++), server(is_server), timer(e->strand),
      trav(!is_server, fresh_punch_token(), path_timing(e->config.limits))
{
    // conn_ref must be ready before init_conn passes it to the TLS session.
    conn_ref.get_conn = cb_get_conn;
    conn_ref.user_data = static_cast<TlsPeer*>(this);
}

ConnectionState::~ConnectionState()
{
    // Normally freed by teardown on the strand; this only covers an endpoint destroyed without a shutdown.
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
}

// Builds the ngtcp2 connection and its GnuTLS session, then registers scid with the endpoint so
// that incoming packets find this connection. If ngtcp2 fails, conn is left null. If the session
// fails, conn stays set; in both cases the caller's teardown frees whatever exists.
Result<void> ConnectionState::init_conn(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_path& path,
                                        std::uint32_t version, const ngtcp2_cid* original_dcid,
                                        const ngtcp2_cid* retry_scid)
{
    auto& limits = ep_raw->config.limits;
    auto callbacks = make_callbacks(server);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    // Packets never exceed what the path carries in one datagram, and with PMTU discovery off the
    // size stays fixed.
    settings.max_tx_udp_payload_size = static_cast<PacketPath*>(path.user_data)->max_datagram();
    settings.no_pmtud = 1;
    settings.handshake_timeout = ns(limits.handshake_timeout);
    settings.initial_rtt = initial_rtt;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // The peer may open only one-way streams; a zero limit leaves it no bidirectional ones.
    params.initial_max_streams_bidi = 0;
    params.initial_max_streams_uni = limits.uni_streams_per_connection;
    params.initial_max_stream_data_uni = limits.stream_bytes;
    params.initial_max_data = limits.stream_bytes * stream_windows_per_connection;
    params.max_idle_timeout = ns(limits.idle_timeout);
    params.active_connection_id_limit = active_connection_ids;
    // Only karvo endpoints offer DATAGRAM frames; they carry traversal candidates, never clips.
    params.max_datagram_frame_size = max_datagram_frame;
    // Only accept passes original_dcid, so only a server sends one, along with a stateless reset
    // token derived from the endpoint secret and its own scid.
    if (original_dcid) {
        params.original_dcid = *original_dcid;
        params.stateless_reset_token_present = 1;
        ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep_raw->reset_secret.data(),
                                                     ep_raw->reset_secret.size(), &scid);
    }
    if (retry_scid) {
        params.retry_scid = *retry_scid;
        params.retry_scid_present = 1;
    }

    // `this` becomes ngtcp2's user data, which self_of casts back in every callback.
    int rv = server ? ngtcp2_conn_server_new(&conn, &dcid, &scid, &path, version, &callbacks, &settings, &params,
                                             nullptr, this)
                    : ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, version, &callbacks, &settings, &params,
                                             nullptr, this);
    if (rv != 0) {
        conn = nullptr;
        return Error::msg(ngtcp2_strerror(rv)).context("cannot create the QUIC connection");
    }
    auto session = ep_raw->tls->new_session(server, &conn_ref);
    if (!session) return std::move(session).error();
    tls = *session;
    ngtcp2_conn_set_tls_native_handle(conn, tls);

    // Every ID registered with the endpoint is also kept in cids, so teardown can remove them all.
    auto key = cid_key(scid);
    cids.push_back(key);
    ep_raw->add_cid(key, shared_from_this());
    return {};
}

// A client connection to a known key; accept_peer rejects any other key. Both IDs are random,
// since the client picks the first destination ID itself.
Result<std::shared_ptr<ConnectionState>> ConnectionState::dial(std::shared_ptr<EndpointImpl> e, PublicKey key,
                                                               PacketPath* path, const udp::endpoint& local,
                                                               const udp::endpoint& remote)
{
    auto c = std::make_shared<ConnectionState>(e, false);
    c->expected_key = key;
    auto ps = path_storage(local, remote, path);
    auto r = c->init_conn(random_cid(initial_dcid_len), random_cid(scid_len), ps.path, NGTCP2_PROTO_VER_V1, nullptr,
                          nullptr);
    // teardown also runs on failure, to remove any ID that init_conn registered and to free ngtcp2
    // and TLS state.
    if (!r) {
        c->teardown();
        return std::move(r).error();
    }
    return c;
}

// Creates the server side from a client's first Initial: the client's scid becomes our
// destination, and our own scid is random.
Result<std::shared_ptr<ConnectionState>> ConnectionState::accept(std::shared_ptr<EndpointImpl> e, const Datagram& d,
                                                                 const ngtcp2_pkt_hd& hd,
                                                                 const std::optional<ngtcp2_cid>& retried)
{
    auto c = std::make_shared<ConnectionState>(e, true);
    ngtcp2_path path{*d.local, *d.remote, d.path};
    // After a Retry the original ID is the one in the token, and the client now uses ours.
    auto r = retried ? c->init_conn(hd.scid, random_cid(scid_len), path, hd.version, &*retried, &hd.dcid)
                     : c->init_conn(hd.scid, random_cid(scid_len), path, hd.version, &hd.dcid, nullptr);
    if (!r) {
        c->teardown();
        return std::move(r).error();
    }
    // Retransmitted Initials still carry the client's chosen ID.
    auto key = cid_key(hd.dcid);
    c->cids.push_back(key);
    e->add_cid(key, c);
    // These counts are kept per source address as well as in total; for server connections,
    // after_read, close and finish report the end through ep_raw->handshake_over.
    ++e->handshakes;
    c->handshake_from = to_endpoint(*d.remote).address();
    ++e->handshakes_by_source[*c->handshake_from];
    // The Initial that created the connection is then read like any later datagram.
    c->on_datagram(d);
    return c;
}

void ConnectionState::on_datagram(const Datagram& d)
{
    if (phase == Phase::closed) return;
    if (phase == Phase::closing) {
        // Repeat the close for the 1st, 2nd, 4th, 8th... packet only: two ends closing at the same
        // time must not bounce their closes off each other.
        ++close_answered;
        // x & (x - 1) clears the lowest set bit, so it is zero only for powers of two: 4 & 3 = 0
        // answers, while 6 & 5 = 4 stays silent.
        if (!close_packet.empty() && (close_answered & (close_answered - 1)) == 0)
            send_packet(close_path.path, close_packet);
        return;
    }
    ngtcp2_path path{*d.local, *d.remote, d.path};
    ngtcp2_pkt_info pi{};
    pi.ecn = d.ecn;
    // Any packet that did not come over the relay counts as direct traffic for the traversal
    // state, before ngtcp2 has checked it.
    if (d.path != static_cast<PacketPath*>(ep_raw->relay.get())) trav.direct_packet(policy_time(now_ts()));
    int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, d.bytes.data(), d.bytes.size(), now_ts());
    if (rv != 0) {
        handle_read_error(rv);
        return;
    }
    after_read();
}

// Moves a handshake to open once it is confirmed and accept_peer has recorded a key. It runs after
// every read and after every flush, because confirmation can come about during either.
void ConnectionState::after_read()
{
    if (phase != Phase::handshake || !confirmed) return;
    if (!peer_key) {
        CloseReason r{CloseReason::Kind::handshake_failed, false, 0, "the peer presented no key"};
        close(r);
        return;
    }
    phase = Phase::open;
    // From here on, handle_read_error and flush report failures as transport errors rather than
    // handshake failures.
    announced = true;
    log::debug(log::mesh, "handshake confirmed",
               {{"id", std::to_string(id)}, {"server", server ? "yes" : "no"}, {"peer", peer_key->to_hex()},
                {"path", relayed() ? "relay" : "direct"}});
    trav.path_now(relayed(), policy_time(now_ts()));
    on_relay = trav.relayed();
    if (on_relay) ep_raw->kick_traversal();
    // Only a server reports the end of its handshake and announces the connection to the endpoint;
    // both sides ring state_bell for anyone waiting on the state.
    if (server) {
        ep_raw->handshake_over(*this);
        ep_raw->announce(*this);
    }
    state_bell->ring();
}

// Turns an ngtcp2 read error into a close reason. A draining connection, a dropped connection or a
// Retry ends at once without a close of ours; TLS and other errors go through close, which sends
// our own CONNECTION_CLOSE.
void ConnectionState::handle_read_error(int rv)
{
    CloseReason r;
    r.kind = announced ? CloseReason::Kind::transport : CloseReason::Kind::handshake_failed;
    switch (rv) {
    case NGTCP2_ERR_DRAINING: {
        ngtcp2_connection_close_error e;
        ngtcp2_conn_get_connection_close_error(conn, &e);
        r.by_peer = true;
        r.code = e.error_code;
        if (e.reason && e.reasonlen) r.reason.assign(reinterpret_cast<const char*>(e.reason), e.reasonlen);
        if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) r.kind = CloseReason::Kind::application;
        // A transport close without text gets a generic reason, while an application close keeps
        // its empty text.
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
        std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
        r.kind = CloseReason::Kind::handshake_failed;
        // For example, alert 42 becomes code 0x100 + 42 = 298, and close turns that back into a
        // TLS alert.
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

// Checks the peer's key and the negotiated protocol; on success it stores both, and after_read
// needs peer_key to open the connection. An accepted connection is refused once its key already
// has connections_per_key connections.
bool ConnectionState::accept_peer(const PublicKey& key, std::string_view negotiated)
{
    auto& offered = ep_raw->config.alpn;
    // The negotiated protocol must be one this endpoint offers.
    if (std::find(offered.begin(), offered.end(), negotiated) == offered.end()) return false;
    if (expected_key) {
        if (key != *expected_key) return false;
    } else if (ep_raw->connections_with(key) >= ep_raw->config.limits.connections_per_key) {
        return false;
    }
    peer_key = key;
    alpn = std::string(negotiated);
    return true;
}

// True only when ngtcp2's current path is the endpoint's relay; it is false with no relay, with no
// connection, or once closed.
bool ConnectionState::relayed() const
{
    if (!conn || phase == Phase::closed || !ep_raw->relay) return false;
    return ngtcp2_conn_get_path(conn)->user_data == static_cast<PacketPath*>(ep_raw->relay.get());
}

int ConnectionState::on_stream_open(std::int64_t sid)
{
    // Bidirectional streams are ignored here; the transport parameters allow the peer none.
    if (!ngtcp2_is_bidi_stream(sid)) streams.opened(weak_from_this(), sid);
    return 0;
}

int ConnectionState::on_stream_data(std::int64_t sid, std::uint32_t flags, const std::uint8_t* data, std::size_t len)
{
    if (streams.data(sid, {data, len}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0)) trav.used(policy_time(now_ts()));
    return 0;
}

int ConnectionState::on_stream_close(std::int64_t sid, std::uint32_t flags, std::uint64_t code)
{
    // For our own streams an application code is passed only when the flag says one was set; for
    // the peer's streams the code is passed as given.
    if (ngtcp2_conn_is_local_stream(conn, sid))
        streams.closed_ours(sid, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? std::optional(code) : std::nullopt);
    else
        streams.closed_theirs(sid, code);
    return 0;
}

int ConnectionState::on_stream_reset(std::int64_t sid, std::uint64_t code)
{
    streams.reset(sid, code);
    return 0;
}

int ConnectionState::on_stream_stop_sending(std::int64_t sid, std::uint64_t code)
{
    streams.stop_sending(sid, code);
    return 0;
}

int ConnectionState::on_streams_allowed()
{
    // Wakes send_uni calls that are waiting for the peer to allow more streams.
    streams.allowed_bell->ring();
    return 0;
}

int ConnectionState::on_handshake_confirmed()
{
    confirmed = true;
    return 0;
}

// A server's handshake is confirmed once it completes; ngtcp2 0.12 tells the server only this.
int ConnectionState::on_handshake_completed()
{
    if (server) confirmed = true;
    return 0;
}

// Each new ID is registered with the endpoint and kept in cids, like the first one. Its reset
// token comes from the endpoint secret, and a failure there fails the callback.
int ConnectionState::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len)
{
    *cid = random_cid(len);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, ep_raw->reset_secret.data(), ep_raw->reset_secret.size(),
                                                     cid) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    auto key = cid_key(*cid);
    cids.push_back(key);
    ep_raw->add_cid(key, shared_from_this());
    return 0;
}

int ConnectionState::on_remove_cid(const ngtcp2_cid* cid)
{
    auto key = cid_key(*cid);
    ep_raw->remove_cid(key);
    std::erase(cids, key);
    return 0;
}

// Returns false only when the path would block. In that case the packet and its path are kept in
// held, write_blocked stops flush, and the path's writable notice runs flush again to resend them.
// Any other result counts as sent and is left to QUIC loss recovery.
bool ConnectionState::send_packet(const ngtcp2_path& path, std::span<const std::uint8_t> bytes)
{
    auto* p = static_cast<PacketPath*>(path.user_data);
    if (!p) return true;  // a path that is gone: the packet is lost
    auto r = p->send(path.local, path.remote, bytes, 0);
    if (r != SendResult::would_block) return true;
    held.assign(bytes.begin(), bytes.end());
    ngtcp2_path_storage_init(&held_path, path.local.addr, path.local.addrlen, path.remote.addr, path.remote.addrlen,
                             path.user_data);
    write_blocked = true;
    // A weak pointer, so a pending notice does not keep a finished connection alive.
    p->notify_writable([w = weak_from_this()] {
        if (auto s = w.lock()) {
            s->write_blocked = false;
            s->flush();
        }
    });
    return false;
}

// Sends in order: first a packet held from a blocked send, then a pending candidates datagram,
// then stream data until ngtcp2 has nothing more, the path blocks, or the packet cap is reached.
void ConnectionState::flush()
{
    if (phase == Phase::closing || phase == Phase::closed || write_blocked) return;
    if (!held.empty()) {
        // Moved out and cleared before resending, because send_packet stores the packet in held
        // again if it blocks.
        auto pkt = std::move(held);
        held.clear();
        if (!send_packet(held_path.path, pkt)) return;
    }
    const std::size_t max_size = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
    std::array<std::uint8_t, max_udp_payload> buf;
    const std::size_t size = std::min(max_size, buf.size());
    const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn);
    // For example, a send quantum of 30000 with 1200-byte packets allows 25 packets; a quantum
    // smaller than one packet still allows 1, and a large one at most 64.
    const std::size_t max_pkts = std::clamp<std::size_t>(quantum / size, 1, max_packets_per_flush);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto ts = now_ts();
    std::size_t sent = 0;
    bool more = false;

    // Datagrams go out only on an open connection; until then the message waits in outgoing.
    if (!outgoing.empty() && phase == Phase::open) {
        // A candidates message goes in a packet of its own; DATAGRAM frames are never retransmitted,
        // so it is repeated a few times instead.
        ngtcp2_vec dv{outgoing.data(), outgoing.size()};
        int accepted_dgram = 0;
        auto n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf.data(), size, &accepted_dgram,
                                             NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &dv, 1, ts);
        if (n < 0 || accepted_dgram) outgoing.clear();  // sent, or the peer takes no datagrams
        if (n < 0 && ngtcp2_err_is_fatal(static_cast<int>(n))) {
            close({CloseReason::Kind::transport, false, ngtcp2_err_infer_quic_transport_error_code(static_cast<int>(n)),
                   ngtcp2_strerror(static_cast<int>(n))});
            return;
        }
        if (n > 0) {
            if (!send_packet(ps.path, {buf.data(), static_cast<std::size_t>(n)})) return;
            ++sent;
        }
        // Cleared so that the stream loop's first packet gets its own path.
        ngtcp2_path_storage_zero(&ps);
    }

    for (;;) {
        // The earliest stream with something left to write goes first.
        auto [sid, s] = streams.next_to_write();
        ngtcp2_vec v{};
        std::size_t vcnt = 0;
        // WRITE_MORE lets ngtcp2 pack frames from several streams into one packet. FIN goes with
        // every write, so a stream is finished as soon as its last byte is accepted.
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (s) {
            v.base = const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(s->bytes->data())) + s->offset;
            v.len = s->bytes->size() - s->offset;
            // An empty remainder still writes a frame that carries only the FIN.
            vcnt = v.len ? 1 : 0;
            flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        // Stays -1 when ngtcp2 took no stream data into the packet.
        ngtcp2_ssize accepted = -1;
        auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), size, &accepted, flags, sid, &v, vcnt, ts);
        if (s && accepted >= 0) {
            s->offset += static_cast<std::size_t>(accepted);
            // Ends send_uni's wait once the last byte, and with it the FIN, has gone into a
            // packet, not once it has been acknowledged.
            if (s->offset == s->bytes->size()) {
                s->fin_sent = true;
                s->bell->ring();
            }
        }
        if (n < 0) {
            // ngtcp2 has taken the frame and wants more for the same packet, so the loop asks for
            // the next stream.
            if (n == NGTCP2_ERR_WRITE_MORE) {
                if (s && accepted <= 0 && !s->fin_sent) s->blocked = true;  // no progress: leave it for now
                continue;
            }
            // A stream that cannot take data is marked blocked until unblock_all runs after the
            // loop.
            if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                      n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
                s->blocked = true;
                continue;
            }
            CloseReason r;
            r.kind = announced ? CloseReason::Kind::transport : CloseReason::Kind::handshake_failed;
            // Idle and handshake timeouts end the connection at once, with no close packet.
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
        // Nothing is left to send.
        if (n == 0) break;
        // The path would block, and the packet now waits in held.
        if (!send_packet(ps.path, {buf.data(), static_cast<std::size_t>(n)})) break;
        if (++sent >= max_pkts) {
            more = true;
            break;
        }
    }
    streams.unblock_all();
    // Only an open connection records its path.
    if (phase == Phase::open) note_path();
    // In case confirmation came about while writing.
    if (phase == Phase::handshake && confirmed) {
        after_read();
        if (phase != Phase::open) return;
    }
    if (sent > 0) {
        // Until the first RTT sample the pacer works from the 100 ms guess, which would spread the
        // handshake over tens of milliseconds; pace only with a measured RTT.
        ngtcp2_conn_stat stat;
        ngtcp2_conn_get_conn_stat(conn, &stat);
        if (stat.first_rtt_sample_ts != UINT64_MAX && stat.first_rtt_sample_ts != 0)
            ngtcp2_conn_update_pkt_tx_time(conn, ts);
    }
    arm_timer();
    if (more && !write_blocked) {
        // The send quantum is spent: let other connections and incoming packets in, then go on.
        asio::post(strand, [w = weak_from_this()] {
            if (auto s = w.lock()) s->flush();
        });
    }
}

// armed_for remembers the expiry the timer waits for, so an unchanged expiry does not re-arm it. A
// handler for an older expiry finds armed_for changed and does nothing; UINT64_MAX means no timer.
void ConnectionState::arm_timer()
{
    if (phase == Phase::closed) return;
    ngtcp2_tstamp exp = phase == Phase::closing ? close_until : ngtcp2_conn_get_expiry(conn);
    if (exp == armed_for) return;
    armed_for = exp;
    if (exp == UINT64_MAX) {
        timer.cancel();
        return;
    }
    auto now = now_ts();
    // An expiry already past fires at once.
    timer.expires_after(std::chrono::nanoseconds(exp > now ? exp - now : 0));
    timer.async_wait([w = weak_from_this(), exp](boost::system::error_code ec) {
        if (ec) return;
        auto s = w.lock();
        if (!s || s->armed_for != exp) return;
        // Cleared before on_timer, so that the flush and arm_timer inside it re-arm even for the
        // same timestamp.
        s->armed_for = UINT64_MAX;
        s->on_timer();
    });
}

void ConnectionState::on_timer()
{
    if (phase == Phase::closed) return;
    // While closing, the only deadline is close_until; after it, the connection ends with its
    // recorded reason.
    if (phase == Phase::closing) {
        finish(reason().value_or(CloseReason{CloseReason::Kind::local, false, 0, "closed"}));
        return;
    }
    int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        finish({CloseReason::Kind::idle_timeout, false, 0, "idle timeout"});
        return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        finish({CloseReason::Kind::handshake_failed, false, 0, "handshake timed out"});
        return;
    }
    if (rv != 0) {
        CloseReason r{announced ? CloseReason::Kind::transport : CloseReason::Kind::handshake_failed, false,
                      ngtcp2_err_infer_quic_transport_error_code(rv), ngtcp2_strerror(rv)};
        close(std::move(r));
        return;
    }
    flush();
}

// Only the first reason is kept, so in abandon the reason from close is the one that remains.
void ConnectionState::set_reason(CloseReason r)
{
    std::lock_guard lock(reason_m);
    if (!closed_reason) closed_reason = std::move(r);
}

namespace {
void wake_all(ConnectionState& c)
{
    c.streams.wake_all();
    c.state_bell->ring();
}
}  // namespace

// Writes one CONNECTION_CLOSE, sends it and enters closing. If no close packet can be written,
// finish ends the connection at once.
void ConnectionState::close(CloseReason r)
{
    if (phase == Phase::closing || phase == Phase::closed) return;
    log::debug(log::mesh, "closing connection", {{"id", std::to_string(id)}, {"reason", r.to_string()}});
    set_reason(r);
    auto why = reason();
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    auto* text = reinterpret_cast<const std::uint8_t*>(why->reason.data());
    // Application, shutdown and local closes go out as application errors. A handshake failure
    // with a code from 0x100 to 0x1FF goes out as a TLS alert (298 gives alert 42); anything else
    // goes out as a transport error.
    if (why->kind == CloseReason::Kind::application || why->kind == CloseReason::Kind::endpoint_shutdown ||
        why->kind == CloseReason::Kind::local)
        ngtcp2_connection_close_error_set_application_error(&ccerr, why->code, text, why->reason.size());
    else if (why->kind == CloseReason::Kind::handshake_failed && why->code >= tls_alert_base &&
             why->code <= tls_alert_base + 0xFF)
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, static_cast<std::uint8_t>(why->code - tls_alert_base),
                                                                    text, why->reason.size());
    else
        ngtcp2_connection_close_error_set_transport_error(&ccerr, why->code, text, why->reason.size());

    std::array<std::uint8_t, max_udp_payload> buf;
    ngtcp2_path_storage_zero(&close_path);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn, &close_path.path, &pi, buf.data(),
                                                std::min(buf.size(), ngtcp2_conn_get_max_tx_udp_payload_size(conn)),
                                                &ccerr, now_ts());
    if (n <= 0) {
        finish(*why);
        return;
    }
    close_packet.assign(buf.data(), buf.data() + n);
    // The held packet is dropped and the write block lifted so the close can go out. held is
    // cleared again after sending, because a blocked send stores the close there, and flush no
    // longer runs in closing to resend it.
    held.clear();
    write_blocked = false;
    send_packet(close_path.path, close_packet);
    held.clear();
    phase = Phase::closing;
    // Answer stray packets with the close for three PTOs, then forget the connection.
    close_until = now_ts() + close_ptos * ngtcp2_conn_get_pto(conn);
    // A server handshake that never completed is still reported to handshake_over, once.
    if (server && !announced) {
        ep_raw->handshake_over(*this);
        announced = true;
    }
    wake_all(*this);
    arm_timer();
}

// Ends the connection without sending anything: it records the reason, wakes every waiter and
// tears down.
void ConnectionState::finish(CloseReason r)
{
    if (phase == Phase::closed) return;
    log::debug(log::mesh, "connection ended", {{"id", std::to_string(id)}, {"reason", r.to_string()}});
    set_reason(std::move(r));
    if (server) ep_raw->handshake_over(*this);  // (a no-op once it was over)
    phase = Phase::closed;
    wake_all(*this);
    teardown();
}

// close sends the close packet when it can, then finish drops the connection at once instead of
// leaving it in closing.
void ConnectionState::abandon()
{
    close({CloseReason::Kind::endpoint_shutdown, false, 0, "endpoint shut down"});
    finish({CloseReason::Kind::endpoint_shutdown, false, 0, "endpoint shut down"});
}

// keep holds a reference because ep_raw->forget may drop the endpoint's last shared_ptr to this
// object while it is still running.
void ConnectionState::teardown()
{
    auto keep = shared_from_this();
    phase = Phase::closed;
    boost::system::error_code ec;
    timer.cancel();
    for (auto& c : cids) ep_raw->remove_cid(c);
    cids.clear();
    // Streams keep their data for readers that already have them; the connection objects go now.
    streams.drop_sends();
    if (conn) ngtcp2_conn_del(conn);
    conn = nullptr;
    if (tls) gnutls_deinit(tls);
    tls = nullptr;
    ep_raw->forget(*this);
}

// Runs once per stream, guarded by released. While the connection is open, it returns one stream
// slot to the peer, and it adds the discarded bytes back to the connection window so that a stream
// dropped unread does not shrink it.
void ConnectionState::release(StreamState& st, std::size_t discarded)
{
    if (st.released) return;
    st.released = true;
    streams.forget(st.id);
    if (phase != Phase::open) return;
    // ngtcp2 0.12 never closes a stream the peer opened one-way, so it never returns the slot by
    // itself: without this the peer stalls after `uni_streams_per_connection` streams.
    ngtcp2_conn_extend_max_streams_uni(conn, 1);
    if (discarded) ngtcp2_conn_extend_max_offset(conn, discarded);
}

// Opens a one-way stream, waiting on allowed_bell while the peer's limit is reached, then queues
// the bytes and flushes. It finishes once every byte is written. It fails if the peer stops the
// stream or the connection is no longer open. self keeps the connection alive across suspensions.
asio::awaitable<Result<void>> ConnectionState::send_uni(std::shared_ptr<const std::string> bytes)
{
    auto self = shared_from_this();
    std::int64_t sid = -1;
    for (;;) {
        if (phase != Phase::open) co_return closed_error(reason());
        int rv = ngtcp2_conn_open_uni_stream(conn, &sid, nullptr);
        if (rv == 0) break;
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
            co_return Error::msg(ngtcp2_strerror(rv)).context("cannot open a stream");
        // The peer allows no more streams at the moment; it extends the limit as it reads them.
        co_await streams.allowed_bell->wait();
    }
    auto st = std::make_shared<SendStream>();
    st->bytes = std::move(bytes);
    trav.used(policy_time(now_ts()));
    streams.add_send(sid, st);
    flush();
    for (;;) {
        if (st->fin_sent) co_return Result<void>{};
        if (st->failed)
            co_return Error::msg("the peer stopped the stream (code " + std::to_string(st->error_code) + ")");
        if (phase != Phase::open) co_return closed_error(reason());
        co_await st->bell->wait();
    }
}

// Hands out streams in arrival order; it fails only when none are left and the connection is
// closing or closed.
asio::awaitable<Result<std::shared_ptr<StreamState>>> ConnectionState::accept_uni()
{
    auto self = shared_from_this();
    for (;;) {
        // Streams that arrived before the close are still handed out: they may be complete.
        if (auto st = streams.pop_accepted()) co_return st;
        if (phase == Phase::closing || phase == Phase::closed) co_return closed_error(reason());
        co_await streams.accept_bell->wait();
    }
}

// Gathers a stream's bytes until FIN, handing flow-control credit back to the peer as it reads. If
// the limit is passed, it stops the stream and fails. For example, with a limit of 266240 and
// 266000 bytes taken, a 500-byte chunk makes 266500, which is over the limit.
asio::awaitable<Result<std::string>> ConnectionState::read_to_end(std::shared_ptr<StreamState> st, std::size_t limit)
{
    auto self = shared_from_this();
    if (st->released) co_return Error::msg("the stream was already read");
    // What was read so far stays in the stream, so a cancelled call loses nothing.
    auto& out = st->taken;
    for (;;) {
        bool credited = false;
        if (!st->buf.empty()) {
            std::size_t n = st->buf.size();
            if (out.size() + n > limit) {
                // STOP_SENDING goes out only for a stream that is still incoming; a finished or
                // reset stream has nothing left to stop.
                if (phase == Phase::open && !st->fin && !st->reset)
                    ngtcp2_conn_shutdown_stream_read(conn, st->id, stream_too_large);
                release(*st, n);
                st->buf.clear();
                out.clear();
                flush();
                co_return Error::msg("the stream carries more than " + std::to_string(limit) + " bytes");
            }
            out += st->buf;
            st->buf.clear();
            if (phase == Phase::open) {
                // The reader took these bytes: the peer may send as many more.
                ngtcp2_conn_extend_max_offset(conn, n);
                if (!st->fin) ngtcp2_conn_extend_max_stream_offset(conn, st->id, n);
                credited = true;
            }
        }
        if (st->fin) {
            release(*st, 0);
            flush();
            co_return std::move(out);
        }
        if (st->reset) {
            release(*st, 0);
            out.clear();
            flush();
            co_return Error::msg("the peer reset the stream (code " + std::to_string(st->reset_code) + ")");
        }
        if (phase == Phase::closing || phase == Phase::closed) {
            // released is set directly, because the connection can no longer take credit; this
            // makes later calls fail.
            st->released = true;
            out.clear();
            co_return closed_error(reason());
        }
        // The widened windows go out now, so the peer can keep sending while this call waits.
        if (credited) flush();
        co_await st->bell->wait();
    }
}

}  // namespace karvo::mesh::endpoint
