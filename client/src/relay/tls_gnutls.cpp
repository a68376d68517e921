/*
 * Runs TLS 1.3 over a non-blocking Asio TCP socket by handing GnuTLS push and pull callbacks that
 * do non-blocking socket calls and report EAGAIN instead of blocking. The coroutine methods then
 * await socket readiness through wait_io and call GnuTLS again, so handshake, reads and writes all
 * share one retry pattern and one closed_ flag that close() sets. FramedLink feeds TLS reads into
 * a FrameReader and steps aside on the executor between turns. connect_tls resolves, connects,
 * builds credentials and a session, handshakes, and then checks a pinned key when the address
 * carries one.
 */
#include "relay/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <string_view>

namespace karvo::relay {

namespace {

// Awaited operations yield their error code in a tuple instead of throwing.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// 16 KiB, the same as the largest plaintext a single TLS record can carry.
constexpr std::size_t read_chunk = std::size_t{16} * 1024;  // room asked of the frame reader per TLS read

// The application protocol of the link, so a relay port cannot be mistaken for anything else.
constexpr std::string_view alpn = "karvo-relay/1";

Error closed_error() { return Error::msg("the link is closed"); }

bool is_ip_literal(const std::string& host)
{
    boost::system::error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

Result<Digest> sha256(const gnutls_datum_t& d)
{
    Digest out{};
    int rv = gnutls_hash_fast(GNUTLS_DIG_SHA256, d.data, d.size, out.data());
    if (rv != 0) return tls_error(rv, "cannot hash the relay's certificate");
    return out;
}

// Shared through a shared_ptr and handed to TlsStream::keep_alive, because the session uses the
// credentials without owning them.
struct ClientCredentials {
    gnutls_certificate_credentials_t cred = nullptr;
    ClientCredentials() = default;
    ClientCredentials(const ClientCredentials&) = delete;
    ClientCredentials& operator=(const ClientCredentials&) = delete;
    ~ClientCredentials()
    {
        if (cred) gnutls_certificate_free_credentials(cred);
    }
};

}  // namespace

Result<void> tls_library_ready()
{
    // A function-local static runs gnutls_global_init once, even with concurrent callers; a
    // failure is cached and reported on every later call, never retried.
    static const int rv = gnutls_global_init();
    if (rv != 0) return tls_error(rv, "cannot set up GnuTLS");
    return {};
}

Error tls_error(int rv, std::string what) { return Error::msg(gnutls_strerror(rv)).context(std::move(what)); }

// Setup errors are ignored; a failed remote_endpoint leaves remote_ default. GnuTLS gets `this` as
// its transport pointer, so the object must stay at this address, which is why it is non-copyable
// and handed around by unique_ptr.
TlsStream::TlsStream(tcp::socket sock, gnutls_session_t session) : sock_(std::move(sock)), session_(session)
{
    boost::system::error_code ec;
    sock_.non_blocking(true, ec);
    sock_.set_option(tcp::no_delay(true), ec);
    remote_ = sock_.remote_endpoint(ec);
    gnutls_transport_set_ptr(session_, this);
    gnutls_transport_set_push_function(session_, &TlsStream::push);
    gnutls_transport_set_pull_function(session_, &TlsStream::pull);
}

// The stream owns the session. owners_ is destroyed after this body, so the credentials outlive
// gnutls_deinit.
TlsStream::~TlsStream()
{
    close();
    gnutls_deinit(session_);
}

void TlsStream::keep_alive(std::shared_ptr<void> owner) { owners_.push_back(std::move(owner)); }

namespace {

// What GnuTLS wants back from a transport call: the byte count, or -1 with the errno it understands.
ssize_t transport_result(gnutls_session_t s, std::size_t n, const boost::system::error_code& ec, int broken)
{
    // A would-block becomes EAGAIN, which GnuTLS turns into GNUTLS_E_AGAIN for the awaiting
    // methods; any other socket error becomes `broken`: EPIPE for writes, ECONNRESET for reads.
    if (!ec) return static_cast<ssize_t>(n);
    int e = broken;
    if (ec == asio::error::would_block || ec == asio::error::try_again)
        e = EAGAIN;
    else if (ec == asio::error::interrupted)
        e = EINTR;
    gnutls_transport_set_errno(s, e);
    return -1;
}

}  // namespace

ssize_t TlsStream::push(gnutls_transport_ptr_t p, const void* data, std::size_t size)
{
    auto* self = static_cast<TlsStream*>(p);
    boost::system::error_code ec;
    std::size_t n = self->sock_.write_some(asio::buffer(data, size), ec);
    return transport_result(self->session_, n, ec, EPIPE);
}

ssize_t TlsStream::pull(gnutls_transport_ptr_t p, void* data, std::size_t size)
{
    auto* self = static_cast<TlsStream*>(p);
    boost::system::error_code ec;
    std::size_t n = self->sock_.read_some(asio::buffer(data, size), ec);
    // A return of 0 tells GnuTLS the transport ended.
    if (ec == asio::error::eof) return 0;
    return transport_result(self->session_, n, ec, ECONNRESET);
}

// False when the stream was closed before or during the wait; the closed_ check also covers a wait
// that completed without error just as close() ran.
asio::awaitable<bool> TlsStream::wait_io(bool for_write)
{
    if (closed_) co_return false;
    auto what = for_write ? tcp::socket::wait_write : tcp::socket::wait_read;
    auto [ec] = co_await sock_.async_wait(what, use_tuple);
    co_return !ec && !closed_;
}

asio::awaitable<Result<void>> TlsStream::handshake()
{
    for (;;) {
        if (closed_) co_return closed_error();
        // With the non-blocking transport, GNUTLS_E_AGAIN means the handshake is waiting on the
        // socket; non-fatal codes are handled the same way.
        int rv = gnutls_handshake(session_);
        if (rv == 0) co_return Result<void>();
        if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(rv)) {
            // A record direction of 1 means GnuTLS was blocked on writing, so it waits for
            // writability, otherwise for readability.
            bool ok = co_await wait_io(gnutls_record_get_direction(session_) == 1);
            if (!ok) co_return Error::msg("the connection closed during the TLS handshake");
            continue;
        }
        if (rv == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
            // Builds a readable reason from the verification status bits; the printed text is
            // allocated by GnuTLS and freed here.
            gnutls_datum_t text{};
            auto type = gnutls_certificate_type_get(session_);
            std::string why = "the relay's certificate is not valid";
            if (gnutls_certificate_verification_status_print(gnutls_session_get_verify_cert_status(session_), type,
                                                             &text, 0) == 0) {
                why += std::string(": ") + reinterpret_cast<const char*>(text.data);
                gnutls_free(text.data);
            }
            co_return Error::msg(why);
        }
        co_return tls_error(rv, "TLS handshake failed");
    }
}

asio::awaitable<Result<std::size_t>> TlsStream::read_some(std::span<std::uint8_t> out)
{
    for (;;) {
        if (closed_) co_return closed_error();
        // Returns 0 when the peer closed the TLS session in order.
        ssize_t n = gnutls_record_recv(session_, out.data(), out.size());
        if (n >= 0) co_return static_cast<std::size_t>(n);
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
            bool ok = co_await wait_io(gnutls_record_get_direction(session_) == 1);
            if (!ok) co_return closed_error();
            continue;
        }
        // The TCP connection ended without the peer closing the TLS session.
        if (n == GNUTLS_E_PREMATURE_TERMINATION) co_return Error::msg("the connection was cut");
        co_return tls_error(static_cast<int>(n), "TLS receive failed");
    }
}

