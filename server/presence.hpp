// When devices last called, kept in memory and written to the store in batches: the peer-list call
// that every device makes every 20 seconds then costs no write. A device is online while its last
// call is younger than a minute. With several server processes on one database each keeps its own
// map: a device refreshing through one is seen by the others once it is flushed (every few
// seconds), well inside the minute.
#pragma once

#include "store/store.hpp"

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace karvo::server {

inline constexpr std::int64_t online_window_ms = 60'000;

class Presence {
public:
    void seen(std::int64_t device_id, std::int64_t now);
    // The newer of the remembered time and the stored one.
    std::int64_t last_seen(const Device& d) const;
    bool online(const Device& d, std::int64_t now) const { return now - last_seen(d) < online_window_ms; }
    // Writes what changed since the last flush; on a failure it is kept for the next one.
    Result<void> flush(Store& store);
    void forget(std::int64_t device_id);

private:
    mutable std::mutex mu_;
    std::unordered_map<std::int64_t, std::int64_t> seen_;   // device id -> Unix ms
    std::unordered_map<std::int64_t, std::int64_t> dirty_;  // not written yet
};

}  // namespace karvo::server
