// libFuzzer target: the LAN discovery packet parser and record checks.
#include "mesh/endpoint/discovery_record.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace karvo::mesh::endpoint::lan;

// Only packets that parse go through the checks below; any abort marks a bad record as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto pkt = parse_packet({data, size});
    if (!pkt) return 0;
    for (const auto& r : pkt->records) {
        // Every parsed record keeps within the address cap and, for each address, has a nonzero
        // port for that address's family.
        if (r.addresses.size() > max_addresses) std::abort();
        for (const auto& a : r.addresses)
            if ((a.v6 ? r.port_v6 : r.port_v4) == 0) std::abort();
        // What parses must encode again and parse to the same content.
        auto again = parse_packet(encode_response(r));
        // One re-encoded record must parse back as a packet holding exactly that record; verify
        // runs only so that a crash in it is caught, and its answer is not checked.
        if (!again || again->records.size() != 1) std::abort();
        const auto& r2 = again->records[0];
        if (r2.key != r.key || r2.timestamp_ms != r.timestamp_ms || r2.addresses != r.addresses ||
            r2.port_v4 != r.port_v4 || r2.port_v6 != r.port_v6 || r2.signature != r.signature)
            std::abort();
        (void)r.verify();
    }
    // A re-encoded query may lose keys but never gain more than were parsed.
    if (!pkt->queried.empty()) {
        auto q = parse_packet(encode_query(pkt->queried));
        if (!q || q->queried.size() > pkt->queried.size()) std::abort();
    }
    return 0;
}
