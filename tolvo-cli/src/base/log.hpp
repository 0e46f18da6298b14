#pragma once
// Diagnostics through spdlog to standard output; one logger per target (module path such as
// "tolvo_cli::queue"), filtered by directives from SPDLOG_LEVEL.
#include <fmt/core.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
}

namespace tolvo::log {

/// The targets the program logs under, each named here once: the part of the program a line
/// comes from, as SPDLOG_LEVEL directives select it.
namespace target {
inline constexpr std::string_view main = "tolvo_cli::main";              ///< the command flows
inline constexpr std::string_view plan = "tolvo_cli::plan";              ///< `tolvo plan`
inline constexpr std::string_view record = "tolvo_cli::record";          ///< run records and run logs
inline constexpr std::string_view transcript = "tolvo_cli::transcript";  ///< transcripts
inline constexpr std::string_view taskstore = "tolvo_cli::taskstore";    ///< the task store
inline constexpr std::string_view run = "tolvo_cli::run";                ///< the run engine
inline constexpr std::string_view queue = "tolvo_cli::queue";            ///< the loop pass and its steps
inline constexpr std::string_view daemon = "tolvo_cli::daemon";          ///< the daemon's tick and chores
}  // namespace target

/// One filter directive: `level` alone (target empty) or `target=level`.
struct Directive {
    std::string target;
    std::string level;  ///< trace, debug, info, warn, error, off
};

/// Parses a comma-separated directive list; nullopt when it does not parse. "" → empty list.
std::optional<std::vector<Directive>> parse_directives(std::string_view text);

/// The level that `directives` give `target`: the directive with the longest target that is
/// `target` or a module-path prefix of it ("tolvo_cli" covers "tolvo_cli::queue"), else the
/// last directive without a target, else "error".
std::string level_for(const std::vector<Directive>& directives, std::string_view target);

/// Installs the global sink: filter from SPDLOG_LEVEL (unset or unparsable → "info";
/// empty → no directives, errors only), colour unless NO_COLOR is non-empty or stdout is not
/// a terminal. Throws Error("Unable to install global subscriber") on failure.
void init();

/// The logger for `target`, created on first use with the installed filter applied.
std::shared_ptr<spdlog::logger> get(std::string_view target);

/// How much a log line matters.
enum class Level { Debug, Info, Warn, Error };

/// Whether `target`'s filter lets lines of `level` through.
bool enabled(std::string_view target, Level level) noexcept;

/// Logs `text` under `target` at `level`. Never throws: a line that cannot be written is
/// dropped. The modules log through this and the four helpers below, so that only this
/// module's source compiles spdlog.
void line(std::string_view target, Level level, std::string_view text) noexcept;

/// `line` with the text formatted here, only when the filter lets it through.
template <class... Args>
void at(std::string_view target, Level level, fmt::format_string<Args...> text, Args&&... args) noexcept {
    try {
        if (enabled(target, level)) line(target, level, fmt::format(text, std::forward<Args>(args)...));
    } catch (...) {
        // Out of memory while formatting: the line goes unlogged rather than escaping.
    }
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> text, Args&&... args) noexcept {
    at(target, Level::Debug, text, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> text, Args&&... args) noexcept {
    at(target, Level::Info, text, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> text, Args&&... args) noexcept {
    at(target, Level::Warn, text, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> text, Args&&... args) noexcept {
    at(target, Level::Error, text, std::forward<Args>(args)...);
}

/// Logs the exception being handled as "{what}: {its context chain joined by ': '}" under
/// `target` at `level`, for a step that catches it and goes on. Call it only inside a catch
/// block. Never throws: a log line that cannot be written is dropped.
void caught_line(std::string_view target, Level level, std::string_view what) noexcept;

/// caught_line with `what` formatted here, so that building the line cannot throw either.
template <class... Args>
void caught(std::string_view target, Level level, fmt::format_string<Args...> what, Args&&... args) noexcept {
    try {
        caught_line(target, level, fmt::format(what, std::forward<Args>(args)...));
    } catch (...) {
        // Out of memory while formatting: the failure goes unlogged rather than escaping.
    }
}

}  // namespace tolvo::log
