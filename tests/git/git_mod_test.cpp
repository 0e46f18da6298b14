// The git layer's core: object ids, errors, the blocking runner, compare-and-swap ref
// updates, ref listings, revisions, objects, worktrees and the local clone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "git/gx.hpp"
#include "git/gx_objects.hpp"
#include "git/gx_refs.hpp"
#include "git/handle.hpp"
#include "git/liberror.hpp"
#include "git/oid.hpp"
#include "git/repo.hpp"
#include "git/url.hpp"
#include "git/setup.hpp"
#include "git/net.hpp"
#include "git_fixture.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git;
using testing::rev;

using GitCore = testing::GitTest;

using testing::message_of;

TEST(Oid, ParsesAndPrintsFortyHexDigits) {
    auto id = git::Oid::parse("0123456789ABCDEFabcdef0123456789abcdef01");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->hex(), "0123456789abcdefabcdef0123456789abcdef01");
    EXPECT_FALSE(git::Oid::parse("0123456789abcdef0123456789abcdef0123456"));   // 39
    EXPECT_FALSE(git::Oid::parse("0123456789abcdef0123456789abcdef0123456g"));  // not hex
    EXPECT_EQ(message_of([] { git::parse_sha(" 0123"); }), "` 0123` is not a sha");
}

TEST(RedactUrl, NeverShowsAPassword) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://user:secret@github.com/a/b.git", "https://user:***@github.com/a/b.git"},
        {"https://ghp_token@github.com/a/b.git", "https://github.com/a/b.git"},
        {"ssh://git@host:22/x.git", "ssh://git@host:22/x.git"},
        {"ssh://me:pw@host/x", "ssh://me:***@host/x"},
        {"git@github.com:a/b.git", "git@github.com:a/b.git"},
        {"/srv/repo", "/srv/repo"},
        {"https://host/p@th", "https://host/p@th"},
        {"https://u:p@host", "https://u:***@host"},
    };
    for (const auto& c : cases) EXPECT_EQ(git::redact_url(c.in), c.out) << c.in;
}

TEST(Blocking, UnexpectedFailureReadsAsPanickedAndErrorsPassThrough) {
    try {
        git::blocking([]() -> int { throw std::runtime_error("boom"); });
        FAIL();
    } catch (const Error& e) {
        ASSERT_EQ(e.chain().size(), 2u);
        EXPECT_EQ(e.chain()[0], "a git task panicked");
        EXPECT_EQ(e.chain()[1], "boom");
    }
    try {
        git::blocking([] { throw git::Stale("refs/heads/x", std::nullopt); });
        FAIL();
    } catch (const git::Stale& e) {
        EXPECT_EQ(e.message(), "refs/heads/x was deleted meanwhile");
        EXPECT_EQ(e.debug(), "Stale { name: \"refs/heads/x\", now: None }");
    }
    EXPECT_EQ(git::blocking([] { return 7; }), 7);
}

