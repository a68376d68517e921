// The dialler's race as decisions: which addresses are dialled, and what to do as attempts change.
#include "mesh/endpoint/dial_race.hpp"
#include "mesh/endpoint/traversal.hpp"

#include <gtest/gtest.h>

namespace karvo {
namespace {

namespace ep = mesh::endpoint;
namespace asio = boost::asio;
using udp = asio::ip::udp;

// Builds a UDP endpoint from address text; make_address throws on text it cannot parse.
udp::endpoint at(const char* ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

TEST(DialRace, CandidatesAreNormalisedDedupedAndCapped)
{
    auto relayed = ep::relayed_address(SecretKey::generate().public_key());
    // The v4-mapped IPv6 form and the plain IPv4 form are one address, and the relayed address is
    // left out, so four inputs give two.
    std::vector<udp::endpoint> in = {at("::ffff:192.0.2.1", 7), at("192.0.2.1", 7), relayed, at("2001:db8::1", 7)};
    std::vector<udp::endpoint> want = {at("192.0.2.1", 7), at("2001:db8::1", 7)};
    EXPECT_EQ(ep::dial_candidates(in), want);

    std::vector<udp::endpoint> many;
    // Ports 20 down to 1 are all distinct, so only the cap can shorten the list; port 1, given
    // last, is expected at the front, so the output does not keep input order.
    for (std::uint16_t p = 20; p > 0; --p) many.push_back(at("192.0.2.1", p));
    auto kept = ep::dial_candidates(many);
    ASSERT_EQ(kept.size(), ep::max_dial_candidates);
    EXPECT_EQ(kept.front(), at("192.0.2.1", 1));
}

TEST(DialRace, EachStateHasOneMove)
{
    struct Case {
        const char* what;
        // Read from the case texts, the four flags are: an attempt is open, direct attempts are
        // pending, a relay is to come, the relay is due.
        ep::RaceView view;
        ep::RaceMove want;
    } cases[] = {
        {"an attempt is open", {true, true, true, true}, ep::RaceMove::won},
        {"direct attempts pending, relay not due", {false, true, true, false}, ep::RaceMove::wait},
        {"direct attempts pending, relay due", {false, true, true, true}, ep::RaceMove::dial_relay},
        {"every direct attempt failed before the relay was due", {false, false, true, false}, ep::RaceMove::dial_relay},
        {"pending, no relay", {false, true, false, false}, ep::RaceMove::wait},
        {"all failed, no relay to come", {false, false, false, false}, ep::RaceMove::give_up},
    };
    // The case text is streamed into the failure message, so a failing row names itself.
    for (const auto& c : cases) EXPECT_EQ(ep::race_move(c.view), c.want) << c.what;
}

}  // namespace
}  // namespace karvo
