/*
 * Checks the report on registered repositories by building small git checkouts, task files and
 * `operator.toml` in a temporary directory and comparing the printed text. The tests go through
 * the fixture's `doctor()`, which also fails if anything on disk changed. The registry is kept in
 * memory: `registered` enters a checkout, and `prepare` settles what a newly made one would be
 * reported for. Later checks in a test rewrite `operator.toml` over the same checkout, so their
 * order matters.
 */
#include "frame/doctor_cmd.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "config/workspace.hpp"
#include "frame/add_cmd.hpp"
#include "git/hook.hpp"
#include "git/setup.hpp"
#include "git_fixture.hpp"
#include "support/testenv.hpp"

namespace tolvo::frame {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git;
using testing::write;

// The id is quoted because YAML may read a bare 0001 as a number and lose its zeros.
std::string task_file(const std::string& id, const std::string& status, const std::string& body) {
    return "---\nid: '" + id + "'\ntitle: task " + id + "\nstatus: " + status +
           "\ncreated: 2026-01-01T00:00:00Z\n---\n" + body + "\n";
}

class Doctor : public testing::GitTest {
protected:
    void SetUp() override {
        fs::create_directories(home);
        ws.home = home;
    }
    // Every directory and file below the test's directory, with the files' bytes.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> all;
        // Times are not recorded, so rewriting a file with the same bytes goes unnoticed. Links to
        // directories are listed but not entered.
        for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
            std::string key = fs::relative(e.path(), tmp.path()).string();
            // Asked first because `is_regular_file` follows links: a link to a file would
            // otherwise be recorded by its target's bytes, and a changed target path could slip
            // by.
            if (e.is_symlink()) {
                all[key] = "-> " + fs::read_symlink(e.path()).string();
            } else if (e.is_regular_file()) {
                all[key] = testing::read(e.path());
            } else {
                all[key] = "<dir>";
            }
        }
        return all;
    }
    // The doctor's output; it must leave every byte where it was.
    std::string doctor() {
        const auto before = snapshot();
        std::ostringstream out;
        frame::doctor(ws, out);
        EXPECT_EQ(snapshot(), before) << "doctor changed something";
        return out.str();
    }
    fs::path registered(const std::string& name, const fs::path& path) {
        // Entered in memory alone; nothing is written to the home or checked at the path, so a
        // directory that is no repository can be registered too.
        ws.registry.repos[name] = workspace::RepoEntry{path.string()};
        return path;
    }
    // A checkout as registration leaves it.
    void prepare(const fs::path& dir) {
        // The three steps answer the three warnings that the unprepared `fresh` gets in the test
        // below: branch not recorded, gc not switched off, no hook.
        git::record_default_branch(dir, "main");
        git::set_config(dir, "receive.autogc", "false");
        ASSERT_TRUE(git::install_pre_receive_hook(dir, "main").installed);
    }
    fs::path home = tmp / "home";
    workspace::Workspace ws;
};

TEST_F(Doctor, NoRepositoriesRegistered) { EXPECT_EQ(doctor(), "no repositories registered\n"); }

