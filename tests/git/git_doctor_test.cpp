/*
 * Checks the diagnosis of a registered checkout against real repositories, and its text helpers
 * against plain strings. The set-up tests start from a checkout with no findings or from a bare
 * commit, then compare the complete list of findings, so an extra, missing or reordered one fails.
 * The Cargo tests commit a small workspace first, because manifests and sources are read from the
 * named branch, while sibling manifests are looked up on disk. The last tests need no repository:
 * they run tables of input through the manifest, path and gate parsers.
 */
#include "git/doctor.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "git/hook.hpp"
#include "git/setup.hpp"
#include "git_fixture.hpp"
#include "support/testenv.hpp"

namespace tolvo::git {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git;
using testing::write;

// Stops after `git -C ` so that a test can append its own checkout path and the rest of the
// command.
const std::string kUnset = "tolvo.defaultBranch is unset — `main` was discovered, not recorded;              `git -C ";
const std::string kAutogc = "receive.autogc is not false — a run's push can start a gc inside this checkout";

class GitDoctor : public testing::GitTest {
protected:
    fs::path repo(const std::string& name) { return repo_with_commit(name, "README", "x\n"); }
    // A checkout as registration leaves it: default branch recorded, hook, autogc off.
    fs::path prepared(const std::string& name) {
        fs::path dir = repo(name);
        record_default_branch(dir, "main");
        set_config(dir, "receive.autogc", "false");
        // The hook gets the same branch name that was recorded above; a different one would itself
        // be a finding. EXPECT is used because ASSERT cannot return from a function with a result.
        EXPECT_TRUE(install_pre_receive_hook(dir, "main").installed);
        return dir;
    }
};

TEST_F(GitDoctor, SetupFindingsNameEachGapInOrder) {
    const fs::path plain = tmp / "plain";
    fs::create_directories(plain);
    // A plain directory and a missing one give the same single finding, and nothing about hooks or
    // settings follows, since those make sense only inside a repository.
    EXPECT_EQ(setup_findings(plain), std::vector<std::string>{plain.string() + " is not a git repository"});
    EXPECT_EQ(setup_findings(tmp / "absent"),
              std::vector<std::string>{(tmp / "absent").string() + " is not a git repository"});

    EXPECT_EQ(setup_findings(prepared("ok")), std::vector<std::string>{});

    const fs::path bare = repo("bare-setup");
    // Only the legacy key: still not recorded.
    git(bare, {"config", "morv.defaultBranch", "main"});
    // One branch under `tolvo/` is enough to take the place of the run branch's own ref, which
    // gives the fourth finding.
    git(bare, {"branch", "tolvo/old"});
    const fs::path hook = bare / ".git/hooks/pre-receive";
    // Vector equality also fixes the order: default branch, hook, autogc, then branch names.
    EXPECT_EQ(setup_findings(bare),
              (std::vector<std::string>{
                  kUnset + bare.string() + " config --local tolvo.defaultBranch main` to pin it",
                  "no pre-receive hook at " + hook.string() + " — the default branch is UNPROTECTED",
                  kAutogc,
                  "branches exist under `tolvo/` — they make the `tolvo` run branch impossible              "
                  "(git's directory/file ref conflict), so every push will fail",
              }));
}

TEST_F(GitDoctor, HooksAndReceiveSettingsAreReadNotTrusted) {
    struct Case {
        const char* name;
        // `spoil` breaks one thing in a prepared checkout, and `finding` builds the expected text
        // from the same directory, since some messages quote its path.
        std::function<void(const fs::path&)> spoil;
        std::function<std::string(const fs::path&)> finding;
    };
    // A prepared checkout has no findings, so a list of exactly one shows that the change caused
    // it and nothing else. The `main2` case catches a check that merely looks for text beginning
    // with `main` in the hook.
    const std::vector<Case> cases = {
        {"foreign hook", [](const fs::path& d) { write(d / ".git/hooks/pre-receive", "#!/bin/sh\nexit 0\n"); },
         [](const fs::path& d) {
             return (d / ".git/hooks/pre-receive").string() +
                    " was not written by tolvo — left alone, and the default branch is                      "
                    "UNPROTECTED";
         }},
        {"own hook guarding another branch",
         [](const fs::path& d) { write(d / ".git/hooks/pre-receive", pre_receive_hook("dev")); },
         [](const fs::path&) {
             return std::string(
                 "the pre-receive hook protects a different branch than `main` —                          "
                 "reinstall it");
         }},
        {"a branch that only begins like the default one",
         [](const fs::path& d) { write(d / ".git/hooks/pre-receive", pre_receive_hook("main2")); },
         [](const fs::path&) {
             return std::string(
                 "the pre-receive hook protects a different branch than `main` —                          "
                 "reinstall it");
         }},
        {"autogc true",
         [](const fs::path& d) {
             git(d, {"config", "receive.autogc", "true"});
         },
         [](const fs::path&) { return kAutogc; }},
        {"autogc unset",
         [](const fs::path& d) {
             git(d, {"config", "--unset", "receive.autogc"});
         },
         [](const fs::path&) { return kAutogc; }},
    };
    int i = 0;
    for (const auto& c : cases) {
        // Each case has its own repository, `r0`, `r1` and so on, so one case's damage never
        // reaches the next.
        fs::path dir = prepared("r" + std::to_string(i++));
        const std::string hook_before = testing::read(dir / ".git/hooks/pre-receive");
        c.spoil(dir);
        EXPECT_EQ(setup_findings(dir), std::vector<std::string>{c.finding(dir)}) << c.name;
    }
    // A hook guarding a name that needs quoting is recognised through the same quoting.
    fs::path quoted = repo("quoted");
    // The single quote would end a shell string early, so the name has to be escaped inside the
    // hook script.
    git(quoted, {"checkout", "-q", "-b", "it's"});
    record_default_branch(quoted, "it's");
    // The value is compared after trimming: blanks and a newline around `false` still count as
    // off.
    set_config(quoted, "receive.autogc", " false\n");
    ASSERT_TRUE(install_pre_receive_hook(quoted, "it's").installed);
    EXPECT_EQ(setup_findings(quoted), std::vector<std::string>{});
}

// A Cargo workspace whose manifests reach beside the checkout:
//   <tmp>/ws/web            the checkout
//   <tmp>/ws/lib/x          a sibling with a manifest
//   <tmp>/x, <tmp>/ws/far   reached, without manifests
fs::path cargo_fixture(const fs::path& tmp) {
    // The depth matters: from `ws/web`, `../` reaches `ws` and `../../` reaches the temporary
    // root, so both levels outside the checkout can be tested.
    const fs::path co = tmp / "ws/web";
    testing::init_repo(co);
    // One path of each kind: `../lib/x` is a sibling with a manifest, `sub/x` stays inside,
    // `../../x` climbs two levels, and `../web/sub` leaves and comes back. The path after `#` must
    // be ignored.
    write(co / "Cargo.toml",
          "[workspace]\nmembers = [\"crates/app\"]\n[dependencies]\n"
          "a = { path = \"../lib/x\" }   # path = \"../commented\"\n"
          "b = { path=\"sub/x\" }\n"
          "c = { path = \"../../x\" }\n"
          "own = { path = \"../web/sub\" }\n");
    // Paths count from the manifest's own directory: three steps up from `crates/app` lead to
    // `ws`, giving `ws/far`, while two steps up are still inside the checkout.
    write(co / "crates/app/Cargo.toml",
          "[dependencies]\nd = { path = \"../../../far\" }\ne = { path = \"../../sub\" }\n");
    write(co / "sub/x/Cargo.toml", "[package]\nname = \"x\"\n");
    git(co, {"add", "-A"});
    git(co, {"commit", "-q", "-m", "cargo"});
    write(tmp / "ws/lib/x/Cargo.toml", "[package]\nname = \"x\"\n");
    // Uncommitted manifests do not count.
    write(co / "extra/Cargo.toml", "[dependencies]\nz = { path = \"../../zzz\" }\n");
    return co;
}

TEST_F(GitDoctor, PathDepsThatLeaveTheRepository) {
    const fs::path co = cargo_fixture(tmp.path());
    // A sibling is named by the first directory reached outside, so `../lib/x` gives `lib` and
    // `../../x` gives `x`. The names come back sorted.
    EXPECT_EQ(undeclared_siblings(co, "main", "web", {}), (std::vector<std::string>{"far", "lib", "x"}));
    // Names already declared are left out of the answer.
    EXPECT_EQ(undeclared_siblings(co, "main", "web", {"x"}), (std::vector<std::string>{"far", "lib"}));
    // Registered under another name: the checkout's own directory still does not count.
    EXPECT_EQ(undeclared_siblings(co, "main", "site", {"x", "lib", "far"}), std::vector<std::string>{});
    // A branch that does not exist gives an empty list, not an error.
    EXPECT_EQ(undeclared_siblings(co, "nope", "web", {}), std::vector<std::string>{});

    // Each entry holds the manifest, the path as written and the resolved directory. `../lib/x` is
    // not listed because its manifest is on disk.
    EXPECT_EQ(missing_sibling_manifests(co, "main"),
              (std::vector<PathDep>{
                  {"Cargo.toml", "../../x", tmp / "x"},
                  {"Cargo.toml", "../web/sub", tmp / "ws/web/sub"},  // climbs out and back in: no manifest there
                  {"crates/app/Cargo.toml", "../../../far", tmp / "ws/far"},
              }));
    // The new manifest is not committed, yet the list drops from three to two: sibling manifests
    // are looked up in the file system.
    write(tmp / "x/Cargo.toml", "[package]\n");
    EXPECT_EQ(missing_sibling_manifests(co, "main").size(), 2u);
}

TEST_F(GitDoctor, FeaturesThatHideTestModules) {
    const fs::path co = tmp / "feat";
    testing::init_repo(co);
    // Defaults are followed through other features: `default` turns on `std`, and `std` turns on
    // `alloc`. `slow` stays off, although it appears in a comment and as a dependency name.
    write(co / "Cargo.toml",
          "[package]\nname = \"feat\"\n\n[features]\n# comment = [\"slow\"]\ndefault = [\"std\"]\nstd = [\"alloc\"]\n"
          "alloc = []\nslow = []\nextra = [\"dep:serde\"]\n\n[dependencies]\nslow = \"1\"\n");
    // A feature counts when it is off by default and gates a module holding tests. `alloc` is on,
    // `balanced` closes before the next `#[cfg(test)]`, `fnonly` gates a function, and `plain.rs`
    // has no tests. `inline` has its test module in its own body, and `mod d;` is found as
    // `d/mod.rs`.
    write(co / "src/lib.rs",
          "#[cfg(feature = \"slow\")]\nmod slow_tests;\n"
          "#[cfg(feature = \"alloc\")]\n// stays on by default\n#[allow(dead_code)]\npub mod alloc_stuff;\n"
          "#[cfg(feature = \"inline\")]\nmod inner {\n    fn f() {}\n    #[cfg(test)]\n    mod t {}\n}\n"
          "#[cfg(feature = \"balanced\")]\nmod empty {\n    fn f() {}\n}\n#[cfg(test)]\nmod after {}\n"
          "#[cfg(feature = \"fnonly\")]\nfn x() {}\n"
          "#[cfg(feature = \"dirmod\")]\nmod d;\n"
          "#[cfg(feature = \"notests\")]\nmod plain;\n");
    write(co / "src/slow_tests.rs", "#[cfg(test)]\nmod t {}\n");
    write(co / "src/alloc_stuff.rs", "#[cfg(test)]\nmod t {}\n");
    write(co / "src/d/mod.rs", "#[cfg(test)]\nmod t {}\n");
    write(co / "src/plain.rs", "pub fn p() {}\n");
    // A member crate whose default list spans lines.
    write(co / "crates/b/Cargo.toml", "[features]\ndefault = [\n  \"big\",  # the usual\n]\nbig = []\nodd = []\n");
    // Defaults belong to the crate: `big` is on in this one, so only `odd` hides tests here.
    write(co / "crates/b/src/lib.rs", "#[cfg(feature = \"big\")]\nmod big;\n#[cfg(feature = \"odd\")]\nmod odd;\n");
    write(co / "crates/b/src/big.rs", "#[cfg(test)]\nmod t {}\n");
    write(co / "crates/b/src/odd.rs", "#[cfg(test)]\nmod t {}\n");
    git(co, {"add", "-A"});
    git(co, {"commit", "-q", "-m", "rust"});
    // `inline` and `dirmod` are not declared under `[features]`, and are reported as off by
    // default all the same.
    EXPECT_EQ(features_hiding_tests(co, "main"), (std::vector<std::string>{"dirmod", "inline", "odd", "slow"}));
}

TEST(DoctorText, ManifestPathDepsAndOutsideDirectories) {
    using Strings = std::vector<std::string>;
    struct Manifest {
        const char* text;
        Strings deps;
    };
    // A `#` starts a comment only outside quotes, so `a#b` is kept whole. An unquoted or
    // unterminated value yields nothing, and a key that merely ends in `path` is picked up too.
    const Manifest manifests[] = {
        {"foo = { path = \"../foo\" } # bar = { path = \"../bar\" }\n", {"../foo"}},
        {"x = { path = \"a#b\" }\n", {"a#b"}},
        {"x = { path=\"tight\" }\ny = { path =  \"two\", other = \"z\" }", {"tight", "two"}},
        {"x = { path = unquoted }\n", {}},
        {"x = { path = \"unterminated }\n", {}},
        {"xpath = \"inside a word\"\n", {"inside a word"}},
    };
    for (const auto& m : manifests) EXPECT_EQ(manifest_path_deps(m.text), m.deps) << m.text;

    struct Reach {
        // The manifest's directory as components below the checkout root; empty means the root
        // itself.
        Strings components;
        const char* rel;
        std::optional<std::string> out;
    };
    // Each `..` first uses up a component and leaves the checkout once none remain. From `a`,
    // `../../b/c` drops `a`, steps out and reaches `b`; from `libs/a`, `../../x` is still inside.
    // A bare `..` reaches the parent but names no directory in it.
    const Reach reaches[] = {
        {{}, "../sibling/lib", "sibling"}, {{"libs", "a"}, "../../x", std::nullopt},
        {{}, "..", std::nullopt},          {{}, "./../y", "y"},
        {{"a"}, "../../b/c", "b"},         {{}, "inside/dir", std::nullopt},
        {{}, "../../two/up", "two"},
    };
    for (const auto& c : reaches) EXPECT_EQ(outside_dir_reached(c.components, c.rel), c.out) << c.rel;
}

TEST(GateFeatures, WhatAGateEnables) {
    struct Case {
        const char* gate;
        bool all;
        std::set<std::string> named;
    };
    // Names add up over all commands in the gate. The trailing comma in `a,` adds no empty name, a
    // final `--features` without a value adds nothing, and tabs or repeated spaces separate words
    // like a single space.
    const Case cases[] = {
        {"cargo test --workspace", false, {}},
        {"cargo test --all-features", true, {}},
        {"cargo test -F slow,dirmod", false, {"slow", "dirmod"}},
        {"cargo test --features=a, && cargo test --features b", false, {"a", "b"}},
        {"cargo test --features", false, {}},
        {"cargo test\t-F  x", false, {"x"}},
    };
    for (const auto& c : cases) {
        GateFeatures f = gate_features(c.gate);
        EXPECT_EQ(f.all, c.all) << c.gate;
        EXPECT_EQ(f.named, c.named) << c.gate;
    }
}

}  // namespace
}  // namespace tolvo::git
