// The mesh under conditions that once lost clips or hid connections, with real daemons on two hosts
// of a LAN (network namespaces joined by a veth pair).
#include "e2e/lan_hosts.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace karvo;
using namespace karvo::test;
using namespace std::chrono_literals;

namespace {

// The peer's state in `karvo status`: "connected", "online" or "offline".
std::string peer_state(const Host& h, const std::string& peer)
{
    auto out = h.karvo({"status"}).out;
    auto at = out.find("  " + peer + " ");
    if (at == std::string::npos) return "";
    auto end = out.find('\n', at);
    auto line = out.substr(at, end - at);
    return line.substr(line.find_last_of(' ') + 1);
}

// Gives each host two more addresses on its side of the veth pair: LAN discovery then offers three
// addresses per device, and a dialler races a handshake on each.
void more_addresses(const Host& a, const Host& b)
{
    auto tag = std::to_string(::getpid() % 100000);
    for (int i : {11, 21}) {
        sh(a.ns.exec("ip addr add 10.77.0." + std::to_string(i) + "/24 dev kva" + tag));
        sh(b.ns.exec("ip addr add 10.77.0." + std::to_string(i + 1) + "/24 dev kvb" + tag));
    }
}

RunResult copy(const Host& h, const std::string& text)
{
    RunOptions o;
    o.input = text;
    return h.in_ns({KARVO_BIN, "--state-dir", h.dir.string(), "copy"}, o);
}

}  // namespace

TEST(HardeningMeshE2e, ClipsBothWaysLeaveThePeerConnected)
{
    TempDir tmp;
    Host a(tmp, "a"), b(tmp, "b");
    join(a, b);
    more_addresses(a, b);
    sign_in_both(a, b);

    EXPECT_EQ(a.karvo({"copy", "there"}).status, 0);
    ASSERT_TRUE(eventually([&] { return b.karvo({"paste"}).out == "there"; }, 30s)) << read_file(a.dir / "daemon.log");
    EXPECT_EQ(b.karvo({"copy", "and back"}).status, 0);
    ASSERT_TRUE(eventually([&] { return a.karvo({"paste"}).out == "and back"; }, 30s)) << read_file(b.dir / "daemon.log");
    // The status lists who is connected as of its last refresh of the peer list (every 20 s).
    EXPECT_TRUE(eventually([&] { return peer_state(a, "b") == "connected" && peer_state(b, "a") == "connected"; }, 45s))
        << "a sees b " << peer_state(a, "b") << ", b sees a " << peer_state(b, "a") << "\n"
        << read_file(a.dir / "daemon.log") << read_file(b.dir / "daemon.log");
}

TEST(HardeningMeshE2e, TextsLongOnceEscapedArriveWhole)
{
    TempDir tmp;
    Host a(tmp, "a"), b(tmp, "b");
    join(a, b);
    sign_in_both(a, b);

    std::string json = "[\n";
    for (int i = 0; json.size() < 250000; ++i)
        json += R"(  {"name": "item-)" + std::to_string(i) + R"(", "tags": ["a", "b"], "path": "C:\\dir"},)" "\n";
    std::string code;
    while (code.size() < 240000) code += "\tprintf(\"%s\\t\\\"%d\\\"\\n\", name, value); /* \"quoted\" */\n";
    const std::pair<const char*, std::string> texts[] = {
        {"250 KB of JSON", json}, {"240 KB of C", code}, {"150 KB of quotes", std::string(150000, '"')}};
    for (auto& [what, text] : texts) {
        SCOPED_TRACE(what);
        auto r = copy(a, text);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(eventually([&] { return b.karvo({"paste"}).out == text; }, 30s))
            << "pasted " << b.karvo({"paste"}).out.size() << " bytes\n"
            << read_file(a.dir / "daemon.log");
    }
}
