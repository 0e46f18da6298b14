#pragma once
// A repository's refs listed once, for commands that ask about many branches at a time (the
// hold rules of a whole task list): one listing and one open repository instead of a ref
// lookup and a repository opening per question.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "git/handle.hpp"
#include "git/oid.hpp"

namespace tolvo::git {

class RefView {
public:
    /// Lists the refs of the repository containing `repo`. A repository that cannot be
    /// opened gives a view that resolves nothing. Never fails.
    explicit RefView(const std::filesystem::path& repo);

    /// What `git::rev_parse` answers for `rev` (40 hex digits, or empty when it does not
    /// resolve), from the listing for plain names and through the library for anything
    /// else (revision syntax, ids, pseudo-refs, symbolic refs). Remembered per text.
    std::string resolve(std::string_view rev);

    /// What `git::is_ancestor` answers for two revisions; remembered per pair.
    bool is_ancestor(const std::string& a, const std::string& b);

private:
    std::optional<Oid> lookup(const std::string& rev);

    Repository repo_;
    std::filesystem::path git_dir_;
    std::filesystem::path common_dir_;
    // Every ref by full name: its direct target, or none for a symbolic ref.
    std::map<std::string, std::optional<Oid>, std::less<>> refs_;
    std::map<std::string, std::string, std::less<>> resolved_;
    std::map<std::pair<std::string, std::string>, bool> ancestry_;
};

}  // namespace tolvo::git
