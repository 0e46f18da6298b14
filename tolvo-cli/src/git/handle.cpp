/*
 * Gives each libgit2 handle type its own free function, chosen by overload. `Owned::reset` passes
 * its typed pointer to `free_handle`, so a type without an overload fails to compile rather than
 * being freed by the wrong call. The bodies sit here because they need git2.h, while the header
 * gets by with forward declarations.
 */
#include "git/handle.hpp"

#include <git2.h>

namespace tolvo::git {

namespace detail {
void free_handle(git_annotated_commit* p) noexcept { git_annotated_commit_free(p); }
void free_handle(git_blob* p) noexcept { git_blob_free(p); }
void free_handle(git_commit* p) noexcept { git_commit_free(p); }
void free_handle(git_config* p) noexcept { git_config_free(p); }
void free_handle(git_config_iterator* p) noexcept { git_config_iterator_free(p); }
void free_handle(git_diff* p) noexcept { git_diff_free(p); }
void free_handle(git_filter_list* p) noexcept { git_filter_list_free(p); }
void free_handle(git_index* p) noexcept { git_index_free(p); }
void free_handle(git_index_conflict_iterator* p) noexcept { git_index_conflict_iterator_free(p); }
void free_handle(git_object* p) noexcept { git_object_free(p); }
void free_handle(git_odb* p) noexcept { git_odb_free(p); }
void free_handle(git_odb_object* p) noexcept { git_odb_object_free(p); }
void free_handle(git_packbuilder* p) noexcept { git_packbuilder_free(p); }
void free_handle(git_reference* p) noexcept { git_reference_free(p); }
void free_handle(git_reference_iterator* p) noexcept { git_reference_iterator_free(p); }
void free_handle(git_reflog* p) noexcept { git_reflog_free(p); }
void free_handle(git_remote* p) noexcept { git_remote_free(p); }
void free_handle(git_repository* p) noexcept { git_repository_free(p); }
void free_handle(git_revwalk* p) noexcept { git_revwalk_free(p); }
void free_handle(git_signature* p) noexcept { git_signature_free(p); }
void free_handle(git_status_list* p) noexcept { git_status_list_free(p); }
void free_handle(git_tag* p) noexcept { git_tag_free(p); }
// Freeing a transaction also unlocks the refs it still holds locked.
void free_handle(git_transaction* p) noexcept { git_transaction_free(p); }
void free_handle(git_tree* p) noexcept { git_tree_free(p); }
// Meant for entries the caller owns, such as those from `git_tree_entry_bypath`. Entries looked up
// by name or index belong to their tree and must not be put in an owner.
void free_handle(git_tree_entry* p) noexcept { git_tree_entry_free(p); }
void free_handle(git_treebuilder* p) noexcept { git_treebuilder_free(p); }
void free_handle(git_worktree* p) noexcept { git_worktree_free(p); }
}  // namespace detail

}  // namespace tolvo::git
