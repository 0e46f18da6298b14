/*
 * Finds or makes the knowledge repository, lists its JSON files and gives the day stamp used to
 * name them.
 */
#include "config/knowledge.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <system_error>

#include "base/fsutil.hpp"
#include "clock.hpp"
#include "config/workspace_layout.hpp"
#include "error.hpp"
#include "git/setup.hpp"

namespace tolvo::knowledge {

namespace fs = std::filesystem;

fs::path ensure_repo(const fs::path& home) {
    fs::path d = workspace::knowledge_dir(home);
    with_context(fmt::format("creating {}", d.string()), [&] { fsutil::create_dirs(d); });
    // The error code keeps a failed look at the entry from throwing; the path then counts as
    // absent and the init below runs.
    std::error_code ec;
    // A `.git` file (a linked work tree) counts as well as a directory.
    if (fs::exists(fs::symlink_status(d / ".git", ec))) return d;
    with_context(fmt::format("git init {}", d.string()), [&] { git::init_repo(d, "main"); });
    return d;
}

std::vector<fs::path> list(const fs::path& home, std::string_view sub) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(workspace::knowledge_dir(home) / fs::path(std::string(sub)), ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error midway ends the walk, and the entries found so far are still returned.
        if (ec) break;
        const fs::path& p = it->path();
        if (p.extension() == ".json") out.push_back(p);
    }
    // Directory order is unspecified; after sorting, files named by day run from oldest to newest.
    std::sort(out.begin(), out.end());
    return out;
}

std::string today() { return clock::day_stamp(clock::now()); }

}  // namespace tolvo::knowledge
