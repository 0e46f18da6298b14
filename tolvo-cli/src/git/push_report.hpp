#pragma once
// The remote's answer to a push: report-status ("unpack …", then "ok <ref>" or
// "ng <ref> <reason>" per ref), plain or inside side-band-64k band 1, and what the remote said
// beside it on bands 2 and 3 (its index-pack's and hooks' messages).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "git/pktline.hpp"

namespace tolvo::git::push {

/// What the remote said about one command.
struct Verdict {
    bool updated = false;
    std::string reason;  ///< when not updated
    friend bool operator==(const Verdict&, const Verdict&) = default;
};

/// The remote's whole answer.
struct Report {
    std::vector<std::string> lines;  ///< report-status lines, trailing white space removed
    std::vector<std::string> said;   ///< bands 2 and 3, line by line, progress left out
    friend bool operator==(const Report&, const Report&) = default;
};

/// At most this many of the remote's message lines are kept: the last ones, where a failing
/// index-pack or hook says why.
inline constexpr std::size_t kSaidLines = 20;

/// The report's lines: data payloads up to the flush (or the end of the input), each read as
/// UTF-8 (invalid bytes replaced) with trailing white space removed. With `side_band`, band 1
/// carries the report as pkt-lines of its own, and bands 2 and 3 what the remote said: split
/// into lines, a line that a carriage return overwrote (progress) dropped, blank lines
/// dropped, the last kSaidLines kept. Throws the reader's errors, "bad side-band {}" and
/// "bad report length `{}`".
Report report_lines(pktline::Reader& reader, bool side_band);

/// The last "unpack " status of the report's lines; none when there is none.
std::optional<std::string> unpack_status(const Report& report);

/// The error of a remote that ended the push without an unpack status: "the remote gave no
/// report on the push", then what it said (remote_words), its "ng" lines as "; {ref}:
/// {reason}" and, when not empty, "; {ended}" (what the transport knows of the end).
Error no_report(const Report& report, std::string_view ended);

/// What the remote said, each line as "; remote: {}"; empty when it said nothing.
std::string remote_words(const std::vector<std::string>& said);

/// One verdict per name of `commands`, in order, from the report's lines: "ok" updated,
/// "ng" rejected with its reason, nothing "no status reported" (each status is used once).
/// Throws "the remote could not unpack what was sent: {}" when the last "unpack " status is
/// not "ok" and no_report's error when there is none; the first followed by what the remote said
/// (remote_words) and its "ng" lines, each as "; {ref}: {reason}".
std::vector<Verdict> verdicts(const Report& report, const std::vector<std::string>& commands);

}  // namespace tolvo::git::push