asio::awaitable<Result<void>> TlsStream::write_all(std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        if (closed_) co_return closed_error();
        // A send may take only part of the bytes; the loop advances past what was taken until the
        // span is empty.
        ssize_t n = gnutls_record_send(session_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
            bool ok = co_await wait_io(true);
            if (!ok) co_return closed_error();
            continue;
        }
        co_return tls_error(static_cast<int>(n), "TLS send failed");
    }
    co_return Result<void>();
}

// Can be called more than once. Closing the socket ends a pending async_wait with an error, so any
// waiting coroutine gets false from wait_io.
void TlsStream::close()
{
    closed_ = true;
    boost::system::error_code ec;
    sock_.close(ec);
}

Result<Digest> TlsStream::exporter() const
{
    Digest out{};
    // Fills the whole Digest using exporter_label and an empty context.
    int rv = gnutls_prf_rfc5705(session_, exporter_label.size(), exporter_label.data(), 0, nullptr, out.size(),
                                reinterpret_cast<char*>(out.data()));
    if (rv != 0) return tls_error(rv, "cannot derive the TLS exporter value");
    return out;
}

Result<Digest> TlsStream::relay_id(bool we_are_relay) const
{
    if (we_are_relay) {
        // On the relay the certificate is the local one; on the device it is the first peer
        // certificate, the relay's own.
        const gnutls_datum_t* ours = gnutls_certificate_get_ours(session_);
        if (!ours) return Error::msg("the relay sent no certificate");
        return sha256(*ours);
    }
    unsigned n = 0;
    const gnutls_datum_t* peers = gnutls_certificate_get_peers(session_, &n);
    if (!peers || n == 0) return Error::msg("the relay sent no certificate");
    return sha256(peers[0]);
}

