// The NAT bed behaves as its routers' types say, seen with plain UDP and TCP sockets opened inside
// its namespaces: how a device's source address is mapped, which outside packets come back in,
// which pairs of homes can punch a hole to each other, and what block_udp() and cut_direct() stop.
#include "support/nat_bed.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace karvo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t device_port = 40000;  // both devices use it: their LANs are alike too
constexpr std::uint16_t service_port = 3478;

struct Address {
    std::string ip;
    std::uint16_t port = 0;
    bool operator==(const Address&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Address& a) { return os << a.ip << ':' << a.port; }

sockaddr_in to_sockaddr(const Address& a)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(a.port);
    if (::inet_pton(AF_INET, a.ip.c_str(), &sa.sin_addr) != 1)
        throw std::invalid_argument("not an IPv4 address: " + a.ip);
    return sa;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept
    {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Fd()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// A socket of `type` opened in `ns`, bound to `port` on every address (0: any port).
Fd open_socket(const NetNamespace& ns, int type, std::uint16_t port)
{
    return in_namespace(ns, [type, port] {
        Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
        int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        auto sa = to_sockaddr({"0.0.0.0", port});
        if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            throw std::runtime_error(std::string("socket/bind: ") + std::strerror(errno));
        return fd;
    });
}

bool readable(int fd, std::chrono::milliseconds limit)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

struct Datagram {
    std::string payload;
    Address from;
};

class Udp {
public:
    Udp(const NetNamespace& ns, std::uint16_t port) : fd_(open_socket(ns, SOCK_DGRAM, port)) {}

    int fd() const { return fd_.get(); }

    void send(const Address& to, const std::string& payload)
    {
        auto sa = to_sockaddr(to);
        auto n = ::sendto(fd(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        EXPECT_EQ(n, static_cast<ssize_t>(payload.size())) << "sendto " << to << ": " << std::strerror(errno);
    }

    std::optional<Datagram> receive(std::chrono::milliseconds limit = 2s)
    {
        if (!readable(fd(), limit)) return std::nullopt;
        char buf[1500];
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        auto n = ::recvfrom(fd(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
        if (n < 0) return std::nullopt;
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
        return Datagram{std::string(buf, static_cast<std::size_t>(n)), {ip, ntohs(sa.sin_port)}};
    }

    // The payloads arriving until `count` came or 2 s passed.
    std::multiset<std::string> collect(std::size_t count)
    {
        std::multiset<std::string> got;
        auto end = Clock::now() + 2s;
        while (got.size() < count && Clock::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (auto d = receive(left)) got.insert(d->payload);
        }
        return got;
    }

    // From now on ICMP errors about what this socket sent are queued for icmp_error().
    void report_icmp()
    {
        int one = 1;
        ::setsockopt(fd(), IPPROTO_IP, IP_RECVERR, &one, sizeof one);
    }
    bool icmp_error()
    {
        char buf[512];
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        return ::recvmsg(fd(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0;
    }

    // Whether a datagram carrying `payload` arrives within 2 s (others are passed over).
    bool hears(const std::string& payload)
    {
        auto end = Clock::now() + 2s;
        while (Clock::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (auto d = receive(left); d && d->payload == payload) return true;
        }
        return false;
    }

    // Drops what is queued.
    void drain()
    {
        while (receive(0ms)) {
        }
    }

    // The address a datagram sent to `to` came from there, as `there` saw it.
    Address seen_by(Udp& there, const Address& to)
    {
        send(to, "who am I");
        auto d = there.receive();
        if (!d) throw std::runtime_error("nothing reached " + to.ip);
        return d->from;
    }

private:
    Fd fd_;
};

class TcpListener {
public:
    TcpListener(const NetNamespace& ns, std::uint16_t port) : fd_(open_socket(ns, SOCK_STREAM, port))
    {
        ::listen(fd_.get(), 8);
    }
    Fd accept()
    {
        if (!readable(fd_.get(), 2s)) return Fd();
        return Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    Fd fd_;
};

// A TCP connection from `ns` to `to`, or none when it is not made within 2 s.
Fd tcp_connect(const NetNamespace& ns, const Address& to)
{
    auto fd = open_socket(ns, SOCK_STREAM | SOCK_NONBLOCK, 0);
    auto sa = to_sockaddr(to);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) return Fd();
    pollfd p{fd.get(), POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, 2000) != 1 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
        return Fd();
    return fd;
}

// Whether `text` written to one end of a TCP connection arrives at the other within 2 s.
bool tcp_carries(const Fd& from, const Fd& to, const std::string& text)
{
    if (::send(from.get(), text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return false;
    std::string got;
    auto end = Clock::now() + 2s;
    while (got.size() < text.size() && Clock::now() < end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        char buf[64];
        if (!readable(to.get(), left)) break;
        auto n = ::recv(to.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got == text;
}

// Plain UDP hole punching: each side sends to the other's address as a public server saw it, and
// answers the first datagram that reaches it, at the address it came from. Returns the addresses
// each side heard the other from, when both did within 3 s.
std::optional<std::pair<Address, Address>> punch(Udp& a, const Address& b_seen, Udp& b, const Address& a_seen)
{
    a.drain();
    b.drain();
    for (int i = 0; i < 2; ++i) {
        a.send(b_seen, "punch");
        b.send(a_seen, "punch");
    }
    Udp* sides[2] = {&a, &b};
    std::optional<Address> heard[2];
    auto end = Clock::now() + 3s;
    while (!(heard[0] && heard[1]) && Clock::now() < end) {
        pollfd p[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (::poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & POLLIN)) continue;
            auto d = sides[i]->receive(0ms);
            if (!d || heard[i]) continue;
            heard[i] = d->from;
            sides[i]->send(d->from, "answer");
        }
    }
    if (!heard[0] || !heard[1]) return std::nullopt;
    return std::pair{*heard[0], *heard[1]};
}

const Nat all_nats[] = {Nat::full_cone, Nat::port_restricted, Nat::symmetric};

// "port_restricted_symmetric": a test name for a case.
std::string case_name(std::initializer_list<Nat> nats)
{
    std::string name;
    for (auto n : nats) name += (name.empty() ? "" : "_") + std::string(nat_name(n));
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

std::string type_name(const ::testing::TestParamInfo<Nat>& info) { return case_name({info.param}); }

// ---- Mapping: the public address a device's socket gets, per destination.

class Mapping : public ::testing::TestWithParam<Nat> {};

TEST_P(Mapping, ConeTypesKeepOnePortForEveryDestinationSymmetricDoesNot)
{
    NatBed bed(GetParam(), GetParam());
    Udp relay(bed.relay(), service_port), relay2(bed.relay(), service_port + 1),
        host(bed.public_host(), service_port);
    for (int i = 0; i < 2; ++i) {
        Udp device(bed.home(i), device_port);
        std::vector<Address> seen = {device.seen_by(relay, {bed.relay_ip(), service_port}),
                                     device.seen_by(relay2, {bed.relay_ip(), service_port + 1}),
                                     device.seen_by(host, {bed.public_host_ip(), service_port})};
        std::set<std::uint16_t> ports;
        for (const auto& s : seen) {
            EXPECT_EQ(s.ip, bed.public_ip(i));
            ports.insert(s.port);
        }
        if (GetParam() == Nat::symmetric) {
            EXPECT_GT(ports.size(), 1u) << "home " << i;
        } else {
            // Linux keeps the source port when no other connection holds it.
            EXPECT_EQ(ports, std::set<std::uint16_t>{device_port}) << "home " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(NatBed, Mapping, ::testing::ValuesIn(all_nats), type_name);

// ---- Filtering: who may send to the mapped address once the device has sent to X.

class Filtering : public ::testing::TestWithParam<Nat> {};

TEST_P(Filtering, OnlyFullConeLetsInOtherHostsAndPortsTheRestIsDroppedSilently)
{
    NatBed bed(GetParam(), GetParam());
    Udp device(bed.home(0), device_port);
    Udp x(bed.relay(), service_port), x_other_port(bed.relay(), service_port + 1),
        y(bed.public_host(), service_port);
    auto mapped = device.seen_by(x, {bed.relay_ip(), service_port});
    x_other_port.report_icmp();
    y.report_icmp();

    x.send(mapped, "x");
    x_other_port.send(mapped, "x, another port");
    y.send(mapped, "y");
    std::multiset<std::string> expected = {"x"};
    if (GetParam() == Nat::full_cone) expected = {"x", "x, another port", "y"};
    EXPECT_EQ(device.collect(3), expected) << bed.describe();
    EXPECT_FALSE(x_other_port.icmp_error());
    EXPECT_FALSE(y.icmp_error());
}

INSTANTIATE_TEST_SUITE_P(NatBed, Filtering, ::testing::ValuesIn(all_nats), type_name);

// ---- Hole punching between the two homes, through the addresses the relay saw.

struct PunchCase {
    Nat a, b;
    bool works;
};

void PrintTo(const PunchCase& c, std::ostream* os)
{
    *os << c.a << " <-> " << c.b << (c.works ? ": works" : ": fails");
}

class HolePunch : public ::testing::TestWithParam<PunchCase> {};

TEST_P(HolePunch, WorksUnlessASymmetricNatMeetsAFilteringOne)
{
    NatBed bed(GetParam().a, GetParam().b);
    Udp relay(bed.relay(), service_port);
    Udp a(bed.home(0), device_port), b(bed.home(1), device_port);
    auto a_seen = a.seen_by(relay, {bed.relay_ip(), service_port});
    auto b_seen = b.seen_by(relay, {bed.relay_ip(), service_port});

    auto heard = punch(a, b_seen, b, a_seen);
    EXPECT_EQ(heard.has_value(), GetParam().works) << bed.describe();
    if (heard) {
        EXPECT_EQ(heard->first.ip, bed.public_ip(1));
        EXPECT_EQ(heard->second.ip, bed.public_ip(0));
    }
}

INSTANTIATE_TEST_SUITE_P(NatBed, HolePunch,
                         ::testing::Values(PunchCase{Nat::full_cone, Nat::full_cone, true},
                                           PunchCase{Nat::full_cone, Nat::port_restricted, true},
                                           PunchCase{Nat::port_restricted, Nat::port_restricted, true},
                                           PunchCase{Nat::symmetric, Nat::full_cone, true},
                                           PunchCase{Nat::symmetric, Nat::port_restricted, false},
                                           PunchCase{Nat::port_restricted, Nat::symmetric, false},
                                           PunchCase{Nat::symmetric, Nat::symmetric, false}),
                         [](const ::testing::TestParamInfo<PunchCase>& p) {
                             return case_name({p.param.a, p.param.b});
                         });

// ---- block_udp: the router forwards no UDP either way, TCP still.

TEST(NatBedBlockUdp, StopsUdpThroughOneRouterOnly)
{
    NatBed bed(Nat::port_restricted, Nat::port_restricted);
    Udp relay(bed.relay(), service_port);
    TcpListener listener(bed.relay(), service_port);
    const Address relay_at{bed.relay_ip(), service_port};
    Udp a(bed.home(0), device_port), b(bed.home(1), device_port);
    auto a_seen = a.seen_by(relay, relay_at);

    bed.block_udp(0);
    Udp fresh(bed.home(0), device_port + 1);
    a.send(relay_at, "a");
    fresh.send(relay_at, "fresh");
    EXPECT_EQ(relay.collect(1), std::multiset<std::string>{});
    relay.send(a_seen, "in");
    EXPECT_EQ(a.collect(1), std::multiset<std::string>{});
    EXPECT_NO_THROW(b.seen_by(relay, relay_at)) << "home 1 has its UDP still";

    auto client = tcp_connect(bed.home(0), relay_at);
    ASSERT_TRUE(client) << "TCP passes a router that blocks UDP";
    auto server = listener.accept();
    ASSERT_TRUE(server);
    EXPECT_TRUE(tcp_carries(client, server, "over TCP"));

    bed.unblock_udp(0);
    EXPECT_EQ(a.seen_by(relay, relay_at), a_seen);
}

// ---- cut_direct: a punched pair goes quiet, the relay stays reachable.

class CutDirect : public ::testing::TestWithParam<std::pair<Nat, Nat>> {};

TEST_P(CutDirect, SilencesThePunchedPairButNotTheRelay)
{
    NatBed bed(GetParam().first, GetParam().second);
    Udp relay(bed.relay(), service_port);
    TcpListener listener(bed.relay(), service_port);
    const Address relay_at{bed.relay_ip(), service_port};
    Udp a(bed.home(0), device_port), b(bed.home(1), device_port);
    auto a_seen = a.seen_by(relay, relay_at);
    auto b_seen = b.seen_by(relay, relay_at);
    auto client = tcp_connect(bed.home(0), relay_at);
    ASSERT_TRUE(client);
    auto server = listener.accept();
    ASSERT_TRUE(server);
    auto heard = punch(a, b_seen, b, a_seen);
    ASSERT_TRUE(heard) << bed.describe();

    bed.cut_direct();
    a.send(heard->first, "direct");
    b.send(heard->second, "direct");
    EXPECT_FALSE(a.hears("direct")) << bed.describe();
    EXPECT_FALSE(b.hears("direct")) << bed.describe();

    // The relay keeps seeing each device at the same address, and reaches it there.
    EXPECT_EQ(a.seen_by(relay, relay_at), a_seen);
    EXPECT_EQ(b.seen_by(relay, relay_at), b_seen);
    relay.send(a_seen, "relayed");
    relay.send(b_seen, "relayed");
    EXPECT_TRUE(a.hears("relayed"));
    EXPECT_TRUE(b.hears("relayed"));
    EXPECT_TRUE(tcp_carries(client, server, "up")) << "a TCP connection made before the cut";
    EXPECT_TRUE(tcp_carries(server, client, "down"));
    EXPECT_TRUE(tcp_connect(bed.home(1), relay_at)) << "a TCP connection after the cut";

    bed.restore_direct();
    EXPECT_TRUE(punch(a, b_seen, b, a_seen)) << bed.describe();
}

INSTANTIATE_TEST_SUITE_P(NatBed, CutDirect,
                         ::testing::Values(std::pair{Nat::port_restricted, Nat::port_restricted},
                                           std::pair{Nat::symmetric, Nat::full_cone}),
                         [](const ::testing::TestParamInfo<std::pair<Nat, Nat>>& p) {
                             return case_name({p.param.first, p.param.second});
                         });

// ---- What the bed leaves behind: nothing.

TEST(NatBedLifetime, RemovesEveryNamespaceItMade)
{
    std::vector<std::string> names;
    {
        NatBed bed(Nat::full_cone, Nat::symmetric);
        for (const auto* ns : {&bed.internet(), &bed.relay(), &bed.public_host(), &bed.router(0), &bed.router(1),
                               &bed.home(0), &bed.home(1)})
            names.push_back(ns->name());
        for (const auto& n : names) EXPECT_TRUE(std::filesystem::exists("/run/netns/" + n)) << n;
    }
    for (const auto& n : names) EXPECT_FALSE(std::filesystem::exists("/run/netns/" + n)) << n;
}

}  // namespace
}  // namespace karvo::test
