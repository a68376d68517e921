// The one-way streams of a connection: what arrived and waits for a reader, what we send, and the
// bells that wake whoever waits on them. Bookkeeping only: the connection feeds it what ngtcp2
// reported and asks it what to write next.
#pragma once

#include "base/channel.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace karvo::mesh::endpoint {

class QuicConnection;

// A one-way stream the peer opened.
struct StreamState {
    std::weak_ptr<QuicConnection> conn;
    std::int64_t id = 0;
    std::string buf;     // received, not yet taken by the reader
    std::string taken;   // taken by a reader that has not finished yet
    bool fin = false;    // the whole stream has arrived
    bool reset = false;  // the peer abandoned it
    std::uint64_t reset_code = 0;
    bool released = false;  // the reader is done with it; its slot went back to the peer
    std::shared_ptr<Bell> bell = std::make_shared<Bell>();
};

// A one-way stream we opened.
struct SendStream {
    std::shared_ptr<const std::string> bytes;  // kept until the stream closes: ngtcp2 may retransmit
    std::size_t offset = 0;                    // handed to ngtcp2 so far
    bool fin_sent = false;
    bool failed = false;
    std::uint64_t error_code = 0;
    bool blocked = false;  // flow control; retried on the next flush
    std::shared_ptr<Bell> bell = std::make_shared<Bell>();
};

class StreamTable {
public:
    // What the peer did.
    void opened(std::weak_ptr<QuicConnection> conn, std::int64_t id);
    // False for a stream we do not know (not one-way, or already released).
    bool data(std::int64_t id, std::span<const std::uint8_t> bytes, bool fin);
    void reset(std::int64_t id, std::uint64_t code);
    // One of ours closed; `code` only counts when the peer gave one (nullopt: none).
    void closed_ours(std::int64_t id, std::optional<std::uint64_t> code);
    void closed_theirs(std::int64_t id, std::uint64_t code);
    void stop_sending(std::int64_t id, std::uint64_t code);

    // What we send.
    void add_send(std::int64_t id, std::shared_ptr<SendStream> s);
    // The earliest stream with something left to write (ordered by id), or none.
    std::pair<std::int64_t, SendStream*> next_to_write();
    void unblock_all();
    void drop_sends() { send_.clear(); }

    // The reader's side.
    std::shared_ptr<StreamState> pop_accepted();
    void forget(std::int64_t id) { recv_.erase(id); }

    void wake_all();  // the connection ended: everyone looks again

    std::shared_ptr<Bell> accept_bell = std::make_shared<Bell>();   // a stream was opened
    std::shared_ptr<Bell> allowed_bell = std::make_shared<Bell>();  // the peer allows more streams / closed

private:
    std::map<std::int64_t, std::shared_ptr<StreamState>> recv_;
    std::deque<std::shared_ptr<StreamState>> accept_queue_;
    std::map<std::int64_t, std::shared_ptr<SendStream>> send_;  // ordered by id: earlier streams go first
};

}  // namespace karvo::mesh::endpoint