// Posting to the executor requeues this coroutine behind handlers already waiting there.
static asio::awaitable<void> yield_to_others(asio::any_io_executor ex) { co_await asio::post(ex, asio::use_awaitable); }

asio::awaitable<Result<Frame>> FramedLink::read_frame()
{
    // The counter yields on every 32nd call: calls 1 to 31 raise it to 31, call 32 reaches 32,
    // resets it to 0 and steps aside.
    if (++frames_this_turn_ >= frames_per_turn) {
        frames_this_turn_ = 0;
        co_await yield_to_others(tls_->executor());
    }
    for (;;) {
        auto f = reader_.next();
        // An error here means the buffered bytes form a bad frame; an empty value means they do
        // not hold a whole frame yet.
        if (!f) co_return std::move(f).error();
        if (*f) co_return std::move(**f);
        // Asks the reader for up to read_chunk bytes of room and commits only what TLS actually
        // delivered.
        auto room = reader_.prepare(read_chunk);
        auto n = co_await tls_->read_some(room);
        if (!n) co_return std::move(n).error();
        // An orderly end counts as an error here, since a frame was still expected.
        if (*n == 0) co_return Error::msg("the peer ended the link");
        reader_.commit(*n);
    }
}

asio::awaitable<Result<void>> FramedLink::write(std::span<const std::uint8_t> frames)
{
    auto r = co_await tls_->write_all(frames);
    // Steps aside after every write, even a failed one, and only then returns the write's result.
    co_await yield_to_others(tls_->executor());
    co_return r;
}

asio::awaitable<Result<void>> FramedLink::write_frame(FrameType type, std::span<const std::uint8_t> payload)
{
    // Encodes and writes without stepping aside afterwards.
    auto bytes = encode_frame(type, payload);
    auto r = co_await tls_->write_all(bytes);
    co_return r;
}

