/*
 * Supplies the first operator.toml as a constant text and puts it on disk once. starter_text hands
 * out the constant itself, while write_starter resolves the path under the home directory, refuses
 * when something already stands there, and otherwise creates the file with that same text. The
 * text mixes plain assignments, which take effect when the file is loaded, with commented
 * examples, which do not. Neither function parses the text, so a mistake made while editing it
 * does not show up here.
 */
#include "config/operator_starter.hpp"

#include <fmt/core.h>

#include <system_error>

#include "error.hpp"
#include "base/fsutil.hpp"
#include "config/workspace_layout.hpp"

namespace tolvo::operator_ {

namespace {

// Written verbatim by `tolvo daemon --init`. Every value it sets is the default, so it loads
// to the configuration of an empty file; the trailing comments line up in column 30.
constexpr std::string_view kStarter = R"toml(# ~/.tolvo/operator.toml — what the daemon works and what it may do.
# Every key is validated; a typo is a hard error.

[daemon]
interval_secs = 600          # tick cadence
# triage_hour_utc = 3        # uncomment to let the daemon propose tasks once a night

# What a run does with whatever remote a repo has — GitHub, GitLab, any git URL.
[remote]
push = true                  # passed daemon runs land on the repo's remote for review
sync = true                  # fast-forward each checkout from its remote before a run

# The continuous task loop: work each repo's tasks, cheapest model first.
[loop]
enabled = false              # turn on once you have tasks worth working
interval_secs = 900
max_tasks_per_pass = 1      # one task per repo per pass — a queue emptied in an
                             # afternoon is a usage window spent in an afternoon
max_attempts = 3             # runs one task may get before it is left for a human
retry_after_secs = 3600
triage_when_idle = true      # a repo with nothing to do proposes its own next tasks
parallel = 1                 # max overlapping runs, one per repo. 1 = today's serial walk.
cpu_high_water = 0.75        # admit no new run while loadavg-per-core exceeds this
gate_slots = 2                # concurrent `cargo build`-shaped gates across every run

# What happens to `NEXT:` proposals when nobody is reading them. All off by default: a
# proposal enters the queue past a person unless a line here says which may not wait.
[proposals]
auto_promote_kinds = []      # e.g. ["docs", "test", "chore"] — filed assignee: tolvo directly
auto_promote_max_effort = "small"
stale_days = 0               # e.g. 14 — unread proposals older than this close as wontfix
max_open = 0                 # e.g. 20 — triage stops proposing past this many open ones

# Where a run STARTS, and how far it may climb when a turn buys nothing. The Max
# subscription's limit is a rolling usage window, so a cheap turn spent here is an expensive
# turn still available when something actually breaks. A repo's own `model =` pins every rung.
[models]
ladder = ["haiku", "sonnet", "opus"]   # cheapest → most capable; add "fable" to go higher
default = "sonnet"
triage = "haiku"             # proposes tasks; a human curates them anyway
plan = "fable"               # `tolvo plan` — attended, so the strongest model is the point
patience = 2                 # unproductive turns at one rung before climbing
# incident = "opus"          # start high for an incident run — the ladder gets there anyway
# ceiling = "opus"           # never escalate past this

# One block per registered repo the daemon operates. A repo needs nothing here for its
# remote if it was `tolvo add`ed with `--from <its url>` — the checkout remembers.
# `remote`/`host` are the overrides; `pr = true` asks the runner to open a pull request
# (gh) or merge request (glab) after a passed run pushes its branch. Example:
# [repos.tessik]
# remote = "git@github.com:halvorn/tessik.git"
# loop = true
# pr = true
#
# [repos.pondra]
# loop = true                # works its tasks
# triage = false             # may propose new tasks
# merge = "manual"           # or "auto" → a passed run's branch lands on main itself
# merge_kinds = ["docs"]     # with manual: kinds whose passed run lands itself anyway
# siblings = ["~/halvorn/gallet", "~/halvorn/ferolt"]
)toml";

}  // namespace

// The view refers to a string literal, so it stays valid for the whole run and the caller has
// nothing to free. Each uncommented value in the text must equal its member initialiser in
// operator.hpp: `patience = 2`, for instance, matches Models::patience, and changing one without
// the other would make a fresh starter file differ from an empty one.
std::string_view starter_text() { return kStarter; }

std::filesystem::path write_starter(const std::filesystem::path& home) {
    std::filesystem::path p = workspace::operator_path(home);
    std::error_code ec;
    // symlink_status looks at the entry itself and not at its target, so a link whose target is
    // gone still counts as present. With `ec` passed, a failed lookup does not throw: exists is
    // then false, and it is left to the creation below to fail.
    if (std::filesystem::exists(std::filesystem::symlink_status(p, ec))) {
        // Exclusive creation alone would already prevent an overwrite; this earlier test adds the
        // advice to edit the file.
        throw Error(fmt::format("{} already exists — edit it instead", p.string()));
    }
    // Exclusive creation: a file that appears meanwhile is still never overwritten.
    fsutil::create_exclusive(p, kStarter);
    // Reached only when the creation did not throw.
    return p;
}

}  // namespace tolvo::operator_
