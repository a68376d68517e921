/*
 * Keeps one process-wide filter, stderr logger and optional extra sink behind a mutex, parses
 * filter specs of comma-separated directives, and formats lines as level, target, message and
 * key=value fields. Until install runs there is no stderr logger, so emit writes only to the extra
 * sink if one is set. emit checks the filter and copies the sink pointers under the lock, then
 * formats and writes outside it.
 */
#include "base/log.hpp"

#include <cstdlib>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

namespace karvo::log {

namespace {

std::optional<Level> parse_level(std::string_view s)
{
    std::string l(s);
    // Level names match in any case, so "WARN" and "warn" are the same.
    std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
    if (l == "off") return Level::off;
    if (l == "error") return Level::error;
    if (l == "warn") return Level::warn;
    if (l == "info") return Level::info;
    if (l == "debug") return Level::debug;
    if (l == "trace") return Level::trace;
    return std::nullopt;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool valid_target(std::string_view t)
{
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        // Targets may hold letters, digits, '_', ':' and '-'; a part with any other character
        // makes the whole spec invalid.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
    });
}

// "karvo" covers "karvo" and "karvo::..." but not "karvox".
bool covers(std::string_view prefix, std::string_view target)
{
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

const char* level_name(Level l)
{
    switch (l) {
    case Level::error: return "ERROR";
    case Level::warn: return " WARN";
    case Level::info: return " INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    default: return "";
    }
}

bool needs_quotes(std::string_view v)
{
    if (v.empty()) return true;
    return std::any_of(v.begin(), v.end(), [](char c) { return c == ' ' || c == '"' || c == '=' || c == '\n' || c == '\t'; });
}

struct Global {
    std::mutex m;
    Filter filter = Filter::default_filter();
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<std::function<void(const std::string&)>> extra;
};

Global& global()
{
    static Global g;
    return g;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view spec)
{
    Filter f;
    bool any = false;
    while (true) {
        auto comma = spec.find(',');
        auto part = trim(spec.substr(0, comma));
        if (!part.empty()) {
            auto eq = part.find('=');
            // A part without '=' is either a level, which sets the fallback, or a target, which
            // then logs everything at trace.
            if (eq == std::string_view::npos) {
                auto lvl = parse_level(part);
                if (lvl) f.fallback_ = *lvl;
                else if (valid_target(part)) f.directives_.emplace_back(std::string(part), Level::trace);
                else return std::nullopt;
            } else {
                auto target = trim(part.substr(0, eq));
                auto lvl = parse_level(trim(part.substr(eq + 1)));
                if (!lvl || !valid_target(target)) return std::nullopt;
                f.directives_.emplace_back(std::string(target), *lvl);
            }
            any = true;
        }
        if (comma == std::string_view::npos) break;
        spec.remove_prefix(comma + 1);
    }
    // A spec of only commas and blanks is refused rather than yielding an empty filter.
    if (!any) return std::nullopt;
    return f;
}

Filter Filter::default_filter() { return *parse(default_spec); }

Level Filter::level_for(std::string_view target) const
{
    Level level = fallback_;
    std::size_t best = 0;
    for (const auto& [prefix, lvl] : directives_) {
        // The longest covering prefix wins, and on equal lengths the strict comparison keeps the
        // earlier directive: with "karvo=info,karvo::net=debug", target "karvo::net::tcp" gets
        // debug and "karvo::db" gets info.
        if (covers(prefix, target) && prefix.size() + 1 > best) {
            best = prefix.size() + 1;
            level = lvl;
        }
    }
    return level;
}

bool Filter::enabled(Level level, std::string_view target) const
{
    // A message at level off never passes; otherwise it passes when its level is no greater than
    // the target's level in the enum's order.
    return level != Level::off && level <= level_for(target);
}

std::string install_from(std::string_view spec)
{
    std::string text(spec);
    // The KARVO_LOG environment variable is read only when the given spec is empty.
    if (text.empty())
        if (const char* env = std::getenv("KARVO_LOG")) text = env;
    auto filter = Filter::default_filter();
    if (!text.empty()) {
        auto f = Filter::parse(text);
        // A bad spec leaves the current filter untouched and returns the message; an empty string
        // means success.
        if (!f) return "invalid log filter \"" + text + "\"";
        filter = *f;
    }
    install(std::move(filter));
    return {};
}

void install(Filter filter)
{
    auto& g = global();
    std::lock_guard lock(g.m);
    g.filter = std::move(filter);
    // The logger is built on the first install only; later calls just swap the filter.
    if (!g.logger) {
        auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        g.logger = std::make_shared<spdlog::logger>("karvo", sink);
        g.logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
        // The logger passes every level and flushes each line, as the filter has already decided.
        g.logger->set_level(spdlog::level::trace);
        g.logger->flush_on(spdlog::level::trace);
    }
}

bool enabled(Level level, std::string_view target)
{
    auto& g = global();
    std::lock_guard lock(g.m);
    return g.filter.enabled(level, target);
}

std::string format(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields)
{
    std::string line = level_name(level);
    line += ' ';
    line += target;
    line += ": ";
    line += message;
    for (const auto& f : fields) {
        line += ' ';
        line += f.key;
        line += '=';
        // For example, field note with value say "hi" prints note="say \"hi\""; a newline becomes
        // \n, while a tab only forces the quotes.
        if (needs_quotes(f.value)) {
            line += '"';
            for (char c : f.value) {
                if (c == '"' || c == '\\') line += '\\';
                if (c == '\n') {
                    line += "\\n";
                    continue;
                }
                line += c;
            }
            line += '"';
        } else {
            line += f.value;
        }
    }
    return line;
}

void set_extra_sink(std::function<void(const std::string& line)> sink)
{
    auto& g = global();
    std::lock_guard lock(g.m);
    g.extra = sink ? std::make_shared<std::function<void(const std::string&)>>(std::move(sink)) : nullptr;
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields)
{
    auto& g = global();
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<std::function<void(const std::string&)>> extra;
    {
        std::lock_guard lock(g.m);
        if (!g.filter.enabled(level, target)) return;
        // Copies of the shared pointers keep a sink alive even if set_extra_sink replaces it while
        // this call writes.
        logger = g.logger;
        extra = g.extra;
    }
    if (!logger && !extra) return;
    auto line = format(level, target, message, fields);
    if (extra) (*extra)(line);
    // Every line goes out at spdlog's info level, as the level name is already part of the text.
    if (logger) logger->log(spdlog::level::info, line);
}

}  // namespace karvo::log
