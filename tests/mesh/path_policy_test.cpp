// The path policy on a clock of the test's own: every scenario runs in microseconds.
#include "mesh/endpoint/path_policy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace karvo {
namespace {

namespace ep = mesh::endpoint;
namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
using ep::PolicyTime;

udp::endpoint at(const char* ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

ep::PunchToken token(std::uint8_t fill)
{
    ep::PunchToken t;
    t.fill(fill);
    return t;
}

const udp::endpoint our_socket = at("192.168.1.2", 4000);
const std::vector<udp::endpoint> peer_candidates = {at("198.51.100.7", 5000), at("10.1.1.9", 5000)};

// A connection as the policy sees it: the test plays the network, and ticks exactly when the
// policy asked to be ticked.
struct Sim {
    explicit Sim(bool dialler = true) : policy(dialler, token(1)) { policy.path_now(true, now); }

    ep::PathActions tick()
    {
        auto a = policy.tick(now, relayed, relay_up);
        if (a.send_candidates) candidate_times.push_back(now);
        if (!a.punch.empty()) punch_times.push_back(now);
        return a;
    }
    // Ticks whenever asked until `until`; returns the last actions.
    ep::PathActions run_until(PolicyTime until)
    {
        ep::PathActions a = tick();
        while (a.next != ep::policy_never && a.next <= until) {
            now = a.next;
            a = tick();
        }
        if (now < until) now = until;
        return a;
    }
    // A punch got through and the hinted path validates.
    void go_direct(const udp::endpoint& remote)
    {
        ASSERT_TRUE(policy.punch_received(our_socket, remote, relayed));
        auto hint = policy.next_migration(relayed);
        ASSERT_TRUE(hint);
        policy.migration_result(*hint, ep::MigrationOutcome::started);
        ASSERT_EQ(policy.validated(remote, true, now), ep::ValidationOutcome::direct);
        relayed = false;
        EXPECT_FALSE(policy.path_now(false, now));
    }

    PolicyTime now{1h};  // far from zero: nothing may depend on the clock's epoch
    bool relayed = true, relay_up = true;
    ep::PathPolicy policy;
    std::vector<PolicyTime> candidate_times, punch_times;
};

std::vector<PolicyTime> offsets(const std::vector<PolicyTime>& times, PolicyTime from)
{
    std::vector<PolicyTime> out;
    for (auto t : times) out.push_back(t - from);
    return out;
}

TEST(PathPolicy, CandidatesAndPunchesFollowTheirScheduleThenStop)
{
    Sim s;
    const auto start = s.now;
    auto first = s.tick();
    EXPECT_TRUE(first.send_candidates);
    EXPECT_TRUE(first.punch.empty()) << "nothing to punch before the peer's candidates";
    EXPECT_TRUE(s.policy.candidates_received(token(2), peer_candidates, true));
    auto last = s.run_until(start + 30s);

    std::vector<PolicyTime> want_candidates = {0s, 500ms, 1s, 3s, 5s, 7s, 9s, 11s};
    EXPECT_EQ(offsets(s.candidate_times, start), want_candidates);
    ASSERT_EQ(s.punch_times.size(), 12u);
    for (std::size_t i = 0; i < s.punch_times.size(); ++i)
        EXPECT_EQ(s.punch_times[i] - start, PolicyTime(400ms) * static_cast<int>(i)) << "round " << i;
    EXPECT_EQ(last.next, ep::policy_never);
    EXPECT_TRUE(s.policy.settled());

    // Candidates the peer sends anew after our rounds ran out start another series; repeats within a
    // series do not, and the connection's total of rounds is capped.
    EXPECT_TRUE(s.policy.candidates_received(token(2), peer_candidates, true));
    EXPECT_FALSE(s.policy.settled());
    EXPECT_FALSE(s.policy.candidates_received(token(2), peer_candidates, true));
    for (int series = 0; series < 20; ++series) {
        s.policy.candidates_received(token(2), peer_candidates, true);
        s.run_until(s.now + 10s);
    }
    EXPECT_EQ(s.punch_times.size(), 120u);
    EXPECT_TRUE(s.policy.settled());
}

TEST(PathPolicy, HintsAreValidatedOneAtATimeAndOnlyOnce)
{
    const auto a = at("198.51.100.7", 5000), b = at("198.51.100.7", 5001), c = at("10.1.1.9", 5000);
    Sim s;
    s.policy.candidates_received(token(2), peer_candidates, true);
    for (auto& r : {a, b, c}) EXPECT_TRUE(s.policy.punch_received(our_socket, r, true));
    EXPECT_FALSE(s.policy.punch_received(our_socket, a, true)) << "already hinted";

    // No spare connection ID yet: the same hint waits, and the tick comes back for it.
    auto hint = s.policy.next_migration(true);
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->remote, a);
    s.policy.migration_result(*hint, ep::MigrationOutcome::blocked);
    EXPECT_LE(s.tick().next, s.now + 250ms);
    EXPECT_EQ(s.policy.next_migration(true)->remote, a);

    s.policy.migration_result(*hint, ep::MigrationOutcome::failed);  // a is never tried again
    EXPECT_FALSE(s.policy.punch_received(our_socket, a, true));
    hint = s.policy.next_migration(true);
    EXPECT_EQ(hint->remote, b);
    s.policy.migration_result(*hint, ep::MigrationOutcome::started);
    EXPECT_FALSE(s.policy.next_migration(true)) << "one validation at a time";
    EXPECT_EQ(s.policy.validated(c, true, s.now), ep::ValidationOutcome::ignored) << "not the path under validation";
    EXPECT_EQ(s.policy.validated(b, false, s.now), ep::ValidationOutcome::failed);
    EXPECT_EQ(s.policy.next_migration(true)->remote, c);

    // Hints are bounded.
    Sim many;
    for (std::uint16_t port = 1; port <= 40; ++port) many.policy.punch_received(our_socket, at("198.51.100.7", port), true);
    int tried = 0;
    while (auto h = many.policy.next_migration(true)) {
        many.policy.migration_result(*h, ep::MigrationOutcome::failed);
        ++tried;
    }
    EXPECT_EQ(tried, 16);
}

TEST(PathPolicy, OnlyTheDiallerMovesTheConnection)
{
    Sim s(false);
    s.policy.candidates_received(token(2), peer_candidates, true);
    EXPECT_FALSE(s.tick().punch.empty()) << "both sides punch";
    EXPECT_FALSE(s.policy.punch_received(our_socket, peer_candidates[0], true));
    EXPECT_FALSE(s.policy.next_migration(true));
    EXPECT_EQ(s.policy.validated(peer_candidates[0], true, s.now), ep::ValidationOutcome::ignored);

    Sim direct;
    direct.relayed = false;
    direct.policy.path_now(false, direct.now);
    EXPECT_FALSE(direct.policy.punch_received(our_socket, peer_candidates[0], false)) << "already off the relay";
}

// On a direct path: keep-alives while in use, back to the relay when the path falls silent (only
// when the relay is there to take it), and a fresh attempt a while after falling back.
TEST(PathPolicy, ADirectPathThatFallsSilentGoesBackToTheRelayAndIsTriedAgainLater)
{
    struct Case {
        const char* what;
        bool relay_up;
        bool keep_using;           // stream data keeps the connection in use
        PolicyTime packets_for;    // how long packets keep coming over the direct path
        bool want_leave, want_stop_keepalive;
    } cases[] = {
        {"packets keep coming", true, true, 40s, false, false},
        {"silent, relay up", true, true, 2s, true, false},
        {"silent, relay down", false, true, 2s, false, false},
        {"unused for longer than the idle time-out", true, false, 40s, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sim s;
        s.relay_up = c.relay_up;
        s.policy.used(s.now);
        s.policy.candidates_received(token(2), peer_candidates, true);
        s.go_direct(peer_candidates[0]);
        ASSERT_TRUE(s.policy.direct());
        const auto went_direct = s.now;
        bool left = false, stopped = false;
        while (s.now < went_direct + 40s) {
            auto a = s.tick();
            left = left || a.leave_direct;
            stopped = stopped || a.stop_keepalive;
            if (a.leave_direct) break;
            auto step = std::min<PolicyTime>(a.next == ep::policy_never ? 1s : a.next - s.now, 1s);
            s.now += step;
            if (s.now - went_direct <= c.packets_for) s.policy.direct_packet(s.now);
            if (c.keep_using) s.policy.used(s.now);
        }
        EXPECT_EQ(left, c.want_leave);
        if (left) {
            EXPECT_LE(s.now - went_direct, c.packets_for + 3500ms + 1s) << "left late";
        }
        EXPECT_EQ(stopped, c.want_stop_keepalive);
        if (!left) continue;

        // Moved back: traversal restarts after a pause, from scratch.
        s.policy.left_direct();
        s.relayed = true;
        EXPECT_TRUE(s.policy.path_now(true, s.now));
        EXPECT_FALSE(s.policy.path_now(true, s.now)) << "only the move itself counts";
        const auto fell_back = s.now;
        s.candidate_times.clear();
        s.punch_times.clear();
        s.run_until(fell_back + 8s);
        ASSERT_FALSE(s.candidate_times.empty());
        EXPECT_EQ(s.candidate_times.front() - fell_back, PolicyTime(5s));
        ASSERT_FALSE(s.punch_times.empty());
        EXPECT_EQ(s.punch_times.front() - fell_back, PolicyTime(5s));
        // The path that failed may be hinted again.
        EXPECT_TRUE(s.policy.punch_received(our_socket, peer_candidates[0], true));
    }
}

TEST(PathPolicy, ANewObservedAddressIsToldAtOnce)
{
    Sim s;
    s.run_until(s.now + 20s);
    EXPECT_EQ(s.candidate_times.size(), 8u);
    s.policy.own_candidates_changed();
    EXPECT_TRUE(s.tick().send_candidates);
}

}  // namespace
}  // namespace karvo
