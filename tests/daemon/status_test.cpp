/*
 * Checks the daemon's status output. to_json writes a Status with every key in a fixed order and
 * with texts escaped so they parse back unchanged. History keeps a bounded list returned newest
 * first. publish_peers turns a peer table and a connection test into a sorted peer list that watch
 * readers see.
 */
#include "base/json.hpp"
#include "daemon/status.hpp"

#include <gtest/gtest.h>

using namespace karvo;
using namespace karvo::daemon;

TEST(StatusJson, EveryKeyInOrderWithNullsForAbsentTexts)
{
    // The whole text is compared, so the key order is pinned along with every default value.
    EXPECT_EQ(to_json(Status{}),
              R"({"server":"","device":"","user":null,"peers":[],"paused":false,"login_url":null,"console_url":null,)"
              R"("error":null,"sent":0,"received":0,"agent_read":false,"agent_write":false,"last_agent_clip":null})");
    Status s;
    // A quote, a backslash, a newline, a control byte and a two-byte UTF-8 character must all come
    // back unchanged after parsing.
    s.user = "a\"b\\c\n\x01 caf\xc3\xa9";
    s.peers = {{"p", "linux", true, false}};
    s.sent = 18446744073709551615ull;
    auto back = json::Value::parse(to_json(s));
    EXPECT_EQ(back["user"], *s.user);
    EXPECT_EQ(back["sent"].get<std::uint64_t>(), s.sent);
    // The reparsed object dumps its keys alphabetically, as the expected text shows, so the next
    // check searches the raw to_json output for its own field order.
    EXPECT_EQ(json::dump(back["peers"]), R"([{"connected":false,"name":"p","online":true,"os":"linux"}])");
    EXPECT_NE(to_json(s).find(R"("peers":[{"name":"p","os":"linux","online":true,"connected":false}])"), std::string::npos);
}

TEST(History, KeepsTheNewestTwentyNewestFirst)
{
    History h;
    EXPECT_EQ(to_json(h.newest(5)), "[]");
    // Twenty-one records with at_ms 0 to 20 is one more than are kept, so t0 is the one dropped.
    for (int i = 0; i < 21; ++i) h.record({"t" + std::to_string(i), "o", "user", static_cast<std::uint64_t>(i)});
    auto all = h.newest(100);
    ASSERT_EQ(all.size(), 20u);
    EXPECT_EQ(all.front().text, "t20");
    EXPECT_EQ(all.back().text, "t1");
    EXPECT_EQ(to_json(h.newest(1)), R"([{"text":"t20","origin":"o","source":"user","at_ms":20}])");
}

TEST(PublishPeers, SortsByBytesStablyWithLiveConnectionState)
{
    auto [writer, reader] = watch(Status{});
    auto key = [](std::uint8_t b) {
        PublicKey k;
        k.bytes.fill(b);
        return k;
    };
    PeerTable table{{key(1), {"zed", "linux", true}},  {key(2), {"alpha", "windows", false}},
                    {key(3), {"Zed", "macos", true}},  {key(4), {"twin", "linux", true}},
                    {key(5), {"twin", "linux", false}}, {key(6), {"alphabet", "linux", false}}};
    // The predicate marks keys 2 and 4 connected. Names sort by bytes, so "Zed" comes before
    // "alpha", and "alpha" comes before "alphabet".
    publish_peers(writer, table, [&](const PublicKey& k) { return k == key(2) || k == key(4); });
    auto peers = reader.borrow().peers;
    std::vector<std::string> names;
    for (const auto& p : peers) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Zed", "alpha", "alphabet", "twin", "twin", "zed"}));
    EXPECT_EQ(peers[1], (PeerStatus{"alpha", "windows", false, true}));  // connected though offline
    EXPECT_EQ(peers[5], (PeerStatus{"zed", "linux", true, false}));      // online, not connected
    // Equal names keep the table's order.
    EXPECT_TRUE(peers[3].connected);
    EXPECT_FALSE(peers[4].connected);

    // An empty table still publishes and wakes readers.
    publish_peers(writer, {}, [](const PublicKey&) { return false; });
    EXPECT_TRUE(reader.borrow().peers.empty());
}
