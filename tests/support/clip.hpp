// Helpers shared by the desktop clipboard tests: sample texts, reports, the clipboard's log lines.
#pragma once

#include "base/channel.hpp"
#include "base/log.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace karvo::test {

// A text of `size` bytes that is neither blank nor repetitive enough to hide a misplaced piece.
inline std::string sample(std::size_t size, char seed = 'a')
{
    std::string s(size, ' ');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>('!' + (i * 7 + static_cast<std::size_t>(seed)) % 90);
    return s;
}

inline std::optional<std::string> next_report(Receiver<std::string>& rx,
                                              std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    std::string s;
    if (rx.receive_blocking(s, limit) == RecvStatus::ok) return s;
    return std::nullopt;
}

// The log lines written while it lives, kept where a line logged late by the clipboard thread still
// finds them.
class LogLines {
public:
    LogLines() : lines_(std::make_shared<Lines>())
    {
        log::set_extra_sink([lines = lines_](const std::string& line) {
            std::lock_guard lock(lines->m);
            lines->all.push_back(line);
        });
    }
    ~LogLines() { log::set_extra_sink({}); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    bool has(const std::string& part) const
    {
        std::lock_guard lock(lines_->m);
        return std::any_of(lines_->all.begin(), lines_->all.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }

private:
    struct Lines {
        std::mutex m;
        std::vector<std::string> all;
    };
    std::shared_ptr<Lines> lines_;
};

}  // namespace karvo::test
