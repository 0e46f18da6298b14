#include "base/pidfile.hpp"

#include <climits>
#include <string>

#include "base/child.hpp"
#include "base/fsutil.hpp"
#include "error.hpp"
#include "text.hpp"

namespace tolvo::pidfile {

std::optional<std::uint32_t> parse(std::string_view text) {
    const std::optional<std::uint64_t> value = text::parse_decimal(text, UINT32_MAX);
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

std::optional<std::uint32_t> read(const std::filesystem::path& path) {
    std::string bytes;
    try {
        bytes = fsutil::read_file(path);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!text::is_utf8(bytes)) return std::nullopt;
    return parse(text::trim(bytes));
}

bool holder_alive(std::uint32_t pid) { return child::pid_alive(pid); }

std::optional<std::uint32_t> live_holder(const std::filesystem::path& path) {
    const std::optional<std::uint32_t> pid = read(path);
    if (pid && holder_alive(*pid)) return pid;
    return std::nullopt;
}

}  // namespace tolvo::pidfile
