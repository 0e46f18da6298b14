// When a checkout may leave libgit2's filters off, and that a work checkout and a local clone
// write the files git writes, whether the repository asks for conversions or not.
#include "git/gx_checkout.hpp"

#include <git2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "git/gx.hpp"
#include "git/setup.hpp"
#include "git/repo.hpp"
#include "git/work.hpp"
#include "git/work_commit.hpp"
#include "git_fixture.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git;
using testing::write;

// What filter_asker says of the repository at `dir`.
std::optional<std::string> asker_of(const fs::path& dir) {
    git::Repository repo = git::open(dir);
    std::optional<const char*> asker = git::gx::filter_asker(repo.get());
    // The answer is copied into a string before `repo` goes out of scope, so callers never depend
    // on how long the pointer stays valid.
    if (!asker) return std::nullopt;
    return std::string(*asker);
}

// Every entry below `root` but .git: a directory as "dir", a link as "link <target>", a file
// as "file" or "exec" followed by its bytes.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).generic_string();
        // Skips .git whether it is a directory or a file. The comparison is against the whole
        // relative path, so a .git further down would still be listed.
        if (rel == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        // Links have to be tested first, because is_directory() follows them and would record a
        // link to a directory as "dir".
        if (it->is_symlink()) {
            out[rel] = "link " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out[rel] = "dir";
        } else {
            // Of the mode only the owner's execute bit counts, so trees written under different
            // umasks still compare equal.
            out[rel] = (testing::mode_of(it->path()) & S_IXUSR ? "exec " : "file ") + testing::read(it->path());
        }
    }
    return out;
}

