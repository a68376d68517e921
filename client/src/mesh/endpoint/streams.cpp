/*
 * Keeps the bookkeeping for a connection's one-way streams as the connection reports peer events,
 * and rings bells to wake waiting readers, acceptors and senders. A stream the peer opens sits in
 * `recv_` until `forget` erases it, and in `accept_queue_` until `pop_accepted` hands it out. Our
 * streams stay in `send_` until `closed_ours` or `drop_sends` removes them. Events for an unknown
 * id are ignored; only `data` reports that, by returning false.
 */
#include "mesh/endpoint/streams.hpp"

namespace karvo::mesh::endpoint {

void StreamTable::opened(std::weak_ptr<QuicConnection> conn, std::int64_t id)
{
    auto st = std::make_shared<StreamState>();
    st->conn = std::move(conn);
    st->id = id;
    // The same state object is shared by the map and the accept queue, so data arriving before
    // anyone accepts the stream is already buffered in it.
    recv_.emplace(id, st);
    accept_queue_.push_back(std::move(st));
    accept_bell->ring();
}

bool StreamTable::data(std::int64_t id, std::span<const std::uint8_t> bytes, bool fin)
{
    auto it = recv_.find(id);
    if (it == recv_.end()) return false;
    auto& st = *it->second;
    // Bytes are appended in arrival order; `fin` only ever goes from false to true.
    st.buf.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (fin) st.fin = true;
    st.bell->ring();
    return true;
}

void StreamTable::reset(std::int64_t id, std::uint64_t code)
{
    auto it = recv_.find(id);
    if (it == recv_.end()) return;
    it->second->reset = true;
    it->second->reset_code = code;
    it->second->bell->ring();
}

void StreamTable::closed_ours(std::int64_t id, std::optional<std::uint64_t> code)
{
    auto it = send_.find(id);
    if (it == send_.end()) return;
    auto& s = *it->second;
    // A stream whose fin already went out counts as finished, not failed, even when the close
    // carries a code.
    if (!s.fin_sent) {
        s.failed = true;
        s.error_code = code.value_or(0);
    }
    s.bell->ring();
    send_.erase(it);
}

void StreamTable::closed_theirs(std::int64_t id, std::uint64_t code)
{
    auto it = recv_.find(id);
    if (it == recv_.end()) return;
    auto& st = *it->second;
    // A stream that fully arrived is left as it is, so its reader still gets the data rather than
    // a reset.
    if (!st.fin) {
        st.reset = true;
        st.reset_code = code;
    }
    st.bell->ring();
}

void StreamTable::stop_sending(std::int64_t id, std::uint64_t code)
{
    auto it = send_.find(id);
    if (it == send_.end()) return;
    if (!it->second->fin_sent) {
        it->second->failed = true;
        it->second->error_code = code;
    }
    it->second->bell->ring();
}

void StreamTable::add_send(std::int64_t id, std::shared_ptr<SendStream> s) { send_.emplace(id, std::move(s)); }

std::pair<std::int64_t, SendStream*> StreamTable::next_to_write()
{
    // `send_` is a map ordered by id, so the lowest id with bytes left, not failed and not
    // blocked, wins; {-1, nullptr} means nothing to write.
    for (auto& [i, st] : send_)
        if (!st->fin_sent && !st->failed && !st->blocked) return {i, st.get()};
    return {-1, nullptr};
}

void StreamTable::unblock_all()
{
    // Clearing every flag lets `next_to_write` offer blocked streams again on the next flush.
    for (auto& [i, st] : send_) st->blocked = false;
}

std::shared_ptr<StreamState> StreamTable::pop_accepted()
{
    if (accept_queue_.empty()) return nullptr;
    auto st = std::move(accept_queue_.front());
    accept_queue_.pop_front();
    return st;
}

void StreamTable::wake_all()
{
    // Every waiter wakes and re-checks its own state against the connection's.
    accept_bell->ring();
    allowed_bell->ring();
    for (auto& [i, st] : recv_) st->bell->ring();
    for (auto& [i, st] : send_) st->bell->ring();
}

}  // namespace karvo::mesh::endpoint
