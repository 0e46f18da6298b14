/*
 * Small text, path and process chores that keep no state between calls, apart from one atomic
 * counter behind the run ids. A command line goes through the vector-building shell() to the
 * Interpreter one and on to which(), so PATH is searched again for each command. An unset PATH or
 * HOME leads to a fallback or an empty result, not an exception.
 */
#include "base/lib.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "text.hpp"

namespace tolvo::lib {

namespace fs = std::filesystem;

std::string clip(std::string_view s, std::size_t max) {
    std::string joined;
    joined.reserve(s.size());
    std::size_t count = 0;       // code points in `joined`
    std::size_t cut = 0;         // byte length of the first `max` code points
    bool pending_space = false;
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t start = pos;
        const char32_t c = text::next_code_point(s, pos);
        if (text::is_white_space(c)) {
            // A blank is only noted here and written once the next visible character arrives, so
            // trailing ones never reach `joined`. Leading ones are dropped because `joined` is
            // still empty.
            pending_space = !joined.empty();
            continue;
        }
        if (pending_space) {
            joined += ' ';
            if (++count == max) cut = joined.size();
            pending_space = false;
        }
        joined.append(s.substr(start, pos - start));
        // The limit counts code points but `cut` is a byte offset, so the later resize cannot
        // split a multi-byte character.
        if (++count == max) cut = joined.size();
    }
    if (count <= max) return joined;
    joined.resize(cut);
    return joined + "\u2026";
}

std::optional<fs::path> which(std::string_view program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    const std::string names[] = {std::string(program), std::string(program) + ".exe"};
    std::string_view rest(path);
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            for (const auto& name : names) {
                fs::path candidate = fs::path(std::string(dir)) / name;
                // With an error code, a directory that cannot be read counts as no match and the
                // search goes on instead of throwing.
                std::error_code ec;
                if (fs::is_regular_file(candidate, ec)) return candidate;
            }
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

Interpreter shell() {
    // A minimal PATH (cron, launchd) must not leave gates without an interpreter.
    if (auto sh = which("sh")) return {*sh, "-c"};
    return {"/bin/sh", "-c"};
}

std::vector<std::string> shell(std::string_view command_line) {
    Interpreter sh = shell();
    return {sh.program.string(), sh.flag, std::string(command_line)};
}

fs::path expand_tilde(std::string_view path) {
    if (!path.starts_with("~/")) return fs::path(std::string(path));
    const char* home = std::getenv("HOME");
    if (home == nullptr || !text::is_utf8(home)) return fs::path(std::string(path));
    return fs::path(home) / std::string(path.substr(2));
}

}  // namespace tolvo::lib

namespace tolvo::run {

namespace {
std::atomic<std::uint64_t> run_id_counter{0};
}

std::string new_run_id() {
    const std::uint64_t c = run_id_counter.fetch_add(1, std::memory_order_relaxed);
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // Nanoseconds since 1970 fit in 64 bits until 2554, so the high half of the 128-bit value is 0.
    const std::uint64_t t = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
    const std::uint64_t p = static_cast<std::uint32_t>(::getpid());
    // The counter sets apart calls in one process that read the same clock value. With c = 1, p =
    // 2 and t = 0x10 the id is 0000000200000011.
    const std::uint64_t x = c ^ (p << 32) ^ t;
    return fmt::format("{:016x}", x);
}

}  // namespace tolvo::run
