#pragma once
// operator.toml: the operator's configuration, read strictly. Every key has a default (the
// member initialisers below are the only statement of them), an unknown key or a wrong type
// is an error, and `load`/`parse` are the only ways to get an Operator from text.
//
// The namespace is `operator_` because `operator` is a C++ keyword.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ladder.hpp"
#include "runmode.hpp"

namespace tolvo::operator_ {

/// A retired key: accepted with a value of any kind, held as that value's TOML text and
/// never read.
using Retired = std::optional<std::string>;

/// `[daemon]`.
struct Daemon {
    std::uint64_t interval_secs = 600;              ///< seconds between ticks (at least 60 are slept)
    std::optional<std::uint32_t> max_runs_per_day;  ///< held, never read
    std::uint64_t turn_timeout_secs = 3600;         ///< one model turn of a queued run
    std::optional<std::uint32_t> triage_hour_utc;   ///< also read as `scout_hour_utc`
    std::int64_t gc_days = 30;                      ///< held, never read
    Retired config_diff_hour_utc;

    bool operator==(const Daemon&) const = default;
};

/// `[remote]` (also read as `[forge]`): what a queued run does with a repository's remote.
struct Remote {
    bool push = true;
    bool sync = true;
    Retired url;
    Retired report;

    bool operator==(const Remote&) const = default;
};

/// `[models]`: where a run starts and how far it may climb.
struct Models {
    std::vector<std::string> ladder = default_ladder();
    std::string default_model = "sonnet";  ///< the key `default`
    std::string prompt;
    std::string task;
    std::string todo;  ///< held, never read
    std::string fix;
    std::string incident;
    std::string triage = "haiku";  ///< also read as `scout`
    std::string plan = "fable";
    std::string ceiling;
    std::uint32_t patience = 2;

    /// "haiku", "sonnet", "opus".
    static std::vector<std::string> default_ladder() { return {"haiku", "sonnet", "opus"}; }

    bool operator==(const Models&) const = default;
};

/// `[ollama]`: the free models the router may start a run on.
struct OllamaCfg {
    std::vector<std::string> models;

    bool operator==(const OllamaCfg&) const = default;
};

/// `[loop]`: the continuous task loop.
struct Loop {
    bool enabled = false;
    std::uint64_t interval_secs = 900;
    std::uint32_t max_tasks_per_pass = 1;
    std::uint32_t max_attempts = 3;
    std::uint64_t retry_after_secs = 3600;
    bool triage_when_idle = true;
    std::size_t parallel = 1;
    double cpu_high_water = 0.75;  ///< the one key that also takes an integer
    std::size_t gate_slots = 2;

    bool operator==(const Loop&) const = default;
};

/// `[notify]`.
struct Notify {
    std::uint64_t review_debt_hours = 24;

    bool operator==(const Notify&) const = default;
};

/// `[proposals]`: what becomes of `NEXT:` proposals nobody reads.
struct Proposals {
    std::vector<std::string> auto_promote_kinds;    ///< each a task kind (checked on load)
    std::string auto_promote_max_effort = "small";  ///< an effort word (checked on load)
    std::uint64_t stale_days = 0;
    std::uint32_t max_open = 0;

    bool operator==(const Proposals&) const = default;
};

/// One `[repos.<name>]` stanza. A repository without one behaves as `Repo{}`.
struct Repo {
    std::vector<std::string> content;
    std::optional<std::uint64_t> gate_timeout_secs;
    bool loop = false;
    bool triage = false;           ///< also read as `scout`
    std::string merge = "manual";  ///< "manual" or "auto" (checked on load)
    std::vector<std::string> merge_kinds;
    std::vector<std::string> siblings;
    std::string gate;
    std::string model;
    bool ollama = false;
    std::string remote;
    std::string host;
    bool pr = false;
    Retired app, ssh, logs_cmd, fix, deploy, checkout, build_cmd, deploy_cmd, clean, ci, ci_template;

    bool operator==(const Repo&) const = default;
};

/// The whole document. `Operator{}` is the configuration of an empty file.
struct Operator {
    Daemon daemon;
    Remote remote;  ///< also read as `forge`
    Models models;
    OllamaCfg ollama;
    Loop loop;
    Notify notify;
    Proposals proposals;
    /// The stanzas by name, in ascending byte order of the names.
    std::map<std::string, Repo, std::less<>> repos;
    Retired sensor, ci, logs, api, plan;

    /// The stanza named exactly `name`, or nullptr.
    const Repo* stanza(std::string_view name) const;

    bool operator==(const Operator&) const = default;
};

/// The largest operator.toml read: far more than any hand-written configuration.
inline constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;

/// Reads and parses <home>/operator.toml. Throws Error: "no operator config at {path} — write
/// one with `tolvo daemon --init` and edit it" over the read failure (absent, unreadable, not
/// a regular file, larger than `kMaxFileBytes` or not UTF-8; a FIFO is never waited on), or
/// "parsing {path}" over the message of `parse`.
Operator load(const std::filesystem::path& home);

/// `load` for a command that goes on without operator.toml: none when the file is missing,
/// unreadable or invalid, and nothing is said. Never fails.
std::optional<Operator> load_optional(const std::filesystem::path& home);

/// The checked Operator of TOML `text`; pure. Throws Error without a context line: the TOML
/// syntax error or the schema's error (each "… at line L, column C"), or the first failed
/// check of the proposals policy and then of each stanza in name order.
Operator parse(std::string_view text);

/// 0 for "small", 1 "medium", 2 "large", 3 anything else; the word is trimmed first.
unsigned effort_rank(std::string_view effort);

/// The ladder a run of `repo` in `mode` gets: the stanza's `model` pins a one-rung ladder;
/// else `[models]` ladder, the mode's start key (or `default`), ceiling and patience (0 read
/// as 1). Free rungs are cleaned off unless the stanza says `ollama = true`. Never fails.
LadderConfig resolved_ladder(const Operator& op, std::string_view repo, RunMode mode);

}  // namespace tolvo::operator_

namespace tolvo {
using operator_::Operator;
}  // namespace tolvo