TEST_F(GitCore, SetRefIsACompareAndSwap) {
    fs::path r = tmp / "r";
    testing::init_repo(r);
    std::string a = commit_file(r, "f", "1");
    std::string b = commit_file(r, "f", "2");
    std::string c = commit_file(r, "f", "3");
    git::Oid A = *git::Oid::parse(a), B = *git::Oid::parse(b), C = *git::Oid::parse(c);

    enum class Want { Ok, Stale, LibErr };
    struct Case {
        const char* what;
        std::function<void()> setup;  // runs git to shape refs/heads/x
        std::optional<git::Oid> expected;
        git::Oid next;
        Want want;
        std::string message;  // for Stale
        std::string after;    // refs/heads/x afterwards ("" absent, "sym" symbolic)
    };
    auto set_x = [&](const std::string& id) { return [&, id] { git(r, {"update-ref", "refs/heads/x", id}); }; };
    auto none = [] {};
    std::vector<Case> cases = {
        {"create when absent", none, std::nullopt, A, Want::Ok, "", a},
        {"create when present", set_x(b), std::nullopt, A, Want::Stale, "refs/heads/x moved to " + b + " meanwhile", b},
        {"move when expected", set_x(a), A, B, Want::Ok, "", b},
        {"move when moved", set_x(c), A, B, Want::Stale, "refs/heads/x moved to " + c + " meanwhile", c},
        {"move when deleted", none, A, B, Want::Stale, "refs/heads/x was deleted meanwhile", ""},
        {"already at the new value", set_x(b), A, B, Want::LibErr, "", b},
        {"became symbolic",
         [&] {
             git(r, {"symbolic-ref", "refs/heads/x", "refs/heads/main"});
         },
         A, B, Want::Stale, "refs/heads/x was deleted meanwhile", "sym"},
    };
    for (const auto& cs : cases) {
        git(r, {"update-ref", "--no-deref", "-d", "refs/heads/x"});
        cs.setup();
        git::Repository repo = git::open(r);
        try {
            git::gx::set_ref(repo.get(), "refs/heads/x", cs.next, cs.expected, "tolvo: test");
            EXPECT_EQ(cs.want, Want::Ok) << cs.what;
        } catch (const git::Stale& e) {
            EXPECT_EQ(cs.want, Want::Stale) << cs.what;
            EXPECT_EQ(e.message(), cs.message) << cs.what;
        } catch (const git::LibError& e) {
            EXPECT_EQ(cs.want, Want::LibErr) << cs.what << ": " << e.message();
        }
        if (cs.after == "sym") {
            EXPECT_EQ(git(r, {"symbolic-ref", "refs/heads/x"}), "refs/heads/main\n") << cs.what;
        } else {
            EXPECT_EQ(testing::git_result(r, {"rev-parse", "--verify", "-q", "refs/heads/x"}).out,
                      cs.after.empty() ? "" : cs.after + "\n")
                << cs.what;
        }
    }
    (void)C;
}

TEST_F(GitCore, SetRefWritesTolvoReflogsButNoneUnderRefsTolvo) {
    fs::path r = tmp / "r";
    testing::init_repo(r);
    git::Oid a = *git::Oid::parse(commit_file(r, "f", "1"));
    git::Repository repo = git::open(r);
    git::gx::set_ref(repo.get(), "refs/heads/side", a, std::nullopt, "tolvo: made it");
    git::gx::set_ref(repo.get(), "refs/tolvo/upstream/main", a, std::nullopt, "tolvo: mirror");
    EXPECT_EQ(git(r, {"reflog", "show", "--format=%gs", "refs/heads/side"}), "tolvo: made it\n");
    EXPECT_FALSE(fs::exists(r / ".git/logs/refs/tolvo/upstream/main"));
    EXPECT_THROW(git::gx::set_ref(repo.get(), "refs/heads/bad..name", a, std::nullopt, "x"), git::LibError);
    EXPECT_EQ(message_of([&] { git::set_ref(r, "refs/heads/y", std::string(39, 'a'), "", "m"); }),
              "`" + std::string(39, 'a') + "` is not a sha");
    EXPECT_FALSE(fs::exists(r / ".git/refs/heads/y"));
}

