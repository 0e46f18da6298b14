// Repository configuration: the whole-file writer, reads by level, origin settings, where
// hooks live, and the small set-up operations built on them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "git/doctor.hpp"
#include "git/gx.hpp"
#include "git/gx_config.hpp"
#include "git/liberror.hpp"
#include "git/repo.hpp"
#include "git/setup.hpp"
#include "git_fixture.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git;
using testing::mode_of;
using testing::read;
using testing::rev;

// The tests treat `tmp/.gitconfig` as the user level and `tmp/r/.git/config` as the repository's
// own file. gtest builds a new fixture object for each test, and SetUp initialises the repository
// before the body runs, so a test may edit its config freely.
class GitConfig : public testing::GitTest {
protected:
    void SetUp() override { testing::init_repo(repo); }
    fs::path config() const { return repo / ".git/config"; }
    // Initialised from `tmp`, which the base class owns; base members are constructed first, so
    // the path is ready by the time SetUp uses it.
    fs::path repo = tmp / "r";
};

TEST_F(GitConfig, WriteAddsThenReplacesAndKeepsTheRestByteForByte) {
    // These are shapes that a writer which parses and prints the file again would lose: a comment
    // line, a trailing comment, a padded section header and space indentation.
    std::string extra =
        "# a comment the person wrote\n"
        "[alias]\n"
        "\tco = checkout ; trailing comment\n"
        "  [user]   \n"
        "    name = Someone\n";
    // The text is added to what is already in the file, and `before` is read afterwards, so the
    // comparisons below cover the initial lines as well.
    testing::write(config(), read(config()) + extra);
    const std::string before = read(config());
    ::chmod(config().c_str(), 0640);

    // There is no `[tolvo]` section yet, so the header and the key go at the very end and every
    // earlier byte stays.
    git::set_config(repo, "tolvo.defaultBranch", "main");
    EXPECT_EQ(read(config()), before + "[tolvo]\n\tdefaultBranch = main\n");
    // The key now exists, so its value is changed in place. A second `defaultBranch` line or a
    // second `[tolvo]` header would break this equality.
    git::set_config(repo, "tolvo.defaultBranch", "dev");
    EXPECT_EQ(read(config()), before + "[tolvo]\n\tdefaultBranch = dev\n");
    // This key sits in the middle of the file, so the write has to change a line with text before
    // and after it. The checks look for the new line and for the comment above it.
    git::set_config(repo, "alias.co", "switch");
    EXPECT_NE(read(config()).find("\tco = switch\n"), std::string::npos);
    EXPECT_NE(read(config()).find("# a comment the person wrote\n"), std::string::npos);

    // The mode was set before the first write and must outlast all three. A writer that swaps in a
    // new file has to carry the mode over, or the file falls back to the umask default.
    EXPECT_EQ(mode_of(config()), 0640u);
    EXPECT_FALSE(fs::exists(repo / ".git/config.tolvo-tmp"));
    EXPECT_FALSE(fs::exists(repo / ".git/config.lock"));
    // Reading through git itself shows that the file still parses and that git sees the last value
    // written.
    EXPECT_EQ(git(repo, {"config", "tolvo.defaultBranch"}), "dev\n");
}

TEST_F(GitConfig, RefusedWritesLeaveTheFileAlone) {
    struct Case {
        const char* what;
        std::string file;  // config content ("" keeps git's own)
        bool make_lock;
        const char* key;
    };
    // Three separate reasons to refuse: the current file cannot be parsed, the key has no section
    // part, and someone else holds `config.lock`.
    std::vector<Case> cases = {
        {"syntax error", "[core\n\tbare = false\n", false, "tolvo.defaultBranch"},
        {"invalid key", "", false, "no-dot-key"},
        {"held lock", "", true, "tolvo.defaultBranch"},
    };
    for (const auto& c : cases) {
        if (!c.file.empty()) testing::write(config(), c.file);
        if (c.make_lock) testing::write(repo / ".git/config.lock", "someone else\n");
        // Read after the case has done its damage, so in the first case the broken text is itself
        // what must survive.
        const std::string before = read(config());
        EXPECT_THROW(git::set_config(repo, c.key, "main"), Error) << c.what;
        EXPECT_EQ(read(config()), before) << c.what;
        EXPECT_FALSE(fs::exists(repo / ".git/config.tolvo-tmp")) << c.what;
        if (c.make_lock) {
            // Another process's lock is never taken away from it.
            EXPECT_EQ(read(repo / ".git/config.lock"), "someone else\n");
            fs::remove(repo / ".git/config.lock");
        }
        // The first case leaves a config that git cannot parse, so the file is removed before the
        // repository is initialised again.
        fs::remove(config());
        testing::init_repo(repo);  // fresh config for the next case
    }
}