TEST_F(Doctor, OkLinesAndFindingsOfEveryRepositoryAreCounted) {
    // `add` leaves a checkout that draws an "ok" line, so `web` needs no `prepare`.
    const fs::path web = workspace::add(ws, "web", std::nullopt, std::nullopt, "main", std::nullopt);
    write(home / "operator.toml", "[repos.web]\ngate = \"make test\"\nloop = true\n");
    // The first task's text asks for a deployment, which earns a note; the second is blocked; the
    // third is plain and must not be mentioned.
    write(home / "tasks/web/0001-deploy.md", task_file("0001", "open", "Then deploy to production."));
    write(home / "tasks/web/0002-stuck.md", task_file("0002", "blocked", "Waits."));
    write(home / "tasks/web/0003-fine.md", task_file("0003", "open", "Rename a function."));

    const fs::path plain = registered("plain", tmp / "plain");
    fs::create_directories(plain);
    const fs::path fresh = registered("fresh", tmp / "fresh");
    testing::init_repo(fresh);
    commit_file(fresh, "README", "x\n");
    git(fresh, {"config", "receive.autogc", "true"});

    const std::string out = doctor();
    // Repositories come by name, not in the order they were registered. The text stops at "needs "
    // so that the wording of the reason after it is not pinned.
    const std::string expected_head =
        "fresh: " + fresh.string() +
        "\n"
        "  ⚠ tolvo.defaultBranch is unset — `main` was discovered, not recorded;              `git -C " +
        fresh.string() +
        " config --local tolvo.defaultBranch main` to pin it\n"
        "  ⚠ no pre-receive hook at " +
        (fresh / ".git/hooks/pre-receive").string() +
        " — the default branch is UNPROTECTED\n"
        "  ⚠ receive.autogc is not false — a run's push can start a gc inside this checkout\n"
        "plain: " +
        plain.string() +
        "\n"
        "  ⚠ " +
        plain.string() +
        " is not a git repository\n"
        "web: ok  (" +
        web.string() +
        ")\n"
        "  ⚠ 1 blocked task(s) (0002) — their recorded causes may be stale; reopen with `tolvo task close web <id> "
        "--status open`\n"
        "  ℹ task 0001 would be handed to a person by intake (human-power): needs ";
    // Three warnings for `fresh` and one for `plain` make the 4 counted below; `web` adds none.
    EXPECT_EQ(out.substr(0, expected_head.size()), expected_head) << out;
    // Blocked tasks and intake notes follow the "ok" line but are not things to fix.
    EXPECT_TRUE(out.ends_with("\n\n4 thing(s) to fix\n")) << out;
    EXPECT_EQ(out.find("task 0003"), std::string::npos);
}

// A Cargo workspace whose manifests reach beside the checkout (see the git layer's test).
fs::path cargo_repo(const fs::path& tmp) {
    // From `ws/web` the paths resolve as follows: `../lib/x` is `ws/lib/x`, `../../x` is `x`
    // beside `ws`, and `../../../far`, taken from `crates/app`, is `ws/far`. The first is the one
    // given a manifest, so the other two are reported missing.
    const fs::path co = tmp / "ws/web";
    testing::init_repo(co);
    write(co / "Cargo.toml",
          "[workspace]\nmembers = [\"crates/app\"]\n[dependencies]\na = { path = \"../lib/x\" }\n"
          "c = { path = \"../../x\" }\n\n[features]\ndefault = []\nslow = []\n");
    write(co / "crates/app/Cargo.toml", "[dependencies]\nd = { path = \"../../../far\" }\n");
    // `slow` has its tests in another file and `big` has them inline, so both places for a test
    // module are covered. `big` is not listed under `[features]` and is reported all the same.
    write(co / "src/lib.rs",
          "#[cfg(feature = \"slow\")]\nmod slow;\n#[cfg(feature = \"big\")]\nmod big { #[cfg(test)] mod t {} }\n");
    write(co / "src/slow.rs", "#[cfg(test)]\nmod t {}\n");
    git(co, {"add", "-A"});
    git(co, {"commit", "-q", "-m", "cargo"});
    write(tmp / "ws/lib/x/Cargo.toml", "[package]\n");
    return co;
}

