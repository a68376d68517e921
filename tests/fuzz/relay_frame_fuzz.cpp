// libFuzzer target: the relay link's frame reader, the payload parsers behind it, and the test that
// tells relay datagrams from QUIC on the device's socket.
#include "mesh/endpoint/traversal.hpp"
#include "relay/proto.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace karvo::relay;
namespace ep = karvo::mesh::endpoint;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::span<const std::uint8_t> in(data, size);

    // As a datagram: the predicate and the parsers must agree with each other.
    bool ours = is_relay_datagram(in);
    auto probe = parse_probe(in);
    if (probe && !ours) std::abort();
    ProbeSecret secret{};
    ProbeNonce nonce{};
    if (auto a = parse_answer(in, nonce, secret); a && !ours) std::abort();
    // Anything QUIC (byte 0 not 0xF3, or a different version field) is never ours.
    if (ours && (size < 5 || data[0] != 0xF3 || data[1] != 'K')) std::abort();
    if (probe) {
        (void)check_probe(in, secret);
        auto again = parse_probe(encode_probe(probe->device, probe->nonce, secret));
        if (!again || again->device != probe->device || again->nonce != probe->nonce) std::abort();
    }

    // The device socket's demultiplexer: relay datagrams and punches are never QUIC and never each
    // other; a punch or candidates message that parses encodes back to the same bytes.
    auto kind = ep::classify(in);
    if (ours != (kind == ep::SocketPacket::relay)) std::abort();
    auto punch = ep::parse_punch(in);
    if (punch && kind != ep::SocketPacket::punch) std::abort();
    if (punch && ep::encode_punch(*punch) != std::vector<std::uint8_t>(in.begin(), in.end())) std::abort();
    if (auto c = ep::parse_candidates(in)) {
        if (ep::encode_candidates(*c) != std::vector<std::uint8_t>(in.begin(), in.end())) std::abort();
        (void)ep::usable_candidates(c->addresses, 8);
    }

    // As a byte stream: split at a point chosen by the input, frames must come out whole, within
    // the cap, and encode back to the bytes they came from.
    std::size_t cap = size > 0 ? 32 + data[0] * 8 : 64;
    FrameReader r(cap);
    std::size_t split = size > 1 ? data[1] % (size + 1) : 0;
    std::vector<std::uint8_t> consumed;
    auto drain = [&] {
        for (;;) {
            auto f = r.next();
            if (!f || !*f) return;
            const Frame& frame = **f;
            if (frame.payload.size() > cap || !is_known_frame_type(static_cast<std::uint8_t>(frame.type))) std::abort();
            auto enc = encode_frame(frame.type, frame.payload);
            consumed.insert(consumed.end(), enc.begin(), enc.end());
            switch (frame.type) {
            case FrameType::challenge: (void)parse_challenge(frame.payload); break;
            case FrameType::welcome: (void)parse_welcome(frame.payload); break;
            case FrameType::auth: {
                AuthBinding b;
                (void)check_auth(b, frame.payload, 0, 1000);
                break;
            }
            default: (void)split_keyed(frame.payload);
            }
        }
    };
    r.feed(in.first(split));
    drain();
    r.feed(in.subspan(split));
    drain();
    if (consumed.size() > size || !std::equal(consumed.begin(), consumed.end(), data)) std::abort();
    return 0;
}
