// Sending, accepting and reading one-way streams (stream_ops.hpp).
#include "mesh/endpoint/stream_ops.hpp"

#include <ngtcp2/ngtcp2.h>

namespace karvo::mesh::endpoint {

namespace {

constexpr std::uint64_t stream_too_large = 0x101;  // application code in STOP_SENDING

Error closed_error(const std::optional<CloseReason>& r)
{
    return Error::msg(r ? r->to_string() : std::string("connection closed")).context("the connection is closed");
}

}  // namespace

void StreamOps::release(StreamState& st, std::size_t discarded)
{
    if (st.released) return;
    st.released = true;
    table_.forget(st.id);
    conn_.return_slot(discarded);
}

asio::awaitable<Result<void>> StreamOps::send_uni([[maybe_unused]] std::shared_ptr<const void> keep,
                                                  std::shared_ptr<const std::string> bytes)
{
    std::int64_t sid = -1;
    for (;;) {
        if (!conn_.is_open()) co_return closed_error(conn_.reason());
        int rv = conn_.open_uni(sid);
        if (rv == 0) break;
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
            co_return Error::msg(ngtcp2_strerror(rv)).context("cannot open a stream");
        // The peer allows no more streams at the moment; it extends the limit as it reads them.
        co_await table_.allowed_bell->wait();
    }
    auto st = std::make_shared<SendStream>();
    st->bytes = std::move(bytes);
    conn_.note_used();
    table_.add_send(sid, st);
    conn_.flush();
    for (;;) {
        if (st->fin_sent) co_return Result<void>{};
        if (st->failed)
            co_return Error::msg("the peer stopped the stream (code " + std::to_string(st->error_code) + ")");
        if (!conn_.is_open()) co_return closed_error(conn_.reason());
        co_await st->bell->wait();
    }
}

asio::awaitable<Result<std::shared_ptr<StreamState>>>
StreamOps::accept_uni([[maybe_unused]] std::shared_ptr<const void> keep)
{
    for (;;) {
        // Streams that arrived before the close are still handed out: they may be complete.
        if (auto st = table_.pop_accepted()) co_return st;
        if (conn_.is_over()) co_return closed_error(conn_.reason());
        co_await table_.accept_bell->wait();
    }
}

asio::awaitable<Result<std::string>> StreamOps::read_to_end([[maybe_unused]] std::shared_ptr<const void> keep,
                                                            std::shared_ptr<StreamState> st, std::size_t limit)
{
    if (st->released) co_return Error::msg("the stream was already read");
    // What was read so far stays in the stream, so a cancelled call loses nothing.
    auto& out = st->taken;
    for (;;) {
        bool credited = false;
        if (!st->buf.empty()) {
            std::size_t n = st->buf.size();
            if (out.size() + n > limit) {
                if (!st->fin && !st->reset) conn_.stop_reading(st->id, stream_too_large);
                release(*st, n);
                st->buf.clear();
                out.clear();
                conn_.flush();
                co_return Error::msg("the stream carries more than " + std::to_string(limit) + " bytes");
            }
            out += st->buf;
            st->buf.clear();
            // The reader took these bytes: the peer may send as many more.
            credited = conn_.credit(st->id, n, !st->fin);
        }
        if (st->fin) {
            release(*st, 0);
            conn_.flush();
            co_return std::move(out);
        }
        if (st->reset) {
            release(*st, 0);
            out.clear();
            conn_.flush();
            co_return Error::msg("the peer reset the stream (code " + std::to_string(st->reset_code) + ")");
        }
        if (conn_.is_over()) {
            st->released = true;
            out.clear();
            co_return closed_error(conn_.reason());
        }
        if (credited) conn_.flush();
        co_await st->bell->wait();
    }
}

}  // namespace karvo::mesh::endpoint
