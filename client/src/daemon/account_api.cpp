// The loop's account calls over the coordination-server client.
#include "api/api.hpp"
#include "daemon/account.hpp"

namespace karvo::daemon {

// Each of the three calls builds its own api::Api for the origin passed in, so nothing is shared
// between calls and each call can go to a different server.
AccountCalls AccountCalls::server()
{
    AccountCalls calls;
    calls.sign_in = [](std::string origin, std::string device_id, std::string name) {
        // One client, held by a shared_ptr, serves both start and poll of this sign-in and lives
        // as long as either of the lambdas that hold it.
        auto server = std::make_shared<api::Api>(origin);
        SignInCalls s;
        s.start = [server, device_id, name]() -> asio::awaitable<Result<SignInCalls::Started>> {
            KARVO_CO_TRY_ASSIGN(auto started, co_await server->login_start(device_id, name));
            co_return SignInCalls::Started{std::move(started.url), std::move(started.poll)};
        };
        s.poll = [server](std::string poll) -> asio::awaitable<Result<SignInCalls::Polled>> {
            KARVO_CO_TRY_ASSIGN(auto polled, co_await server->login_poll(std::move(poll)));
            using State = SignInCalls::Polled::State;
            // api::Done carries the token and api::Expired ends the sign-in; any other poll reply
            // counts as pending, so the caller keeps polling.
            if (auto* done = std::get_if<api::Done>(&polled)) co_return SignInCalls::Polled{State::done, done->token};
            if (std::holds_alternative<api::Expired>(polled)) co_return SignInCalls::Polled{State::expired, {}};
            co_return SignInCalls::Polled{State::pending, {}};
        };
        return s;
    };
    calls.peers = [](std::string origin, std::string token) -> asio::awaitable<Result<PeerListing>> {
        api::Api server(origin);
        KARVO_CO_TRY_ASSIGN(auto reply, co_await server.peers(std::move(token)));
        PeerListing listing;
        // A 401 gives a listing with only not_authorized set; user, console_url and peers stay
        // empty.
        if (std::holds_alternative<api::NotAuthorized>(reply)) {
            listing.not_authorized = true;
            co_return listing;
        }
        // Any reply that is not NotAuthorized is read as api::Peers; its fields are moved into the
        // daemon's own types, so callers need nothing from the api types.
        auto& peers = std::get<api::Peers>(reply);
        listing.user = std::move(peers.me.user);
        listing.console_url = std::move(peers.console_url);
        for (auto& p : peers.peers)
            listing.peers.push_back({std::move(p.name), std::move(p.os), std::move(p.pubkey), p.online});
        co_return listing;
    };
    calls.logout = [](std::string origin, std::string token) -> asio::awaitable<Result<void>> {
        api::Api server(origin);
        // The server's result is passed on unchanged, including its failure text.
        co_return co_await server.logout(std::move(token));
    };
    return calls;
}

}  // namespace karvo::daemon
