// The mesh: the other devices of the account, who may connect, and the open connections.
#pragma once

#include "base/channel.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "mesh/clip_msg.hpp"
#include "mesh/endpoint/endpoint.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace karvo::mesh {

// A received clip with the name this device knows its sender by.
using Incoming = std::pair<std::string, ClipMsg>;
inline constexpr std::size_t incoming_capacity = 32;

inline constexpr std::uint64_t close_removed = 1;      // "removed": dropped from the peer list
inline constexpr std::uint64_t close_not_allowed = 2;  // "not allowed": not on the allow-list

using Peers = std::map<PublicKey, std::string>;  // public key -> device name

// A clip that was not sent to a device because that device's karvo reads shorter streams than the
// clip's encoding (a text full of quotes or control characters, for a device of an older version).
struct Undelivered {
    std::string peer;          // the device's name on the allow-list
    std::string clip_id;
    std::size_t encoded_bytes = 0;
    std::size_t peer_limit = 0;  // the most the device reads from one stream
};
inline constexpr std::size_t undelivered_kept = 16;  // the newest reports kept until taken

struct Options {
    std::chrono::milliseconds dial_limit{15000};
    // Clips this device sends on one connection before the next go on a fresh one. ngtcp2 0.12 keeps
    // the state of every stream the peer opened one-way until the connection ends (a few hundred
    // bytes each), so a connection that carried clips for days would grow without end; a retired
    // connection closes once idle (the endpoint's idle time-out), freeing it on both sides.
    std::uint64_t streams_per_connection = 1000;
    endpoint::Config endpoint;  // `key` is filled in by start
    // Finding devices of the account on the local network (announced only while some are allowed).
    bool lan_discovery = true;
    std::uint16_t lan_discovery_port = 5353;
};

class Mesh : public std::enable_shared_from_this<Mesh> {
public:
    // Creates the endpoint and starts accepting; fails with "starting the network endpoint".
    static Result<std::shared_ptr<Mesh>> start(asio::any_io_executor ex, const SecretKey& key, Sender<Incoming> incoming,
                                               Options options = {});

    PublicKey public_key() const;
    std::vector<endpoint::udp::endpoint> local_endpoints() const;

    // Replaces the allow-list; connections of devices no longer on it are closed (1 "removed").
    void set_peers(Peers peers);

    // Sends to every allowed device of that exact name; false (nothing sent) when there is none.
    bool send_to(const std::string& name, const ClipMsg& msg);
    void broadcast(const ClipMsg& msg);
    void send_where(const std::function<bool(const PublicKey&, const std::string&)>& pred, const ClipMsg& msg);

    // True when an open connection to `key` is in the table. The table may hold several
    // connections to one device (two dialled at once, or a handshake the dialler abandoned); a
    // connection that ends gives way to the next open one.
    bool is_connected(const PublicKey& key) const;

    // How packets to `key` travel right now: nullopt without an open connection, else whether
    // they go through the relay.
    std::optional<bool> relayed_to(const PublicKey& key) const;
    // Whether the connection to `key` stays on the relay for now: relayed, with every attempt at a
    // direct path over (Connection::traversal_settled). Nullopt without an open connection.
    std::optional<bool> traversal_settled(const PublicKey& key) const;

    // Signed in to the configured relay at the moment (false without one).
    bool relay_connected() const;

    // Clips refused as too large for a device since the last call, oldest first (at most the
    // newest `undelivered_kept`). Each is also logged as a warning when it happens.
    std::vector<Undelivered> take_undelivered();

    // Stops accepting and closes every connection; the mesh's tasks (sends, read loops) then end.
    void shutdown();
    // After shutdown: true once every task of the mesh (sends, read loops, LAN discovery, the relay
    // link) has ended, false when `limit` passed first. What still runs halfway through is cancelled.
    asio::awaitable<bool> wait(std::chrono::steady_clock::duration limit);
    // Sends, read loops and incoming connections still running.
    std::size_t tasks() const;

    struct Shared;
    Mesh(asio::any_io_executor ex, std::shared_ptr<Shared> shared) : ex_(std::move(ex)), shared_(std::move(shared)) {}

private:
    asio::any_io_executor ex_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace karvo::mesh
