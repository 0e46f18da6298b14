#pragma once
// daemon-state.json: the day stamps that keep each daily chore to once per UTC day however
// often the daemon ticks or restarts, and the repositories named by the last review-debt
// notice. Every tick reads the file afresh: it alone says which chores are due.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::daemon {

/// <home>/daemon-state.json.
std::filesystem::path state_path(const std::filesystem::path& home);

/// The daily chores' memory; a day is "%Y-%m-%d" in UTC, empty when never.
struct DaemonState {
    std::string last_triage_day;                      ///< the nightly triage last started
    std::string last_review_day;                      ///< proposals waiting for review last reported
    std::string last_review_debt_day;                 ///< review debt last checked
    std::vector<std::string> last_review_debt_repos;  ///< in debt at that check, in the order found
    std::string last_pathological_day;                ///< escalation hot spots last reported
    std::string last_stale_day;                       ///< stale proposals last closed

    bool operator==(const DaemonState&) const = default;

    /// Reads `text` leniently: every key optional, unknown keys skipped, `last_scout_day` an
    /// older name of `last_triage_day`, or an array of the six fields in order. A key given
    /// twice (the two names of the triage day included), a value of the wrong type or text
    /// that is no JSON gives the default state, which makes every chore due again.
    static DaemonState parse(std::string_view text);

    /// `parse` of the home's file; the default state when it cannot be read (missing, no
    /// regular file, larger than 1 MiB). Never blocks on a FIFO. Never fails.
    static DaemonState load(const std::filesystem::path& home);

    /// The file's text: pretty JSON with two-space indentation, keys in declaration order, no
    /// line break after the closing brace.
    std::string to_json() const;

    /// Replaces the file whole (through daemon-state.json.tmp and a rename). A failure is
    /// logged (error, tolvo_cli::daemon), leaves the old file, and the caller goes on with
    /// its state in memory. Never fails.
    void save(const std::filesystem::path& home) const noexcept;
};

}  // namespace tolvo::daemon