TEST_F(GitCore, ListRefsKeepsPrefixesOnComponentBoundaries) {
    fs::path r = tmp / "r";
    testing::init_repo(r);
    std::string a = commit_file(r, "f", "1");
    for (const char* ref : {"refs/heads/tolvo", "refs/heads/tolvox", "refs/remotes/origin/main", "refs/tags/v1"}) {
        git(r, {"update-ref", ref, a});
    }
    git(r, {"update-ref", "refs/heads/tolvo2/x", a});
    git(r, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
    git(r, {"pack-refs", "--all"});
    git(r, {"update-ref", "refs/heads/tolvo-loose", a});  // loose and packed refs alike

    git::Repository repo = git::open(r);
    auto names = [&](std::vector<std::string> patterns) {
        std::string out;
        for (const auto& e : git::gx::list_refs(repo.get(), patterns)) {
            EXPECT_EQ(e.id.hex(), a);
            out += e.name + " ";
        }
        return out;
    };
    EXPECT_EQ(names({"refs/heads/tolvo"}), "refs/heads/tolvo ");
    EXPECT_EQ(names({"refs/heads/"}),
              "refs/heads/main refs/heads/tolvo refs/heads/tolvo-loose refs/heads/tolvo2/x refs/heads/tolvox ");
    EXPECT_EQ(names({"refs/remotes/"}), "refs/remotes/origin/main ");
    EXPECT_EQ(names({"refs/heads/tolvo2", "refs/tags/v1"}), "refs/heads/tolvo2/x refs/tags/v1 ");
    EXPECT_EQ(names({"refs/heads/tolvo/"}), "");
    EXPECT_EQ(names({}), "");
}

TEST(ShortRefName, StripsTheCategory) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"refs/heads/main", "main"},
                 {"refs/tags/release", "release"},
                 {"refs/remotes/origin/main", "origin/main"},
                 {"refs/notes/commits", "notes/commits"},
                 {"HEAD", "HEAD"},
                 {"refs/heads/a/b", "a/b"}};
    for (const auto& c : cases) EXPECT_EQ(git::gx::short_ref_name(c.in), c.out) << c.in;
}

TEST_F(GitCore, RevisionsBranchesAndHistory) {
    fs::path r = tmp / "r";
    testing::init_repo(r, "trunk");
    git::Repository repo = git::open(r);
    EXPECT_EQ(git::gx::current_branch(repo.get()), "trunk");  // unborn
    std::string a = commit_file(r, "f", "1");
    std::string b = commit_file(r, "f", "2");
    git::Oid A = *git::Oid::parse(a), B = *git::Oid::parse(b);

    EXPECT_EQ(git::gx::rev_parse(repo.get(), "HEAD~1"), A);
    EXPECT_EQ(git::gx::rev_parse(repo.get(), "HEAD:f"), git::Oid::parse(rev(r, "HEAD:f")));
    EXPECT_FALSE(git::gx::rev_parse(repo.get(), "nope"));
    EXPECT_FALSE(git::gx::rev_parse(repo.get(), a + ".." + b));
    EXPECT_TRUE(git::gx::ref_exists(repo.get(), "refs/heads/trunk"));
    EXPECT_FALSE(git::gx::ref_exists(repo.get(), "refs/heads/main"));

    EXPECT_EQ(git::gx::count_commits(repo.get(), B, std::nullopt), 2u);
    EXPECT_EQ(git::gx::count_commits(repo.get(), B, A), 1u);
    EXPECT_EQ(git::gx::count_commits(repo.get(), B, B), 0u);

    EXPECT_TRUE(git::gx::is_ancestor(repo.get(), A, B));
    EXPECT_TRUE(git::gx::is_ancestor(repo.get(), B, B));
    EXPECT_FALSE(git::gx::is_ancestor(repo.get(), B, A));
    git(r, {"checkout", "-q", "--orphan", "other"});
    std::string u = commit_file(r, "g", "x");
    EXPECT_FALSE(git::gx::is_ancestor(repo.get(), A, *git::Oid::parse(u)));

    git(r, {"checkout", "-q", "--detach", a});
    EXPECT_FALSE(git::gx::current_branch(repo.get()));

    fs::create_directories(r / "sub/dir");
    EXPECT_EQ(git::rev_parse(r / "sub/dir", "HEAD"), a);  // found by discovery from inside
    EXPECT_EQ(git::rev_parse(r, "HEAD"), a);
    EXPECT_EQ(git::rev_parse(r, "nope"), "");
    EXPECT_EQ(git::rev_parse(tmp / "plain", "HEAD"), "");
}

