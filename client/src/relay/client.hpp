// The device side of the relay link: one authenticated TLS link to the relay, over which the device
// sends opaque packets (already end-to-end encrypted QUIC) to other devices by key and receives
// theirs, plus the address probe it sends from its QUIC socket.
//
// A Client is one link. When the link ends (the relay closed it, replaced it with a newer link of
// the same key, or stopped answering keep-alives) next() reports why and the Client is spent:
// reconnecting, and when, is the caller's business (connect again; the relay then drops the older
// link, if it still has one, in favour of the new).
#pragma once

#include "base/channel.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "relay/address.hpp"
#include "relay/proto.hpp"
#include "relay/tls.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace karvo::relay {

struct ClientOptions {
    RelayAddress address;
    SecretKey key;
    // A PEM file of certificate authorities to use instead of the system's (for relays addressed
    // without a pinned key); empty: the system trust roots.
    std::string trust_file;
    std::chrono::milliseconds connect_timeout{10000};  // TCP, TLS and sign-in together
    // A ping goes out this often; when nothing at all arrives for three intervals the link is dead.
    std::chrono::milliseconds keepalive{15000};
    std::size_t incoming_capacity = 1024;    // events waiting for next(); when full, reading pauses
    std::size_t outgoing_bytes = 1 << 20;    // frames waiting for the relay; when full, send() refuses
};

// A packet another device sent to this one through the relay.
struct Packet {
    PublicKey from;
    std::vector<std::uint8_t> bytes;
};
// The relay had no link for the destination of a packet this device sent.
struct NotConnected {
    PublicKey key;
};
using Event = std::variant<Packet, NotConnected>;

class Client {
public:
    // Connects, proves the relay's identity, signs in with the device key.
    static asio::awaitable<Result<std::shared_ptr<Client>>> connect(asio::any_io_executor ex, ClientOptions options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Queues one packet for the device with key `to`; any thread. Never waits: fails when the link
    // has ended, the packet is larger than max_packet(), or the outgoing queue is full (the packet
    // is dropped, as a congested network would).
    Result<void> send(const PublicKey& to, std::span<const std::uint8_t> packet);

    // The next packet or notice; an error, saying why, once the link has ended and every event
    // that arrived before has been taken.
    asio::awaitable<Result<Event>> next();
    // An event that has already arrived, without waiting; nullopt when none is waiting (or the link
    // has ended: next() says why).
    std::optional<Event> try_next();

    // Ends the link; next() then fails with "closed by this device". Any thread.
    void close();
    // After close: true once the link's tasks (reader, writer, keep-alive) have ended, false when
    // `limit` passed first.
    asio::awaitable<bool> wait(std::chrono::steady_clock::duration limit);

    std::size_t max_packet() const { return max_packet_; }
    const ProbeSecret& probe_secret() const { return welcome_.probe_secret; }
    std::chrono::seconds relay_idle_timeout() const { return std::chrono::seconds(welcome_.idle_timeout_s); }
    PublicKey public_key() const { return key_; }
    // The relay's address as connected to; its UDP port for probes has the same number.
    const asio::ip::tcp::endpoint& relay_endpoint() const { return remote_; }

    // The probe to send from the QUIC socket to the relay's UDP port (same port number as the link),
    // and the observed address in the relay's answer to it (nullopt for anything else).
    std::vector<std::uint8_t> probe(const ProbeNonce& nonce) const;
    std::optional<asio::ip::udp::endpoint> read_answer(std::span<const std::uint8_t> datagram,
                                                       const ProbeNonce& nonce) const;

    struct Impl;

private:
    Client(std::shared_ptr<Impl> impl, Welcome w, PublicKey key, asio::ip::tcp::endpoint remote);
    std::shared_ptr<Impl> impl_;
    asio::ip::tcp::endpoint remote_;
    Welcome welcome_;
    PublicKey key_;
    std::size_t max_packet_;
};

// The device's part of the sign-in on a fresh link: waits for the challenge, answers it signed at
// `timestamp_ms`, and returns the relay's welcome, or the relay's refusal as an error.
asio::awaitable<Result<Welcome>> sign_in(FramedLink& link, SecretKey key, std::uint64_t timestamp_ms);

// What the device signs for this link and challenge nonce.
Result<AuthBinding> device_binding(const TlsStream& tls, const std::array<std::uint8_t, nonce_size>& nonce);

// Milliseconds since the Unix epoch, by the system clock.
std::uint64_t wall_clock_ms();

// Between the relay's idea of an address and Asio's.
Observed observed_from(const asio::ip::udp::endpoint& ep);
asio::ip::udp::endpoint endpoint_from(const Observed& o);

}  // namespace karvo::relay
