/*
 * Implements the loop's decision helpers over oldest-first deques: RecentIds drops its oldest id
 * beyond kept, NewestClip keeps a running maximum, and RateLimit prunes writes older than 60
 * seconds before counting.
 */
#include "daemon/logic.hpp"

#include <algorithm>

namespace karvo::daemon {

bool RecentIds::contains(const std::string& id) const { return std::find(ids_.begin(), ids_.end(), id) != ids_.end(); }

void RecentIds::remember(std::string id)
{
    ids_.push_back(std::move(id));
    if (ids_.size() > kept) ids_.pop_front();
}

bool NewestClip::accept(std::uint64_t created_at)
{
    if (created_at < newest_at_) return false;
    newest_at_ = created_at;
    return true;
}

void NewestClip::made(std::uint64_t created_at) { newest_at_ = std::max(newest_at_, created_at); }

bool RateLimit::allows(Clock::time_point now)
{
    while (!writes_.empty() && now - writes_.front() > std::chrono::seconds(60)) writes_.pop_front();
    return writes_.size() < limit_;
}

}  // namespace karvo::daemon
