#include "git/work_todo.hpp"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "error.hpp"
#include "git/gx.hpp"
#include "git/gx_objects.hpp"
#include "git/gx_work.hpp"
#include "git/repo.hpp"
#include "git/work_commit.hpp"
#include "todo.hpp"

namespace tolvo::git::work {

namespace fs = std::filesystem;

std::optional<std::string> close_todo_item(const fs::path& worktree, std::string_view base, std::string_view key,
                                           std::string_view shipped_line, std::string_view message) {
    std::string new_text;
    std::string note;
    {
        Repository repo = open(worktree);
        const auto head_text = gx::blob_text_at(repo.get(), "HEAD", "TODO.md");
        if (!head_text) return std::nullopt;
        // A TODO.md that is a symbolic link is no work list: its text is the link's target,
        // and rewriting it would write wherever the link points.
        if (!gx::regular_file_at_head(repo.get(), "TODO.md")) return std::nullopt;
        const auto base_text = gx::blob_text_at(repo.get(), base, "TODO.md");
        if (todo::has_item(*head_text, key)) {
            note = "removed the item";
        } else if (base_text && todo::has_item(*base_text, key)) {
            note = "the model had removed the item; added its Shipped line";
        } else {
            return std::nullopt;
        }
        new_text = todo::ship(*head_text, key, shipped_line).text;
    }

    Repository repo = open(worktree);
    const fs::path root = gx::require_workdir(repo.get(), "a bare work checkout");
    const fs::path file = root / "TODO.md";
    // Replace a link in the worktree instead of writing through it.
    if (struct stat st{}; ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(file.c_str()) != 0) {
        throw IoError(errno).context(fmt::format("writing {}", file.string()));
    }
    gx::write_file_whole(file, new_text);

    Object head_obj;
    check(git_revparse_single(head_obj.out(), repo.get(), "HEAD"));
    Object head_peeled;
    check(git_object_peel(head_peeled.out(), head_obj.get(), GIT_OBJECT_COMMIT));
    const Oid head = from_oid(*git_object_id(head_peeled.get()));

    // This one result gives id and mode to both the tree and the index entry, so the two agree.
    const auto blob = write_blob(repo.get(), "TODO.md");
    if (!blob) throw Error("TODO.md vanished while being committed");

    // The update starts from HEAD's tree, not from the index, so changes staged for other paths
    // stay out of this commit.
    Tree head_tree = gx::commit_tree(repo.get(), head);
    git_tree_update update{};
    update.action = GIT_TREE_UPDATE_UPSERT;
    update.id = to_oid(blob->id);
    update.filemode = static_cast<git_filemode_t>(blob->mode);
    update.path = "TODO.md";
    git_oid tree_id;
    check(git_tree_create_updated(&tree_id, repo.get(), head_tree.get(), 1, &update));

    gx::commit_on_head(repo.get(), from_oid(tree_id), head, message, "Author identity is not configured",
                       "Committer identity is not configured");

    Index index;
    check(git_repository_index(index.out(), repo.get()));
    // Stage 0 is the normal entry and 1 to 3 are the sides of a conflict. A stage that is absent
    // reports an error, which is expected and cleared.
    for (int stage = 0; stage <= 3; ++stage) {
        if (git_index_remove(index.get(), "TODO.md", stage) != 0) git_error_clear();
    }
    git_index_entry entry{};
    // Cached file data lets git see the file as unchanged without reading it; if lstat fails the
    // fields stay zero.
    if (struct stat st{}; ::lstat(file.c_str(), &st) == 0) gx::set_stat(entry, st);
    entry.mode = blob->mode;
    entry.id = to_oid(blob->id);
    entry.path = "TODO.md";
    check(git_index_add(index.get(), &entry));
    // The index has changed only in memory so far. A failure here throws with the commit already
    // made.
    check(git_index_write(index.get()));
    return note;
}

}  // namespace tolvo::git::work
