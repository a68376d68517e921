// libFuzzer target for `karvo mcp`'s handling of one line of standard input (one message or one
// batch). No daemon runs, so tool calls answer "not running". Nothing may crash, and every answer is
// one line of valid JSON.
#include "base/json.hpp"
#include "mcp/mcp.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string line(reinterpret_cast<const char*>(data), size);
    if (line.find('\n') != std::string::npos) return 0;  // standard input is split at line breaks first
    boost::asio::io_context io;
    std::vector<std::string> answers;
    bool done = false;
    boost::asio::co_spawn(io,
                          karvo::mcp::answer_lines("/nonexistent/karvo-fuzz", {line},
                                                   [&](const std::string& a) { answers.push_back(a); }),
                          [&](std::exception_ptr e) {
                              if (e) __builtin_trap();
                              done = true;
                          });
    io.run();
    if (!done) __builtin_trap();
    for (const auto& a : answers) {
        if (a.empty() || a.back() != '\n' || a.find('\n') != a.size() - 1) __builtin_trap();
        if (!karvo::json::parse_strict(std::string_view(a).substr(0, a.size() - 1))) __builtin_trap();
    }
    return 0;
}
