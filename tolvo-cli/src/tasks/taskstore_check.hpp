#pragma once
// The task file check: which files of a repository's task directory the store cannot use,
// why, and whether a mechanical fix exists (`tolvo task repair` prints and applies them).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::taskstore {

/// What would fix an unusable task file.
struct RepairFix {
    enum class Kind {
        Person,          ///< nothing mechanical: a person must look
        AddFrontMatter,  ///< no front-matter block: add one, the whole file becomes the body
        FillIn,          ///< required keys are blank: fill them with their defaults
        Restore,         ///< an empty file whose `.md.tmp` sibling holds the whole task
    };
    Kind kind = Kind::Person;
    std::vector<std::string> keys;  ///< FillIn: the blank keys among status, assignee, created
    std::filesystem::path source;   ///< Restore: the temporary that holds the task

    bool operator==(const RepairFix&) const = default;
};

/// One task file the store cannot use.
struct TaskFileDiagnosis {
    std::filesystem::path path;
    std::string message;  ///< one line: what is wrong
    RepairFix fix;

    bool operator==(const TaskFileDiagnosis&) const = default;
};

/// The diagnoses of the `.md` files of <home>/tasks/<repo>/ in path order (README.md
/// skipped); with a non-empty `id` only the files named "{id}-…". A missing directory gives
/// none. Throws Error "`{repo}` is not a usable repository name", or "reading {dir}" over the
/// OS cause when the directory cannot be listed.
std::vector<TaskFileDiagnosis> diagnose_file(const std::filesystem::path& home, std::string_view repo,
                                             const std::optional<std::string>& id);

/// The fix text: "add a minimal front-matter block; the whole current file becomes the
/// body", "fill in {keys}", or "restore the whole task from {temporary's name} (a filing
/// cut short)". Not meant for a file that needs a person.
std::string repair_hint(const RepairFix& fix);

}  // namespace tolvo::taskstore
