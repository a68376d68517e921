// Endpoint internals shared by the transport files. Everything here is used on the endpoint's strand
// unless a member says otherwise.
#pragma once

#include "base/channel.hpp"
#include "mesh/endpoint/endpoint.hpp"
#include "mesh/endpoint/path.hpp"
#include "mesh/endpoint/path_policy.hpp"
#include "mesh/endpoint/relay_path.hpp"
#include "mesh/endpoint/streams.hpp"
#include "mesh/endpoint/tls.hpp"
#include "mesh/endpoint/traversal.hpp"
#include "mesh/endpoint/udp_path.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace karvo::mesh::endpoint {

using Strand = asio::strand<asio::any_io_executor>;

// Every connection ID this endpoint issues has this length; packets are routed by it.
inline constexpr std::size_t scid_len = 16;
// A dialler's first, random destination connection ID (the server replaces it with its own).
inline constexpr std::size_t initial_dcid_len = 18;
// Room for one packet: no path carries larger datagrams.
inline constexpr std::size_t max_udp_payload = 1500;

ngtcp2_tstamp now_ts();
// The same instant for the path policy.
inline PolicyTime policy_time(ngtcp2_tstamp t) { return PolicyTime(static_cast<PolicyTime::rep>(t)); }
// A duration in ngtcp2's unit (nanoseconds).
inline std::uint64_t ns(std::chrono::nanoseconds d) { return static_cast<std::uint64_t>(d.count()); }

// A connection ID as a map key.
inline std::string cid_key(const std::uint8_t* data, std::size_t len) { return {reinterpret_cast<const char*>(data), len}; }
inline std::string cid_key(const ngtcp2_cid& c) { return cid_key(c.data, c.datalen); }

class EndpointImpl;

struct ConnectionState : TlsPeer, std::enable_shared_from_this<ConnectionState> {
    enum class Phase { handshake, open, closing, closed };

    ConnectionState(std::shared_ptr<EndpointImpl> ep, bool server);
    ~ConnectionState() override;

    // Creates the dialling side; the first flight goes out on the next flush.
    static Result<std::shared_ptr<ConnectionState>> dial(std::shared_ptr<EndpointImpl> ep, PublicKey key,
                                                         PacketPath* path, const udp::endpoint& local,
                                                         const udp::endpoint& remote);
    // Creates the accepting side from a client's first Initial packet. `retried`: the client came
    // back with our Retry token, which held the connection ID of its first Initial.
    static Result<std::shared_ptr<ConnectionState>> accept(std::shared_ptr<EndpointImpl> ep, const Datagram& d,
                                                           const ngtcp2_pkt_hd& hd,
                                                           const std::optional<ngtcp2_cid>& retried);

    void on_datagram(const Datagram& d);
    void flush();                     // writes everything ngtcp2 has to send, re-arms the timer
    void close(CloseReason reason);   // sends CONNECTION_CLOSE (application or transport)
    void finish(CloseReason reason);  // ends without a word: records why, wakes everyone, frees ngtcp2
    void abandon();                   // endpoint shutdown: close and free at once

    // The operations behind the handles, run on the strand.
    asio::awaitable<Result<void>> send_uni(std::shared_ptr<const std::string> bytes);
    asio::awaitable<Result<std::shared_ptr<StreamState>>> accept_uni();
    asio::awaitable<Result<std::string>> read_to_end(std::shared_ptr<StreamState> st, std::size_t limit);

    bool accept_peer(const PublicKey& key, std::string_view alpn) override;

    // The connection's current path goes through the relay.
    bool relayed() const;

    // Moving off the relay (traversal.hpp, path_policy.hpp). Called by the endpoint's traversal
    // timer while the connection is open; sends candidates and punches, starts and watches
    // migrations. Returns when it wants the next call (UINT64_MAX: only on an event).
    ngtcp2_tstamp traversal_tick(ngtcp2_tstamp now);
    // A punch from the peer's side arrived at `local` from `from` (or answered ours).
    void on_punch_from(const udp::endpoint& local, const udp::endpoint& from);
    // Wants the traversal timer soon: relayed, or direct after leaving the relay.
    bool wants_traversal() const;

    // Any thread.
    std::optional<CloseReason> reason() const
    {
        std::lock_guard lock(reason_m);
        return closed_reason;
    }

    // What ngtcp2's callbacks forward to; each returns 0 or an ngtcp2 error code for the callback
    // to hand back. They record what happened; the work is done once read_pkt or writev returns.
    int on_stream_open(std::int64_t id);
    int on_stream_data(std::int64_t id, std::uint32_t flags, const std::uint8_t* data, std::size_t len);
    int on_stream_close(std::int64_t id, std::uint32_t flags, std::uint64_t code);
    int on_stream_reset(std::int64_t id, std::uint64_t code);
    int on_stream_stop_sending(std::int64_t id, std::uint64_t code);
    int on_streams_allowed();
    int on_handshake_confirmed();
    int on_handshake_completed();
    int on_datagram_frame(std::span<const std::uint8_t> bytes);
    int on_path_validation(const ngtcp2_path& path, bool ok);
    int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
    int on_remove_cid(const ngtcp2_cid* cid);

    std::weak_ptr<EndpointImpl> ep;
    EndpointImpl* ep_raw;  // valid while the phase is not closed
    Strand strand;
    const std::uint64_t id;
    const bool server;
    Phase phase = Phase::handshake;
    bool confirmed = false;   // set by the callback; acted on after read_pkt
    bool announced = false;   // counted as up (on_incoming called / dial finished)
    bool dirty = false;       // in the endpoint's flush list
    std::optional<asio::ip::address> handshake_from;  // accepted, counted as a handshake in flight from there
    std::optional<PublicKey> expected_key;  // the dialled key
    std::optional<PublicKey> peer_key;      // what the handshake proved
    std::string alpn;  // negotiated; set before the connection is handed out

    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref conn_ref{};
    std::vector<std::string> cids;  // registered with the endpoint

