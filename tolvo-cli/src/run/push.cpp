// The run's final push: publish into a local remote, push to a network one.
#include "run/push.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "error.hpp"
#include "git/handle.hpp"
#include "git/liberror.hpp"
#include "git/net.hpp"
#include "git/push.hpp"
#include "git/repo.hpp"
#include "git/setup.hpp"
#include "git/work.hpp"

namespace tolvo::run {

std::string push_remote(const std::filesystem::path& work, std::string_view remote, std::string_view branch) {
    return git::blocking([&]() -> std::string {
        git::init();
        git::Repository repo = git::open(work);
        const std::string ref = fmt::format("refs/heads/{}", branch);
        std::optional<git::Oid> tip = git::Oid::parse(git::rev_parse(work, ref));
        if (!tip) throw Error(fmt::format("no `{}` in the work checkout", branch));

        if (std::optional<std::filesystem::path> local = git::net::local_path(remote)) {
            // A local path that is no repository fails in the publish, as opening it would.
            std::optional<git::Oid> current = git::Oid::parse(git::rev_parse(*local, ref));
            // The remote is not the registered checkout: its default branch is not ours to guard.
            git::work::publish(work, *local, branch, current, "");
            return std::string();
        }

        std::vector<git::push::PushOutcome> outcomes =
            git::push::push(repo.get(), remote, {git::push::RefUpdate{ref, *tip, git::push::Lease::none()}});
        std::string lines = git::push::outcome_lines(outcomes);
        bool refused = std::any_of(outcomes.begin(), outcomes.end(), [](const git::push::PushOutcome& o) {
            return o.status == git::push::PushOutcome::Status::StaleLease ||
                   o.status == git::push::PushOutcome::Status::Rejected;
        });
        if (refused) throw Error(lines);
        return lines;
    });
}

}  // namespace tolvo::run
