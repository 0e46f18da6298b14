#pragma once
// The remote's answer to a push: report-status ("unpack …", then "ok <ref>" or
// "ng <ref> <reason>" per ref), plain or inside side-band-64k band 1.
#include <string>
#include <vector>

#include "git/pktline.hpp"

namespace tolvo::git::push {

/// What the remote said about one command.
struct Verdict {
    bool updated = false;
    std::string reason;  ///< when not updated
    friend bool operator==(const Verdict&, const Verdict&) = default;
};

/// The report's lines: data payloads up to the flush (or the end of the input), each read as
/// UTF-8 (invalid bytes replaced) with trailing white space removed. With `side_band`, band 1
/// carries the report as pkt-lines of its own and bands 2 and 3 are dropped. Throws the
/// reader's errors, "bad side-band {}" and "bad report length `{}`".
std::vector<std::string> report_lines(pktline::Reader& reader, bool side_band);

/// One verdict per name of `commands`, in order, from the report's `lines`: "ok" updated,
/// "ng" rejected with its reason, nothing "no status reported" (each status is used once).
/// Throws "the remote could not unpack what was sent: {}" when the last "unpack " status is
/// not "ok", or with "no report" when there is none.
std::vector<Verdict> verdicts(const std::vector<std::string>& lines, const std::vector<std::string>& commands);

/// report_lines, then verdicts.
std::vector<Verdict> read_report(pktline::Reader& reader, bool side_band, const std::vector<std::string>& commands);

}  // namespace tolvo::git::push
