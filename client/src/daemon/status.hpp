// The daemon's published state, the clip history, and the commands into the sync loop.
#pragma once

#include "base/channel.hpp"
#include "base/crypto.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace karvo::daemon {

struct PeerStatus {
    std::string name;
    std::string os;
    bool online = false;
    bool connected = false;
    friend bool operator==(const PeerStatus&, const PeerStatus&) = default;
};

struct Status {
    std::string server;
    std::string device;
    std::optional<std::string> user;
    std::vector<PeerStatus> peers;
    bool paused = false;
    std::optional<std::string> login_url;
    std::optional<std::string> console_url;
    std::optional<std::string> error;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    bool agent_read = false;
    bool agent_write = false;
    std::optional<std::string> last_agent_clip;
};

// Compact JSON, keys in declaration order, every key present (null for an absent text).
std::string to_json(const Status& s);

struct HistoryItem {
    std::string text;
    std::string origin;
    std::string source;
    std::uint64_t at_ms = 0;
    friend bool operator==(const HistoryItem&, const HistoryItem&) = default;
};

std::string to_json(const std::vector<HistoryItem>& items);

// The last 20 clips, newest first; shared by the sync loop (inserts) and the control server (reads).
class History {
public:
    static constexpr std::size_t capacity = 20;

    void record(HistoryItem item);
    std::vector<HistoryItem> newest(std::size_t count) const;

private:
    mutable std::mutex m_;
    std::deque<HistoryItem> items_;
};

using StatusWriter = WatchSender<Status>;
using StatusReader = WatchReceiver<Status>;

// One other device of the account as the coordination server last listed it.
struct PeerEntry {
    std::string name;
    std::string os;
    bool online = false;
};
using PeerTable = std::map<PublicKey, PeerEntry>;

// Rebuilds `peers` from the table, sorted by the names' bytes (stable), with each device's live
// connection state, and publishes it.
void publish_peers(StatusWriter& status, const PeerTable& table, const std::function<bool(const PublicKey&)>& is_connected);

// The answer to a command that waits for one: a text, or an error text.
struct Answer {
    bool ok = true;
    std::string text;
};
using Reply = OneShotSender<Answer>;

namespace cmd {
struct Login {
    std::optional<std::string> server;
    std::optional<Reply> reply;
};
// The commands that change "state.json" answer whether it could be saved (when asked to).
struct Logout {
    std::optional<Reply> reply;
};
struct Pause {
    bool paused = false;
    std::optional<Reply> reply;
};
struct AgentAccess {
    bool read = false;
    bool write = false;
    std::optional<Reply> reply;
};
struct AgentWrite {
    std::string text;
    std::optional<std::string> to;
    Reply reply;
};
struct Quit {};
}  // namespace cmd

using Cmd = std::variant<cmd::Login, cmd::Logout, cmd::Pause, cmd::AgentAccess, cmd::AgentWrite, cmd::Quit>;

inline constexpr std::size_t cmd_capacity = 8;

}  // namespace karvo::daemon