TEST_F(Doctor, SiblingsManifestsAndTheGate) {
    const fs::path co = registered("web", cargo_repo(tmp.path()));
    prepare(co);
    // Declared as written: one through ~/, one relative; their last components are x and odd.
    const std::string stanza = "[repos.web]\nsiblings = [\"~/elsewhere/x\", \"../rel/odd/\"]\n";
    write(home / "operator.toml", stanza);
    const std::string missing_x =
        "  ⚠ Cargo.toml: path dep `../../x` resolves to " + (tmp / "x").string() +
        " — no Cargo.toml there, so every cargo command in this repo fails at manifest load\n";
    const std::string missing_far =
        "  ⚠ crates/app/Cargo.toml: path dep `../../../far` resolves to " + (tmp / "ws/far").string() +
        " — no Cargo.toml there, so every cargo command in this repo fails at manifest load\n";
    const std::string features =
        "  ⚠ the gate never enables `big`, `slow` — the modules behind those features hold tests, and they are not "
        "compiled rather than skipped, so they report nothing at all: no count, no `filtered out`, no warning. Add "
        "them to whichever cargo command in the gate covers their crate\n";
    // The deps reach the checkouts `lib`, `x` and `far`. `x` counts as declared by its last
    // component, which leaves 2; the suggested command repeats the declared paths as written and
    // then adds `far` and `lib` under the default root.
    EXPECT_EQ(doctor(),
              "web: " + co.string() +
                  "\n"
                  "  ⚠ path deps reach 2 sibling checkout(s) [repos.web] does not declare — a run's gate cannot "
                  "resolve them: `tolvo config web --sibling ~/elsewhere/x --sibling ../rel/odd/ --sibling "
                  "~/halvorn/far --sibling ~/halvorn/lib`\n" +
                  missing_x + missing_far + features + "\n4 thing(s) to fix\n");

    // The registry's root as written; the gate from the stanza; named features count.
    ws.registry.root = "/srv/co";
    write(home / "operator.toml", "[repos.web]\ngate = \"cargo nextest run -F slow,big\"\n");
    // The new stanza declares no siblings, so `x` is back and the count is 3; `slow,big` covers
    // both features and that finding goes.
    EXPECT_EQ(doctor(),
              "web: " + co.string() +
                  "\n"
                  "  ⚠ path deps reach 3 sibling checkout(s) [repos.web] does not declare — a run's gate cannot "
                  "resolve them: `tolvo config web --sibling /srv/co/far --sibling /srv/co/lib --sibling "
                  "/srv/co/x`\n" +
                  missing_x + missing_far + "\n3 thing(s) to fix\n");

    // Without operator.toml: no sibling advice, the inferred gate still checked.
    fs::remove(home / "operator.toml");
    EXPECT_EQ(doctor(), "web: " + co.string() + "\n" + missing_x + missing_far + features + "\n3 thing(s) to fix\n");

    // Bare names are enough to declare siblings, and `--all-features` covers both features, but
    // this lint command is seen to run no tests, which becomes the third finding.
    write(home / "operator.toml",
          "[repos.web]\ngate = \"make lint --all-features\"\nsiblings = [\"x\", \"lib\", \"far\"]\n");
    EXPECT_EQ(doctor(), "web: " + co.string() + "\n" + missing_x + missing_far +
                            "  ⚠ the gate runs no tests (`make lint --all-features`) — a run reports `passed` on code "
                            "the project's own suite rejects\n\n3 thing(s) to fix\n");
}

TEST_F(Doctor, TaskFilesAndTheMissingGate) {
    const fs::path co = registered("web", tmp / "web");
    testing::init_repo(co);
    // Of the three files committed here the report counts just `0001-a.md`.
    commit_file(co, "tasks/0001-a.md", "x");
    commit_file(co, "tasks/README.md", "x");
    commit_file(co, "tasks/sub/readme-too.md", "x");
    prepare(co);
    write(home / "operator.toml", "[repos.web]\nloop = true\n");
    const std::string no_gate =
        "  ⚠ no gate, and none can be inferred — no manifest at the root of `main`, so every unattended run is "
        "refused: pin one with `tolvo config web --gate '<command>'`\n";
    EXPECT_EQ(doctor(), "web: " + co.string() +
                            "\n"
                            "  ⚠ a committed tasks/ tree (1 file(s)) but no workspace tasks — the loop reads "
                            "~/.tolvo/tasks; run `tolvo task import web`\n" +
                            no_gate + "\n2 thing(s) to fix\n");

    write(home / "tasks/web/0004-x.md", "Just prose.\n");
    // Good front matter does not help without a number in the file name. `0004-x.md` is the
    // reverse, and that one can be repaired by command; README.md is passed over.
    write(home / "tasks/web/notes.md", task_file("0005", "open", "fine"));
    write(home / "tasks/web/README.md", "about\n");
    // With files in the workspace's own task directory, the advice to import the committed tree is
    // gone.
    EXPECT_EQ(doctor(), "web: " + co.string() + "\n" + no_gate +
                            "  ⚠ 0004-x.md: no YAML front matter (a `---` block on line 1) — the loop cannot see this "
                            "task (`tolvo task repair web --write` can fix it)\n"
                            "  ⚠ notes.md: file name is not `NNNN-slug.md`, so the file has no id — the loop cannot "
                            "see this task (needs a person)\n"
                            "\n3 thing(s) to fix\n");

    // Not in the loop: no gate is no finding.
    write(home / "operator.toml", "[repos.web]\nloop = false\n");
    EXPECT_EQ(doctor().find("no gate"), std::string::npos);
}

}  // namespace
}  // namespace tolvo::frame
