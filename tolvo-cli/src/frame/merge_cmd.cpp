// `tolvo merge`: lands a reviewed run branch on the default branch of a registered checkout,
// settles the tasks that waited for it, and deletes the branch when asked.
#include "frame/merge_cmd.hpp"

#include <fmt/core.h>

#include <ostream>
#include <variant>

#include "error.hpp"
#include "git/merge.hpp"
#include "git/setup.hpp"
#include "git/query.hpp"
#include "tasks/taskstore.hpp"
#include "config/workspace.hpp"

namespace tolvo::frame {

namespace {

// Moves the repository's `review` tasks on `branch` to done; returns the ids moved.
std::vector<std::string> settle_reviews(const Workspace& ws, const std::string& repo, const std::string& branch) {
    std::vector<std::string> done;
    std::optional<fsutil::Lock> guard;
    try {
        guard.emplace(taskstore::lock_tasks(ws.home, repo));
    } catch (const Error&) {
        return done;  // the merge stands; the tasks stay in review for the next sync
    }
    for (auto& t : taskstore::list_tasks(ws.home, repo).tasks) {
        if (t.status != TaskStatus::Review || t.branch != branch) continue;
        try {
            taskstore::set_status(ws.home, repo, t, "done", "");
            done.push_back(t.id);
        } catch (const Error&) {
            // A task that cannot be updated does not undo the merge; it stays in review.
        }
    }
    return done;
}

}  // namespace

void cmd_merge(Workspace& ws, const cli::MergeArgs& args, Console io) {
    const std::string& repo = args.repo;
    const std::string& branch = args.branch;
    if (!ws.has_checkout(repo)) throw Error(fmt::format("no such repository `{}`", repo));
    const std::filesystem::path checkout = ws.checkout(repo);
    const std::string target = git::default_branch(checkout);

    const git::MergeOutcome outcome = git::merge(checkout, branch, target);
    if (const auto* refused = std::get_if<git::Refused>(&outcome)) {
        throw Error(refused->message + " — " + refused->hint);
    }
    if (const auto* landed = std::get_if<git::Landed>(&outcome)) {
        const std::string how = landed->checkout ? std::string("your checkout was updated")
                                                 : fmt::format("ref moved — `git -C {} switch {}` to see it",
                                                               checkout.string(), target);
        io.out << fmt::format("{}: {}..{}  ← {}  ({})\n", target,
                              landed->old_tip.empty() ? "(empty)" : git::short_id(landed->old_tip),
                              git::short_id(landed->new_tip), branch, how);
        io.out << fmt::format("it is local: `git -C {} push` sends it on\n", checkout.string());
    } else {
        io.out << fmt::format("{} already has {}\n", target, branch);
    }

    for (const auto& id : settle_reviews(ws, repo, branch)) io.out << fmt::format("task {}: review → done\n", id);

    if (args.delete_) {
        if (branch == target) {
            // The default branch is what everything lands on; never take it away.
            io.out << fmt::format("kept {}: it is the default branch\n", branch);
        } else {
            try {
                git::delete_branch(checkout, branch);
                io.out << fmt::format("deleted {}\n", branch);
            } catch (const Error& e) {
                io.out << fmt::format("kept {}: {}\n", branch, e.message());
            }
        }
    }
    io.out.flush();
}

}  // namespace tolvo::frame
