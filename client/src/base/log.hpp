// Structured log events: level, target, message and key=value fields, one line each on standard error.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace karvo::log {

enum class Level { off = 0, error, warn, info, debug, trace };

// Targets of the system's own modules.
inline constexpr std::string_view karvo = "karvo";
inline constexpr std::string_view daemon = "karvo::daemon";
inline constexpr std::string_view mesh = "karvo::mesh";
inline constexpr std::string_view clip = "karvo::clip";
inline constexpr std::string_view control = "karvo::control";

// A filter such as "karvo=info,warn": directives "target=level" match a target and every target
// below it ("karvo" matches "karvo::mesh"; the longest match wins); a bare level applies to all others.
class Filter {
public:
    static constexpr std::string_view default_spec = "karvo=info,warn";

    // nullopt when the text does not parse.
    static std::optional<Filter> parse(std::string_view spec);
    static Filter default_filter();

    bool enabled(Level level, std::string_view target) const;
    Level level_for(std::string_view target) const;

private:
    Level fallback_ = Level::error;
    std::vector<std::pair<std::string, Level>> directives_;
};

struct Field {
    std::string_view key;
    std::string value;
};

// Installs the filter and the standard-error writer (done once by each entry).
void install(Filter filter);

// Installs the filter a --log option gave (`spec`), else the one in KARVO_LOG, else the default.
// When that text does not parse nothing is installed and the answer says so ("invalid log filter
// ..."); empty on success.
std::string install_from(std::string_view spec);

// Also hands every line that passes the filter to `sink` (tests read the events this way); an empty
// function removes it.
void set_extra_sink(std::function<void(const std::string& line)> sink);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// The line as written, without the time stamp (for tests and other sinks).
std::string format(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);

inline void error(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) { emit(Level::error, target, msg, f); }
inline void warn(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) { emit(Level::warn, target, msg, f); }
inline void info(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) { emit(Level::info, target, msg, f); }
inline void debug(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) { emit(Level::debug, target, msg, f); }

}  // namespace karvo::log
