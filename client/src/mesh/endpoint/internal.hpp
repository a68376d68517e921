// Endpoint internals shared by the transport files. Everything here is used on the endpoint's strand
// unless a member says otherwise.
#pragma once

#include "base/channel.hpp"
#include "mesh/endpoint/endpoint.hpp"
#include "mesh/endpoint/path.hpp"
#include "mesh/endpoint/quic_connection.hpp"
#include "mesh/endpoint/relay_path.hpp"
#include "mesh/endpoint/tls.hpp"
#include "mesh/endpoint/traversal.hpp"
#include "mesh/endpoint/udp_path.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <ngtcp2/ngtcp2.h>

#include <map>
#include <set>
#include <unordered_map>

namespace karvo::mesh::endpoint {

class EndpointImpl : public PacketSink, public std::enable_shared_from_this<EndpointImpl> {
public:
    EndpointImpl(const asio::any_io_executor& ex, Config config, std::function<void(Connection)> on_incoming);
    ~EndpointImpl() override;

    Result<void> start();

    void on_datagram(const Datagram& d) override;
    void on_batch_end() override;
    void on_unreachable(PacketPath* path, const ngtcp2_addr& remote) override;

    // (Handles are made by the caller: co_spawn needs a result type it can default-construct.)
    // Tries every candidate at once, and the relay too from `relay_at` on (never when unset, or
    // when the endpoint has no relay).
    asio::awaitable<Result<std::shared_ptr<QuicConnection>>>
    connect(PublicKey key, std::vector<udp::endpoint> candidates,
            std::optional<std::chrono::steady_clock::time_point> relay_at);
    asio::awaitable<Result<std::shared_ptr<QuicConnection>>> resolve_and_connect(PublicKey key);
    void shutdown_now();

    // Bookkeeping for connections.
    void add_cid(const std::string& cid, const std::shared_ptr<QuicConnection>& c);
    void remove_cid(const std::string& cid);
    void forget(QuicConnection& c);  // the connection is over
    void mark_dirty(QuicConnection& c);
    void announce(QuicConnection& c);  // an accepted connection is confirmed
    std::size_t connections_with(const PublicKey& key) const;
    PacketPath* path_for(const udp::endpoint& remote, udp::endpoint& local);

    // Traversal (traversal.hpp): what this endpoint tells peers, punches, probes and the timer.
    std::vector<udp::endpoint> own_candidates() const;
    void send_on_socket(const udp::endpoint& local, const udp::endpoint& remote, std::span<const std::uint8_t> bytes);
    void register_token(const PunchToken& t, const std::shared_ptr<QuicConnection>& c);
    void kick_traversal();  // run the traversal timer soon

    Strand strand;
    Config config;
    std::unique_ptr<TlsIdentity> tls;
    std::array<std::uint8_t, 32> reset_secret{};
    std::array<std::uint8_t, 32> retry_secret{};  // keys the Retry tokens
    std::vector<udp::endpoint> locals;            // fixed after start; read from any thread
    bool shut = false;
    std::size_t handshakes = 0;  // accepted connections not yet confirmed
    std::map<asio::ip::address, std::size_t> handshakes_by_source;
    // An accepted connection's handshake from `source` began / ended (confirmed, failed or closed:
    // its slot is free).
    void handshake_started(const asio::ip::address& source);
    void handshake_over(const asio::ip::address& source);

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

    std::unordered_map<std::string, std::shared_ptr<QuicConnection>> by_cid_;
    std::map<PunchToken, std::weak_ptr<QuicConnection>> by_token_;
    std::optional<udp::endpoint> observed_v4_, observed_v6_;  // as the relay saw our sockets
    std::chrono::steady_clock::time_point last_answer_{}, next_probe_{};
    std::chrono::milliseconds probe_pause_{1000};
    std::optional<asio::steady_timer> trav_timer_;
    std::chrono::steady_clock::time_point trav_at_ = std::chrono::steady_clock::time_point::max();
    std::set<std::shared_ptr<QuicConnection>> live_;
    std::vector<std::weak_ptr<QuicConnection>> dirty_;
};

}  // namespace karvo::mesh::endpoint