TEST_F(GitCore, ReachableObjectsAndCopyObjects) {
    fs::path src = tmp / "src";
    testing::init_repo(src);
    commit_file(src, "a/x", "same");
    commit_file(src, "b/y", "same");  // the blob is shared with a/x
    std::string tip = commit_file(src, "c", "3");
    git(src, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", src.string(), "sub"});
    git(src, {"commit", "-q", "-m", "sub"});
    tip = rev(src, "HEAD");

    git::Repository s = git::open(src);
    git::Oid T = *git::Oid::parse(tip);
    std::vector<git::Oid> all = git::gx::reachable_objects(s.get(), {T}, {});
    std::string listed = git(src, {"rev-list", "--objects", "--no-object-names", tip});
    std::size_t expected = 0;
    for (char ch : listed) expected += ch == '\n';
    EXPECT_EQ(all.size(), expected);
    EXPECT_TRUE(git::gx::reachable_objects(s.get(), {T}, {T}).empty());
    // A have the repository lacks changes nothing.
    EXPECT_EQ(git::gx::reachable_objects(s.get(), {T}, {*git::Oid::parse(std::string(40, '1'))}).size(), expected);

    fs::path dst = tmp / "dst";
    testing::init_repo(dst);
    git::Repository d = git::open(dst);
    EXPECT_EQ(git::gx::copy_objects(s.get(), d.get(), T), expected);
    EXPECT_EQ(git(dst, {"cat-file", "-t", tip}), "commit\n");
    git(dst, {"update-ref", "refs/heads/main", tip});
    EXPECT_EQ(git::gx::copy_objects(s.get(), d.get(), T), 0u);
    git(dst, {"fsck", "--no-dangling", "--connectivity-only"});
}

TEST_F(GitCore, ReachableObjectsCompareNewTreesPathByPath) {
    fs::path src = tmp / "src";
    testing::init_repo(src);
    commit_file(src, "keep/deep/k", "kept\n");
    commit_file(src, "a/x", "1\n");
    const std::string have = commit_file(src, "old/o", "old\n");
    git(src, {"rm", "-q", "-r", "old"});
    commit_file(src, "a/x", "2\n");
    commit_file(src, "copy/k", "kept\n");  // held by the other side, but elsewhere
    commit_file(src, "back/o", "old\n");   // held by the other side under a path now gone
    const std::string tip = rev(src, "HEAD");

    git::Repository s = git::open(src);
    std::vector<std::string> ours;
    for (const git::Oid& id : git::gx::reachable_objects(s.get(), {*git::Oid::parse(tip)}, {*git::Oid::parse(have)}))
        ours.push_back(id.hex());
    std::sort(ours.begin(), ours.end());
    std::vector<std::string> gits;
    std::istringstream listed(git(src, {"rev-list", "--objects", "--no-object-names", tip, "^" + have}));
    for (std::string line; std::getline(listed, line);) gits.push_back(line);
    // git finds copy/ and back/ (trees and blobs) in the have's tree under other paths; a
    // path-by-path comparison sends them again. keep/, unchanged, is not listed.
    for (const char* path : {"HEAD:copy", "HEAD:copy/k", "HEAD:back", "HEAD:back/o"}) gits.push_back(rev(src, path));
    std::sort(gits.begin(), gits.end());
    EXPECT_EQ(ours, gits);
}

TEST_F(GitCore, ReadBlobAtGivesTextOrNothing) {
    fs::path r = tmp / "r";
    testing::init_repo(r);
    commit_file(r, "dir/f.txt", std::string("ok \xff end"));
    git::Repository repo = git::open(r);
    EXPECT_EQ(git::gx::read_blob_at(repo.get(), "HEAD", "dir/f.txt"), "ok \xEF\xBF\xBD end");
    EXPECT_FALSE(git::gx::read_blob_at(repo.get(), "HEAD", "dir"));
    EXPECT_FALSE(git::gx::read_blob_at(repo.get(), "HEAD", "missing"));
    EXPECT_FALSE(git::gx::read_blob_at(repo.get(), "nope", "dir/f.txt"));
}

TEST_F(GitCore, ChangedPathsListsEveryKindOfChangeOnce) {
    fs::path r = tmp / "r";
    testing::init_repo(r);
    commit_file(r, "keep", "k");
    commit_file(r, "gone", "g");
    commit_file(r, "both", "1");
    git::Repository repo = git::open(r);
    EXPECT_TRUE(git::gx::changed_paths(repo.get(), {}).empty());

    fs::remove(r / "gone");
    testing::write(r / "both", "2");
    git(r, {"add", "both"});
    testing::write(r / "both", "3");
    testing::write(r / "new/deep/file", "n");
    testing::write(r / ".gitignore", "ignored\n");
    testing::write(r / "ignored", "i");
    auto got = git::gx::changed_paths(repo.get(), {});
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{".gitignore", "both", "gone", "new/deep/file"}));
    EXPECT_EQ(git::gx::changed_paths(repo.get(), {"new"}), std::vector<std::string>{"new/deep/file"});
    EXPECT_TRUE(git::gx::changed_paths(repo.get(), {"nothing-here"}).empty());

    git(r, {"config", "status.showUntrackedFiles", "no"});
    got = git::gx::changed_paths(repo.get(), {});
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"both", "gone"}));
    git(r, {"config", "status.showUntrackedFiles", "sometimes"});
    EXPECT_THROW(git::gx::changed_paths(repo.get(), {}), git::LibError);
}

