// report-status, with or without side-band-64k.
#include "git/push_report.hpp"

#include <fmt/core.h>

#include <map>
#include <optional>

#include "error.hpp"
#include "text.hpp"

namespace tolvo::git::push {

namespace {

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

}  // namespace

std::vector<std::string> report_lines(pktline::Reader& reader, bool side_band) {
    std::vector<std::string> lines;
    std::string band_one;
    for (;;) {
        pktline::Packet packet = reader.next();
        using Kind = pktline::Packet::Kind;
        // A remote that hangs up instead of flushing has said all it will: what came so far
        // is judged like any other report.
        if (packet.kind == Kind::Flush || packet.kind == Kind::End) break;
        if (packet.kind != Kind::Data) continue;
        if (!side_band) {
            lines.push_back(report_line(packet.payload));
            continue;
        }
        if (packet.payload.empty()) throw Error("bad side-band packet: no band");
        unsigned char band = static_cast<unsigned char>(packet.payload[0]);
        if (band == 1) {
            band_one.append(packet.payload, 1);
        } else if (band != 2 && band != 3) {
            throw Error(fmt::format("bad side-band {}", band));
        }
    }
    if (side_band) split_band_one(band_one, lines);
    return lines;
}

std::vector<Verdict> verdicts(const std::vector<std::string>& lines, const std::vector<std::string>& commands) {
    std::optional<std::string> unpack;
    std::map<std::string, Verdict> status;
    for (const std::string& line : lines) {
        std::string_view l = line;
        if (l.starts_with("unpack ")) {
            unpack = std::string(l.substr(7));
        } else if (l.starts_with("ok ")) {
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
    if (!unpack) throw Error("the remote could not unpack what was sent: no report");
    if (*unpack != "ok") throw Error(fmt::format("the remote could not unpack what was sent: {}", *unpack));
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

std::vector<Verdict> read_report(pktline::Reader& reader, bool side_band, const std::vector<std::string>& commands) {
    return verdicts(report_lines(reader, side_band), commands);
}

}  // namespace tolvo::git::push
