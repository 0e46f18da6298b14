#pragma once
// Preparing a run's work checkout before its first gate or turn: the base synced, the work
// checkout and the siblings made, the commit-msg hook that stamps the run's trailers, and the
// guard (Python 3, the deny script, the settings file that installs it, kept out of git).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard.hpp"

namespace tolvo::workspace {
struct Workspace;
}

namespace tolvo::run {

struct RunState;

/// What one run's preparation works from.
struct CheckoutPlan {
    std::string repo;                        ///< the registered repository's name
    std::string run_id;                      ///< 16 lower-case hexadecimal digits
    std::string task_id;                     ///< empty for a run without a task
    std::string branch = "tolvo";            ///< the run branch
    std::filesystem::path run_dir;           ///< <home>/runs/<id>; its log.txt gets the lines
    std::filesystem::path work;              ///< the work checkout to make (does not exist yet)
    std::vector<std::string> siblings;       ///< as the person wrote them, in order
    bool sandbox = false;                    ///< the settings file switches on the OS sandbox
    std::optional<std::string> sync_remote;  ///< the URL the base is synced from, when syncing
};

/// Syncs the registered checkout at the first argument from the URL in the second and
/// returns the line that tells how it stands ("up to date", "BEHIND 2 — …"); throws on failure.
using SyncStep = std::function<std::string(const std::filesystem::path&, const std::string&)>;

/// What the preparation leaves for the later steps; each field is set as soon as its step
/// is done, so a failed preparation keeps what it had learnt.
struct PreparedCheckout {
    std::optional<std::string> base;           ///< 40 hex digits: the commit the work starts at
    std::optional<std::string> expected_tip;   ///< the run branch's tip in the registered checkout
    std::optional<guard::GuardCommand> guard;  ///< set only once the deny script is on disk
};

/// The exclude block appended to the work checkout's .git/info/exclude.
inline constexpr std::string_view kExcludeBlock =
    "\n# morv — not part of this repository\n.claude/settings.local.json\n";

/// The work checkout's commit-msg hook: three lines that add the Tolvo-Run trailer (and the
/// Tolvo-Task trailer when `task_id` is not empty) through git interpret-trailers.
std::string commit_msg_hook(std::string_view run_id, std::string_view task_id);

/// The first of `python3` and `python` on PATH whose major version is 3. Throws Error
/// "no Python 3 on PATH".
std::filesystem::path find_python3();

/// The homes the guard protects: the operator's home as an absolute path (and its canonical
/// form when that differs) and the person's HOME.
guard::Homes guard_homes(const workspace::Workspace& ws);

/// Throws when a protected root (a plain substring test, as the guard applies it) occurs in
/// the run directory's path: the guard would then refuse every tool call of the run.
void check_protected_roots(const std::vector<std::string>& roots, const std::filesystem::path& run_dir);

/// Prepares the run's work checkout in order: the registered checkout, the protected roots,
/// the sync (through `sync`, only with a sync remote; a failure is logged and the run goes on),
/// the work checkout on the run branch from the default branch ("main" when unknown), the
/// run branch's tip, the siblings, the commit-msg hook (mode 0755), Python 3, tolvo-deny.py in
/// the run directory, .claude/settings.local.json and the exclude block. Fills `out` as it
/// goes. Throws the registry's error, "making the work checkout on {} from {}", "sibling `{}`
/// has no usable directory name", "cloning sibling {}", "writing {}", the missing-Python
/// context over "no Python 3 on PATH", or a bare OS error for the settings and exclude files.
void prepare_checkout(const workspace::Workspace& ws, const CheckoutPlan& plan, PreparedCheckout& out,
                      const SyncStep& sync = {});

/// `prepare_checkout` of a run: the plan from its options and record, the results into its
/// `base`, `expected_tip` and `guard`, as far as the preparation got.
void prepare_checkout(RunState& state);

}  // namespace tolvo::run
