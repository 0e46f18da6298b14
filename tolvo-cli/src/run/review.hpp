#pragma once
// The review request of a passed, pushed run: a pull request through `gh` or a merge request
// through `glab`, opened with an explicit argument vector. The step never fails the run;
// every outcome becomes a line of the run's log.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/remote.hpp"

namespace tolvo::record {
struct RunRecord;
}
namespace tolvo::workspace {
struct Workspace;
}

namespace tolvo::review {

/// How long `gh` or `glab` may take before it is stopped and the request reported failed.
inline constexpr std::chrono::milliseconds kDeadline{std::chrono::minutes(2)};

/// "pull request" for a GitHub remote, "merge request" for GitLab.
std::string_view request_word(remote::Forge forge);

/// The title of a run's request and of the run: "tolvo/{mode}: task {task} — {line}",
/// "tolvo/{mode}: task {task}", "tolvo/{mode}: {line}" or "tolvo/{mode}: run {id}", the line
/// being the prompt's first non-blank line, trimmed and cut to 72 characters.
std::string review_title(const record::RunRecord& rec);

/// One line of the run's own account as a markdown quote: "> {line}", or ">" when empty;
/// a trailing carriage return is dropped.
std::string quote_line(std::string_view line);

/// The request's body: who opened it, the run's facts, and the run's final message quoted
/// (cut to 3000 characters, "…" marking a cut).
std::string review_body(const record::RunRecord& rec);

/// The first word starting with "https://" or "http://", without trailing ".", "," and ")";
/// none when no word does.
std::optional<std::string> find_url(std::string_view text);

/// The first non-blank line, trimmed, or "failed with no output"; at most 300 characters.
std::string first_output_line(std::string_view text);

/// What a request program is started with.
struct Invocation {
    std::vector<std::string> argv;  ///< program first; no shell involved
    std::string stdin_bytes;        ///< the body, read by `gh` through "--body-file -"
};

/// The `gh pr create` or `glab mr create` invocation for pushing `branch` against `base`.
/// Throws Error "no owner/repo could be read out of `{url}`" when the URL names no
/// repository path. `forge` must be Github or Gitlab.
Invocation invocation(remote::Forge forge, std::string_view url, std::string_view branch, std::string_view base,
                      std::string_view title, std::string_view body);

/// Opens the review request of `rec` (a passed run whose branch reached `push_remote` as
/// `head`) and records its address in `rec.pr_url`; `forge` Unset is decided from the URL. Logs its
/// outcome to the run's log under `ws.home` and never fails: a missing remote or an
/// unregistered repository end it silently, every other problem is one log line. A program
/// still running after `deadline` is stopped and reported.
void open_review_request(record::RunRecord& rec, const std::optional<std::string>& push_remote, std::string_view head,
                         remote::Forge forge, const workspace::Workspace& ws, std::string_view repo,
                         std::chrono::milliseconds deadline = kDeadline);

}  // namespace tolvo::review