// A lock left by a killed process blocks every later `git config` of the person's: the error
// must name it and say when it is safe to remove, as git does.
TEST_F(GitConfig, AFoundLockIsNamedWithTheWayOut) {
    // An empty lock counts as held: its existence matters, not what it contains.
    const fs::path lock = repo / ".git/config.lock";
    testing::write(lock, "");
    const std::string before = read(config());
    // The whole message is compared. The lock's path appears twice, once to say what was found and
    // once in the advice to remove it.
    EXPECT_EQ(testing::message_of([&] { git::set_config(repo, "tolvo.defaultBranch", "main"); }),
              lock.string() +
                  " exists: another git process seems to be running in this repository — if none "
                  "is, remove " +
                  lock.string() + " and re-run");
    EXPECT_EQ(read(config()), before);
    // The error only names the lock; deleting it is left to the person, who can tell whether a git
    // process is still running.
    EXPECT_TRUE(fs::exists(lock));
}

// A lock libgit2 left on our private copy when an earlier write was killed does not stop the
// next one.
TEST_F(GitConfig, LeftoversOfAKilledWriteDoNotBlockTheNext) {
    // libgit2 locks a file by creating its path plus `.lock`, so these are the private copy and
    // the lock on that copy. Neither is `config.lock`, the one shared with git, which does stop a
    // write.
    testing::write(repo / ".git/config.tolvo-tmp", "[core]\n");
    testing::write(repo / ".git/config.tolvo-tmp.lock", "[core]\n");
    git::set_config(repo, "receive.autogc", "false");
    EXPECT_EQ(git(repo, {"config", "receive.autogc"}), "false\n");
    EXPECT_FALSE(fs::exists(repo / ".git/config.tolvo-tmp"));
    EXPECT_FALSE(fs::exists(repo / ".git/config.tolvo-tmp.lock"));
    EXPECT_FALSE(fs::exists(repo / ".git/config.lock"));
}

TEST_F(GitConfig, LeftoverTemporaryIsOverwrittenAndWorktreesShareTheFile) {
    // The junk is not valid config, so the write can succeed only if the leftover is replaced
    // rather than parsed or added to.
    testing::write(repo / ".git/config.tolvo-tmp", "junk [[[\n");
    git::set_config(repo, "receive.autogc", "false");
    EXPECT_FALSE(fs::exists(repo / ".git/config.tolvo-tmp"));
    EXPECT_EQ(git(repo, {"config", "receive.autogc"}), "false\n");

    // `git worktree add` needs a commit to start the new branch from.
    commit_file(repo, "f", "1");
    git(repo, {"worktree", "add", "-q", "-b", "side", (tmp / "wt").string()});
    // In a linked worktree `.git` is a file pointing to the main repository, so the writer has to
    // find the shared config from there. The value is then looked for in the main repository's
    // file.
    git::set_config(tmp / "wt", "receive.denyCurrentBranch", "refuse");
    EXPECT_NE(read(config()).find("denyCurrentBranch = refuse"), std::string::npos);
}

TEST_F(GitConfig, OwnFileReadsPassOverTheUserLevel) {
    testing::write(tmp / ".gitconfig", read(tmp / ".gitconfig") + "[tolvo]\n\tdefaultBranch = global\n");
    // Opened once and kept for the whole test, so the later reads also show that this handle sees
    // values which separate git processes wrote after it was opened.
    git::Repository r = git::open(repo);
    // With the key set only at user level, `config_string` finds it while `config_get` comes back
    // empty.
    EXPECT_EQ(git::gx::config_string(r.get(), "tolvo.defaultBranch"), "global");
    EXPECT_FALSE(git::gx::config_get(r.get(), "tolvo.defaultBranch"));
    // A malformed key reads as absent instead of throwing, unlike the writer, which refuses one.
    EXPECT_FALSE(git::gx::config_get(r.get(), "not a key"));
    // Two values for one key: both readers give the last one, as git does, and `config_string` now
    // prefers the repository's value to the user's.
    git(repo, {"config", "--add", "tolvo.defaultBranch", "first"});
    git(repo, {"config", "--add", "tolvo.defaultBranch", "last"});
    EXPECT_EQ(git::gx::config_get(r.get(), "tolvo.defaultBranch"), "last");
    EXPECT_EQ(git::gx::config_string(r.get(), "tolvo.defaultBranch"), "last");
}