    asio::steady_timer timer;
    ngtcp2_tstamp armed_for = UINT64_MAX;
    std::vector<std::uint8_t> close_packet;  // repeated while closing
    ngtcp2_path_storage close_path;
    ngtcp2_tstamp close_until = 0;
    std::uint64_t close_answered = 0;  // packets received while closing
    bool write_blocked = false;  // the path is full; waiting to become writable
    std::vector<std::uint8_t> held;  // a packet the path could not take yet
    ngtcp2_path_storage held_path;

    StreamTable streams;
    std::shared_ptr<Bell> state_bell = std::make_shared<Bell>();    // confirmed or closed

    PathPolicy trav;                     // when to punch, migrate and fall back (path_policy.hpp)
    std::vector<std::uint8_t> outgoing;  // a candidates message for the next packet
    std::atomic<bool> on_relay{false};  // any thread
    std::atomic<bool> settled{false};   // trav.settled() after the last write; any thread

    mutable std::mutex reason_m;
    std::optional<CloseReason> closed_reason;

private:
    Result<void> init_conn(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_path& path,
                           std::uint32_t version, const ngtcp2_cid* original_dcid, const ngtcp2_cid* retry_scid);
    void after_read();
    void handle_read_error(int rv);
    void arm_timer();
    void on_timer();
    bool send_packet(const ngtcp2_path& path, std::span<const std::uint8_t> bytes);
    void release(StreamState& st, std::size_t discarded);
    void teardown();
    void set_reason(CloseReason r);
    void try_migration();
    void note_path();  // after every write: the path may have changed under us
    void leave_direct_path();
};

class EndpointImpl : public PacketSink, public std::enable_shared_from_this<EndpointImpl> {
public:
    EndpointImpl(asio::any_io_executor ex, Config config, std::function<void(Connection)> on_incoming);
    ~EndpointImpl() override;

    Result<void> start();

    void on_datagram(const Datagram& d) override;
    void on_batch_end() override;
    void on_unreachable(PacketPath* path, const ngtcp2_addr& remote) override;

    // (Handles are made by the caller: co_spawn needs a result type it can default-construct.)
    // Tries every candidate at once, and the relay too from `relay_at` on (never when unset, or
    // when the endpoint has no relay).
    asio::awaitable<Result<std::shared_ptr<ConnectionState>>> connect(
        PublicKey key, std::vector<udp::endpoint> candidates,
        std::optional<std::chrono::steady_clock::time_point> relay_at);
    asio::awaitable<Result<std::shared_ptr<ConnectionState>>> resolve_and_connect(PublicKey key);
    void shutdown_now();

    // Bookkeeping for connections.
    void add_cid(const std::string& cid, const std::shared_ptr<ConnectionState>& c);
    void remove_cid(const std::string& cid);
    void forget(ConnectionState& c);  // the connection is over
    void mark_dirty(ConnectionState& c);
    void announce(ConnectionState& c);  // an accepted connection is confirmed
    std::size_t connections_with(const PublicKey& key) const;
    PacketPath* path_for(const udp::endpoint& remote, udp::endpoint& local);

    // Traversal (traversal.hpp): what this endpoint tells peers, punches, probes and the timer.
    std::vector<udp::endpoint> own_candidates() const;
    void send_on_socket(const udp::endpoint& local, const udp::endpoint& remote, std::span<const std::uint8_t> bytes);
    void register_token(const PunchToken& t, const std::shared_ptr<ConnectionState>& c);
    void kick_traversal();  // run the traversal timer soon

    Strand strand;
    Config config;
    std::unique_ptr<TlsIdentity> tls;
    std::array<std::uint8_t, 32> reset_secret{};
    std::array<std::uint8_t, 32> retry_secret{};  // keys the Retry tokens
    std::vector<udp::endpoint> locals;  // fixed after start; read from any thread
    bool shut = false;
    std::size_t handshakes = 0;  // accepted connections not yet confirmed
    std::map<asio::ip::address, std::size_t> handshakes_by_source;
    // An accepted connection's handshake ended (confirmed, failed or closed): its slot is free.
    void handshake_over(ConnectionState& c);

private:
    std::function<void(Connection)> on_incoming_;
    std::shared_ptr<UdpPath> v4_, v6_;
public:
    std::shared_ptr<RelayPath> relay;  // when configured; fixed after start

private:
    void on_socket_packet(const Datagram& d, SocketPacket kind);
    void on_initial(const Datagram& d, const ngtcp2_pkt_hd& hd);
    void send_retry(const Datagram& d, const ngtcp2_pkt_hd& hd);
    void traversal_tick();
    void arm_traversal(std::chrono::milliseconds after);
    void send_probe();

    std::unordered_map<std::string, std::shared_ptr<ConnectionState>> by_cid_;
    std::map<PunchToken, std::weak_ptr<ConnectionState>> by_token_;
    std::optional<udp::endpoint> observed_v4_, observed_v6_;  // as the relay saw our sockets
    std::chrono::steady_clock::time_point last_answer_{}, next_probe_{};
    std::chrono::milliseconds probe_pause_{1000};
    std::optional<asio::steady_timer> trav_timer_;
    std::chrono::steady_clock::time_point trav_at_ = std::chrono::steady_clock::time_point::max();
    std::set<std::shared_ptr<ConnectionState>> live_;
    std::vector<std::weak_ptr<ConnectionState>> dirty_;
};

}  // namespace karvo::mesh::endpoint