TEST_F(GitCore, WorktreeWithBranchFindsMainAndLinkedWorktrees) {
    fs::path r = tmp / "r";
    testing::init_repo(r);
    commit_file(r, "f", "1");
    git(r, {"branch", "side"});
    git(r, {"branch", "free"});
    git(r, {"worktree", "add", "-q", (tmp / "wt").string(), "side"});

    EXPECT_EQ(git::checked_out_at(r, "main"), fs::canonical(r));
    EXPECT_EQ(git::checked_out_at(tmp / "wt", "main"), fs::canonical(r));  // asked from the linked one
    EXPECT_EQ(git::checked_out_at(r, "side"), fs::canonical(tmp / "wt"));
    EXPECT_FALSE(git::checked_out_at(r, "free"));
    EXPECT_FALSE(git::checked_out_at(tmp / "plain", "main"));
    git(r, {"checkout", "-q", "--detach"});
    git(tmp / "wt", {"checkout", "-q", "--detach"});
    EXPECT_FALSE(git::checked_out_at(r, "main"));
    EXPECT_FALSE(git::checked_out_at(r, "side"));
}

TEST_F(GitCore, InitRepoNamesTheBranchAndRefusesAnExistingRepository) {
    fs::path r = tmp / "a/b/new";
    git::init_repo(r, "trunk");
    EXPECT_EQ(git(r, {"symbolic-ref", "HEAD"}), "refs/heads/trunk\n");
    EXPECT_THROW(git::init_repo(r, "main"), Error);
    EXPECT_THROW(git::init_repo(tmp / "bad", "no..dots"), Error);
    EXPECT_FALSE(fs::exists(tmp / "bad/.git"));
    EXPECT_FALSE(fs::exists(r / ".tolvo-init"));
}

// An `add` killed while libgit2 was making the repository must not leave a half-made .git
// holding config.lock: the repository is made aside and moved in whole, and what a killed
// attempt left aside is dropped by the next one.
TEST_F(GitCore, InitRepoMovesAWholeRepositoryIntoPlace) {
    const fs::path r = tmp / "fresh";
    testing::write(r / ".tolvo-init/.git/config.lock", "");
    testing::write(r / ".tolvo-init/.git/config", "[core]\n");
    git::init_repo(r, "main");
    EXPECT_FALSE(fs::exists(r / ".tolvo-init"));
    EXPECT_FALSE(fs::exists(r / ".git/config.lock"));
    EXPECT_EQ(git(r, {"symbolic-ref", "HEAD"}), "refs/heads/main\n");
    EXPECT_EQ(git(r, {"rev-parse", "--show-toplevel"}), fs::canonical(r).string() + "\n");
    git(r, {"config", "user.name", "Someone"});  // the person's own git still works there
}