TEST_F(GitConfig, EnsureOriginWritesTheFetchMappingOnlyForANewOrigin) {
    git::ensure_origin(repo, "https://example.com/a.git");
    EXPECT_EQ(git(repo, {"config", "--get-all", "remote.origin.fetch"}), "+refs/heads/*:refs/remotes/origin/*\n");
    // A narrower mapping stands for one the person chose. The next call may change the URL but
    // must not widen the mapping or add a second one; `--get-all` would show an extra line.
    git(repo, {"config", "--replace-all", "remote.origin.fetch", "+refs/heads/main:refs/remotes/origin/main"});
    git::ensure_origin(repo, "https://example.com/b.git");
    EXPECT_EQ(git(repo, {"config", "remote.origin.url"}), "https://example.com/b.git\n");
    EXPECT_EQ(git(repo, {"config", "--get-all", "remote.origin.fetch"}), "+refs/heads/main:refs/remotes/origin/main\n");
}

TEST_F(GitConfig, OriginUrlIsTrimmedAndAbsentWhenBlankMissingOrNoRepository) {
    EXPECT_FALSE(git::origin_url(repo));
    // `tmp/plain` was never created, and the answer is still an empty optional, not an exception.
    EXPECT_FALSE(git::origin_url(tmp / "plain"));
    git(repo, {"config", "remote.origin.url", "   "});
    EXPECT_FALSE(git::origin_url(repo));
    git(repo, {"config", "remote.origin.url", " https://example.com/x.git "});
    EXPECT_EQ(git::origin_url(repo), "https://example.com/x.git");
    // Asked from a subdirectory, the lookup climbs to the repository that contains it.
    fs::create_directories(repo / "deep/dir");
    EXPECT_EQ(git::origin_url(repo / "deep/dir"), "https://example.com/x.git");
}

TEST_F(GitConfig, HooksDirFollowsCoreHooksPath) {
    // Canonical, because the expected paths are resolved ones and the temporary directory may be
    // reached through a symlink.
    fs::path common = fs::canonical(repo / ".git");
    EXPECT_EQ(git::hooks_dir(repo), common / "hooks");

    commit_file(repo, "f", "1");
    git(repo, {"worktree", "add", "-q", "-b", "side", (tmp / "wt").string()});
    EXPECT_EQ(git::hooks_dir(tmp / "wt"), common / "hooks");
    EXPECT_EQ(git::common_dir(tmp / "wt"), common);

    // An absolute path is returned as written; the `..` in it is not folded away.
    git(repo, {"config", "core.hooksPath", "/abs/hooks/../x"});
    EXPECT_EQ(git::hooks_dir(repo), fs::path("/abs/hooks/../x"));

    // A relative path counts from the top of the working tree, not from the directory asked about,
    // so `repo` and `repo/tools` give the same answer.
    git(repo, {"config", "core.hooksPath", "tools/hooks"});
    fs::create_directories(repo / "tools/hooks");
    EXPECT_EQ(git::hooks_dir(repo), fs::canonical(repo) / "tools/hooks");
    EXPECT_EQ(git::hooks_dir(repo / "tools"), fs::canonical(repo) / "tools/hooks");

    git(repo, {"config", "core.hooksPath", "~/my-hooks"});
    ::unsetenv("HOME");
    ::setenv("USERPROFILE", (tmp / "profile").c_str(), 1);
    // With HOME unset, `~` expands through USERPROFILE. HOME is put back straight afterwards
    // because the git commands below run in the same environment.
    EXPECT_EQ(git::hooks_dir(repo), tmp / "profile" / "my-hooks");
    ::setenv("HOME", tmp.path().c_str(), 1);
    ::unsetenv("USERPROFILE");

    // A bare repository has no working tree, so a relative path counts from the repository
    // directory itself.
    fs::path bare = tmp / "bare.git";
    git(tmp.path(), {"init", "-q", "--bare", bare.string()});
    git(bare, {"config", "core.hooksPath", "hk"});
    fs::create_directories(bare / "hk");
    EXPECT_EQ(git::hooks_dir(bare), fs::canonical(bare) / "hk");

    try {
        git::hooks_dir(tmp / "plain");
        FAIL();
    } catch (const Error& e) {
        // The front of the chain is the outermost context: what was being asked, and of which
        // directory.
        EXPECT_EQ(e.chain().front(), "asking git where hooks live in " + (tmp / "plain").string());
    }
    EXPECT_THROW(git::common_dir(tmp / "plain"), Error);
}

