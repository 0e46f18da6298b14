// `tolvo merge`: lands a reviewed run branch on the default branch of a registered checkout,
// settles the tasks whose work it brought there, and deletes the branch when asked.
#include "frame/merge_cmd.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <set>
#include <variant>

#include "clock.hpp"
#include "error.hpp"
#include "git/merge.hpp"
#include "git/setup.hpp"
#include "git/query.hpp"
#include "tasks/taskstore.hpp"
#include "config/workspace.hpp"

namespace tolvo::frame {

namespace {

/// How far back before a task was filed its commits are looked for: clocks of machines differ.
constexpr std::chrono::hours kClockSlack{24};

/// The review tasks among `reviews` whose commits (their Tolvo-Task trailers) `target` now
/// holds. A task's commits are never older than the task, so the walk stops at the oldest
/// task's filing (less a day); a task whose filing time cannot be read lets it go to the root.
std::set<std::string> merged_tasks(const std::filesystem::path& checkout, const std::string& target,
                                   const std::vector<Task>& reviews) {
    std::set<std::string> ids;
    std::optional<std::int64_t> since;
    bool bounded = true;
    for (const Task& t : reviews) {
        ids.insert(t.id);
        const std::optional<clock::Timestamp> created = clock::parse_rfc3339(t.created);
        if (!created) {
            bounded = false;
            continue;
        }
        const std::int64_t at =
            std::chrono::duration_cast<std::chrono::seconds>((*created - kClockSlack).time_since_epoch()).count();
        since = since ? std::min(*since, at) : at;
    }
    if (!bounded) since.reset();
    try {
        return git::trailer_values_reachable(checkout, "refs/heads/" + target, "Tolvo-Task", ids, since);
    } catch (const std::exception&) {
        return {};  // the merge stands; the tasks stay in review
    }
}

// Moves the repository's `review` tasks on `branch` whose commits `target` now holds to done;
// returns the ids moved.
std::vector<std::string> settle_reviews(const Workspace& ws, const std::string& repo, const std::string& branch,
                                        const std::filesystem::path& checkout, const std::string& target) {
    std::vector<std::string> done;
    std::optional<fsutil::Lock> guard;
    try {
        guard.emplace(taskstore::lock_tasks(ws.home, repo));
    } catch (const Error&) {
        return done;  // the merge stands; the tasks stay in review for the next sync
    }
    std::vector<Task> reviews;
    for (auto& t : taskstore::list_tasks(ws.home, repo).tasks) {
        if (t.status == TaskStatus::Review && t.branch == branch) reviews.push_back(std::move(t));
    }
    if (reviews.empty()) return done;
    // A task whose commits are not on the default branch was not merged, whatever branch it
    // names: it stays in review.
    const std::set<std::string> merged = merged_tasks(checkout, target, reviews);
    for (auto& t : reviews) {
        if (!merged.contains(t.id)) continue;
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

    for (const auto& id : settle_reviews(ws, repo, branch, checkout, target))
        io.out << fmt::format("task {}: review → done\n", id);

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
