// The peer-to-peer QUIC endpoint: devices are addressed by their Ed25519 public keys.
//
// One UDP socket per address family carries every connection. TLS 1.3 with raw public keys proves
// both ends: the dialler accepts only the key it dialled, the acceptor learns the remote key from the
// handshake. Every connection negotiates exactly one application protocol ("karvo/clip/1").
//
// All ngtcp2 and GnuTLS state of an endpoint lives on one strand; the handles below may be used from
// any thread and any coroutine.
#pragma once

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "relay/address.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace karvo::mesh::endpoint {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Finds where a key can be reached, and publishes where this endpoint can be reached.
// LAN discovery is one; a relay or another lookup service plugs in the same way.
class AddressLookup {
public:
    virtual ~AddressLookup() = default;

    // Candidate addresses for `key`, best first; may wait briefly (a query on the LAN) but returns
    // what it has when the caller's cancellation arrives. Empty when nothing is known.
    virtual asio::awaitable<std::vector<udp::endpoint>> resolve(PublicKey key) = 0;

    // The endpoint's port and local addresses are known or changed.
    virtual void publish(std::uint16_t port_v4, std::uint16_t port_v6) = 0;

    virtual void shutdown() = 0;
};

// Limits a remote party cannot push past.
struct Limits {
    std::uint64_t uni_streams_per_connection = 100;  // open at the same time; refilled as streams end
    // Flow-control window of one stream: what the peer may send before the reader takes it. The
    // window moves as read_to_end takes bytes, so a stream may be longer; the connection as a whole
    // gets four such windows.
    std::uint64_t stream_bytes = 300 * 1024;
    std::size_t connections_per_key =
        8;  // with one remote key; more incoming ones are refused (own dials are not capped)
    std::size_t handshakes_in_flight = 64;  // accepted, not yet confirmed; further Initials are dropped
    std::size_t handshakes_per_source = 8;  // of those, from one address; further Initials from it are dropped
    // With this many handshakes in flight, a new one must first prove its address: it gets a Retry
    // and is accepted when it comes back with the token (one more round trip).
    std::size_t validate_above = 32;
    std::chrono::milliseconds retry_token_lifetime{10000};
    // No keep-alive is sent: a connection nobody uses ends after this long, including one whose
    // handles were all dropped without a close. 30 s keeps a connection across a burst of copies
    // (a new handshake costs a few milliseconds anyway) and is about as long as a NAT keeps an idle
    // UDP mapping, after which the path would be gone regardless. The peer's value applies if shorter.
    std::chrono::milliseconds idle_timeout{30000};
    std::chrono::milliseconds handshake_timeout{10000};
};

// The relay this endpoint keeps a link to, for peers it cannot reach directly. Every device of an
// account uses the same relay.
struct RelayConfig {
    relay::RelayAddress address;
    // A PEM file of certificate authorities instead of the system's, for relays without a pinned key.
    std::string trust_file;
    // Direct addresses get this long to answer before the relay is tried as well; with no direct
    // address known, the relay is tried at once.
    std::chrono::milliseconds fallback{1500};
    // Reconnecting a dropped or refused link waits this long at first, doubling up to the maximum.
    std::chrono::milliseconds retry_min{500};
    std::chrono::milliseconds retry_max{30000};
    std::chrono::milliseconds connect_timeout{10000};
};

struct Config {
    SecretKey key;
    // Application protocols offered, most preferred first; a connection negotiates one of them
    // (Connection::protocol) or fails its handshake.
    std::vector<std::string> alpn{"karvo/clip/1"};
    std::vector<std::shared_ptr<AddressLookup>> lookups;
    Limits limits;
    // Where to bind; tests may pin loopback. Empty: all interfaces of each family, ephemeral port.
    std::optional<asio::ip::address> bind_v4, bind_v6;
    // None: direct paths only.
    std::optional<RelayConfig> relay;
};

