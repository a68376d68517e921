// The relay link's transport: TLS 1.3 (GnuTLS) over one TCP socket, read and written by coroutines
// on one strand, and the frames on top of it.
#pragma once

#include "base/error.hpp"
#include "relay/address.hpp"
#include "relay/proto.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gnutls/gnutls.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace karvo::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// TLS priorities of both ends: TLS 1.3 only.
inline constexpr const char* tls_priorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

Error tls_error(int rv, std::string what);

// Sets GnuTLS up once per process before its first use. The shared library does it when loaded; a
// static one (the Windows build) has no such constructor.
Result<void> tls_library_ready();

// One TLS session over a TCP socket. Everything runs on the socket's strand; one coroutine may read
// while another writes.
class TlsStream {
public:
    // Takes ownership of `session`, which has its credentials and priorities; the socket is made
    // non-blocking and becomes the session's transport.
    TlsStream(tcp::socket sock, gnutls_session_t session);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    asio::awaitable<Result<void>> handshake();
    // Some bytes of the stream; 0 when the peer ended it in order.
    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out);
    asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes);
    // Closes the socket: pending and later reads and writes fail.
    void close();
    bool closed() const { return closed_; }

    // The session's exporter value for the sign-in (label `exporter_label`, no context).
    Result<Digest> exporter() const;
    // SHA-256 of the relay's certificate: the peer's on the device side, our own on the relay.
    Result<Digest> relay_id(bool we_are_relay) const;

    // Keeps `owner` (the session's credentials) alive as long as the session.
    void keep_alive(std::shared_ptr<void> owner);

    gnutls_session_t session() const { return session_; }
    const tcp::endpoint& remote() const { return remote_; }
    asio::any_io_executor executor() { return sock_.get_executor(); }

private:
    static ssize_t push(gnutls_transport_ptr_t self, const void* data, std::size_t size);
    static ssize_t pull(gnutls_transport_ptr_t self, void* data, std::size_t size);
    asio::awaitable<bool> wait_io(bool for_write);

    tcp::socket sock_;
    gnutls_session_t session_;
    tcp::endpoint remote_;
    bool closed_ = false;
    std::vector<std::shared_ptr<void>> owners_;
};

// Frames over a TLS stream: a reader with a cap, and writes of already-encoded frames.
//
// A link whose peer keeps sending never has to wait for the socket, so its reader would hold the
// thread for as long as the flood lasts. Reads and writes therefore step aside for other work on
// the same threads every `frames_per_turn` frames and after every write.
class FramedLink {
public:
    FramedLink(std::unique_ptr<TlsStream> tls, std::size_t frame_cap) : tls_(std::move(tls)), reader_(frame_cap) {}

    // The next frame; an error when the stream breaks, ends, or carries a bad frame.
    asio::awaitable<Result<Frame>> read_frame();
    asio::awaitable<Result<void>> write(std::span<const std::uint8_t> frames);
    asio::awaitable<Result<void>> write_frame(FrameType type, std::span<const std::uint8_t> payload);

    TlsStream& tls() { return *tls_; }

private:
    static constexpr int frames_per_turn = 32;
    std::unique_ptr<TlsStream> tls_;
    FrameReader reader_;
    int frames_this_turn_ = 0;
};

// The device side: resolves the relay's host, connects over TCP and completes TLS, proving the
// relay's identity as its address says (pinned key or system trust roots; `trust_file`, when not
// empty, replaces the system roots with the CAs in that PEM file).
asio::awaitable<Result<std::unique_ptr<TlsStream>>> connect_tls(asio::any_io_executor ex, RelayAddress address,
                                                                std::string trust_file);

// The application protocol (ALPN) of the link: "karvo-relay/1".
std::string_view link_alpn();

// The Ed25519 key of an X.509 certificate (DER); an error when it holds another kind of key.
Result<PublicKey> ed25519_key_of_certificate(std::span<const std::uint8_t> der);

}  // namespace karvo::relay
