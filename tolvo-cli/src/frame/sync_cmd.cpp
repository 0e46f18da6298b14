// `tolvo sync`: brings the default branch of one registered checkout, or of each, up from
// its remote, one line per repository and a totals line; fails when any could not be synced.
#include "frame/sync_cmd.hpp"

#include <fmt/core.h>

#include <ostream>
#include <optional>

#include "config/operator.hpp"
#include "config/remote.hpp"
#include "config/workspace.hpp"
#include "error.hpp"
#include "git/sync.hpp"

namespace tolvo::frame {

namespace {

struct SyncTotals {
    unsigned updated = 0, behind = 0, diverged = 0, failed = 0;
};

/// One line at a time: each repository's fetch may take a while.
}  // namespace

void cmd_sync(Workspace& ws, const cli::SyncArgs& args, Console io) {
    // Without a readable configuration the checkouts' own origins are the remotes.
    const std::optional<Operator> op = operator_::load_optional(ws.home);
    const Operator* cfg = op ? &*op : nullptr;
    const std::vector<std::string> names = args.repo ? std::vector<std::string>{*args.repo} : ws.names();

    SyncTotals totals;
    for (const std::string& name : names) {
        if (!ws.has_checkout(name)) {
            throw Error(fmt::format("no such repository `{}` — add it with `tolvo add {}`", name, name));
        }
        const std::optional<std::string> url = remote::remote_url(ws, name, cfg);
        if (!url) {
            io.line(fmt::format("{}: FAILED — no remote (add one with `tolvo add --remote`)", name));
            ++totals.failed;
            continue;
        }
        const std::filesystem::path checkout = ws.checkout(name);
        git::SyncReport report;
        try {
            report = git::sync(checkout, *url);
        } catch (const Error& e) {
            io.line(fmt::format("{}: FAILED — {}", name, e.message()));
            ++totals.failed;
            continue;
        }
        if (report.blocked) ++totals.behind;
        else if (report.ahead > 0 && report.behind > 0) ++totals.diverged;
        else if (report.before != report.after) ++totals.updated;
        io.line(fmt::format("{}: {}", name, git::sync_status_line(report)));
    }
    io.line(fmt::format("\n{} repos · {} updated · {} behind · {} diverged · {} failed", names.size(), totals.updated,
                        totals.behind, totals.diverged, totals.failed));
    if (totals.failed > 0) throw Error(fmt::format("{} repositories could not be synced", totals.failed));
}

}  // namespace tolvo::frame
