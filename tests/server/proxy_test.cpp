// The client's address behind reverse proxies: X-Forwarded-For counts only from a trusted proxy,
// and only as far as the chain of trusted proxies reaches.
#include "fixture.hpp"

#include "proxy.hpp"

#include <gtest/gtest.h>

using namespace karvo;
using namespace karvo::test;
using namespace karvo::server;

namespace {

TrustedProxies proxies(std::initializer_list<const char*> ranges)
{
    std::vector<Cidr> out;
    for (const char* r : ranges) {
        auto c = Cidr::parse(r);
        EXPECT_TRUE(c) << r;
        if (c) out.push_back(*c);
    }
    return TrustedProxies(std::move(out));
}

TEST(TrustedProxy, TheClientIsTheRightmostUntrustedHop)
{
    auto trusted = proxies({"10.0.0.0/8", "127.0.0.1", "fd00::/8"});
    struct Case {
        const char* peer;
        const char* forwarded;
        const char* client;
    };
    const Case cases[] = {
        {"203.0.113.5", "198.51.100.7", "203.0.113.5"},             // not a proxy we trust: the header is the client's own say
        {"fe80::1", "198.51.100.7", "fe80::1"},
        {"10.1.1.1", "", "10.1.1.1"},                                // a trusted proxy that named nobody
        {"10.1.1.1", "198.51.100.7", "198.51.100.7"},
        {"127.0.0.1", "198.51.100.7", "198.51.100.7"},
        {"10.1.1.1", "6.6.6.6, 198.51.100.7", "198.51.100.7"},       // the client wrote the left one itself
        {"10.1.1.1", "198.51.100.7, 10.2.2.2", "198.51.100.7"},      // two proxies in a row
        {"10.1.1.1", "10.3.3.3,10.2.2.2", "10.3.3.3"},               // nothing but proxies: the farthest
        {"10.1.1.1", "garbage, 198.51.100.7", "198.51.100.7"},
        {"10.1.1.1", "198.51.100.7, unknown", "10.1.1.1"},           // cannot see past a hop that is no address
        {"10.1.1.1", "198.51.100.7:4711", "198.51.100.7"},
        {"10.1.1.1", "[2001:db8::1]:443", "2001:db8::1"},
        {"10.1.1.1", "[2001:db8::1]", "2001:db8::1"},
        {"10.1.1.1", "2001:db8::1", "2001:db8::1"},
        {"fd00::5", "2001:db8::1, fdff::2", "2001:db8::1"},
        {"fd00::5", "fe00::7", "fe00::7"},                           // just outside fd00::/8
        {"::ffff:10.1.1.1", "198.51.100.7", "198.51.100.7"},         // an IPv4 proxy on a dual-stack socket
        {"10.1.1.1", "::ffff:198.51.100.7", "198.51.100.7"},
        {"10.1.1.1", "2001:db8::1,198.51.100.7", "198.51.100.7"},    // two headers, joined in order
    };
    for (const auto& c : cases) EXPECT_EQ(trusted.client_ip(c.peer, c.forwarded), c.client) << c.peer << " | " << c.forwarded;
    EXPECT_EQ(TrustedProxies().client_ip("10.1.1.1", "198.51.100.7"), "10.1.1.1") << "no proxies trusted by default";
}

TEST(TrustedProxy, RangesParseOrAreRefused)
{
    for (const char* ok : {"10.0.0.0/8", "192.0.2.7", "0.0.0.0/0", "fd00::/8", "::1", "2001:db8::/128", " 10.0.0.0/8 "})
        EXPECT_TRUE(Cidr::parse(ok)) << ok;
    for (const char* bad : {"", "nonsense", "10.0.0.0/33", "fd00::/129", "10.0.0.0/", "10.0.0.0/8x", "10.0.0.0/-1", "/8"})
        EXPECT_FALSE(Cidr::parse(bad)) << bad;
    auto odd = *Cidr::parse("10.0.0.0/9");
    EXPECT_TRUE(odd.contains(boost::asio::ip::make_address("10.127.255.255")));
    EXPECT_FALSE(odd.contains(boost::asio::ip::make_address("10.128.0.0")));
}

TEST(TrustedProxy, TheServerRecordsTheForwardedAddress)
{
    TempDir tmp;
    auto bad = run({KARVO_SERVER_BIN, "--db", (tmp / "x.db").string(), "serve", "--port", "0", "--trusted-proxy", "10.0.0.0/33"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("invalid --trusted-proxy \"10.0.0.0/33\""), std::string::npos) << bad.err;

    ServerProc server(tmp.path() / "s", {"--trusted-proxy", "127.0.0.0/8"});
    auto body = R"({"name":"desk","os":"linux","pubkey":")" + std::string(64, 'a') + "\"}";
    auto start = run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H", "x-forwarded-for: 6.6.6.6",
                      "-H", "x-forwarded-for: 203.0.113.9", "-d", body, server.url() + "/api/v1/login/start"});
    EXPECT_EQ(start.out, "200");
    auto list = server.admin({"pending", "list"});
    EXPECT_NE(list.out.find("203.0.113.9"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("6.6.6.6"), std::string::npos) << list.out;
}

}  // namespace
