/*
 * Builds one shared stdout sink and hands out a cached spdlog logger per target, each with its
 * level set from the SPDLOG_LEVEL directives. The sink, directives and loggers live in one state
 * object behind a mutex. A log call goes through get(), which creates the logger if needed and
 * sets up the sink itself when init() has not run yet. A later init() replaces sink and directives
 * and updates the loggers already handed out.
 */
#include "base/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "base/terminal.hpp"
#include "error.hpp"
#include "text.hpp"

namespace tolvo::log {

namespace {

std::optional<std::string> level_name(std::string_view word) {
    std::string w = text::ascii_lower(word);
    // "WARNING" is lower-cased to "warning" and then becomes "warn", so the rest of the module
    // handles a single spelling.
    if (w == "warning") w = "warn";
    for (const char* known : {"trace", "debug", "info", "warn", "error", "off"}) {
        if (w == known) return w;
    }
    return std::nullopt;
}

spdlog::level::level_enum to_spdlog(std::string_view level) {
    if (level == "trace") return spdlog::level::trace;
    if (level == "debug") return spdlog::level::debug;
    if (level == "info") return spdlog::level::info;
    if (level == "warn") return spdlog::level::warn;
    if (level == "off") return spdlog::level::off;
    // "error" ends up here, as would a word that level_name() does not produce.
    return spdlog::level::err;
}

spdlog::level::level_enum spdlog_level(Level level) {
    switch (level) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: break;
    }
    return spdlog::level::err;
}

/// Upper-case level names padded to five columns ("ERROR", " WARN", " INFO").
class LevelFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        // Indexed by spdlog's level number, so the order must follow its enum. Critical comes
        // after error there and is printed as ERROR too.
        static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
        const auto idx = static_cast<std::size_t>(msg.level);
        const std::string_view name = idx < std::size(names) ? names[idx] : "?????";
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog copies a pattern formatter by cloning its custom flags, so this must return a fresh
    // object of the same type.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

/// The installed sink and filter, and every logger handed out so far.
struct LogState {
    // Guards the members below. It is not recursive, so code that holds it must not call get().
    std::mutex mutex;
    spdlog::sink_ptr sink;
    std::vector<Directive> directives{Directive{"", "info"}};
    // std::less<> lets find() take a string_view without building a string for each lookup.
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

LogState& log_state() {
    static LogState s;
    return s;
}

spdlog::sink_ptr make_sink() {
    // A log file must not fill with escape codes: colour only on a terminal.
    const bool colour = terminal::colour(STDOUT_FILENO);
    // The multi-threaded sink does its own locking, which is needed because loggers share it and
    // write after get() has released the state mutex.
    auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(colour ? spdlog::color_mode::always
                                                                                 : spdlog::color_mode::never);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // %* is the flag added here, and %^ and %$ limit the colour to it. The literal Z holds only
    // because the formatter was created with UTC time.
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    sink->set_formatter(std::move(formatter));
    return sink;
}

std::vector<Directive> directives_from_env() {
    const char* value = std::getenv("SPDLOG_LEVEL");
    // A value that is not text at all is treated like one that does not parse.
    if (value == nullptr || !text::is_utf8(value)) return {Directive{"", "info"}};
    auto parsed = parse_directives(value);
    // An empty value does parse, to an empty list, so it does not get this info default and each
    // target falls to "error".
    if (!parsed) return {Directive{"", "info"}};
    return *parsed;
}

}  // namespace

// "warn, tolvo_cli::run=debug" gives {"", "warn"} and {"tolvo_cli::run", "debug"}. Empty pieces,
// as in "info,,", are skipped, while one bad piece rejects the whole list.
std::optional<std::vector<Directive>> parse_directives(std::string_view input) {
    std::vector<Directive> out;
    while (true) {
        const std::size_t comma = input.find(',');
        const std::string_view piece = text::trim(input.substr(0, comma));
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            Directive d;
            if (eq == std::string_view::npos) {
                auto level = level_name(piece);
                if (!level) return std::nullopt;
                d.level = *level;
            } else {
                d.target = std::string(text::trim(piece.substr(0, eq)));
                // The split is at the first '=', so "a=b=debug" looks up the level "b=debug" and
                // fails.
                auto level = level_name(text::trim(piece.substr(eq + 1)));
                if (d.target.empty() || !level) return std::nullopt;
                d.level = *level;
            }
            out.push_back(std::move(d));
        }
        if (comma == std::string_view::npos) break;
        input.remove_prefix(comma + 1);
    }
    return out;
}