class CheckoutFilters : public testing::GitTest {
protected:
    // A repository whose files take every form a conversion could touch.
    fs::path source(const std::string& name) {
        const fs::path s = tmp / name;
        testing::init_repo(s);
        write(s / "lf.txt", "one\ntwo\n");
        write(s / "crlf.txt", "one\r\ntwo\r\n");
        write(s / "mixed.txt", "one\r\ntwo\nthree");
        write(s / "id.c", "/* $Id$ */\nint x;\n");
        // The explicit length is needed because the first byte is NUL: built from the literal
        // alone, the string would be empty. The six bytes are NUL, CR, LF, 0x01, 0xff and LF.
        write(s / "bin.dat", std::string("\0\r\n\x01\xff\n", 6));
        write(s / "empty", "");
        write(s / "run.sh", "#!/bin/sh\necho hi\n");
        // Set before `git add`, so the executable mode is committed and a checkout has to
        // reproduce it.
        fs::permissions(s / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
        write(s / "sub/deep/x.txt", "x\ny\n");
        fs::create_symlink("sub/deep/x.txt", s / "link");
        git(s, {"add", "-A"});
        git(s, {"commit", "-q", "-m", "files"});
        return s;
    }
};

TEST_F(CheckoutFilters, WhatAsksForConversions) {
    struct Case {
        std::string name;
        // Changes one setting after the repository has its commit. The last two cases ignore the
        // path and write under `tmp`, outside the repository.
        std::function<void(const fs::path&)> ask;
        std::optional<std::string> asker;
    };
    const std::vector<Case> cases{
        {"nothing", [](const fs::path&) {}, std::nullopt},
        {"info", [](const fs::path& r) { write(r / ".git/info/attributes", "* text\n"); }, "info/attributes"},
        {"autocrlf",
         [](const fs::path& r) {
             git(r, {"config", "core.autocrlf", "true"});
         },
         "core.autocrlf"},
        {"input",
         [](const fs::path& r) {
             git(r, {"config", "core.autocrlf", "input"});
         },
         "core.autocrlf"},
        {"autocrlf-off",
         [](const fs::path& r) {
             // An explicit false counts the same as no setting, whereas core.eol below is reported
             // even when its value is lf.
             git(r, {"config", "core.autocrlf", "false"});
         },
         std::nullopt},
        {"eol",
         [](const fs::path& r) {
             git(r, {"config", "core.eol", "lf"});
         },
         "core.eol"},
        {"driver",
         [](const fs::path& r) {
             // No attribute assigns this driver to a path, so the setting by itself has to be
             // enough to be reported.
             git(r, {"config", "filter.lfs.smudge", "git-lfs smudge %f"});
         },
         "a filter setting"},
        {"attributes-file",
         [](const fs::path& r) {
             // The case doesn't create ~/attrs: what gets reported is the setting, not the
             // contents of a file.
             git(r, {"config", "core.attributesFile", "~/attrs"});
         },
         "core.attributesFile"},
        {"user", [this](const fs::path&) { write(tmp / "no-xdg/attributes", "* text\n"); },
         "the per-user attributes file"},
        {"system", [this](const fs::path&) { write(tmp / "no-system/gitattributes", "* text\n"); },
         "the system attributes file"},
    };
    for (const Case& c : cases) {
        const fs::path r = tmp / c.name;
        testing::init_repo(r);
        commit_file(r, "a/b/file.txt", "text\n");
        c.ask(r);
        EXPECT_EQ(asker_of(r), c.asker) << c.name;
        // These two files are shared by all cases, so one left behind would still be there for the
        // next repository. Removing a file that doesn't exist is not an error, which lets every
        // case run both lines.
        fs::remove(tmp / "no-xdg/attributes");
        fs::remove(tmp / "no-system/gitattributes");
    }
}

TEST_F(CheckoutFilters, WorkCheckoutsAndLocalClonesWriteWhatGitWrites) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> ask;
        bool converts;  // git's checkout writes some file otherwise than its blob
    };
    // Each converting case changes at least one file from source(). With eol=crlf, for instance,
    // the LF endings of sub/deep/x.txt become CRLF and its 4 bytes grow to 6. The nested case
    // reaches that file alone, through attributes that lie beside it rather than at the root. With
    // ident, the $Id$ in id.c is expanded to include the blob's id.
    const std::vector<Case> cases{
        {"plain", [](const fs::path&) {}, false},
        {"crlf", [](const fs::path& s) { commit_file(s, ".gitattributes", "*.txt text eol=crlf\n"); }, true},
        {"nested", [](const fs::path& s) { commit_file(s, "sub/deep/.gitattributes", "*.txt text eol=crlf\n"); }, true},
        {"ident", [](const fs::path& s) { commit_file(s, ".gitattributes", "*.c ident\n"); }, true},
        {"autocrlf",
         [this](const fs::path&) {
             git(tmp.path(), {"config", "--global", "core.autocrlf", "true"});
         },
         true},
    };
    for (const Case& c : cases) {
        // The files are committed before the case asks for anything. Under core.autocrlf=true,
        // `git add` would turn the CRLF of crlf.txt into LF, and the blobs would no longer hold
        // the bytes written.
        const fs::path s = source(c.name);
        c.ask(s);
        const fs::path by_git = tmp / (c.name + "-git");
        // Git's own clone is the reference that both checkouts below are compared with, so no
        // converted bytes are spelled out here.
        git(tmp.path(), {"clone", "-q", "--shared", s.string(), by_git.string()});
        const auto expected = tree_of(by_git);
        // The source's own files are the blobs' bytes: it was never checked out anew.
        EXPECT_EQ(expected != tree_of(s), c.converts) << c.name;

        git::work::make_work_checkout(s, tmp / (c.name + "-work"), "tolvo", "HEAD");
        EXPECT_EQ(tree_of(tmp / (c.name + "-work")), expected) << c.name;
        git::clone(s.string(), tmp / (c.name + "-clone"));
        EXPECT_EQ(tree_of(tmp / (c.name + "-clone")), expected) << c.name;
        // The global setting outlives the case's repository and would affect the `git add` of any
        // case placed after it. Where the key was never set, git exits with an error, so the
        // result is ignored.
        testing::git_result(tmp.path(), {"config", "--global", "--unset-all", "core.autocrlf"});
    }
}

