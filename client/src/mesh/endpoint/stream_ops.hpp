// The operations behind the Connection and Stream handles: sending a one-way stream, accepting and
// reading the peer's. They work over the connection's StreamTable and reach the connection only
// through StreamControl. Everything runs on the connection's strand.
#pragma once

#include "base/error.hpp"
#include "mesh/endpoint/endpoint.hpp"
#include "mesh/endpoint/streams.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace karvo::mesh::endpoint {

// What the stream operations may ask of their connection. The flow-control calls do nothing unless
// the connection is open.
class StreamControl {
public:
    virtual bool is_open() const = 0;  // the handshake is confirmed and no close has begun
    virtual bool is_over() const = 0;  // closing or closed
    virtual std::optional<CloseReason> reason() const = 0;
    // Opens a one-way stream: 0, or an ngtcp2 error code (NGTCP2_ERR_STREAM_ID_BLOCKED: not yet).
    virtual int open_uni(std::int64_t& id) = 0;
    // Asks the peer to stop sending on stream `id`.
    virtual void stop_reading(std::int64_t id, std::uint64_t code) = 0;
    // The reader took `n` bytes: the peer may send as many more on the connection, and on stream
    // `id` too when `stream`. False when the connection is not open (nothing credited).
    virtual bool credit(std::int64_t id, std::size_t n, bool stream) = 0;
    // A stream of the peer's is done with: its slot and its `discarded` unread bytes go back.
    virtual void return_slot(std::size_t discarded) = 0;
    virtual void note_used() = 0;  // stream data went out
    virtual void flush() = 0;

protected:
    ~StreamControl() = default;
};

class StreamOps {
public:
    StreamOps(StreamControl& conn, StreamTable& table) : conn_(conn), table_(table) {}

    // `keep` holds the connection (and so these) until the operation ends.
    asio::awaitable<Result<void>> send_uni(std::shared_ptr<const void> keep, std::shared_ptr<const std::string> bytes);
    asio::awaitable<Result<std::shared_ptr<StreamState>>> accept_uni(std::shared_ptr<const void> keep);
    asio::awaitable<Result<std::string>> read_to_end(std::shared_ptr<const void> keep, std::shared_ptr<StreamState> st,
                                                     std::size_t limit);

private:
    void release(StreamState& st, std::size_t discarded);

    StreamControl& conn_;
    StreamTable& table_;
};

}  // namespace karvo::mesh::endpoint
