/*
 * Takes one snapshot of a repository's refs and answers many revision questions from it. The
 * constructor fills the ref map; resolve checks its memo, then asks lookup, which either reads the
 * map or hands the text to libgit2. is_ancestor keeps a separate memo and resolves through the
 * library. Refs changed after construction do not show in the map, and remembered answers are not
 * refreshed, so a view suits one short pass over the branches.
 */
#include "git/refview.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "git/gx.hpp"
#include "git/gx_refs.hpp"
#include "git/repo.hpp"

namespace tolvo::git {

namespace {

bool is_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Texts the listing cannot answer the way the library would: revision syntax, object ids
// (whole or abbreviated) and `git describe` names.
bool needs_library(std::string_view rev) {
    // These characters have a meaning in revision syntax or cannot occur in a ref name, so the map
    // could not hold such a text as a plain name.
    if (rev.find_first_of("^~:@{}*?[\\ ") != std::string_view::npos) return true;
    // A branch called "cafe" could also be an abbreviated id, and the library decides which one
    // wins. "main" is not hex and stays with the listing.
    if (rev.size() >= 4 && rev.size() <= 40 && is_hex(rev)) return true;
    // Matches describe output such as "v1.2-3-gabc1234". A branch like "fix-glob" is caught too,
    // which costs a library lookup but does not change the answer.
    return rev.find("-g") != std::string_view::npos;
}

// lstat does not follow links, so a symbolic link with a missing target still counts as present.
bool path_exists(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

RefView::RefView(const std::filesystem::path& repo) {
    try {
        repo_ = open(repo);
    } catch (const Error&) {
        // Leaves `repo_` empty; lookup and is_ancestor both test for that before they use it.
        return;
    }
    git_dir_ = git_dir(repo_.get());
    common_dir_ = common_dir_of(repo_.get());
    ReferenceIterator it;
    if (git_reference_iterator_new(it.out(), repo_.get()) < 0) {
        git_error_clear();
        return;
    }
    for (;;) {
        git_reference* raw = nullptr;
        const int rc = git_reference_next(&raw, it.get());
        // The end of the list also arrives as a negative code, so this is the loop's normal way
        // out.
        if (rc < 0) {
            git_error_clear();
            break;
        }
        // Takes ownership of the raw reference, which is freed at the end of each turn. The name
        // and target are therefore copied into the map. The target is not peeled: an annotated tag
        // maps to the id of its tag object.
        Reference ref(raw);
        std::optional<Oid> target;
        if (git_reference_type(ref.get()) == GIT_REFERENCE_DIRECT && git_reference_target(ref.get()) != nullptr)
            target = from_oid(*git_reference_target(ref.get()));
        refs_.emplace(git_reference_name(ref.get()), target);
    }
}

std::optional<Oid> RefView::lookup(const std::string& rev) {
    if (!repo_) return std::nullopt;
    const auto library = [&] { return gx::rev_parse(repo_.get(), rev); };
    if (needs_library(rev)) return library();
    // The library's order of candidates for a short name; the first that exists wins.
    const std::string candidates[] = {rev,
                                      "refs/" + rev,
                                      "refs/tags/" + rev,
                                      "refs/heads/" + rev,
                                      "refs/remotes/" + rev,
                                      "refs/remotes/" + rev + "/HEAD"};
    // For "main" the map is tried with "main", "refs/main", "refs/tags/main" and then
    // "refs/heads/main", so a tag hides a branch of the same name. Only the first candidate can
    // lie outside refs/, and both directories are checked for it because a linked worktree has its
    // own HEAD.
    for (const std::string& c : candidates) {
        // A name outside refs/ may be a pseudo-ref file (HEAD, ORIG_HEAD, …).
        if (!c.starts_with("refs/") && (path_exists(git_dir_ / c) || path_exists(common_dir_ / c))) return library();
        const auto it = refs_.find(c);
        if (it == refs_.end()) continue;
        if (!it->second) return library();  // symbolic: let the library follow it
        return it->second;
    }
    return std::nullopt;
}

std::string RefView::resolve(std::string_view rev) {
    const auto memo = resolved_.find(rev);
    if (memo != resolved_.end()) return memo->second;
    const std::optional<Oid> id = lookup(std::string(rev));
    std::string hex = id ? id->hex() : std::string();
    // Misses are stored as well, as an empty string, so an unknown name is looked up only once.
    resolved_.emplace(std::string(rev), hex);
    return hex;
}

bool RefView::is_ancestor(const std::string& a, const std::string& b) {
    // The order of the pair matters: (a, b) and (b, a) are different questions with separate
    // entries.
    const auto key = std::make_pair(a, b);
    const auto memo = ancestry_.find(key);
    if (memo != ancestry_.end()) return memo->second;
    bool answer = false;
    if (repo_) {
        const auto ia = gx::rev_parse(repo_.get(), a);
        const auto ib = gx::rev_parse(repo_.get(), b);
        answer = ia && ib && gx::is_ancestor(repo_.get(), *ia, *ib);
    }
    ancestry_.emplace(key, answer);
    return answer;
}

}  // namespace tolvo::git