// Which repository a folder lies inside without being its top, found the way git finds it.
TEST_F(GitCore, EnclosingRepositoryNamesTheTopAFolderLiesUnder) {
    const fs::path r = tmp / "r";
    testing::init_repo(r);
    commit_file(r, "pkg/deep/f", "1");
    git(r, {"worktree", "add", "-q", (tmp / "wt").string(), "-b", "side"});
    fs::create_directories(tmp / "wt/sub");
    git(tmp.path(), {"init", "-q", "--bare", (tmp / "bare.git").string()});
    fs::create_directories(tmp / "plain/sub");
    const fs::path top = fs::canonical(r);

    struct Case {
        std::string name;
        fs::path path;
        std::optional<fs::path> expected;
    };
    const std::vector<Case> cases = {
        {"the top itself", r, std::nullopt},
        {"the top, spelt with a slash", fs::path(r.string() + "/"), std::nullopt},
        {"a sub-folder", r / "pkg", top},
        {"a sub-folder reached through ..", r / "pkg/deep/..", top},
        {"a folder still to be made", r / "pkg/new/inner", top},
        {"inside the git directory", r / ".git/info", top},
        {"a linked worktree's top", tmp / "wt", std::nullopt},
        {"inside a linked worktree", tmp / "wt/sub", fs::canonical(tmp / "wt")},
        {"a bare repository", tmp / "bare.git", std::nullopt},
        {"inside a bare repository", tmp / "bare.git/hooks", fs::canonical(tmp / "bare.git")},
        {"in no repository", tmp / "plain/sub", std::nullopt},
        {"missing, in no repository", tmp / "plain/no/such", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(git::enclosing_repository(c.path), c.expected);
    }

    // Like git, the search stops at the directories GIT_CEILING_DIRECTORIES lists.
    ::setenv("GIT_CEILING_DIRECTORIES", (tmp / "elsewhere").string().append(":").append(r / "pkg").c_str(), 1);
    EXPECT_EQ(git::enclosing_repository(r / "pkg/deep"), std::nullopt);
    EXPECT_EQ(git::enclosing_repository(r / "pkg"), top);
    ::unsetenv("GIT_CEILING_DIRECTORIES");
    EXPECT_EQ(git::enclosing_repository(r / "pkg/deep"), top);
}

TEST(LocalPath, ClassifiesLocations) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    } cases[] = {
        {"file:///srv/repo.git", "/srv/repo.git"},
        {"file://srv/repo.git", "srv/repo.git"},
        {"https://github.com/a/b", std::nullopt},
        {"ssh://git@host/x", std::nullopt},
        {"C:\\work\\repo", "C:\\work\\repo"},
        {"C:/work/repo", "C:/work/repo"},
        {"C:repo", std::nullopt},
        {"git@github.com:a/b.git", std::nullopt},
        {"host:repo", std::nullopt},
        {"./a:b", "./a:b"},
        {"/srv/a:b", "/srv/a:b"},
        {"../repo", "../repo"},
        {"repo", "repo"},
        {"/srv/odd://name", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = git::net::local_path(c.in);
        if (c.out) {
            ASSERT_TRUE(got) << c.in;
            EXPECT_EQ(got->string(), *c.out) << c.in;
        } else {
            EXPECT_FALSE(got) << c.in;
        }
    }
}

