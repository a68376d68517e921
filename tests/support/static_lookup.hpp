// An address lookup that knows what the test tells it.
#pragma once

#include "mesh/endpoint/endpoint.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace karvo::test {

// Serves resolve from a map the test fills with set; the mutex lets set run on the test thread
// while resolves run elsewhere. publish and shutdown do nothing.
class StaticLookup : public mesh::endpoint::AddressLookup {
public:
    void set(PublicKey key, std::vector<boost::asio::ip::udp::endpoint> at)
    {
        std::lock_guard lock(m_);
        known_[key] = std::move(at);
    }
    boost::asio::awaitable<std::vector<boost::asio::ip::udp::endpoint>> resolve(PublicKey key) override
    {
        std::lock_guard lock(m_);
        auto it = known_.find(key);
        // An unknown key resolves to an empty list; a known one returns a copy of its endpoints.
        co_return it == known_.end() ? std::vector<boost::asio::ip::udp::endpoint>{} : it->second;
    }
    void publish(std::uint16_t, std::uint16_t) override {}
    void shutdown() override {}

private:
    std::mutex m_;
    std::map<PublicKey, std::vector<boost::asio::ip::udp::endpoint>> known_;
};

}  // namespace karvo::test