TEST_F(CheckoutFilters, ObjectChecksComeBackWithTheLastHolder) {
    const fs::path r = tmp / "r";
    testing::init_repo(r);
    commit_file(r, "f", "1\n");
    git::Repository repo = git::open(r);
    git_oid missing;
    git::check(git_oid_fromstr(&missing, std::string(40, '1').c_str()));
    // Tries to point a branch at an id the repository lacks, which libgit2 refuses while it checks
    // that objects exist. The 1 forces the update, so a branch left by an earlier success doesn't
    // make a later attempt fail for another reason. Clearing the error keeps an expected refusal
    // from lingering.
    const auto points_at_missing = [&] {
        git_reference* ref = nullptr;
        const int rc = git_reference_create(&ref, repo.get(), "refs/heads/x", &missing, 1, nullptr);
        git_reference_free(ref);
        git_error_clear();
        return rc == 0;
    };
    EXPECT_FALSE(points_at_missing());
    {
        const git::gx::TrustedObjects outer;
        {
            // Ending this inner scope must not bring the checks back: a destructor that simply
            // switched them on would fail the expectation after it.
            const git::gx::TrustedObjects inner;
            EXPECT_TRUE(points_at_missing());
        }
        EXPECT_TRUE(points_at_missing());  // the outer holder still trusts
    }
    EXPECT_FALSE(points_at_missing());
    // Whatever the checkout does about the checks while it runs, they must be on again once it
    // returns.
    git::work::make_work_checkout(r, tmp / "w", "tolvo", "HEAD");
    EXPECT_FALSE(points_at_missing());
}

TEST_F(CheckoutFilters, PackWindowsComeBackWithTheLastStreamedReader) {
    // Both limits are settings of the whole process, not of one repository, so a reader that
    // failed to restore them would affect every later pack read. Returning them as a pair lets one
    // comparison cover both.
    const auto windows = [] {
        std::size_t size = 0;
        std::size_t mapped = 0;
        git_libgit2_opts(GIT_OPT_GET_MWINDOW_SIZE, &size);
        git_libgit2_opts(GIT_OPT_GET_MWINDOW_MAPPED_LIMIT, &mapped);
        return std::pair{size, mapped};
    };
    // Runs before the first reading, so that anything initialization sets is part of the baseline.
    git::init();
    const auto before = windows();
    {
        const git::gx::StreamedReads outer;
        const auto streamed = windows();
        // Both limits must really drop. If they stayed equal to `before`, the later comparisons
        // couldn't tell a restored limit from one that was never changed.
        EXPECT_LT(streamed.first, before.first);
        EXPECT_LT(streamed.second, before.second);
        { const git::gx::StreamedReads inner; }
        EXPECT_EQ(windows(), streamed);  // the outer reader still streams
    }
    EXPECT_EQ(windows(), before);

    // A work checkout and a sweep each put them back too, also when they fail.
    const fs::path r = tmp / "r";
    testing::init_repo(r);
    commit_file(r, "f", "1\n");
    git::work::make_work_checkout(r, tmp / "w", "tolvo", "HEAD");
    EXPECT_EQ(windows(), before);
    // The start doesn't resolve, so the call leaves by an exception and the limits have to be
    // restored on that path too.
    EXPECT_THROW(git::work::make_work_checkout(r, tmp / "v", "tolvo", "no-such-start"), Error);
    EXPECT_EQ(windows(), before);
    // Gives commit_all a change to record, so it returns true after a real commit rather than
    // stopping with nothing to do.
    testing::write(tmp / "w/f", "2\n");
    EXPECT_TRUE(git::work::commit_all(tmp / "w", "two"));
    EXPECT_EQ(windows(), before);
}

}  // namespace
}  // namespace tolvo
