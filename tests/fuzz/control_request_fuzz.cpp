// libFuzzer target for the control API's request handling without sockets: the head as the server
// reads it, what it decides from the head alone, then the body within the route's limit and the
// route's handler. Nothing may crash; every answer is a well-formed response.
#include "control/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

using namespace karvo;
namespace http = boost::beast::http;

namespace {

// The token is all "a": seeds carry it, so the fuzzer reaches the handlers.
struct World {
    World()
    {
        auto [status_tx, status_rx] = watch(daemon::Status{});
        status.emplace(std::move(status_tx));
        auto board = clip::virtual_();  // its change queue is dropped: reports are discarded
        // The sync loop is gone (its queue's receiver dropped): commands answer 503.
        auto [cmd_tx, cmd_rx] = channel<daemon::Cmd>(daemon::cmd_capacity);
        ctl = std::make_shared<control::Ctl>(control::Ctl{std::string(48, 'a'), std::move(board.clipboard), std::move(cmd_tx),
                                                          std::make_shared<daemon::StatusReader>(std::move(status_rx)),
                                                          std::make_shared<daemon::History>()});
        ctl->history->record({"a clip", "box", "user", 1});
    }
    std::optional<daemon::StatusWriter> status;
    std::shared_ptr<control::Ctl> ctl;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static World world;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    http::request_parser<http::string_body> parser;
    parser.header_limit(control::header_limit);
    parser.body_limit(boost::none);
    parser.eager(false);
    boost::system::error_code ec;
    auto used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
    if (ec || !parser.is_header_done()) return 0;
    in.remove_prefix(used);

    auto length = parser.content_length();
    auto admission = control::admit(*world.ctl, parser.get(), length ? std::optional<std::uint64_t>(*length) : std::nullopt);
    if (admission.rejection) {
        if (admission.rejection->result_int() < 400) __builtin_trap();
        return 0;
    }
    parser.body_limit(admission.body_limit);
    parser.eager(true);
    while (!parser.is_done() && !in.empty()) {
        used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
        if (ec == http::error::need_more && used == 0) break;
        if (ec && ec != http::error::need_more) return 0;  // over the limit, or malformed
        in.remove_prefix(used);
    }
    if (!parser.is_done()) return 0;

    boost::asio::io_context io;
    std::optional<http::response<http::string_body>> res;
    boost::asio::co_spawn(io, control::handle(world.ctl, parser.release()),
                          [&](std::exception_ptr e, http::response<http::string_body> r) {
                              if (e) __builtin_trap();
                              res = std::move(r);
                          });
    io.run();
    if (!res || res->result_int() < 200 || res->result_int() > 599) __builtin_trap();
    return 0;
}
