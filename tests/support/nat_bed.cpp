#include "support/nat_bed.hpp"

#include "support/support.hpp"

#include <atomic>
#include <ostream>
#include <stdexcept>

namespace karvo::test {

namespace {

std::atomic<int> beds{0};

// Runs a shell command to its end; a failure throws, naming the command and what it wrote to stderr.
RunResult run_or_throw(const std::string& command, const std::string& input = {})
{
    RunOptions options;
    options.input = input;
    options.timeout = std::chrono::seconds(20);
    auto r = run({"/bin/sh", "-c", command}, options);
    if (r.status != 0) {
        auto why = r.status < 0 ? std::string("timed out") : "exit status " + std::to_string(r.status);
        throw std::runtime_error("`" + command + "` failed (" + why + "): " + r.err);
    }
    return r;
}

void check(int i)
{
    if (i != 0 && i != 1) throw std::out_of_range("a NAT bed has homes 0 and 1, not " + std::to_string(i));
}

// The rules of a home router. Its chains `cut` and `block` start empty; cut_direct() and block_udp()
// fill them. Forwarding: the home may send anything out; from the internet only what belongs to a
// connection the home opened comes in (and, for a full cone, every UDP packet to the WAN address,
// passed on to the device at the same port). Nothing from the internet reaches the router itself,
// so an unsolicited packet is dropped without an ICMP answer. That drop matters for more than
// silence: a packet the router took in would leave a tracked connection behind (peer:P -> WAN:Q),
// and when the device then sends from Q to that peer, the mapping WAN:Q -> peer:P is taken and the
// router picks another port, so a punch between two port-restricted routers would fail.
std::string router_rules(Nat nat, const std::string& wan_ip, const std::string& device_ip)
{
    std::string dnat, dnat_accept, snat;
    switch (nat) {
    case Nat::full_cone:
        dnat = "    iifname \"wan\" ip daddr " + wan_ip + " meta l4proto udp dnat to " + device_ip + "\n";
        dnat_accept = "    iifname \"wan\" oifname \"lan\" ct status dnat accept\n";
        snat = "snat to " + wan_ip;  // keeps the source port while it is free
        break;
    case Nat::port_restricted: snat = "masquerade"; break;  // keeps the source port while it is free
    case Nat::symmetric: snat = "masquerade random,fully-random"; break;
    }
    return "table ip bed {\n"
           "  chain cut {\n  }\n"
           "  chain block {\n  }\n"
           "  chain input {\n"
           "    type filter hook input priority filter; policy accept;\n"
           "    iifname \"wan\" drop\n"
           "  }\n"
           "  chain forward {\n"
           "    type filter hook forward priority filter; policy drop;\n"
           "    jump cut\n"
           "    jump block\n"
           "    iifname \"lan\" oifname \"wan\" accept\n"
           "    iifname \"wan\" oifname \"lan\" ct state established,related accept\n" +
           dnat_accept +
           "  }\n"
           "  chain prerouting {\n"
           "    type nat hook prerouting priority dstnat; policy accept;\n" +
           dnat +
           "  }\n"
           "  chain postrouting {\n"
           "    type nat hook postrouting priority srcnat; policy accept;\n"
           "    oifname \"wan\" " + snat + "\n"
           "  }\n"
           "}\n";
}

}  // namespace

std::string_view nat_name(Nat nat)
{
    switch (nat) {
    case Nat::full_cone: return "full-cone";
    case Nat::port_restricted: return "port-restricted";
    case Nat::symmetric: return "symmetric";
    }
    return "unknown";
}

std::ostream& operator<<(std::ostream& os, Nat nat) { return os << nat_name(nat); }

NatBed::NatBed(Nat a, Nat b) : id_(++beds), nat_{a, b}
{
    auto make = [&](const std::string& role) {
        auto ns = std::make_unique<NetNamespace>("nb" + std::to_string(id_) + "-" + role);
        // Links made in it from now on carry no IPv6 (the loopback keeps ::1).
        run_or_throw(ns->exec("sysctl -q -w net.ipv6.conf.default.disable_ipv6=1"));
        return ns;
    };
    internet_ = make("net");
    relay_ = make("relay");
    public_host_ = make("host");
    for (int i = 0; i < 2; ++i) {
        router_[i] = make("router" + std::to_string(i));
        home_[i] = make("home" + std::to_string(i));
    }

    // Each veth pair is made with its ends directly in their namespaces, so the short fixed names
    // never meet names of other beds or other processes.
    const auto& net = internet_->name();
    run_or_throw("ip -n " + net + " link add " + bridge_if + " type bridge");
    run_or_throw("ip -n " + net + " link set " + bridge_if + " up");
    auto attach = [&](const NetNamespace& host, const std::string& port, const std::string& ifname,
                      const std::string& ip) {
        run_or_throw("ip link add name " + port + " netns " + net + " type veth peer name " + ifname + " netns " +
                     host.name());
        run_or_throw("ip -n " + net + " link set " + port + " master " + bridge_if + " up");
        run_or_throw("ip -n " + host.name() + " addr add " + ip + "/24 dev " + ifname);
        run_or_throw("ip -n " + host.name() + " link set " + ifname + " up");
    };
    attach(*relay_, "relay", device_if, relay_ip());
    attach(*public_host_, "host", device_if, public_host_ip());
    for (int i = 0; i < 2; ++i) {
        attach(*router_[i], wan_if + std::to_string(i), wan_if, public_ip(i));
        build_router(i);
    }
}

NatBed::~NatBed() = default;  // each namespace goes with its object, taking its links and rules along

void NatBed::build_router(int i)
{
    const auto& r = router_[i]->name();
    const auto& h = home_[i]->name();
    run_or_throw(std::string("ip link add name ") + lan_if + " netns " + r + " type veth peer name " + device_if +
                 " netns " + h);
    run_or_throw("ip -n " + r + " addr add " + router_lan_ip() + "/24 dev " + lan_if);
    run_or_throw("ip -n " + r + " link set " + lan_if + " up");
    run_or_throw("ip -n " + h + " addr add " + device_ip(i) + "/24 dev " + device_if);
    run_or_throw("ip -n " + h + " link set " + device_if + " up");
    run_or_throw("ip -n " + h + " route add default via " + router_lan_ip());
    run_or_throw(router_[i]->exec("sysctl -q -w net.ipv4.ip_forward=1"));
    run_or_throw(router_[i]->exec("nft -f -"), router_rules(nat_[i], public_ip(i), device_ip(i)));
}

const NetNamespace& NatBed::home(int i) const
{
    check(i);
    return *home_[i];
}

const NetNamespace& NatBed::router(int i) const
{
    check(i);
    return *router_[i];
}

std::string NatBed::public_ip(int i) const
{
    check(i);
    return i == 0 ? "198.51.100.11" : "198.51.100.12";
}

std::string NatBed::device_ip(int i) const
{
    check(i);
    return i == 0 ? "192.168.1.2" : "192.168.1.3";
}

Nat NatBed::nat(int i) const
{
    check(i);
    return nat_[i];
}

void NatBed::block_udp(int i)
{
    run_or_throw(router(i).exec("nft -f -"), "flush chain ip bed block\nadd rule ip bed block meta l4proto udp drop\n");
}

void NatBed::unblock_udp(int i) { run_or_throw(router(i).exec("nft flush chain ip bed block")); }

void NatBed::cut_direct()
{
    for (int i = 0; i < 2; ++i) {
        auto other = public_ip(1 - i);
        run_or_throw(router_[i]->exec("nft -f -"), "flush chain ip bed cut\n"
                                                   "add rule ip bed cut ip saddr " + other + " drop\n"
                                                   "add rule ip bed cut ip daddr " + other + " drop\n");
        // Only the entries with the other router go: flushing the whole table would give a symmetric
        // NAT's next packet to the relay a new public port, and break a TCP connection to it.
        for (const char* side : {"--orig-src ", "--orig-dst "}) {
            auto command = router_[i]->exec(std::string("conntrack -D ") + side + other);
            auto r = run({"/bin/sh", "-c", command});
            // conntrack exits with 1 when there was nothing to delete.
            if (r.status != 0 && r.err.find(" 0 flow entries have been deleted") == std::string::npos)
                throw std::runtime_error("`" + command + "` failed: " + r.err);
        }
    }
}

void NatBed::restore_direct()
{
    for (int i = 0; i < 2; ++i) run_or_throw(router_[i]->exec("nft flush chain ip bed cut"));
}

std::string NatBed::describe() const
{
    std::string text;
    for (int i = 0; i < 2; ++i) {
        text += "router " + std::to_string(i) + " (" + std::string(nat_name(nat_[i])) + "):\n";
        text += run({"/bin/sh", "-c", router_[i]->exec("nft list ruleset")}).out;
        text += run({"/bin/sh", "-c", router_[i]->exec("conntrack -L 2>/dev/null")}).out;
    }
    return text;
}

}  // namespace karvo::test