std::string level_for(const std::vector<Directive>& directives, std::string_view target) {
    const Directive* best = nullptr;
    const Directive* global = nullptr;
    for (const auto& d : directives) {
        if (d.target.empty()) {
            global = &d;
            continue;
        }
        // Requiring "::" after the prefix keeps "tolvo_cli::run" from covering a target such as
        // "tolvo_cli::runner".
        const bool covers = target == d.target ||
                            (target.starts_with(d.target) && target.substr(d.target.size()).starts_with("::"));
        // With >=, the later of two directives for the same target wins, matching how the last
        // global one wins.
        if (covers && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
    }
    if (best != nullptr) return best->level;
    if (global != nullptr) return global->level;
    return "error";
}

void init() {
    try {
        // Sink and directives are built before the lock is taken, so a failure here leaves the
        // installed state untouched.
        auto sink = make_sink();
        auto directives = directives_from_env();
        LogState& s = log_state();
        std::lock_guard lock(s.mutex);
        s.sink = sink;
        s.directives = std::move(directives);
        for (auto& [target, logger] : s.loggers) {
            // Loggers are changed in place because callers may still hold pointers to them. Log
            // calls read the sinks without taking this mutex, so init() has to run before other
            // threads log.
            logger->sinks().assign({s.sink});
            logger->set_level(to_spdlog(level_for(s.directives, target)));
        }
    } catch (const std::exception& e) {
        Error err(e.what());
        err.context("Unable to install global subscriber");
        throw err;
    }
}

bool enabled(std::string_view target, Level level) noexcept {
    try {
        return get(target)->should_log(spdlog_level(level));
    } catch (...) {
        return false;
    }
}

// The text is passed as an argument to "{}", so braces inside it are printed and not parsed as
// format fields.
void line(std::string_view target, Level level, std::string_view text) noexcept {
    try {
        get(target)->log(spdlog_level(level), "{}", text);
    } catch (...) {
        // Out of memory or a broken sink: the line goes unlogged rather than escaping.
    }
}

void caught_line(std::string_view target, Level level, std::string_view what) noexcept {
    try {
        std::string chain;
        try {
            // Rethrows the exception the caller is handling so that its type can be examined. With
            // none in flight, a bare throw ends the process, which is why callers must be inside a
            // catch block.
            throw;
        } catch (const std::exception& e) {
            chain = to_error(e).message();
        } catch (...) {
            chain = "an exception that is not an error";
        }
        get(target)->log(spdlog_level(level), "{}: {}", what, chain);
    } catch (...) {
        // Out of memory or a broken sink: the failure goes unlogged rather than escaping.
    }
}

// The lock covers both lookup and creation, so two threads asking for a new target get the same
// logger.
std::shared_ptr<spdlog::logger> get(std::string_view target) {
    LogState& s = log_state();
    std::lock_guard lock(s.mutex);
    if (auto it = s.loggers.find(target); it != s.loggers.end()) return it->second;
    if (!s.sink) {
        s.sink = make_sink();
        s.directives = directives_from_env();
    }
    auto logger = std::make_shared<spdlog::logger>(std::string(target), s.sink);
    logger->set_level(to_spdlog(level_for(s.directives, target)));
    s.loggers.emplace(std::string(target), logger);
    return logger;
}

}  // namespace tolvo::log