// Why a connection ended.
struct CloseReason {
    enum class Kind { application, transport, idle_timeout, handshake_failed, local, endpoint_shutdown };
    Kind kind = Kind::application;
    bool by_peer = false;  // the remote side closed it
    std::uint64_t code = 0;
    std::string reason;
    std::string to_string() const;  // e.g. "closed by peer: 2 not allowed"
};

class Stream;
class QuicConnection;
struct StreamState;
class EndpointImpl;

// A shared handle on one connection; copies compare equal.
class Connection {
public:
    // An empty handle: only to be assigned to. (Results of awaitable operations must be
    // default-constructible for co_spawn and `||`.)
    Connection() = default;
    explicit Connection(std::shared_ptr<QuicConnection> s) : s_(std::move(s)) {}

    PublicKey remote_key() const;
    std::uint64_t id() const;  // unique per connection within the process
    // The connection's packets go through the relay right now (it may move to a direct path).
    bool relayed() const;
    // Relayed, and traversal has nothing left to try: candidates told, punches spent, no path
    // under validation. It starts again when the peer sends new candidates.
    bool traversal_settled() const;
    // The application protocol the handshake settled on.
    const std::string& protocol() const;
    friend bool operator==(const Connection& a, const Connection& b) { return a.s_ == b.s_; }

    // Opens a one-way stream, writes all bytes, finishes it. Done once the stream's end is sent
    // (handed to the network, not yet acknowledged). When the peer allows no more streams, waits
    // until it does. Fails when the peer stops the stream or the connection ends first.
    asio::awaitable<Result<void>> send_uni(std::shared_ptr<const std::string> bytes) const;

    // The next one-way stream the peer opened, in the order it opened them. Streams that arrived
    // before the connection closed are still handed out; after them it fails. Every accepted stream
    // should be read with read_to_end: the peer gets the stream's slot back only then.
    asio::awaitable<Result<Stream>> accept_uni() const;

    // Closes with an application code and reason (the peer sees both).
    void close(std::uint64_t code, std::string reason) const;

    // Empty while the connection is open.
    std::optional<CloseReason> close_reason() const;
    bool is_closed() const { return close_reason().has_value(); }

private:
    std::shared_ptr<QuicConnection> s_;
};

class Stream {
public:
    Stream() = default;  // an empty handle, as for Connection
    explicit Stream(std::shared_ptr<StreamState> s) : s_(std::move(s)) {}

    // The whole stream; fails when it carries more than `limit` bytes (then asks the peer to stop
    // sending), is reset, or the connection ends first. A cancelled call keeps what it read, and a
    // later call goes on from there.
    asio::awaitable<Result<std::string>> read_to_end(std::size_t limit) const;

private:
    std::shared_ptr<StreamState> s_;
};

class Endpoint {
public:
    // Binds the sockets and starts receiving. `on_incoming` is called (on the endpoint's strand:
    // it must return at once, e.g. by spawning a task) for every connection whose handshake is
    // confirmed.
    static Result<std::shared_ptr<Endpoint>> create(const asio::any_io_executor& ex, Config config,
                                                    std::function<void(Connection)> on_incoming);
    ~Endpoint();

    PublicKey public_key() const;
    std::vector<udp::endpoint> local_endpoints() const;  // bound sockets (port per family)
    // Signed in to the configured relay at the moment (false without one).
    bool relay_connected() const;

    // Connects to `key`: asks every address lookup, tries every candidate. Cancellable; the caller
    // limits how long it waits.
    asio::awaitable<Result<Connection>> connect(PublicKey key);

    // Connects to `key` at a known address (tests, lookups that already know it).
    asio::awaitable<Result<Connection>> connect_at(PublicKey key, udp::endpoint at);

    // Stops accepting and closes every connection.
    void shutdown();
    // After shutdown: true once the endpoint's own tasks (the relay link) have ended, false when
    // `limit` passed first.
    asio::awaitable<bool> wait(std::chrono::steady_clock::duration limit);

private:
    explicit Endpoint(std::shared_ptr<EndpointImpl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<EndpointImpl> impl_;
};

}  // namespace karvo::mesh::endpoint
