// What the server does, apart from HTTP: the device API (sign-in start and poll, peer list,
// sign-out), approving and denying sign-ins, and the limits on sign-ins. The HTTP layer and the
// admin command line both call it.
#pragma once

#include "presence.hpp"
#include "store/store.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace karvo::server {

struct Limits {
    std::int64_t link_lifetime_ms = 15 * 60 * 1000;  // as long as a device polls
    std::int64_t token_grace_ms = 60 * 1000;         // a lost answer can be polled again this long
    int starts_per_ip_per_minute = 10;               // sign-in starts from one address
    std::int64_t pending_per_ip = 20;                // open sign-ins from one address
    std::int64_t pending_total = 2000;               // open sign-ins in all
};

// An answer for the HTTP layer: a status and a JSON body or a plain text.
struct Reply {
    unsigned status = 200;
    std::optional<nlohmann::ordered_json> json;
    std::string text;
    static Reply ok(nlohmann::ordered_json j) { return Reply{200, std::move(j), {}}; }
    static Reply error(unsigned status, std::string text) { return Reply{status, std::nullopt, std::move(text)}; }
};

std::int64_t unix_ms();

class Service {
public:
    Service(Store& store, std::string public_url, Limits limits = {});

    Store& store() { return store_; }
    Presence& presence() { return presence_; }
    const std::string& public_url() const { return public_url_; }
    const Limits& limits() const { return limits_; }

    // The device API. Bodies are the request's text; `ip` is the client's address.
    Reply login_start(std::string_view body, const std::string& ip, std::int64_t now);
    Reply login_poll(std::string_view body, std::int64_t now);
    Reply peers(std::string_view authorization, std::int64_t now);
    Reply logout(std::string_view authorization, std::int64_t now);

    // The sign-in a link names ("https://host/signin/ID", "/signin/ID" or just ID), if it is known.
    Result<std::optional<SignIn>> signin_for_link(std::string_view link);
    // Approves (creating the device and its token) or denies; `actor` and `ip` go to the audit log.
    Result<Decision> approve(std::int64_t signin_id, const User& user, const std::string& actor, const std::string& ip, std::int64_t now);
    Result<Decision> deny(std::int64_t signin_id, const User& user, const std::string& actor, const std::string& ip, std::int64_t now);
    Result<bool> remove_device(std::int64_t device_id, const std::string& actor, const std::string& ip, std::int64_t now);

    // Batch work: presence to the store, old sign-ins out.
    Result<void> housekeeping(std::int64_t now);

    void audit(const std::string& actor, const std::string& action, const std::string& detail, const std::string& ip, std::int64_t now);

private:
    Result<std::optional<Device>> device_for(std::string_view authorization);
    bool start_allowed(const std::string& ip, std::int64_t now);

    Store& store_;
    std::string public_url_;
    Limits limits_;
    Presence presence_;
    std::mutex starts_mu_;
    // ip -> (minute, starts in it). Per process: behind a load balancer each server allows this
    // many; the open sign-ins per address and in all are counted in the database.
    std::map<std::string, std::pair<std::int64_t, int>> starts_;
};

}  // namespace karvo::server
