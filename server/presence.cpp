/*
 * Records each device's latest call time in seen_ and queues changed times in dirty_, both under
 * one mutex. flush moves dirty_ out under the lock and writes it to the store without holding the
 * lock, so seen() never waits on a database write.
 */
#include "presence.hpp"

#include <algorithm>
#include <vector>

namespace karvo::server {

void Presence::seen(std::int64_t device_id, std::int64_t now)
{
    std::lock_guard lock(mu_);
    auto& t = seen_[device_id];
    // max keeps a late-arriving older call from moving the time backwards.
    t = std::max(t, now);
    dirty_[device_id] = t;
}

std::int64_t Presence::last_seen(const Device& d) const
{
    std::lock_guard lock(mu_);
    auto it = seen_.find(d.id);
    return it == seen_.end() ? d.last_seen : std::max(it->second, d.last_seen);
}

Result<void> Presence::flush(Store& store)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> batch;
    {
        std::lock_guard lock(mu_);
        batch.assign(dirty_.begin(), dirty_.end());
        dirty_.clear();
    }
    if (batch.empty()) return {};
    auto r = store.touch_devices(batch);
    if (!r) {
        std::lock_guard lock(mu_);
        // try_emplace leaves in place any newer time that seen() recorded while the write was
        // running.
        for (auto& [id, t] : batch) dirty_.try_emplace(id, t);
    }
    return r;
}

void Presence::forget(std::int64_t device_id)
{
    std::lock_guard lock(mu_);
    seen_.erase(device_id);
    dirty_.erase(device_id);
}

}  // namespace karvo::server
