#pragma once
// Refs and revisions on an open repository (internal to the git layer).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/oid.hpp"

struct git_repository;
struct git_commit;

namespace tolvo::git::gx {

/// Throws libgit2's "the given reference name '{}' is not valid" unless `name` is a valid
/// full ref name.
void require_valid_ref_name(const std::string& name);

/// Compare-and-swap move of `name` to `new_id`: the ref must hold `expected` (none: must
/// not exist). Writes a reflog entry `message`. Throws the library's validation error for a
/// bad name, Stale when the ref holds neither the expected nor the new value afterwards,
/// else the library's error.
void set_ref(git_repository* repo, const std::string& name, const Oid& new_id, const std::optional<Oid>& expected,
             const std::string& message);

/// Makes `name` a symbolic ref to `target` (no precondition, empty reflog message).
void set_symbolic_ref(git_repository* repo, const std::string& name, const std::string& target);

/// Calls `visit` with the name and target of each direct ref of `repo`, in the store's order;
/// stops where the store cannot be walked any further. Throws LibError when the walk cannot
/// start.
void each_direct_ref(git_repository* repo, const std::function<void(const char* name, const Oid& id)>& visit);

/// Direct refs whose name equals a pattern or lies under it (pattern ending in "/", or
/// followed by "/" in the name), sorted by name. Never fails: unreadable refs give nothing.
std::vector<RefEntry> list_refs(git_repository* repo, const std::vector<std::string>& patterns);

/// refs/heads/, refs/tags/, refs/remotes/ (else refs/) stripped from a full ref name.
std::string short_ref_name(std::string_view name);

/// libgit2's shorthand of a full ref name.
std::string shorten_ref(std::string_view name);

/// The object id `rev` names; none on any failure.
std::optional<Oid> rev_parse(git_repository* repo, const std::string& rev);

/// True when a ref of that name exists (symbolic ones count); false on any failure.
bool ref_exists(git_repository* repo, const std::string& name);

/// The short name of the branch HEAD points at (unborn included); none when detached.
std::optional<std::string> current_branch(git_repository* repo);

/// Commits reachable from `tip` and not from `base`. Throws the walk's error.
std::uint32_t count_commits(git_repository* repo, const Oid& tip, const std::optional<Oid>& base);

/// Calls `visit` with each commit reachable from `tip` and not from `hide` (none: nothing
/// hidden), newest commit time first, until `visit` gives false. Throws the walk's or a
/// commit read's error.
void each_commit(git_repository* repo, const Oid& tip, const std::optional<Oid>& hide,
                 const std::function<bool(git_commit*)>& visit);

/// True when `a` equals `b` or is an ancestor of it; false on any failure.
bool is_ancestor(git_repository* repo, const Oid& a, const Oid& b);

}  // namespace tolvo::git::gx
