#include "git/work.hpp"

#include <fmt/core.h>

#include "base/fsutil.hpp"
#include "error.hpp"
#include "git/gx.hpp"
#include "git/gx_checkout.hpp"
#include "git/gx_config_write.hpp"
#include "git/gx_objects.hpp"
#include "git/gx_refs.hpp"
#include "git/gx_work.hpp"
#include "git/repo.hpp"
#include "text.hpp"

namespace tolvo::git::work {

namespace fs = std::filesystem;

Identity work_identity() { return Identity{"morv", "morv@tolvo.invalid"}; }

Oid create_work_checkout(const fs::path& source, const fs::path& dest, std::string_view branch, std::string_view start,
                         const Identity& identity) {
    // Before the source is opened: its pack files, which the checkout reads through the
    // alternates, are then mapped in small windows from the start.
    const gx::StreamedReads streamed;
    Repository src = open(source);
    Object start_obj;
    const std::string start_text(start);
    check(git_revparse_single(start_obj.out(), src.get(), start_text.c_str()),
          fmt::format("`{}` does not resolve in {}", start, source.string()));
    Object start_commit;
    check(git_object_peel(start_commit.out(), start_obj.get(), GIT_OBJECT_COMMIT));
    const Oid start_id = from_oid(*git_object_id(start_commit.get()));

    {
        git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
        opts.flags = GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_NO_REINIT;
        Repository fresh;
        check(git_repository_init_ext(fresh.out(), dest.c_str(), &opts));
        const fs::path info = git_dir(fresh.get()) / "objects" / "info";
        with_context(fmt::format("creating {}", info.string()), [&] { fsutil::create_dirs(info); });
        const std::string line = (gx::canonical_common_dir(src.get()) / "objects").string() + "\n";
        gx::write_file_whole(info / "alternates", line);
    }

    Repository repo = open_exact(dest);
    {
        Odb odb;
        check(git_repository_odb(odb.out(), repo.get()));
        const git_oid oid = to_oid(start_id);
        if (!git_odb_exists(odb.get(), &oid)) {
            throw Error(fmt::format("{} does not see {}'s objects", dest.string(), source.string()));
        }
    }
    gx::write_config_value(repo.get(), "user.name", identity.name);
    repo = open_exact(dest);
    gx::write_config_value(repo.get(), "user.email", identity.email);
    repo = open_exact(dest);

    const std::string source_text = source.string();
    if (!text::is_utf8(source_text)) throw Error("non-utf8 checkout path");
    gx::ensure_origin_remote(repo.get(), source_text);
    repo = open_exact(dest);

    Transaction tx;
    check(git_transaction_new(tx.out(), repo.get()));
    for (const auto& ref : gx::list_refs(src.get(), {"refs/heads/"})) {
        const std::string name = "refs/remotes/origin/" + gx::short_ref_name(ref.name);
        const git_oid id = to_oid(ref.id);
        check(git_transaction_lock_ref(tx.get(), name.c_str()));
        check(git_transaction_set_target(tx.get(), name.c_str(), &id, nullptr, nullptr));
    }
    const std::string branch_ref = "refs/heads/" + std::string(branch);
    const std::string created = "branch: Created from " + start_text;
    const git_oid start_oid = to_oid(start_id);
    check(git_transaction_lock_ref(tx.get(), branch_ref.c_str()));
    check(git_transaction_set_target(tx.get(), branch_ref.c_str(), &start_oid, nullptr, created.c_str()));
    check(git_transaction_lock_ref(tx.get(), "HEAD"));
    check(git_transaction_set_symbolic_target(tx.get(), "HEAD", branch_ref.c_str(), nullptr, nullptr));
    check(git_transaction_commit(tx.get()));
    tx.reset();

    checkout_tree(repo.get(), start_id);
    return start_id;
}

Oid make_work_checkout(const fs::path& source, const fs::path& dest, std::string_view branch, std::string_view start) {
    return create_work_checkout(source, dest, branch, start, work_identity());
}

void clone_sibling(const fs::path& sibling, const fs::path& dest) {
    std::string branch = "main";
    {
        Repository repo = open(sibling);
        Reference head;
        if (git_reference_lookup(head.out(), repo.get(), "HEAD") == 0 &&
            git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC) {
            std::string_view target = git_reference_symbolic_target(head.get());
            if (target.starts_with("refs/heads/")) branch = std::string(target.substr(11));
        }
        git_error_clear();
    }
    create_work_checkout(sibling, dest, branch, "HEAD", work_identity());
}

void checkout_tree(git_repository* repo, const Oid& commit) {
    const gx::StreamedReads streamed;
    Tree tree = gx::commit_tree(repo, commit);
    if (is_bare(repo)) throw Error("a bare work checkout");
    // Treat the worktree as empty: every file of the tree is written, whatever stands there.
    Index empty;
    check(git_index_new(empty.out()));
    git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
    opts.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_RECREATE_MISSING | GIT_CHECKOUT_DONT_WRITE_INDEX;
    opts.baseline_index = empty.get();
    const int rc = gx::checkout(repo, tree.get(), opts);
    try {
        check(rc);
    } catch (const LibError& e) {
        // The failure reads as a bracketed list of what went wrong; it stays libgit2's error,
        // code and class kept, under the step's context.
        LibError failed("[" + e.message() + "]", e.code(), e.klass());
        failed.context(fmt::format("checking out {}", commit.hex()));
        throw failed;
    }
    // The checkout left the written files' entries, status data included, in the repository's
    // index. Writing the tree from them gives the index the tree's ids per directory, so the
    // first commit reuses every subtree it does not touch; the objects are all there already,
    // so nothing new is stored. Reading the tree back would hold a second copy of every entry.
    Index index;
    check(git_repository_index(index.out(), repo));
    git_oid written{};
    check(git_index_write_tree(&written, index.get()));
    if (git_oid_cmp(&written, git_tree_id(tree.get())) != 0) check(git_index_read_tree(index.get(), tree.get()));
    check(git_index_write(index.get()));
}

}  // namespace tolvo::git::work
