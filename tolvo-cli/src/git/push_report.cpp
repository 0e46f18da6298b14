// report-status, with or without side-band-64k, and the remote's own words beside it.
#include "git/push_report.hpp"

#include <fmt/core.h>

#include <deque>
#include <map>
#include <optional>

#include "error.hpp"
#include "text.hpp"

namespace tolvo::git::push {

namespace {

// One message line longer than this is cut: a hook that prints without end must not fill
// the error, nor the memory.
constexpr std::size_t kSaidLineBytes = 1000;

std::string report_line(std::string_view payload) { return std::string(text::trim_end(text::lossy(payload))); }

/// The pkt-lines band 1 carried, parsed from the start; stops at a special packet or a
/// length past the end.
void split_band_one(std::string_view data, std::vector<std::string>& lines) {
    std::size_t pos = 0;
    while (data.size() - pos >= 4) {
        const std::optional<std::uint64_t> parsed = text::parse_digits(data.substr(pos, 4), 16);
        if (!parsed) throw Error(fmt::format("bad report length `{}`", text::lossy(data.substr(pos, 4))));
        const auto length = static_cast<std::size_t>(*parsed);
        if (length < 4 || length > data.size() - pos) return;
        lines.push_back(report_line(data.substr(pos + 4, length - 4)));
        pos += length;
    }
}

/// Bands 2 and 3 as lines, however the packets cut them. A line ended by a carriage return
/// alone is progress that the next one overwrites, as a terminal would show it: dropped.
class SaidLines {
public:
    void add(std::string_view bytes) {
        for (const char c : bytes) {
            if (after_cr_) {
                after_cr_ = false;
                if (c == '\n') {
                    keep();
                    continue;
                }
                line_.clear();
            }
            if (c == '\r') {
                after_cr_ = true;
            } else if (c == '\n') {
                keep();
            } else if (line_.size() < kSaidLineBytes) {
                line_ += c;
            }
        }
    }

    std::vector<std::string> finish() {
        if (!after_cr_) keep();
        return {kept_.begin(), kept_.end()};
    }

private:
    void keep() {
        std::string line(text::trim(text::lossy(line_)));
        line_.clear();
        if (line.empty()) return;
        kept_.push_back(std::move(line));
        if (kept_.size() > kSaidLines) kept_.pop_front();
    }

    std::string line_;
    bool after_cr_ = false;
    std::deque<std::string> kept_;
};

/// `head`, then what the remote said, the refs it refused and `tail`, so that the person sees
/// the remote's reason and not only its verdict.
Error refusal(std::string head, const Report& report, std::string_view tail = {}) {
    head += remote_words(report.said);
    for (const std::string& line : report.lines) {
        if (!line.starts_with("ng ")) continue;
        const std::string_view rest = std::string_view(line).substr(3);
        const std::size_t space = rest.find(' ');
        if (space == std::string_view::npos) continue;
        head += fmt::format("; {}: {}", rest.substr(0, space), rest.substr(space + 1));
    }
    if (!tail.empty()) head += fmt::format("; {}", tail);
    return Error(head);
}

}  // namespace

Report report_lines(pktline::Reader& reader, bool side_band) {
    Report report;
    std::string band_one;
    SaidLines said;
    for (;;) {
        pktline::Packet packet = reader.next();
        using Kind = pktline::Packet::Kind;
        // A remote that hangs up instead of flushing has said all it will: what came so far
        // is judged like any other report.
        if (packet.kind == Kind::Flush || packet.kind == Kind::End) break;
        if (packet.kind != Kind::Data) continue;
        if (!side_band) {
            report.lines.push_back(report_line(packet.payload));
            continue;
        }
        if (packet.payload.empty()) throw Error("bad side-band packet: no band");
        unsigned char band = static_cast<unsigned char>(packet.payload[0]);
        if (band == 1) {
            band_one.append(packet.payload, 1);
        } else if (band == 2 || band == 3) {
            said.add(std::string_view(packet.payload).substr(1));
        } else {
            throw Error(fmt::format("bad side-band {}", band));
        }
    }
    if (side_band) split_band_one(band_one, report.lines);
    report.said = said.finish();
    return report;
}

std::optional<std::string> unpack_status(const Report& report) {
    std::optional<std::string> unpack;
    for (const std::string& line : report.lines) {
        if (line.starts_with("unpack ")) unpack = line.substr(7);
    }
    return unpack;
}

Error no_report(const Report& report, std::string_view ended) {
    return refusal("the remote gave no report on the push", report, ended);
}

std::string remote_words(const std::vector<std::string>& said) {
    std::string out;
    for (const std::string& line : said) out += fmt::format("; remote: {}", line);
    return out;
}

std::vector<Verdict> verdicts(const Report& report, const std::vector<std::string>& commands) {
    // Without an unpack status the remote stopped before its report (a hook that aborted the
    // ref transaction, a crash): nothing says that the pack was at fault.
    const std::optional<std::string> unpack = unpack_status(report);
    if (!unpack) throw no_report(report, {});
    if (*unpack != "ok") throw refusal(fmt::format("the remote could not unpack what was sent: {}", *unpack), report);
    std::map<std::string, Verdict> status;
    for (const std::string& line : report.lines) {
        std::string_view l = line;
        if (l.starts_with("ok ")) {
            status[std::string(l.substr(3))] = Verdict{true, {}};
        } else if (l.starts_with("ng ")) {
            std::string_view rest = l.substr(3);
            std::size_t space = rest.find(' ');
            if (space == std::string_view::npos) {
                status[std::string(rest)] = Verdict{false, {}};
            } else {
                status[std::string(rest.substr(0, space))] = Verdict{false, std::string(rest.substr(space + 1))};
            }
        }
    }
    std::vector<Verdict> out;
    for (const std::string& name : commands) {
        auto it = status.find(name);
        if (it == status.end()) {
            out.push_back(Verdict{false, "no status reported"});
        } else {
            out.push_back(std::move(it->second));
            status.erase(it);
        }
    }
    return out;
}

}  // namespace tolvo::git::push