TEST_F(GitConfig, SetOriginHeadOnlyWhenTrackingRefExistsAndHeadDoesNot) {
    std::string a = commit_file(repo, "f", "1");
    git::set_origin_head(repo, "main");  // no refs/remotes/origin/main: nothing
    // `git_result` is used because this command is expected to fail; its exit status is the
    // answer.
    EXPECT_FALSE(testing::git_result(repo, {"symbolic-ref", "refs/remotes/origin/HEAD"}).exit.success());

    // `update-ref` creates the tracking refs directly, so no remote or fetch is needed.
    git(repo, {"update-ref", "refs/remotes/origin/main", a});
    git(repo, {"update-ref", "refs/remotes/origin/dev", a});
    git::set_origin_head(repo, "main");
    EXPECT_EQ(git(repo, {"symbolic-ref", "refs/remotes/origin/HEAD"}), "refs/remotes/origin/main\n");
    git::set_origin_head(repo, "dev");  // an existing origin/HEAD is never changed
    EXPECT_EQ(git(repo, {"symbolic-ref", "refs/remotes/origin/HEAD"}), "refs/remotes/origin/main\n");
}

TEST_F(GitConfig, CopyBranchCarriesObjectsAndRefusesToOverwrite) {
    fs::path dst = tmp / "dst";
    // The destination starts without the source's commit, so creating the ref there is not enough:
    // the objects behind it have to be copied too.
    testing::init_repo(dst);
    std::string tip = commit_file(repo, "f", "1");
    git(repo, {"branch", "feature"});

    git::copy_branch(repo, dst, "feature");
    EXPECT_EQ(rev(dst, "refs/heads/feature"), tip);
    EXPECT_EQ(git(dst, {"reflog", "show", "--format=%gs", "refs/heads/feature"}),
              "tolvo: copied from " + repo.string() + "\n");

    try {
        git::copy_branch(repo, dst, "missing");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "no `missing` in " + repo.string());
    }

    // `main2` exists on both sides at different commits. The copy must fail with `Stale`, quoting
    // the commit found in the destination, and leave that branch where it was.
    std::string other = commit_file(dst, "g", "2");
    git(dst, {"branch", "main2"});
    git(repo, {"branch", "main2"});
    try {
        git::copy_branch(repo, dst, "main2");
        FAIL();
    } catch (const git::Stale& e) {
        EXPECT_EQ(e.message(), "refs/heads/main2 moved to " + other + " meanwhile");
    }
    EXPECT_EQ(rev(dst, "refs/heads/main2"), other);
}

TEST_F(GitConfig, DoctorProbeReadsOwnFileAndTolvoDirBranches) {
    std::string a = commit_file(repo, "f", "1");
    testing::write(tmp / ".gitconfig", read(tmp / ".gitconfig") + "[tolvo]\n\tdefaultBranch = global\n");
    // A branch named exactly `tolvo` is not a branch under `tolvo/`, so the flag stays false.
    git(repo, {"branch", "tolvo"});
    git::DoctorProbe p = git::doctor_probe(repo);
    EXPECT_EQ(p.default_branch, "");
    EXPECT_EQ(p.autogc, "");
    EXPECT_FALSE(p.has_tolvo_dir_branches);

    // Deleted first because git cannot hold `refs/heads/tolvo` and `refs/heads/tolvo/x` at once:
    // one needs a file where the other needs a directory.
    git(repo, {"branch", "-D", "tolvo"});
    git(repo, {"branch", "tolvo/x"});
    git(repo, {"config", "tolvo.defaultBranch", " trunk "});
    git(repo, {"config", "receive.autogc", "false"});
    p = git::doctor_probe(repo);
    // The probe hands back the raw value with its blanks, unlike `origin_url`, which trims.
    EXPECT_EQ(p.default_branch, " trunk ");
    EXPECT_EQ(p.autogc, "false");
    EXPECT_TRUE(p.has_tolvo_dir_branches);
    (void)a;
}

}  // namespace
}  // namespace tolvo
