/*
 * Checks what deregistering a repository removes, keeps and prints, against a git checkout and a
 * home directory made for the test. A dry run lists the plan and writes nothing. A real run takes
 * the stanza out of `operator.toml`, then the memory file, then the registry entry and last the
 * hook, so a failure in the early steps leaves the repository registered and the command can be
 * repeated. The workspace object carries the registry from call to call, so a repository forgotten
 * in a test has to be entered again before its next use.
 */
#include "frame/forget_cmd.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "config/workspace.hpp"
#include "git/hook.hpp"
#include "git/setup.hpp"
#include "git_fixture.hpp"
#include "records/record.hpp"
#include "records/record_dir.hpp"
#include "support/processes.hpp"
#include "support/testenv.hpp"

namespace tolvo::forget {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git;
using testing::message_of;
using testing::read;
using testing::write;

// The comment right above `[repos.web]` belongs to the stanza and goes with it; the closing one is
// set off by a blank line and stays.
const char* kOperator =
    "# my operator\n[loop]\nenabled = true\n\n# the api\n[repos.api]\nloop = true  # keep me\n\n"
    "# the web site\n[repos.web]\nloop = true\ngate = \"make test\"\n\n# closing words\n";

class Forget : public testing::GitTest {
protected:
    void SetUp() override {
        fs::create_directories(home);
        testing::init_repo(co);
        commit_file(co, "README", "hello\n");
        git::record_default_branch(co, "main");
        ws.home = home;
        ws.registry.repos["web"] = workspace::RepoEntry{co.string()};
        ws.registry.repos["api"] = workspace::RepoEntry{(tmp / "api").string()};
        // Saved as well, because the tests read `repos.toml` back from disk to see what is left.
        ws.save_registry();
    }
    std::string forget(std::string_view name, bool dry_run) {
        std::ostringstream out;
        command(ws, name, dry_run, out);
        return out.str();
    }
    fs::path home = tmp / "home";
    fs::path co = tmp / "co/web";
    workspace::Workspace ws;
};

TEST_F(Forget, DryRunListsWhatGoesAndWhatStaysAndChangesNothing) {
    // With no stanza, memory or hook there is just the registry entry to remove, and things that
    // are absent get no line.
    EXPECT_EQ(forget("web", true),
              "forget `web` — nothing was written:\n"
              "  registry     repos.toml — the entry\n"
              "  kept         " +
                  co.string() + " — untouched\n");

    ASSERT_TRUE(git::install_pre_receive_hook(co, "main").installed);
    write(home / "operator.toml", kOperator);
    write(home / "memory/web.json", "{}");
    write(home / "tasks/web/a.md", "x");
    write(home / "tasks/web/b.md", "x");
    // Not an .md file, so the count of task files stays at 2.
    write(home / "tasks/web/notes.txt", "x");
    fs::create_directories(record::run_dir(home, "0123456789abcdef"));
    fs::create_directories(record::run_dir(home, "0123456789abcde0"));
    record::RunRecord::create("0123456789abcdef", "web", RunMode::Prompt, "p", "g", "m")
        .save(record::run_dir(home, "0123456789abcdef"));
    // `webx` merely begins with `web`; records are matched by the whole name, so 1 is counted.
    record::RunRecord::create("0123456789abcde0", "webx", RunMode::Prompt, "p", "g", "m")
        .save(record::run_dir(home, "0123456789abcde0"));
    // `tolvo` starts at the README commit. `main` then gains `x`, `morv/run-1` grows from there
    // with `y`, and the reset takes `x` off `main` again. After `z` on `tolvo` both branches hold
    // commits that `main` lacks, which gives the 2 unmerged.
    git(co, {"branch", "tolvo"});
    commit_file(co, "x", "1");
    git(co, {"checkout", "-q", "-b", "morv/run-1"});
    commit_file(co, "y", "1");
    git(co, {"checkout", "-q", "main"});
    git(co, {"reset", "-q", "--hard", "HEAD~1"});
    git(co, {"checkout", "-q", "tolvo"});
    commit_file(co, "z", "1");
    git(co, {"checkout", "-q", "main"});

    const std::string before = read(home / "repos.toml");
    EXPECT_EQ(forget("web", true),
              "forget `web` — nothing was written:\n"
              "  registry     repos.toml — the entry\n"
              "  config       operator.toml — [repos.web]\n"
              "  memory       memory/web.json — attempts, pending branches\n"
              "  hook         the pre-receive protecting the default branch\n"
              "  kept         " +
                  co.string() +
                  " — untouched\n"
                  "  kept         1 run record(s) — history, not registry\n"
                  "  kept         tasks/web — 2 task file(s), the work list\n"
                  "  ⚠ 2 run branch(es) are unmerged — that work is only in the checkout\n");
    EXPECT_EQ(read(home / "repos.toml"), before);
    EXPECT_EQ(read(home / "operator.toml"), kOperator);
    EXPECT_TRUE(fs::exists(home / "memory/web.json"));
    EXPECT_TRUE(fs::exists(co / ".git/hooks/pre-receive"));

    // The lines follow the order of the work, the registry entry coming after the stanza and the
    // memory. Records, tasks and branches are left, and of these just the branches are mentioned.
    EXPECT_EQ(forget("web", false),
              "[repos.web] removed from operator.toml\n"
              "the loop's memory removed\n"
              "`web` deregistered — the operator no longer sees it\n"
              "the pre-receive hook removed\n"
              "⚠ 2 run branch(es) in " +
                  co.string() +
                  " were never merged — that work is only there\n"
                  "re-add it with `tolvo add web`\n");
    EXPECT_EQ(read(home / "operator.toml"),
              "# my operator\n[loop]\nenabled = true\n\n# the api\n[repos.api]\nloop = true  # keep me\n\n"
              "# closing words\n");
    EXPECT_FALSE(workspace::load_registry(home).repos.contains("web"));
    EXPECT_TRUE(workspace::load_registry(home).repos.contains("api"));
    EXPECT_FALSE(fs::exists(home / "memory/web.json"));
    EXPECT_FALSE(fs::exists(co / ".git/hooks/pre-receive"));
    EXPECT_TRUE(fs::exists(home / "tasks/web/a.md"));
    EXPECT_TRUE(fs::exists(record::run_dir(home, "0123456789abcdef") / "run.json"));
    EXPECT_NE(testing::rev(co, "refs/heads/tolvo"), "");
    // The same workspace object no longer knows the name, so a second call fails instead of
    // reporting an empty success.
    EXPECT_EQ(message_of([&] { forget("web", false); }), "no such repository `web` — register it with `tolvo add web`");
}

TEST_F(Forget, ARunLockOfAnotherLiveProcessRefusesBothForms) {
    {
        const testing::LockHolder run(home / "locks/web.lock");
        const std::string refusal = "a run for `web` is in flight (pid " + std::to_string(run.pid()) +
                                    ") — wait for it, or `tolvo cancel`";
        EXPECT_EQ(message_of([&] { forget("web", true); }), refusal);
        EXPECT_EQ(message_of([&] { forget("web", false); }), refusal);
        EXPECT_TRUE(workspace::load_registry(home).repos.contains("web"));
    }
    // Held by nobody, the file names no run, whatever process has its pid now.
    for (const std::string& junk : std::vector<std::string>{"0", "4294967295", "not a pid", "2147483647",
                                                            std::to_string(::getpid()), std::to_string(::getppid())}) {
        // These would fool a check by pid alone: 4294967295 is -1 in a signed 32-bit pid, `kill`
        // takes 0 and -1 to mean groups of processes, and the last two belong to running
        // processes.
        write(home / "locks/web.lock", junk + "\n");
        EXPECT_NO_THROW(forget("web", true)) << junk;
    }
    EXPECT_NO_THROW(forget("web", false));
    EXPECT_TRUE(fs::exists(home / "locks/web.lock"));  // the lock file is not the registry's
}

TEST_F(Forget, AnInlineStanzaIsRemovedAndReported) {
    // Here `web` is a key of `[repos]` without a header of its own, yet it is reported under the
    // same name.
    const std::string text =
        "# mine\n[repos]\n# web, inline\nweb = { loop = true }\napi = { pr = true }  # api\n\n# end\n";
    write(home / "operator.toml", text);
    EXPECT_NE(forget("web", true).find("  config       operator.toml — [repos.web]\n"), std::string::npos);
    EXPECT_EQ(read(home / "operator.toml"), text);
    EXPECT_EQ(forget("web", false).substr(0, 39), "[repos.web] removed from operator.toml\n");
    // The comment right above the key goes with it; the `[repos]` header stays for `api`.
    EXPECT_EQ(read(home / "operator.toml"), "# mine\n[repos]\napi = { pr = true }  # api\n\n# end\n");
}

TEST_F(Forget, AnOperatorFileThatWillNotLoadStopsItBeforeAnythingChanges) {
    write(home / "memory/web.json", "{}");
    struct Case {
        const char* text;
        std::string message;
    };
    const std::string path = (home / "operator.toml").string();
    // The first text is not valid TOML. The second parses and the stanza could be cut out, but
    // what remains would not load, as `parallel` holds a word; the check is on the result of the
    // edit, before it is written.
    const Case cases[] = {
        {"[repos.web\n", "parsing " + path},
        {"[repos.web]\nloop = true\n[loop]\nparallel = \"many\"\n",
         "this edit would leave " + path + " unloadable — nothing was written"},
    };
    for (const auto& c : cases) {
        write(home / "operator.toml", c.text);
        std::string message = message_of([&] { forget("web", false); });
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
        EXPECT_EQ(read(home / "operator.toml"), c.text);
        EXPECT_TRUE(fs::exists(home / "memory/web.json"));
        EXPECT_TRUE(workspace::load_registry(home).repos.contains("web"));
    }
}

TEST_F(Forget, ALaterStepsFailureLeavesTheEarlierOnesDone) {
    write(home / "operator.toml", kOperator);
    // A memory "file" that cannot be removed: a directory with something in it.
    write(home / "memory/web.json/keep", "x");
    EXPECT_EQ(message_of([&] { forget("web", false); }),
              "removing " + (home / "memory/web.json").string() + ": Directory not empty");
    // The stanza was removed before the failure, and the registry entry had not been reached.
    EXPECT_EQ(read(home / "operator.toml").find("[repos.web]"), std::string::npos);
    EXPECT_TRUE(workspace::load_registry(home).repos.contains("web"));
    // Running it again redoes only what is left.
    fs::remove_all(home / "memory/web.json");
    // No lines about the config or the memory: both are already gone, and their absence is not an
    // error.
    EXPECT_EQ(forget("web", false),
              "`web` deregistered — the operator no longer sees it\nre-add it with `tolvo add web`\n");
}

TEST_F(Forget, ACheckoutThatIsGoneIsForgottenWithoutAHookWarning) {
    // Without a checkout there is no hook to remove and no branch to look at, so the output is
    // silent on both.
    fs::remove_all(co);
    EXPECT_EQ(forget("web", false),
              "`web` deregistered — the operator no longer sees it\nre-add it with `tolvo add web`\n");
}

TEST_F(Forget, HooksThatAreNotItsOwnStay) {
    // Someone else's hook.
    write(co / ".git/hooks/pre-receive", "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(forget("web", true).find("hook"), std::string::npos);
    EXPECT_EQ(forget("web", false).find("hook"), std::string::npos);
    EXPECT_EQ(read(co / ".git/hooks/pre-receive"), "#!/bin/sh\nexit 0\n");

    // The system's hook in a hooks directory shared with other repositories.
    ws.registry.repos["web"] = workspace::RepoEntry{co.string()};
    // The run above dropped `web`, so it is entered again and saved.
    ws.save_registry();
    const fs::path shared = tmp / "shared-hooks";
    write(shared / "pre-receive", git::pre_receive_hook("main"));
    // Git now looks for hooks there and not in `.git/hooks`. The text is the system's own, so it
    // is the place outside this checkout that keeps the file from being removed: other
    // repositories may depend on it.
    git(co, {"config", "core.hooksPath", shared.string()});
    EXPECT_NE(forget("web", true).find("  hook         "), std::string::npos);
    EXPECT_EQ(forget("web", false).find("hook"), std::string::npos);
    EXPECT_TRUE(fs::exists(shared / "pre-receive"));
}

TEST_F(Forget, AHookThatCannotBeRemovedOnlyWarns) {
    // Removing a file takes write permission on its directory, a check that root passes
    // regardless, so the hook would go and there would be no warning to see.
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
    ASSERT_TRUE(git::install_pre_receive_hook(co, "main").installed);
    const fs::path hooks = co / ".git/hooks";
    ::chmod(hooks.c_str(), 0555);
    // Checked after the mode is put back, since emptying the temporary directory needs write
    // permission here too.
    std::string out = forget("web", false);
    ::chmod(hooks.c_str(), 0755);
    // By now the registry entry is gone, so a failure here is a warning and not an error.
    EXPECT_NE(out.find("`web` deregistered — the operator no longer sees it\n⚠ the pre-receive hook is still in " +
                       co.string() + " (removing " + (hooks / "pre-receive").string() +
                       ": Permission denied) — it will keep refusing pushes to the default branch\n"),
              std::string::npos)
        << out;
    EXPECT_FALSE(workspace::load_registry(home).repos.contains("web"));
}

}  // namespace
}  // namespace tolvo::forget