TEST_F(GitCore, LocalCloneCopiesRefsBranchAndWorkTree) {
    fs::path src = tmp / "src";
    testing::init_repo(src);
    std::string main_tip = commit_file(src, "README", "hello\n");
    git(src, {"checkout", "-q", "-b", "feature/x"});
    std::string fx = commit_file(src, "x", "x");
    git(src, {"checkout", "-q", "main"});

    for (std::string source : {src.string(), "file://" + src.string()}) {
        fs::path dst = tmp / ("dst" + std::to_string(source.size()));
        fs::create_directories(dst);  // an empty destination is fine
        git::clone(source, dst);
        EXPECT_EQ(rev(dst, "refs/remotes/origin/main"), main_tip);
        EXPECT_EQ(rev(dst, "refs/remotes/origin/feature/x"), fx);
        EXPECT_EQ(git(dst, {"symbolic-ref", "refs/remotes/origin/HEAD"}), "refs/remotes/origin/main\n");
        EXPECT_EQ(git(dst, {"symbolic-ref", "HEAD"}), "refs/heads/main\n");
        EXPECT_EQ(rev(dst, "refs/heads/main"), main_tip);
        EXPECT_EQ(git(dst, {"config", "branch.main.remote"}), "origin\n");
        EXPECT_EQ(git(dst, {"config", "branch.main.merge"}), "refs/heads/main\n");
        EXPECT_EQ(git(dst, {"config", "remote.origin.url"}), src.string() + "\n");
        EXPECT_EQ(git(dst, {"config", "remote.origin.fetch"}), "+refs/heads/*:refs/remotes/origin/*\n");
        EXPECT_EQ(testing::read(dst / "README"), "hello\n");
        EXPECT_EQ(git(dst, {"status", "--porcelain"}), "");
        EXPECT_EQ(git(dst, {"reflog", "show", "--format=%gs", "refs/heads/main"}), "clone: from origin\n");
        EXPECT_EQ(git(dst, {"reflog", "show", "--format=%gs", "refs/remotes/origin/main"}), "clone\n");
    }
    // Object files are hard links to the source's.
    fs::path obj = fs::path(".git/objects") / main_tip.substr(0, 2) / main_tip.substr(2);
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat((src / obj).c_str(), &a), 0);
    ASSERT_EQ(::stat((tmp / ("dst" + std::to_string(src.string().size())) / obj).c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);

    testing::write(tmp / "full/file", "x");
    EXPECT_EQ(message_of([&] { git::clone(src.string(), tmp / "full"); }),
              "destination path '" + (tmp / "full").string() + "' already exists and is not an empty directory");
}

TEST_F(GitCore, LocalCloneOfDetachedAndUnbornSources) {
    fs::path det = tmp / "det";
    testing::init_repo(det);
    std::string a = commit_file(det, "f", "1");
    git(det, {"checkout", "-q", "--detach"});
    git::clone(det.string(), tmp / "d1");
    EXPECT_EQ(rev(tmp / "d1", "refs/remotes/origin/main"), a);
    EXPECT_EQ(testing::git_result(tmp / "d1", {"rev-parse", "-q", "--verify", "refs/heads/main"}).out, "");
    EXPECT_FALSE(testing::git_result(tmp / "d1", {"symbolic-ref", "refs/remotes/origin/HEAD"}).exit.success());
    EXPECT_FALSE(fs::exists(tmp / "d1/f"));

    fs::path unborn = tmp / "unborn";
    testing::init_repo(unborn, "dev");
    git::clone(unborn.string(), tmp / "d2");
    EXPECT_EQ(git(tmp / "d2", {"symbolic-ref", "HEAD"}), "refs/heads/dev\n");
    EXPECT_EQ(git(tmp / "d2", {"for-each-ref"}), "");

    // A plain directory inside a repository is not that repository.
    fs::create_directories(det / "plain");
    EXPECT_THROW(git::clone((det / "plain").string(), tmp / "d3"), Error);
    EXPECT_FALSE(fs::exists(tmp / "d3"));
}

}  // namespace
}  // namespace tolvo
