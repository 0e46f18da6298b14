// The pre-receive hook that keeps pushes off the default branch and refuses pushes that
// drag large objects into the person's repository.
#include "git/hook.hpp"

#include <fmt/core.h>

#include <system_error>

#include "base/fsutil.hpp"
#include "git/setup.hpp"
#include "text.hpp"
#include "prompt.hpp"

namespace tolvo::git {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarker = "# tolvo:pre-receive v1";
constexpr std::string_view kLegacyMarker = "# morv:pre-receive v1";
constexpr unsigned long long kMaxNewBytes = 52428800;

}  // namespace

namespace {

// Component-wise prefix test: `inner` lies in or at `outer`.
bool is_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator adds an empty last component
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// Writes the hook through a sibling temporary that is executable before it is renamed into
// place: git silently skips a hook without the executable bit, and a push must never meet
// a half-written or unguarded hook. The temporary is made afresh, so a link planted at its
// name is replaced, never written through.
void write_hook(const fs::path& hook, std::string_view bytes) {
    fs::path tmp = hook;
    tmp += ".tolvo-tmp";
    with_context(fmt::format("writing {}", hook.string()), [&] { fsutil::write_atomic_via(hook, tmp, bytes, 0755); });
}

}  // namespace

std::string pre_receive_hook(std::string_view branch) {
    std::string s;
    s += "#!/bin/sh\n";
    s += kMarker;
    s += "\n";
    s += "# Installed by `tolvo`. Refuses updates to the default branch — a run pushes a\n";
    s += fmt::format("# topic branch for review, never {}.\n", branch);
    s += fmt::format("B={}\n", prompt::shell_quote(branch));
    s += "# A run used to push into a throwaway bare origin you could delete. It now pushes\n";
    s += "# into your working repository, where objects stay for good and ride into every\n";
    s += "# backup — so a branch that accidentally carries a build artefact is refused here\n";
    s += "# rather than discovered later.\n";
    s += fmt::format("MAX={}\n", kMaxNewBytes);
    s += "status=0\n";
    s += "while read -r old new ref; do\n";
    s += "\tif [ \"$ref\" = \"refs/heads/$B\" ]; then\n";
    s += "\t\techo \"remote: refusing to update $ref — review the tolvo's branch and merge it yourself.\" >&2\n";
    s += "\t\tstatus=1\n";
    s += "\t\tcontinue\n";
    s += "\tfi\n";
    s += "\tcase \"$new\" in *[!0]*) ;; *) continue ;; esac\n";
    s += "\tsize=$(git rev-list --objects --disk-usage \"$new\" --not --all 2>/dev/null || echo 0)\n";
    s += "\tcase \"$size\" in \"\"|*[!0-9]*) size=0 ;; esac\n";
    s += "\tif [ \"$size\" -gt \"$MAX\" ]; then\n";
    s += "\t\techo \"remote: refusing $ref — it adds $size bytes of new objects (limit $MAX). Something large was "
         "committed by mistake.\" >&2\n";
    s += "\t\tstatus=1\n";
    s += "\tfi\n";
    s += "done\n";
    s += "exit $status\n";
    return s;
}

bool hooks_dir_is_own(const fs::path& hooks, const fs::path& common) {
    // Compared where the directory really is: a `..` in core.hooksPath or a hooks directory
    // that is a link to a shared one must not pass for a place of this repository's own.
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(hooks, ec);
    if (ec) resolved = hooks.lexically_normal();
    return is_within(resolved, common);
}

bool is_own_hook(std::string_view text) {
    return text.find(kMarker) != std::string_view::npos || text.find(kLegacyMarker) != std::string_view::npos;
}

HookInstall install_pre_receive_hook(const fs::path& repo, std::string_view branch) {
    // The name is spliced into a shell script that git runs on every push.
    if (!is_valid_branch_name(branch)) throw Error(fmt::format("`{}` is not a valid branch name", branch));
    fs::path hooks = hooks_dir(repo);
    fs::path common = common_dir(repo);
    if (!hooks_dir_is_own(hooks, common)) {
        return HookInstall{false,
                           fmt::format("core.hooksPath points at {}, outside {}", hooks.string(), common.string()),
                           fmt::format("that directory is shared with other repositories — `git -C {} config --local "
                                       "core.hooksPath .git/hooks` to protect this one",
                                       repo.string())};
    }
    with_context("creating the hooks dir", [&] { fsutil::create_dirs(hooks); });
    std::error_code ec;
    fs::path hook = hooks / "pre-receive";
    if (fs::exists(fs::symlink_status(hook, ec)) || fs::is_symlink(fs::symlink_status(hook, ec))) {
        bool own = false;
        try {
            std::string bytes = fsutil::read_file(hook);
            own = text::is_utf8(bytes) && is_own_hook(bytes);
        } catch (const Error&) {
            own = false;
        }
        if (!own) {
            return HookInstall{false, fmt::format("{} already has a pre-receive hook", repo.string()),
                               "it was not written by `tolvo`, so it was left alone — move it aside to "
                               "protect the default branch"};
        }
    }
    write_hook(hook, pre_receive_hook(branch));
    return HookInstall{true, {}, {}};
}

}  // namespace tolvo::git
