// Behind a reverse proxy every connection comes from the proxy: the client's own address is in
// the X-Forwarded-For header the proxy adds. The header is believed only when the connection
// comes from a proxy the operator named (`--trusted-proxy CIDR`), and only as far as the chain
// of trusted proxies reaches: the client is the rightmost address that is not itself a trusted
// proxy, so a client cannot pass off an address by sending the header itself.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace karvo::server {

// An address range: "10.0.0.0/8", "fd00::/8", or one address ("192.0.2.7").
struct Cidr {
    boost::asio::ip::address net;
    unsigned prefix = 0;
    static std::optional<Cidr> parse(std::string_view text);
    bool contains(const boost::asio::ip::address& a) const;
};

class TrustedProxies {
public:
    TrustedProxies() = default;
    explicit TrustedProxies(std::vector<Cidr> ranges) : ranges_(std::move(ranges)) {}
    bool empty() const { return ranges_.empty(); }
    bool trusts(const boost::asio::ip::address& a) const;
    bool trusts(std::string_view address) const;

    // The client's address for a connection from `peer` carrying `forwarded_for` (every
    // X-Forwarded-For header's value, joined with commas in order; empty when none).
    std::string client_ip(const std::string& peer, std::string_view forwarded_for) const;

private:
    std::vector<Cidr> ranges_;
};

// An address as the server writes it: IPv4-mapped IPv6 addresses in their IPv4 form; nullopt when
// the text is not an address. Accepts "[v6]", "[v6]:port" and "v4:port" as proxies write them.
std::optional<boost::asio::ip::address> parse_hop(std::string_view text);

}  // namespace karvo::server
