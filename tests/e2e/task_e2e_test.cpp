// `tolvo task` as a person runs it: file, list, edit and close a task in a temporary home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "git_fixture.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::read;
using testing::RunResult;

struct Home {
    testing::TempDir tmp;
    fs::path home = tmp.path() / "home";
    fs::path repo = tmp.path() / "repo";
    fs::path tasks = home / "tasks" / "web";

    Home() {
        testing::isolate_git(tmp.path());
        testing::init_repo(repo);
        testing::commit_file(repo, "README", "hi", "init");
        testing::write(home / "repos.toml", "[repos.web]\npath = \"" + repo.string() + "\"\n");
    }

    RunResult run(const std::vector<std::string>& args, std::optional<std::string> stdin_bytes = std::nullopt,
                  std::map<std::string, std::string> env = {}) const {
        testing::RunOptions o;
        o.env = std::move(env);
        o.env["TOLVO_HOME"] = home.string();
        o.env["HOME"] = tmp.path().string();
        o.stdin_bytes = std::move(stdin_bytes);
        return testing::run_tolvo(args, o);
    }
};

TEST(TaskE2E, NewListEditClose) {
    Home h;
    RunResult r = h.run({"task", "new", "web", "Fix the login", "--body-file", "-", "--kind", "bug", "--priority",
                         "2", "--label", "auth"},
                        "The form drops the password.\n");
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path file = h.tasks / "0001-fix-the-login.md";
    EXPECT_EQ(r.out, "filed 0001 — Fix the login\n  " + file.string() + "\n");
    EXPECT_NE(read(file).find("\n\nThe form drops the password.\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(h.home / "tasks" / "README.md"));

    r = h.run({"task", "new", "web", "Follow up", "--parent", "1", "--after", "1"});
    ASSERT_EQ(r.code, 0) << r.err;

    r = h.run({"task", "list", "web"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "0001  p2 open     bug      unknown     Fix the login\n"
              "0002  p3 open     chore    unknown       Follow up\n");

    // The editor gets a private copy and its change is saved.
    const fs::path editor = h.tmp.path() / "editor.sh";
    testing::write(editor, "#!/bin/sh\nsed -i 's/^effort: unknown/effort: small/' \"$1\"\n");
    ::chmod(editor.c_str(), 0755);
    r = h.run({"task", "edit", "web", "1"}, std::nullopt, {{"EDITOR", editor.string()}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "0001: updated — " + file.string() + "\n");
    EXPECT_NE(read(file).find("\neffort: small\n"), std::string::npos);

    r = h.run({"task", "edit", "web", "1", "--priority", "high"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: priority must be a number 1-4\n");

    r = h.run({"task", "close", "web", "1", "--note", "fixed in review"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "0001 → done\n");

    r = h.run({"task", "show", "web", "1"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, read(file));
    EXPECT_NE(r.out.find("\nstatus: done\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nnote: fixed in review\n"), std::string::npos);

    r = h.run({"task", "list", "web"});
    EXPECT_EQ(r.out, "0002  p3 open     chore    unknown     Follow up\n");
    r = h.run({"task", "tree", "web"});
    EXPECT_EQ(r.out, "0001  done     Fix the login\n  0002  open     Follow up  ← after 0001\n");
}

TEST(TaskE2E, RefusalsExitWithStatusOne) {
    Home h;
    RunResult r = h.run({"task", "list", "nope"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: no such repository `nope`\n");

    r = h.run({"task", "new", "web", "Orphan", "--parent", "7"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: no task `0007` in web\n");
    EXPECT_FALSE(fs::exists(h.tasks));

    r = h.run({"task", "new", "web", "Bad stdin", "--body-file", "-"}, std::string("caf\xe9"));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: reading the body from stdin: stream did not contain valid UTF-8\n");

    // Nothing committed under tasks/: the import says so and files nothing.
    r = h.run({"task", "import", "web"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "web: no committed tasks/ tree on main — nothing to import\n");
    EXPECT_FALSE(fs::exists(h.tasks));
}

}  // namespace
}  // namespace tolvo
