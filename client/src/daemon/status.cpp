/*
 * Serializes the published status and the clip history to JSON using insertion-ordered objects, so
 * keys come out in the order they are assigned here. It also keeps the bounded, mutex-guarded clip
 * history. It rebuilds the status's peer list from the peer table plus a live connection check.
 */
#include "daemon/status.hpp"

#include "base/json.hpp"

#include <algorithm>

namespace karvo::daemon {

namespace {
// Maps an absent text to JSON null, so the key is still written.
json::Ordered opt(const std::optional<std::string>& s) { return s ? json::Ordered(*s) : json::Ordered(nullptr); }
}  // namespace

std::string to_json(const Status& s)
{
    json::Ordered peers = json::Ordered::array();
    for (const auto& p : s.peers) {
        json::Ordered o = json::Ordered::object();
        o["name"] = p.name;
        o["os"] = p.os;
        o["online"] = p.online;
        o["connected"] = p.connected;
        peers.push_back(std::move(o));
    }
    json::Ordered j = json::Ordered::object();
    j["server"] = s.server;
    j["device"] = s.device;
    j["user"] = opt(s.user);
    j["peers"] = std::move(peers);
    j["paused"] = s.paused;
    j["login_url"] = opt(s.login_url);
    j["console_url"] = opt(s.console_url);
    j["error"] = opt(s.error);
    j["sent"] = s.sent;
    j["received"] = s.received;
    j["agent_read"] = s.agent_read;
    j["agent_write"] = s.agent_write;
    j["last_agent_clip"] = opt(s.last_agent_clip);
    return json::dump(j);
}

std::string to_json(const std::vector<HistoryItem>& items)
{
    json::Ordered arr = json::Ordered::array();
    for (const auto& i : items) {
        json::Ordered o = json::Ordered::object();
        o["text"] = i.text;
        o["origin"] = i.origin;
        o["source"] = i.source;
        o["at_ms"] = i.at_ms;
        arr.push_back(std::move(o));
    }
    return json::dump(arr);
}

void History::record(HistoryItem item)
{
    std::lock_guard lock(m_);
    // The newest item goes to the front. On the 21st record the oldest one at the back is dropped,
    // keeping at most 20.
    items_.push_front(std::move(item));
    if (items_.size() > capacity) items_.pop_back();
}

std::vector<HistoryItem> History::newest(std::size_t count) const
{
    std::lock_guard lock(m_);
    // The count is clamped, so asking for 50 with 3 stored returns 3, and asking for 0 returns an
    // empty vector.
    count = std::min(count, items_.size());
    return {items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(count)};
}

void publish_peers(StatusWriter& status, const PeerTable& table, const std::function<bool(const PublicKey&)>& is_connected)
{
    std::vector<PeerStatus> peers;
    peers.reserve(table.size());
    // is_connected is called once per entry. The map iterates in key order, so the stable sort
    // keeps key order among peers with equal names.
    for (const auto& [key, entry] : table) peers.push_back({entry.name, entry.os, entry.online, is_connected(key)});
    // std::string compares by unsigned bytes via char_traits<char>::compare (memcmp).
    std::stable_sort(peers.begin(), peers.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    // Only the peers field is replaced; the other status fields are left as they were.
    status.modify([&](Status& s) { s.peers = std::move(peers); });
}

}  // namespace karvo::daemon
