#include "run/gate_report.hpp"

#include <fmt/core.h>

#include <deque>

#include "base/fsutil.hpp"
#include "error.hpp"
#include "records/record_dir.hpp"
#include "text.hpp"

namespace tolvo::run {

namespace fs = std::filesystem;

namespace {

/// `line` without escape sequences (ESC, then a CSI or another final byte) and without control
/// characters other than tabs: a gate's colours must not repaint the person's terminal.
std::string printable(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c == 0x1b) {
            if (i + 1 < line.size() && line[i + 1] == '[') {
                // A CSI sequence: parameters and intermediates up to a final byte 0x40..0x7e.
                i += 2;
                while (i < line.size() &&
                       (static_cast<unsigned char>(line[i]) < 0x40 || static_cast<unsigned char>(line[i]) > 0x7e))
                    ++i;
            } else if (i + 1 < line.size()) {
                ++i;  // a two-byte sequence
            }
            continue;
        }
        if ((c < 0x20 && c != '\t') || c == 0x7f) continue;
        out.push_back(line[i]);
    }
    return out;
}

}  // namespace

std::vector<std::string> last_lines(std::string_view output, std::size_t n) {
    std::deque<std::string_view> tail;
    if (n == 0) return {};
    std::size_t pos = 0;
    while (pos <= output.size()) {
        const std::size_t nl = output.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? output.size() : nl;
        std::string_view line = output.substr(pos, end - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The text after a final line break is no line of its own.
        if (nl != std::string_view::npos || !line.empty()) {
            tail.push_back(line);
            if (tail.size() > n) tail.pop_front();
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    std::vector<std::string> out;
    out.reserve(tail.size());
    for (std::string_view line : tail) out.push_back(printable(line));
    return out;
}

std::string failed_gate_entry(std::string_view verdict, std::string_view output) {
    std::string entry(verdict);
    for (const std::string& line : last_lines(output, kGateTailLines)) entry += "\n    " + line;
    return entry;
}

fs::path gate_output_path(const fs::path& run_dir, std::uint32_t turns) {
    return run_dir / fmt::format("gate-{}.txt", turns);
}

void keep_gate_output(const fs::path& run_dir, std::uint32_t turns, std::string_view output) noexcept {
    const fs::path path = gate_output_path(run_dir, turns);
    try {
        std::string bytes(output);
        if (!bytes.empty() && bytes.back() != '\n') bytes.push_back('\n');
        fsutil::write_atomic(path, bytes, "txt.tmp");
    } catch (const std::exception& e) {
        record::log(run_dir,
                    fmt::format("the gate's output was not kept in {}: {}", path.string(), to_error(e).message()));
    } catch (...) {
        // Only the log line itself failed; the run goes on.
    }
}

void report_failed_gate(const fs::path& run_dir, std::string_view verdict, std::string_view output,
                        std::uint32_t turns) noexcept {
    try {
        record::log(run_dir, failed_gate_entry(verdict, output));
    } catch (...) {
        // Building the entry ran out of memory; the file below may still be kept.
    }
    keep_gate_output(run_dir, turns, output);
}

GateResult run_announced_gate(const GateRun& gate, const fs::path& run_dir) {
    if (!text::is_blank(gate.gate)) record::log(run_dir, "gate: running …");
    return run_gate(gate);
}

}  // namespace tolvo::run
