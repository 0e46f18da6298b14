#pragma once
// Who a commit is made by.
#include <optional>
#include <string>

#include "git/handle.hpp"

namespace tolvo::git {

/// The name and e-mail commits are made under.
struct Identity {
    std::string name;
    std::string email;
};

/// Who is making a commit: the author or the committer.
enum class Role { Author, Committer };

/// The signature of `role` for a commit made now in `repo`: GIT_AUTHOR_* or GIT_COMMITTER_*
/// (NAME, EMAIL, DATE) from the environment over user.name and user.email of the
/// configuration; none when no name or e-mail is set. Throws for a date git would not read.
std::optional<Signature> signature(git_repository* repo, Role role);

}  // namespace tolvo::git
