// Preparing a run's work checkout: the steps, the files they leave and the failure table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/workspace.hpp"
#include "git_fixture.hpp"
#include "base/child.hpp"
#include "git/work_commit.hpp"
#include "guard.hpp"
#include "json.hpp"
#include "records/record.hpp"
#include "records/record_dir.hpp"
#include "run/prepare.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git;
using testing::message_of;

void write_script(const fs::path& path, const std::string& text) {
    testing::write(path, text);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

class Prepare : public testing::GitTest {
protected:
    void SetUp() override {
        testing::init_repo(repo);
        main_tip = commit_file(repo, "README", "hello\n");
        ws.home = tmp.path() / ".tolvo";
        ws.registry.repos["web"] = RepoEntry{repo.string()};
        plan.repo = "web";
        plan.run_id = "0123456789abcdef";
        plan.run_dir = ws.home / "runs" / plan.run_id;
        plan.work = plan.run_dir / "web";
        fs::create_directories(plan.run_dir);
    }

    std::string log() { return record::read_log(plan.run_dir); }

    fs::path repo = tmp.path() / "repo";
    std::string main_tip;
    Workspace ws;
    run::CheckoutPlan plan;
    run::PreparedCheckout out;
};

TEST(PrepareText, TheCommitMsgHook) {
    EXPECT_EQ(run::commit_msg_hook("0123456789abcdef", ""),
              "#!/bin/sh\n# written by tolvo for this run only\n"
              "exec git interpret-trailers --in-place --if-exists addIfDifferent --trailer 'Tolvo-Run: "
              "0123456789abcdef' \"$1\"\n");
    EXPECT_EQ(run::commit_msg_hook("0123456789abcdef", "0042"),
              "#!/bin/sh\n# written by tolvo for this run only\n"
              "exec git interpret-trailers --in-place --if-exists addIfDifferent --trailer 'Tolvo-Run: "
              "0123456789abcdef' --trailer 'Tolvo-Task: 0042' \"$1\"\n");
}

TEST_F(Prepare, MakesTheWorkCheckoutWithItsHookGuardAndSettings) {
    plan.task_id = "0042";
    run::prepare_checkout(ws, plan, out);

    EXPECT_EQ(out.base, main_tip);
    EXPECT_EQ(out.expected_tip, std::nullopt);
    EXPECT_EQ(testing::rev(plan.work, "HEAD"), main_tip);
    EXPECT_EQ(git(plan.work, {"symbolic-ref", "HEAD"}), "refs/heads/tolvo\n");

    const fs::path hook = plan.work / ".git" / "hooks" / "commit-msg";
    EXPECT_EQ(testing::read(hook), run::commit_msg_hook("0123456789abcdef", "0042"));
    struct stat st {};
    ASSERT_EQ(::stat(hook.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The model's own commits get the run's trailers from the hook.
    commit_file(plan.work, "src/x.txt", "x\n", "model change");
    EXPECT_EQ(git(plan.work, {"log", "-1", "--format=%B"}),
              "model change\n\nTolvo-Run: 0123456789abcdef\nTolvo-Task: 0042\n\n");

    ASSERT_TRUE(out.guard.has_value());
    EXPECT_EQ(out.guard->script, plan.run_dir / "tolvo-deny.py");
    const std::vector<std::string> roots = ws.protected_roots();
    EXPECT_EQ(testing::read(out.guard->script), guard::deny_script("main", roots, run::guard_homes(ws)));
    EXPECT_EQ(testing::read(plan.work / ".claude" / "settings.local.json"),
              guard::settings_json(guard::hook_command(*out.guard), false, roots));
    auto probe = testing::git_result(plan.work, {"status", "--porcelain", "--ignored=no"});
    EXPECT_EQ(probe.out, "");

    const std::string exclude = testing::read(plan.work / ".git" / "info" / "exclude");
    EXPECT_TRUE(exclude.ends_with("\n# morv — not part of this repository\n.claude/settings.local.json\n"));
    EXPECT_EQ(exclude.find("# morv"), exclude.rfind("# morv"));

    const std::string text = log();
    EXPECT_NE(text.find("] cloning web\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("sync"), std::string::npos) << text;
}

// A repository may commit its own .claude/settings.local.json: the guard's settings take its
// place in the work checkout, but neither the model's commits nor the sweep carry them.
TEST_F(Prepare, ACommittedSettingsFileStaysAsCommittedInTheRunsCommits) {
    const std::string theirs = R"j({"permissions":{"allow":["Bash(make:*)"]}})j";
    main_tip = commit_file(repo, ".claude/settings.local.json", theirs);
    run::prepare_checkout(ws, plan, out);
    ASSERT_NE(testing::read(plan.work / ".claude" / "settings.local.json"), theirs);
    EXPECT_EQ(git(plan.work, {"status", "--porcelain"}), "");

    commit_file(plan.work, "src/x.txt", "x\n", "model change");
    testing::write(plan.work / "src" / "y.txt", "y\n");
    git(plan.work, {"add", "-A"});
    git(plan.work, {"commit", "-q", "-a", "-m", "model commits all"});
    testing::write(plan.work / "src" / "z.txt", "z\n");
    ASSERT_TRUE(git::work::commit_all(plan.work, "swept"));

    EXPECT_EQ(git(plan.work, {"show", "HEAD:.claude/settings.local.json"}), theirs);
    EXPECT_EQ(git(plan.work, {"diff", "--name-only", main_tip, "HEAD"}), "src/x.txt\nsrc/y.txt\nsrc/z.txt\n");
}

TEST_F(Prepare, TheSettingsFileRunsTheGuardAsTheModelProgramWould) {
    run::prepare_checkout(ws, plan, out);
    const json::Value settings = json::parse(testing::read(plan.work / ".claude" / "settings.local.json"));
    const json::Value& matcher = settings.find("hooks")->find("PreToolUse")->as_array().at(0);
    const std::string command = matcher.find("hooks")->as_array().at(0).find("command")->as_string();
    const auto judge = [&](const std::string& bash) {
        child::Spec spec;
        spec.argv = child::shell(command);
        spec.cwd = plan.work;
        spec.stdin_bytes = "{\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"" + bash + "\"}}";
        return child::run(spec);
    };
    const child::Output denied = judge("git push origin main");
    EXPECT_TRUE(denied.exit.success()) << denied.err;
    EXPECT_NE(denied.out.find("pushing to `main`, the default branch"), std::string::npos) << denied.out;
    const child::Output allowed = judge("git push origin tolvo");
    EXPECT_TRUE(allowed.exit.success()) << allowed.err;
    EXPECT_EQ(allowed.out, "");
}

TEST_F(Prepare, ExpectedTipIsTheRunBranchInTheRegisteredCheckout) {
    git(repo, {"branch", "tolvo"});
    commit_file(repo, "more", "x\n");
    run::prepare_checkout(ws, plan, out);
    EXPECT_EQ(out.expected_tip, main_tip);
    EXPECT_EQ(out.base, testing::rev(repo, "main"));
}

TEST_F(Prepare, TheSyncStepIsLoggedAndItsFailureIsNotFatal) {
    plan.sync_remote = "https://example.invalid/web.git";
    std::string asked;
    run::prepare_checkout(ws, plan, out, [&](const fs::path& checkout, const std::string& url) {
        asked = checkout.string() + " " + url;
        return std::string("up to date");
    });
    EXPECT_EQ(asked, repo.string() + " https://example.invalid/web.git");
    EXPECT_NE(log().find("] sync: up to date\n"), std::string::npos);

    fs::remove_all(plan.work);
    fs::remove(plan.run_dir / "log.txt");
    run::prepare_checkout(ws, plan, out, [](const fs::path&, const std::string&) -> std::string {
        throw Error("no route to host").context("fetching main");
    });
    const std::string text = log();
    EXPECT_NE(text.find("] remote sync failed, using the local base: fetching main: no route to host\n"),
              std::string::npos)
        << text;
    EXPECT_LT(text.find("remote sync failed"), text.find("cloning web"));
    EXPECT_EQ(out.base, main_tip);
}

TEST_F(Prepare, SiblingsAreClonedBesideTheWorkCheckoutOnce) {
    const fs::path sib = tmp.path() / "sib";
    testing::init_repo(sib);
    const std::string sib_tip = commit_file(sib, "lib.txt", "lib\n");
    const fs::path other = tmp.path() / "other" / "sib";
    testing::init_repo(other);
    commit_file(other, "other.txt", "other\n");
    // The third one is named like the work checkout, which exists by then: skipped unopened.
    plan.siblings = {"~/sib", other.string(), (tmp.path() / "nowhere" / "web").string() + "/"};
    run::prepare_checkout(ws, plan, out);
    EXPECT_EQ(testing::rev(plan.run_dir / "sib", "HEAD"), sib_tip);
    EXPECT_TRUE(fs::exists(plan.run_dir / "sib" / "lib.txt"));
    EXPECT_FALSE(fs::exists(plan.run_dir / "sib" / "other.txt"));
    const std::string text = log();
    EXPECT_NE(text.find("] cloned sibling sib\n"), std::string::npos);
    EXPECT_EQ(text.find("cloned sibling sib"), text.rfind("cloned sibling"));
}

TEST_F(Prepare, ASiblingWithoutAUsableNameEndsThePreparation) {
    for (const std::string sibling : {"/", "x/..", "~/sib/.."}) {
        fs::remove_all(plan.work);
        plan.siblings = {sibling};
        EXPECT_EQ(message_of([&] { run::prepare_checkout(ws, plan, out); }),
                  "sibling `" + sibling + "` has no usable directory name");
        EXPECT_TRUE(fs::exists(plan.work / ".git"));
        EXPECT_FALSE(fs::exists(plan.run_dir / "tolvo-deny.py"));
    }
    fs::remove_all(plan.work);
    plan.siblings = {(tmp.path() / "nosuch").string()};
    const std::string message = message_of([&] { run::prepare_checkout(ws, plan, out); });
    EXPECT_TRUE(message.starts_with("cloning sibling " + (tmp.path() / "nosuch").string() + ": ")) << message;
}

TEST_F(Prepare, WithoutPython3TheRunStopsBeforeAnySettingsFile) {
    const fs::path bin = tmp.path() / "bin";
    fs::create_directories(bin);
    write_script(bin / "python3", "#!/bin/sh\nexit 1\n");  // a Python 2 answers the probe with 1
    std::string message;
    {
        const testing::ScopedEnv path("PATH", bin.string());
        message = message_of([&] { run::prepare_checkout(ws, plan, out); });
    }
    EXPECT_EQ(message,
              "the guard's deny hook needs Python 3 (`python3` or `python` on PATH) and a run without its guard is "
              "refused — install Python, or uv and `uv python install`: no Python 3 on PATH");
    EXPECT_TRUE(fs::exists(plan.work / ".git" / "hooks" / "commit-msg"));
    EXPECT_FALSE(fs::exists(plan.run_dir / "tolvo-deny.py"));
    EXPECT_FALSE(fs::exists(plan.work / ".claude"));
    EXPECT_EQ(out.guard, std::nullopt);
    EXPECT_EQ(out.base, main_tip);
}

TEST_F(Prepare, APython2OnPathIsPassedOverForAPython3) {
    const fs::path bin = tmp.path() / "bin";
    fs::create_directories(bin);
    write_script(bin / "python3", "#!/bin/sh\nexit 1\n");
    write_script(bin / "python", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n");
    const testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    EXPECT_EQ(run::find_python3(), bin / "python");
}

TEST_F(Prepare, TheInterpreterFoundThroughARelativePathEntryIsAbsolute) {
    const fs::path bin = tmp.path() / "bin";
    fs::create_directories(bin);
    write_script(bin / "python3", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n");
    const fs::path relative = fs::relative(bin);
    ASSERT_TRUE(relative.is_relative());
    const testing::ScopedEnv path("PATH", relative.string());
    EXPECT_EQ(run::find_python3(), bin / "python3");
}

TEST_F(Prepare, AProtectedRootHoldingTheRunDirectoryStopsTheRunFirst) {
    ws.registry.root = tmp.path().string();
    EXPECT_EQ(message_of([&] { run::prepare_checkout(ws, plan, out); }),
              "the protected root " + tmp.path().string() + " holds this run's directory " + plan.run_dir.string() +
                  ", so the guard would refuse every tool call of the run — keep the registry root and the "
                  "registered checkouts out of the tolvo home's parents (repos.toml)");
    EXPECT_FALSE(fs::exists(plan.work));
}

TEST_F(Prepare, AnUnregisteredRepositoryIsRefused) {
    plan.repo = "nosuch";
    EXPECT_EQ(message_of([&] { run::prepare_checkout(ws, plan, out); }),
              "no such repository `nosuch` — register it with `tolvo add nosuch`");
}

TEST_F(Prepare, AWorkCheckoutThatCannotBeMadeNamesItsBranchAndStart) {
    testing::write(plan.work, "a file in the way\n");
    const std::string message = message_of([&] { run::prepare_checkout(ws, plan, out); });
    EXPECT_TRUE(message.starts_with("making the work checkout on tolvo from refs/heads/main: ")) << message;
    EXPECT_EQ(out.base, std::nullopt);
}

}  // namespace
}  // namespace tolvo
