// Standard input for the MCP server, read on a thread of its own that can be told to stop.
#pragma once

#include <cstddef>
#include <memory>

namespace karvo::mcp {

// A blocking reader of standard input whose wait another thread can end. It owns its wake-up
// descriptor and nothing else.
class StdinSource {
public:
    StdinSource();
    ~StdinSource();
    StdinSource(const StdinSource&) = delete;
    StdinSource& operator=(const StdinSource&) = delete;

    // Waits for bytes: their count, 0 at the end of input (or when it cannot be read), -1 once
    // `stop` was called. Called by the reader thread only.
    std::ptrdiff_t read(char* buf, std::size_t size);

    // Ends a wait in `read`, now or at its next call. Any thread.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace karvo::mcp