Result<PublicKey> ed25519_key_of_certificate(std::span<const std::uint8_t> der)
{
    gnutls_x509_crt_t crt = nullptr;
    int rv = gnutls_x509_crt_init(&crt);
    if (rv != 0) return tls_error(rv, "cannot read the certificate");
    // The const_cast only fits the datum type; the import only reads the bytes.
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    // Stays the result unless the import fails or a 32-byte Ed25519 key is found.
    Result<PublicKey> out = Error::msg("the certificate does not hold an Ed25519 key");
    if (gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER) != 0) {
        out = Error::msg("malformed certificate");
    } else if (gnutls_x509_crt_get_pk_algorithm(crt, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
        gnutls_ecc_curve_t curve{};
        gnutls_datum_t x{}, y{};
        if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y) == 0) {
            // For Ed25519 the raw key is in x; y is freed as well because GnuTLS may allocate it.
            if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
                PublicKey k;
                std::copy(x.data, x.data + 32, k.bytes.begin());
                out = k;
            }
            gnutls_free(x.data);
            gnutls_free(y.data);
        }
    }
    // No return happens between init and here, so the certificate is freed on every path.
    gnutls_x509_crt_deinit(crt);
    return out;
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> connect_tls(asio::any_io_executor ex, RelayAddress address,
                                                                std::string trust_file)
{
    std::string where = address.to_string();
    std::string port = std::to_string(address.port);
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(address.host, port, use_tuple);
    if (rec) co_return Error::from_code(rec).context("cannot resolve " + address.host);
    tcp::socket sock(ex);
    // Tries each resolved endpoint in turn until one connects.
    auto [cec, at] = co_await asio::async_connect(sock, results, use_tuple);
    if (cec) co_return Error::from_code(cec).context("cannot connect to " + where);

    KARVO_CO_TRY(tls_library_ready());
    auto creds = std::make_shared<ClientCredentials>();
    int rv = gnutls_certificate_allocate_credentials(&creds->cred);
    if (rv != 0) co_return tls_error(rv, "cannot allocate TLS credentials");
    // With a pin no trust roots are loaded; the relay is checked after the handshake by comparing
    // its key. Without one the loader returns how many certificates it read, so 0 counts as
    // failure.
    if (!address.pin) {
        rv = trust_file.empty()
                 ? gnutls_certificate_set_x509_system_trust(creds->cred)
                 : gnutls_certificate_set_x509_trust_file(creds->cred, trust_file.c_str(), GNUTLS_X509_FMT_PEM);
        if (rv <= 0)
            co_return Error::msg("no trusted certificate authorities found").context("loading the trust roots");
    }

    gnutls_session_t s = nullptr;
    rv = gnutls_init(&s, GNUTLS_CLIENT);
    if (rv != 0) co_return tls_error(rv, "cannot create a TLS session");
    // Made right after gnutls_init so that every later early return frees the session through the
    // stream's destructor.
    auto stream = std::make_unique<TlsStream>(std::move(sock), s);
    stream->keep_alive(creds);
    const char* err = nullptr;
    if ((rv = gnutls_priority_set_direct(s, tls_priorities, &err)) != 0)
        co_return tls_error(rv, "cannot set the TLS priorities");
    if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds->cred)) != 0)
        co_return tls_error(rv, "cannot set the TLS credentials");
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                         static_cast<unsigned>(alpn.size())};
    // Mandatory: the handshake fails unless the relay agrees on this protocol.
    if ((rv = gnutls_alpn_set_protocols(s, &proto, 1, GNUTLS_ALPN_MANDATORY)) != 0)
        co_return tls_error(rv, "cannot set the application protocol");
    if (!is_ip_literal(address.host))
        gnutls_server_name_set(s, GNUTLS_NAME_DNS, address.host.data(), address.host.size());
    // Without a pin GnuTLS checks the chain and the host name during the handshake; with a pin it
    // checks neither.
    if (!address.pin) gnutls_session_set_verify_cert(s, address.host.c_str(), 0);

    auto hs = co_await stream->handshake();
    if (!hs) co_return std::move(hs).error().context("connecting to " + where);
    if (address.pin) {
        unsigned n = 0;
        const gnutls_datum_t* peers = gnutls_certificate_get_peers(s, &n);
        if (!peers || n == 0) co_return Error::msg("the relay sent no certificate").context("connecting to " + where);
        // Takes the leaf certificate's Ed25519 key and compares it with the pin in constant time.
        auto key = ed25519_key_of_certificate({peers[0].data, peers[0].size});
        if (!key) co_return std::move(key).error().context("the relay's identity").context("connecting to " + where);
        std::string_view got(reinterpret_cast<const char*>(key->bytes.data()), key->bytes.size());
        std::string_view want(reinterpret_cast<const char*>(address.pin->bytes.data()), address.pin->bytes.size());
        if (!equal_constant_time(got, want))
            co_return Error::msg("the relay's key is " + key->to_hex() + ", not the pinned " + address.pin->to_hex())
                .context("connecting to " + where);
    }
    co_return std::move(stream);
}

// Server side: the relay selects the same protocol.
std::string_view link_alpn() { return alpn; }

}  // namespace karvo::relay
