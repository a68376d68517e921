// One QUIC connection: the ngtcp2 connection and its GnuTLS session, the timer, the read and write
// paths and closing. Its streams are kept in a StreamTable and worked by StreamOps
// (stream_ops.hpp); its way off the relay is a TraversalDriver (traversal_driver.hpp). Everything
// runs on the endpoint's strand unless a member says otherwise.
#pragma once

#include "base/channel.hpp"
#include "mesh/endpoint/endpoint.hpp"
#include "mesh/endpoint/path.hpp"
#include "mesh/endpoint/path_policy.hpp"
#include "mesh/endpoint/stream_ops.hpp"
#include "mesh/endpoint/streams.hpp"
#include "mesh/endpoint/tls.hpp"
#include "mesh/endpoint/traversal_driver.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
inline std::string cid_key(const std::uint8_t* data, std::size_t len)
{
    return {reinterpret_cast<const char*>(data), len};
}
inline std::string cid_key(const ngtcp2_cid& c) { return cid_key(c.data, c.datalen); }

class EndpointImpl;

class QuicConnection final : public TlsPeer,
                             public std::enable_shared_from_this<QuicConnection>,
                             private StreamControl,
                             private PathControl {
public:
    enum class Phase { handshake, open, closing, closed };

    // Use dial or accept.
    QuicConnection(const std::shared_ptr<EndpointImpl>& ep, bool server);
    ~QuicConnection() override;
    QuicConnection(const QuicConnection&) = delete;
    QuicConnection& operator=(const QuicConnection&) = delete;

    // Creates the dialling side; the first flight goes out on the next flush.
    static Result<std::shared_ptr<QuicConnection>> dial(const std::shared_ptr<EndpointImpl>& ep, PublicKey key,
                                                        PacketPath* path, const udp::endpoint& local,
                                                        const udp::endpoint& remote);
    // Creates the accepting side from a client's first Initial packet. `retried`: the client came
    // back with our Retry token, which held the connection ID of its first Initial.
    static Result<std::shared_ptr<QuicConnection>> accept(const std::shared_ptr<EndpointImpl>& ep, const Datagram& d,
                                                          const ngtcp2_pkt_hd& hd,
                                                          const std::optional<ngtcp2_cid>& retried);

    void on_datagram(const Datagram& d);
    void flush() override;            // writes everything ngtcp2 has to send, re-arms the timer
    void close(CloseReason reason);   // sends CONNECTION_CLOSE (application or transport)
    void finish(CloseReason reason);  // ends without a word: records why, wakes everyone, frees ngtcp2
    void abandon();                   // endpoint shutdown: close and free at once
    // The endpoint is being destroyed without a shutdown (its executor stopped): the connection
    // counts as closed and touches it no more.
    void forget_endpoint() { phase_ = Phase::closed; }

    // The operations behind the handles, run on the strand.
    asio::awaitable<Result<void>> send_uni(std::shared_ptr<const std::string> bytes);
    asio::awaitable<Result<std::shared_ptr<StreamState>>> accept_uni();
    asio::awaitable<Result<std::string>> read_to_end(std::shared_ptr<StreamState> st, std::size_t limit);

    Phase phase() const { return phase_; }
    std::uint64_t id() const { return id_; }
    const Strand& strand() const { return strand_; }
    // What the handshake proved; set before the connection is handed out.
    const std::optional<PublicKey>& peer_key() const override { return peer_key_; }
    const std::string& alpn() const { return alpn_; }  // negotiated
    // The connection IDs it registered with the endpoint.
    const std::vector<std::string>& cids() const { return cids_; }
    // The connection's current path goes through the relay.
    bool relayed() const override;
    // Dialling: the bell rung when the handshake is confirmed or the connection closes (the race
    // shares one among its attempts).
    void share_state_bell(std::shared_ptr<Bell> bell) { state_bell_ = std::move(bell); }

    // In the endpoint's list of connections to flush after the current batch of packets.
    bool flush_queued() const { return flush_queued_; }
    void set_flush_queued(bool queued) { flush_queued_ = queued; }

    // Traversal (traversal_driver.hpp).
    const PunchToken& punch_token() const { return traversal_.token(); }
    const std::optional<PunchToken>& peer_punch_token() const { return traversal_.peer_token(); }
    // Wants the endpoint's traversal timer soon: open and relayed, or direct after leaving the relay.
    bool wants_traversal() const { return phase_ == Phase::open && traversal_.wants_tick(); }
    // Called by the endpoint's traversal timer while the connection is open. Returns when it wants
    // the next call (UINT64_MAX: only on an event).
    ngtcp2_tstamp traversal_tick(ngtcp2_tstamp now);
    // A punch from the peer's side arrived at `local` from `from` (or answered ours).
    void on_punch_from(const udp::endpoint& local, const udp::endpoint& from);
    void own_candidates_changed();

    // Any thread.
    bool on_relay() const { return traversal_.on_relay(); }
    bool traversal_settled() const { return traversal_.settled(); }
    std::optional<CloseReason> reason() const override;
    // Records why the connection ends unless a reason is recorded already; true when this one was.
    bool record_reason(CloseReason r);

private:
    struct Callbacks;  // ngtcp2's callbacks (quic_connection.cpp)

    bool accept_peer(const PublicKey& key, std::string_view alpn) override;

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
    int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
    int on_remove_cid(const ngtcp2_cid* cid);

    // StreamControl
    bool is_open() const override { return phase_ == Phase::open; }
    bool is_over() const override { return phase_ == Phase::closing || phase_ == Phase::closed; }
    int open_uni(std::int64_t& id) override;
    void stop_reading(std::int64_t id, std::uint64_t code) override;
    bool credit(std::int64_t id, std::size_t n, bool stream) override;
    void return_slot(std::size_t discarded) override;
    void note_used() override;

    // PathControl
    int start_migration(const ngtcp2_path& path, bool immediate) override;
    void set_keepalive(ngtcp2_duration interval) override;
    void queue_datagram(std::vector<std::uint8_t> bytes) override { outgoing_ = std::move(bytes); }

    Result<void> init_conn(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_path& path,
                           std::uint32_t version, const ngtcp2_cid* original_dcid, const ngtcp2_cid* retry_scid);
    void add_cid(const std::string& key);
    void after_read();
    void handle_read_error(int rv);
    void arm_timer();
    void on_timer();
    bool send_packet(const ngtcp2_path& path, std::span<const std::uint8_t> bytes);
    void handshake_over();  // gives back the accepting side's handshake slot (once)
    void wake_all();
    void teardown();

    std::weak_ptr<EndpointImpl> ep_;
    EndpointImpl* ep_raw_;  // valid while the phase is not closed
    Strand strand_;
    const std::uint64_t id_;
    const bool server_;
    Phase phase_ = Phase::handshake;
    bool confirmed_ = false;                           // set by the callback; acted on after read_pkt
    bool announced_ = false;                           // counted as up (on_incoming called / dial finished)
    bool flush_queued_ = false;                        // in the endpoint's flush list
    std::optional<asio::ip::address> handshake_from_;  // accepted, counted as a handshake in flight from there
    std::optional<PublicKey> expected_key_;            // the dialled key
    std::optional<PublicKey> peer_key_;
    std::string alpn_;

    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    ngtcp2_crypto_conn_ref conn_ref_{};
    std::vector<std::string> cids_;

    asio::steady_timer timer_;
    ngtcp2_tstamp armed_for_ = UINT64_MAX;
    std::vector<std::uint8_t> close_packet_;  // repeated while closing
    ngtcp2_path_storage close_path_;
    ngtcp2_tstamp close_until_ = 0;
    std::uint64_t close_answered_ = 0;  // packets received while closing
    bool write_blocked_ = false;        // the path is full; waiting to become writable
    std::vector<std::uint8_t> held_;    // a packet the path could not take yet
    ngtcp2_path_storage held_path_;
    std::vector<std::uint8_t> outgoing_;  // a DATAGRAM frame (candidates) for the next packet

    StreamTable streams_;
    StreamOps stream_ops_{*this, streams_};
    std::shared_ptr<Bell> state_bell_ = std::make_shared<Bell>();  // confirmed or closed

    TraversalDriver traversal_;

    mutable std::mutex reason_m_;
    std::optional<CloseReason> closed_reason_;
};

}  // namespace karvo::mesh::endpoint
