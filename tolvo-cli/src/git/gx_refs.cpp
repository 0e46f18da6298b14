// Refs and revisions: compare-and-swap ref updates, symbolic refs, listings, lookups and
// history counts on an already opened repository.
#include "git/gx_refs.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <functional>

#include "git/gx.hpp"
#include "text.hpp"

namespace tolvo::git::gx {

namespace {

// The ref's direct value, or none when it is missing, symbolic or unreadable.
std::optional<Oid> direct_value(git_repository* repo, const std::string& name) {
    Reference ref;
    if (git_reference_lookup(ref.out(), repo, name.c_str()) < 0) {
        // The failure is turned into "none" here, so libgit2's stored error is dropped and cannot
        // be picked up by a later, unrelated report.
        git_error_clear();
        return std::nullopt;
    }
    if (git_reference_type(ref.get()) != GIT_REFERENCE_DIRECT) return std::nullopt;
    const git_oid* target = git_reference_target(ref.get());
    if (target == nullptr) return std::nullopt;
    return from_oid(*target);
}

// Matches whole path components, not bare prefixes: "refs/heads" keeps "refs/heads/main" but not
// "refs/headsup", because the character after the prefix has to be "/". An empty pattern list
// keeps nothing.
bool keeps(std::string_view name, const std::vector<std::string>& patterns) {
    for (const std::string& p : patterns) {
        if (name == p) return true;
        if (name.size() > p.size() && name.substr(0, p.size()) == p) {
            if (!p.empty() && p.back() == '/') return true;
            if (name[p.size()] == '/') return true;
        }
    }
    return false;
}

}  // namespace

void require_valid_ref_name(const std::string& name) {
    int valid = 0;
    // A negative return is a failed check and valid == 0 a rejected name; both end in the same
    // error.
    if (git_reference_name_is_valid(&valid, name.c_str()) < 0 || valid == 0) {
        git_error_clear();
        throw LibError(fmt::format("the given reference name '{}' is not valid", name), GIT_EINVALIDSPEC,
                       GIT_ERROR_REFERENCE);
    }
}

void set_ref(git_repository* repo, const std::string& name, const Oid& new_id, const std::optional<Oid>& expected,
             const std::string& message) {
    require_valid_ref_name(name);
    git_oid target = to_oid(new_id);
    Reference out;
    int rc;
    // With an expected value the force flag is 1, since the ref exists and is to be overwritten,
    // and `current` makes libgit2 refuse if it has moved. Without one the flag is 0, so an
    // existing ref of that name makes the call fail.
    if (expected) {
        git_oid current = to_oid(*expected);
        rc = git_reference_create_matching(out.out(), repo, name.c_str(), &target, 1, &current, message.c_str());
    } else {
        rc = git_reference_create(out.out(), repo, name.c_str(), &target, 0, message.c_str());
    }
    if (rc >= 0) return;
    // The library's error is captured before the ref is read again, because direct_value clears
    // the stored error when its lookup fails.
    LibError failure("", 0, 0);
    try {
        check(rc);
    } catch (const LibError& e) {
        failure = e;
    }
    std::optional<Oid> now = direct_value(repo, name);
    // Tells a lost race from other failures. Expecting A and writing B: finding C, or no direct
    // value, throws Stale with what was found; finding A or B rethrows the library's error.
    if (now != expected && now != std::optional<Oid>(new_id)) throw Stale(name, now);
    throw failure;
}

void set_symbolic_ref(git_repository* repo, const std::string& name, const std::string& target) {
    // The target is checked first, so when both names are bad the error names the target.
    require_valid_ref_name(target);
    require_valid_ref_name(name);
    Reference out;
    check(git_reference_symbolic_create(out.out(), repo, name.c_str(), target.c_str(), 1, ""));
}

void each_direct_ref(git_repository* repo, const std::function<void(const char* name, const Oid& id)>& visit) {
    ReferenceIterator it;
    check(git_reference_iterator_new(it.out(), repo));
    for (;;) {
        git_reference* raw = nullptr;
        int rc = git_reference_next(&raw, it.get());
        if (rc == GIT_ITEROVER) break;
        if (rc < 0) {
            // The iterator skips unreadable loose refs itself; an error here means the
            // store cannot be walked any further.
            git_error_clear();
            break;
        }
        // Takes ownership at once, so the ref is released on each turn, also when it is skipped or
        // `visit` throws.
        Reference ref(raw);
        if (git_reference_type(ref.get()) != GIT_REFERENCE_DIRECT) continue;
        // The name belongs to `ref` and dies with it at the end of this turn; a visitor that keeps
        // it must copy it.
        if (const git_oid* id = git_reference_target(ref.get())) visit(git_reference_name(ref.get()), from_oid(*id));
    }
}

std::vector<RefEntry> list_refs(git_repository* repo, const std::vector<std::string>& patterns) {
    std::vector<RefEntry> out;
    try {
        each_direct_ref(repo, [&](const char* raw_name, const Oid& id) {
            // Patterns are compared with the converted name, the same text the caller receives.
            std::string name = text::lossy(raw_name);
            if (keeps(name, patterns)) out.push_back(RefEntry{std::move(name), id});
        });
    } catch (const LibError&) {
        return out;  // the store cannot be walked at all
    }
    std::stable_sort(out.begin(), out.end(), [](const RefEntry& a, const RefEntry& b) {
        // Names that differ in raw bytes may become equal once converted; the id then settles
        // their order.
        if (a.name != b.name) return a.name < b.name;
        return a.id < b.id;
    });
    return out;
}

std::string short_ref_name(std::string_view name) {
    // At most one prefix goes: "refs/heads/feature/x" gives "feature/x",
    // "refs/remotes/origin/main" gives "origin/main".
    for (std::string_view prefix : {"refs/heads/", "refs/tags/", "refs/remotes/"}) {
        if (name.starts_with(prefix)) return std::string(name.substr(prefix.size()));
    }
    // Other categories keep their own name: "refs/notes/commits" gives "notes/commits". A name
    // outside refs/, such as "HEAD", comes back unchanged.
    if (name.starts_with("refs/")) return std::string(name.substr(5));
    return std::string(name);
}

std::string shorten_ref(std::string_view name) {
    // libgit2 keeps this rule internal (git_reference__shorthand); it strips the same
    // category prefixes as short_ref_name.
    return short_ref_name(name);
}

std::optional<Oid> rev_parse(git_repository* repo, const std::string& rev) {
    Object obj;
    if (git_revparse_single(obj.out(), repo, rev.c_str()) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    // Nothing is peeled: the name of an annotated tag gives the tag object's id, not its commit's.
    return from_oid(*git_object_id(obj.get()));
}

bool ref_exists(git_repository* repo, const std::string& name) {
    Reference ref;
    // The lookup does not follow symbolic refs, so one whose target is missing still counts as
    // existing.
    if (git_reference_lookup(ref.out(), repo, name.c_str()) < 0) {
        git_error_clear();
        return false;
    }
    return true;
}

std::optional<std::string> current_branch(git_repository* repo) {
    Reference head;
    // HEAD is read without being resolved, which is why a branch with no commits yet still gives
    // its name.
    if (git_reference_lookup(head.out(), repo, "HEAD") < 0) {
        git_error_clear();
        return std::nullopt;
    }
    if (git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC) return std::nullopt;
    const char* target = git_reference_symbolic_target(head.get());
    if (target == nullptr) return std::nullopt;
    return text::lossy(shorten_ref(target));
}

std::uint32_t count_commits(git_repository* repo, const Oid& tip, const std::optional<Oid>& base) {
    Revwalk walk;
    check(git_revwalk_new(walk.out(), repo));
    git_oid t = to_oid(tip);
    check(git_revwalk_push(walk.get(), &t));
    if (base) {
        git_oid b = to_oid(*base);
        // Hides `base` and all its ancestors. In a line A-B-C-D, tip D with base B counts 2; a
        // base equal to the tip counts 0.
        check(git_revwalk_hide(walk.get(), &b));
    }
    std::uint32_t count = 0;
    git_oid id;
    for (;;) {
        int rc = git_revwalk_next(&id, walk.get());
        // GIT_ITEROVER is itself a negative code, so it must be tested before check, or a normal
        // end would throw.
        if (rc == GIT_ITEROVER) break;
        check(rc);
        ++count;
    }
    return count;
}

void each_commit(git_repository* repo, const Oid& tip, const std::optional<Oid>& hide,
                 const std::function<bool(git_commit*)>& visit) {
    Revwalk walk;
    check(git_revwalk_new(walk.out(), repo));
    check(git_revwalk_sorting(walk.get(), GIT_SORT_TIME));
    git_oid t = to_oid(tip);
    check(git_revwalk_push(walk.get(), &t));
    if (hide) {
        git_oid h = to_oid(*hide);
        check(git_revwalk_hide(walk.get(), &h));
    }
    git_oid id;
    for (;;) {
        const int rc = git_revwalk_next(&id, walk.get());
        if (rc == GIT_ITEROVER) return;
        check(rc);
        // Lives for one turn only, so `visit` must not keep the pointer it is given.
        Commit commit;
        check(git_commit_lookup(commit.out(), repo, &id));
        if (!visit(commit.get())) return;
    }
}

bool is_ancestor(git_repository* repo, const Oid& a, const Oid& b) {
    // Answered without touching the repository, so equal ids give true even if no such commit
    // exists.
    if (a == b) return true;
    git_oid base;
    git_oid ga = to_oid(a);
    git_oid gb = to_oid(b);
    if (git_merge_base(&base, repo, &ga, &gb) < 0) {
        git_error_clear();
        return false;
    }
    // If `a` is an ancestor of `b`, their merge base is `a` itself. With C and D both children of
    // B, B against C gives B, so true; D against C also gives B, so false. Unrelated histories
    // have no base and already returned false above.
    return from_oid(base) == a;
}

}  // namespace tolvo::git::gx
