// What the sync loop asks of the coordination server: sign-in, the peer list, sign-out.
#pragma once

#include "base/error.hpp"
#include "daemon/signin.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

namespace karvo::daemon {

struct PeerListing {
    bool not_authorized = false;  // the server answered 401: this device was removed
    std::string user;
    std::string console_url;
    struct Peer {
        std::string name;
        std::string os;
        std::string pubkey;
        bool online = false;
    };
    std::vector<Peer> peers;
};

struct AccountCalls {
    // The sign-in task's calls for one origin and device.
    std::function<SignInCalls(std::string origin, std::string device_id, std::string name)> sign_in;
    std::function<asio::awaitable<Result<PeerListing>>(std::string origin, std::string token)> peers;
    // Success on 2xx and 401; "logout failed: {status}" otherwise.
    std::function<asio::awaitable<Result<void>>(std::string origin, std::string token)> logout;

    // The coordination-server client over HTTPS.
    static AccountCalls server();
};

}  // namespace karvo::daemon
