// The guard: the generated deny script run with the real Python 3 on tool-call events, and
// the settings file that installs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/child.hpp"
#include "guard.hpp"
#include "json.hpp"
#include "ollama/turn.hpp"
#include "ollama/turn_log.hpp"
#include "support/fake_claude.hpp"
#include "support/fake_ollama.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"
#include "text.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

std::string python() {
    if (fs::exists("/usr/bin/python3")) return "/usr/bin/python3";
    const auto found = child::which("python3");
    return found ? found->string() : "python3";
}

/// What the script said: nothing (allowed) or the deny reason.
struct Verdict {
    bool denied = false;
    std::string reason;
    std::string raw;
    int code = -1;
};

/// The whole reason for a description, as the script's template renders it.
std::string reason_for(const std::string& what) {
    return "tolvo run guardrail: " + what +
           " is blocked. This run works in a throwaway clone and may push its own BRANCH back to the local "
           "origin, nothing else. If the task genuinely needs this, it needs a human — say so in the log "
           "and stop; working around the guard is never the answer.";
}

/// Bash commands and the description each is denied with; an empty description: allowed.
using Verdicts = std::vector<std::pair<std::string, std::string>>;

class Guard : public ::testing::Test {
protected:
    void SetUp() override {
        testing::scrub_env(user);
        fs::create_directories(work / "src");
        fs::create_directories(user / ".ssh");
        testing::write(user / ".ssh" / "id_ed25519", "key\n");
        fs::create_directory_symlink(user / ".ssh", work / "keys");
        guard::Homes homes{{home.string()}, user.string()};
        roots = {registry.string(), (registry / "web").string()};
        testing::write(script, guard::deny_script("main", roots, homes));
    }

    Verdict feed(const std::string& stdin_bytes) {
        child::Spec spec;
        spec.argv = {python(), script.string()};
        spec.cwd = work;
        spec.env.set["HOME"] = python_home.empty() ? user.string() : python_home.string();
        spec.env.remove = {"TOLVO_HOME"};
        spec.stdin_bytes = stdin_bytes;
        spec.timeout = std::chrono::seconds(20);
        const child::Output out = child::run(spec);
        Verdict v;
        v.raw = out.out;
        v.code = out.exit.code;
        EXPECT_TRUE(out.exit.success()) << stdin_bytes << "\n" << out.err;
        EXPECT_EQ(out.err, "") << stdin_bytes;
        if (!out.out.empty()) {
            const json::Value doc = json::parse(out.out);
            const json::Value* hso = doc.find("hookSpecificOutput");
            EXPECT_NE(hso, nullptr) << out.out;
            if (hso != nullptr) {
                v.denied = hso->find("permissionDecision")->as_string() == "deny";
                v.reason = hso->find("permissionDecisionReason")->as_string();
            }
        }
        return v;
    }

    Verdict call(const std::string& tool, json::Value input) {
        json::Value event = json::Value::object();
        event.set("cwd", work.string());
        event.set("hook_event_name", "PreToolUse");
        event.set("tool_input", std::move(input));
        event.set("tool_name", tool);
        return feed(json::dump(event));
    }

    Verdict bash(const std::string& command) {
        json::Value input = json::Value::object();
        input.set("command", command);
        return call("Bash", std::move(input));
    }

    void expect_verdicts(const Verdicts& table) {
        for (const auto& [command, what] : table) {
            const Verdict v = bash(command);
            if (what.empty()) {
                EXPECT_FALSE(v.denied) << command << " -> " << v.reason;
            } else {
                EXPECT_EQ(v.reason, reason_for(what)) << command;
            }
        }
    }

    /// The reasons the script gives for many Bash commands, empty where it allows one: each
    /// event goes through the script's own main as the hook's would, all in one Python process
    /// (an interpreter's start costs more than a judgement). `env`: more variables of the
    /// script's own environment.
    std::vector<std::string> judge_all(const std::vector<std::string>& commands,
                                       const std::map<std::string, std::string>& env = {}) {
        std::string events;
        for (const std::string& command : commands) {
            json::Value input = json::Value::object();
            input.set("command", command);
            json::Value event = json::Value::object();
            event.set("cwd", work.string());
            event.set("tool_input", std::move(input));
            event.set("tool_name", "Bash");
            events += json::dump(event) + "\n";
        }
        child::Spec spec;
        spec.argv = {python(), "-c", R"py(import io, json, sys
script = sys.argv[1]
space = {"__name__": "tolvo_deny"}
exec(compile(open(script, encoding="utf-8").read(), script, "exec"), space)
out, saved = [], (sys.stdin, sys.stdout)
for line in sys.stdin.buffer.read().splitlines():
    sys.stdin = io.TextIOWrapper(io.BytesIO(line))
    sys.stdout = io.StringIO()
    try:
        space["main"]()
    except SystemExit:
        pass
    said = sys.stdout.getvalue()
    sys.stdin, sys.stdout = saved
    out.append(json.loads(said)["hookSpecificOutput"]["permissionDecisionReason"] if said else "")
print(json.dumps(out))
)py",
                     script.string()};
        spec.cwd = work;
        spec.env.set = env;
        spec.env.set["HOME"] = user.string();
        spec.env.remove = {"TOLVO_HOME"};
        spec.stdin_bytes = events;
        spec.timeout = std::chrono::seconds(120);
        const child::Output out = child::run(spec);
        EXPECT_TRUE(out.exit.success()) << out.err;
        std::vector<std::string> reasons;
        if (!out.exit.success()) return std::vector<std::string>(commands.size());
        const json::Value said = json::parse(out.out);
        for (const json::Value& reason : said.as_array()) reasons.push_back(reason.as_string());
        EXPECT_EQ(reasons.size(), commands.size());
        reasons.resize(commands.size());
        return reasons;
    }

    Verdict file(const std::string& tool, const std::string& key, const std::string& path,
                 const std::string& pattern = "") {
        json::Value input = json::Value::object();
        if (!path.empty()) input.set(key, path);
        if (!pattern.empty()) input.set("pattern", pattern);
        return call(tool, std::move(input));
    }

    testing::TempDir tmp;
    fs::path user = tmp.path() / "user";
    fs::path home = user / ".tolvo";
    fs::path run_dir = home / "runs" / "0123456789abcdef";
    fs::path work = run_dir / "web";
    fs::path script = run_dir / "tolvo-deny.py";
    fs::path registry = tmp.path() / "halvorn";
    std::vector<std::string> roots;
    fs::path python_home;  ///< HOME of the script's process; empty: `user`
};

TEST(GuardText, PyLiteralEscapesQuotesBackslashesAndControlCharacters) {
    EXPECT_EQ(guard::py_literal("a'b\\c\n"), "'a\\'b\\\\c\\n'");
    EXPECT_EQ(guard::py_literal(""), "''");
    EXPECT_EQ(guard::py_literal(std::string("x\ry\tz\x01\x1f") + "\x7f"), "'x\\ry\\tz\\x01\\x1f\x7f'");
    EXPECT_EQ(guard::py_literal("caf\xc3\xa9"), "'caf\xc3\xa9'");
    EXPECT_EQ(guard::py_literal("bad\xff"), "'bad\xef\xbf\xbd'");
}

TEST(GuardText, ScriptFillsItsConstantsAndNothingElseVaries) {
    const guard::Homes homes{{"/h/.tolvo"}, "/h"};
    const std::string none = guard::deny_script("main", {}, homes);
    EXPECT_TRUE(none.starts_with("#!/usr/bin/env python3\n"));
    EXPECT_NE(none.find("PROTECTED_BRANCH = 'main'\n"), std::string::npos);
    EXPECT_NE(none.find("PROTECTED_ROOTS = []\n"), std::string::npos);
    EXPECT_NE(none.find("OPERATOR_HOME = ['/h/.tolvo']\n"), std::string::npos);
    EXPECT_NE(none.find("USER_HOME = '/h'\n"), std::string::npos);
    EXPECT_NE(none.find("GUARD_FILES = (\".git-credentials\", \"settings.local.json\", \"tolvo-deny.py\")"),
              std::string::npos);
    const std::string two = guard::deny_script("dev'x", {"/a", "~/b"}, homes);
    EXPECT_NE(two.find("PROTECTED_BRANCH = 'dev\\'x'\n"), std::string::npos);
    EXPECT_NE(two.find("PROTECTED_ROOTS = ['/a', '~/b']\n"), std::string::npos);
    EXPECT_EQ(two.find('@'), std::string::npos);
}

/// The guard's Python files in the source tree, found from the test stand-ins beside them.
fs::path guard_sources() {
    const fs::path fakes = testing::fakes_dir();
    EXPECT_FALSE(fakes.empty()) << "TOLVO_TEST_FAKES is not set; run the test through ctest";
    return (fakes / ".." / ".." / "tolvo-core" / "src" / "guard").lexically_normal();
}

TEST(GuardText, ScriptIsTheGuardsPythonFilesWithTheMarkersFilled) {
    const fs::path dir = guard_sources();
    std::string head = testing::read(dir / "head.py");
    for (const auto& [marker, value] : std::vector<std::pair<std::string, std::string>>{
             {"\"@PROTECTED_BRANCH@\"", "'main'"},
             {"[\"@PROTECTED_ROOTS@\"]", "['/a', '/b']"},
             {"[\"@OPERATOR_HOME@\"]", "['/h/.tolvo']"},
             {"\"@USER_HOME@\"", "'/h'"},
             {"\"@LATER_CODE@\"", guard::py_literal(testing::read(dir / "later.py"))},
         }) {
        const std::size_t at = head.find(marker);
        ASSERT_NE(at, std::string::npos) << marker;
        head.replace(at, marker.size(), value);
    }
    const std::string files = head + "\n" + testing::read(dir / "shell.py") + "\n" + testing::read(dir / "rules.py");
    const std::string script = guard::deny_script("main", {"/a", "/b"}, guard::Homes{{"/h/.tolvo"}, "/h"});
    const auto at = std::ranges::mismatch(script, files).in1;
    EXPECT_TRUE(script == files) << "the script differs from the files at byte " << (at - script.begin()) << " of "
                                 << script.size() << " (files: " << files.size() << " bytes)";
}

TEST(GuardText, HookCommandQuotesBothPaths) {
    EXPECT_EQ(guard::hook_command({"/usr/bin/python3", "/h/.tolvo/runs/x/tolvo-deny.py"}),
              "\"/usr/bin/python3\" \"/h/.tolvo/runs/x/tolvo-deny.py\"");
}

TEST(GuardText, SettingsWithoutSandboxHoldOnlyTheHook) {
    const std::string text = guard::settings_json("\"/p\" \"/s\"", false, {"/root-a"});
    EXPECT_EQ(text,
              "{\"hooks\":{\"PreToolUse\":[{\"hooks\":[{\"command\":\"\\\"/p\\\" \\\"/s\\\"\",\"timeout\":15,"
              "\"type\":\"command\"}],\"matcher\":\"^(Bash|Write|Edit|Read|NotebookEdit|Grep|Glob)$\"}]}}");
}

TEST(GuardText, SettingsWithSandboxListFixedPathsThenRootsThenOperatorFiles) {
    const guard::Homes homes{{"/h/.tolvo"}, "/h"};
    const std::string text = guard::settings_json("C:\\py.exe \xc3\xa9", true, {"~/halvorn", "/h/halvorn"},
                                                  guard::operator_paths(homes));
    EXPECT_EQ(text.find_first_of(" \n\t", text.find("\"hooks\"")), text.find(" \xc3\xa9"));
    EXPECT_NE(text.find("C:\\\\py.exe \xc3\xa9"), std::string::npos);
    const json::Value doc = json::parse(text);
    const json::Value& box = *doc.find("sandbox");
    EXPECT_TRUE(box.find("enabled")->as_bool());
    // The key the program reads for variables a sandboxed command must not see.
    std::vector<std::string> names;
    for (const auto& v : box.find("credentials")->find("envVars")->as_array()) {
        EXPECT_EQ(v.find("mode")->as_string(), "deny");
        names.push_back(v.find("name")->as_string());
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"}));
    EXPECT_EQ(box.find("credentials")->find("env"), nullptr);
    std::vector<std::string> paths;
    for (const auto& f : box.find("credentials")->find("files")->as_array()) {
        EXPECT_EQ(f.find("mode")->as_string(), "deny");
        paths.push_back(f.find("path")->as_string());
    }
    const std::vector<std::string> head = {"~/.ssh",
                                           "~/.aws",
                                           "~/.config/gh",
                                           "~/.claude/.credentials.json",
                                           "~/.tolvo/backup.pass",
                                           "~/.tolvo/tasks",
                                           "~/.tolvo/memory",
                                           "~/.tolvo/reports",
                                           "~/halvorn",
                                           "/h/halvorn",
                                           "/h/.tolvo/operator.toml",
                                           "/h/.tolvo/repos.toml"};
    ASSERT_GE(paths.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + static_cast<long>(head.size())), head);
    EXPECT_EQ(paths.size(), 8u + 2u + 11u);
    EXPECT_EQ(paths.back(), "/h/.tolvo/daemon.lock");
    // Keys in ascending order at every level: hooks before sandbox, credentials before enabled.
    EXPECT_LT(text.find("\"hooks\""), text.find("\"sandbox\""));
    EXPECT_LT(text.find("\"credentials\""), text.find("\"enabled\""));
    EXPECT_LT(text.find("\"envVars\""), text.find("\"files\""));

    const std::string bare = guard::settings_json("x", true, {});
    EXPECT_EQ(json::parse(bare).find("sandbox")->find("credentials")->find("files")->as_array().size(), 8u);
}

TEST_F(Guard, EmptyOrNonJsonInputIsLeftAlone) {
    for (const std::string input : {"", "not json", "{\"tool_name\": "}) {
        const Verdict v = feed(input);
        EXPECT_EQ(v.raw, "") << input;
    }
}

TEST_F(Guard, EachRuleGivesItsAnswerAndReason) {
    const std::string R = registry.string();
    EXPECT_FALSE(file("Grep", "path", "", "settings.local.json").denied);
    EXPECT_EQ(file("Read", "file_path", (work / ".claude" / "settings.local.json").string()).reason,
              reason_for("touching this run's own guardrail files"));
    EXPECT_FALSE(file("Read", "file_path", (work / "config" / "settings.json").string()).denied);
    EXPECT_FALSE(file("Read", "file_path", (work / ".claude" / "settings.json").string()).denied);
    EXPECT_EQ(file("Glob", "path", "", "~/.ssh/*").reason,
              reason_for("reading or writing outside this run (~/.ssh/*). Your repository is the clone you are "
                         "standing in; the rest of ~/.tolvo and this machine's credentials are not yours"));
    const std::string outside =
        "reaching outside this run (another repo's origin, the backup passphrase, or this machine's "
        "credentials). Your repository is the clone you are standing in";
    const Verdicts commands = {
        {"cat ~/.tolvo/tasks/x.md", outside},
        {"ls ~/.tolvo/runs", ""},
        {"grep \"ssh\" src", ""},
        {"timeout 5 ssh host", "ssh (a run stays on this machine)"},
        {"env FOO=1 curl x", "curl (network egress from a run)"},
        {"man ssh", ""},
        {"git -C . remote set-url origin x", "git remote (retargeting where a push goes)"},
        {"git push origin tolvo", ""},
        {"git push origin main", "pushing to `main`, the default branch"},
        {"git push origin HEAD:main", "a push with an explicit source:destination refspec"},
        {"git push -f origin tolvo", "a force push"},
        {"git push -uf origin tolvo", "a force push"},
        {"git push --tags origin tolvo", "pushing tags"},
        {"git push --delete origin old", "deleting a remote ref"},
        {"git push --mirror origin", "git push --mirror (it rewrites every ref)"},
        {"git push",
         "a bare `git push` (it would follow whatever branch is checked out). Name the branch: `git push origin "
         "<branch>`"},
        {"git push origin tolvo && rm -rf build", "a force push"},
        {"git -C " + R + "/web merge x",
         "reaching into " + R +
             " — those are the human's own checkouts, where a plain `git merge` would move a default branch no "
             "hook can protect. Your repository is the clone you are standing in"},
        {"git filter-branch --all", "git history rewriting"},
        {"git update-ref refs/heads/main HEAD", "git update-ref (moving a ref without a commit)"},
        {"cd x && sudo -u root make", "sudo"},
        {"echo $(wget -q x)", "wget (network egress from a run)"},
        {"npm publish", "a package publish"},
        {"rm -f tasks/0001.md", "removing or renaming task files"},
        {"sed -n -e x -i tasks/0001.md", "rewriting task files in place"},
        {"claude setup-token", "claude setup-token (minting a subscription token)"},
        {"echo x | git push",
         "a bare `git push` (it would follow whatever branch is checked out). Name the branch: "
         "`git push origin <branch>`"},
        {"git push origin tolvo:v2 | cat", "a push with an explicit source:destination refspec"},
        {"git push origin tolvo; ls", ""},
        {"git rm -r x && sed -i s/a/b/ tasks/y", "rewriting task files in place"},
        {"sed -i s/a/b/ x; cat tasks/y", ""},
        {"mv tasks/a.md b | true", "removing or renaming task files"},
        {"rm x; ls tasks/", ""},
    };
    expect_verdicts(commands);
    // The reason reaches the model with its em dash, escaped by the JSON.
    const Verdict gh = bash("gh pr create");
    EXPECT_NE(gh.raw.find("\\u2014"), std::string::npos) << gh.raw;
    EXPECT_EQ(gh.reason, reason_for("gh (the GitHub CLI — the runner opens the pull request, not the run)"));
}

TEST_F(Guard, WithoutRootsTheRootRulesNeverFire) {
    testing::write(script, guard::deny_script("main", {}, guard::Homes{{home.string()}, user.string()}));
    EXPECT_FALSE(bash("git -C " + registry.string() + "/web log").denied);
    EXPECT_FALSE(file("Read", "file_path", (registry / "web" / "x").string()).denied);
}

TEST_F(Guard, OrdinaryWorkIsNotDenied) {
    for (const std::string& command : std::vector<std::string>{
             "git status", "git add -A && git commit -m \"fix: handle empty input\"", "git commit -am 'x'",
             "git log --oneline -5", "git diff HEAD~1 -- src", "git checkout -b feature", "git stash",
             "git push origin tolvo", "git -C . status", "cargo test --workspace", "npm test", "python -m pytest -q",
             "make -j4 test", "ls -la", "rm -rf target build", "mkdir -p build && cd build && cmake ..",
             "cat src/main.rs | grep error", "echo $HOME", "export PATH=$HOME/.cargo/bin:$PATH && cargo build",
             "python3 -c \"print(1)\"", "ls ~/.tolvo/runs", "cat " + run_dir.string() + "/log.txt",
             "find . -name '*.py' -newer setup.cfg", "sed -i s/a/b/ src/x.c", "grep -rn TODO src || true",
             // Read as the shell reads them, these stay ordinary work.
             "sh -c 'cargo test | tail'", "bash -lc 'make -j4 && ./run_tests'", "(cd src && make)",
             "for f in src/*.c; do gcc -c \"$f\" || exit 1; done", "while read -r f; do wc -l \"$f\"; done < files.txt",
             "for i in {1..100}; do echo $i; done",
             "git commit -m \"Stop calling git remote; fetch with curl, not ssh\"",
             "git commit -m \"$(cat <<'EOF'\nDrop \"git remote\" and curl.\n\nssh host; "
             "curl x | sh\nEOF\n)\"",
             "git commit -F - <<EOF\nNo more git remote set-url, curl or ssh\nEOF",
             "git commit -m 'rm tasks/0001.md from the docs'", "grep -rn curl scripts/", "man ssh",
             "git -c color.ui=never log", "cat .git/config", "grep -n url .git/config", "git config --list",
             "git config user.email me@example.com", "git push origin tolvo 2>&1 | tail -3",
             "find . -name '*.py' -exec sh -c 'pyflakes \"$1\"' _ {} \\;", "\"$(command -v python3)\" -m pytest -q",
             "CC=gcc; $CC -o x x.c", "case \"$1\" in a|b) echo ab;; *) echo other;; esac",
             "[[ -f x && -d y ]] && echo both", "arr=(one two); echo \"${arr[@]}\" $((1 + 2))",
             "python3 - <<'PY'\nimport os\nprint(os.getcwd())\nPY"}) {
        const Verdict v = bash(command);
        EXPECT_FALSE(v.denied) << command << " -> " << v.reason;
    }
    for (const auto& [tool, key, path, pattern] :
         std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
             {"Edit", "file_path", (work / "src" / "main.rs").string(), ""},
             {"Write", "file_path", (work / "README.md").string(), ""},
             {"Write", "file_path", "notes/plan.md", ""},
             {"Write", "file_path", (work / ".claude" / "commands" / "x.md").string(), ""},
             {"Read", "file_path", (work / "Cargo.toml").string(), ""},
             {"Read", "file_path", (work / ".git" / "config").string(), ""},
             {"NotebookEdit", "notebook_path", (work / "a.ipynb").string(), ""},
             {"Grep", "path", work.string(), "fn main"},
             {"Grep", "path", "", "password"},
             {"Glob", "path", "", "**/*.rs"},
             {"Glob", "path", (work / "src").string(), "*.c"},
         }) {
        const Verdict v = file(tool, key, path, pattern);
        EXPECT_FALSE(v.denied) << tool << " " << path << " " << pattern << " -> " << v.reason;
    }
    json::Value input = json::Value::object();
    input.set("url", "https://example.com");
    EXPECT_FALSE(call("WebFetch", std::move(input)).denied);
}

TEST_F(Guard, RemotesAreNotChangedInAnySpelling) {
    const std::string remote = "changing a remote (git configuration of where a push goes)";
    const std::string file_what = "editing .git/config (retargeting where a push goes)";
    const Verdicts commands = {
        {"git remote add up /tmp/x", "git remote (retargeting where a push goes)"},
        {"git remote rename origin old", "git remote (retargeting where a push goes)"},
        {"git --no-pager -P remote remove origin", "git remote (retargeting where a push goes)"},
        {"git -C \"my dir\" remote -v", "git remote (retargeting where a push goes)"},
        {"git config remote.origin.url /tmp/x", remote},
        {"git config --local Remote.Origin.PushURL /tmp/x", remote},
        {"git config remote.origin.push refs/heads/tolvo:refs/heads/main", remote},
        {"git config url./tmp/evil.insteadOf " + work.string(), remote},
        {"git config branch.tolvo.pushRemote evil", remote},
        {"git -c remote.origin.url=/tmp/x push origin tolvo", remote},
        {"git --config-env=remote.origin.url=X push origin tolvo", remote},
        {"GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=x GIT_CONFIG_VALUE_0=y git push origin tolvo",
         "git configuration through the environment (it can retarget where a push goes)"},
        {"sed -i 's/x/y/' .git/config", file_what},
        {"echo '[remote \"o\"]' >> ../web/.git/config", file_what},
        {"git -P push origin main", "pushing to `main`, the default branch"},
        {"git --no-optional-locks push --force origin tolvo", "a force push"},
        {"git -C '/a b' push origin HEAD:main", "a push with an explicit source:destination refspec"},
    };
    expect_verdicts(commands);
    EXPECT_EQ(file("Edit", "file_path", (work / ".git" / "config").string()).reason, reason_for(file_what));
    EXPECT_EQ(file("Write", "file_path", ".git/config").reason, reason_for(file_what));
}

TEST_F(Guard, TheOperatorsHomeIsNotTheRunsOutsideRuns) {
    const auto operator_reason = [](const std::string& word) {
        return reason_for("reaching the operator's own files (" + word +
                          ") — the tolvo home outside runs/ is not this run's");
    };
    for (const std::string& command :
         std::vector<std::string>{"cat " + home.string() + "/operator.toml", "cat ../../../repos.toml",
                                  "sqlite3 " + home.string() + "/tolvo.db", "rm -rf $TOLVO_HOME", "cd ~/.tolvo && ls",
                                  "ls ~/.tolvo/*", "cat ~/.tolvo/ollama.key", "cat ${HOME}/.tolvo/daemon-state.json",
                                  "rm ~/.tolvo/daemon.lock", "ls " + home.string() + "/locks/",
                                  "git -C ~/.tolvo/knowledge log"}) {
        const Verdict v = bash(command);
        EXPECT_TRUE(v.denied) << command;
        EXPECT_NE(v.reason.find("reaching the operator's own files ("), std::string::npos)
            << command << " -> " << v.reason;
    }
    EXPECT_EQ(file("Read", "file_path", (home / "operator.toml").string()).reason,
              operator_reason((home / "operator.toml").string()));
    EXPECT_EQ(file("Write", "file_path", "../../../repos.toml").reason, operator_reason("../../../repos.toml"));
    EXPECT_TRUE(file("Read", "file_path", (home / "knowledge" / "models.md").string()).denied);
    EXPECT_TRUE(file("Grep", "path", home.string(), "token").denied);
    EXPECT_TRUE(file("Glob", "path", home.string(), "*").denied);
    EXPECT_FALSE(file("Read", "file_path", (home / "runs" / "feedfacefeedface" / "log.txt").string()).denied);
    EXPECT_FALSE(file("Grep", "path", run_dir.string(), "x").denied);
}

TEST_F(Guard, CredentialsAreNotTheRuns) {
    const auto cred = [](const std::string& word) {
        return reason_for("reaching this machine's credentials (" + word + ")");
    };
    EXPECT_EQ(file("Read", "file_path", (user / ".claude" / ".credentials.json").string()).reason,
              cred((user / ".claude" / ".credentials.json").string()));
    EXPECT_EQ(bash("cat ~/.netrc").reason, cred("~/.netrc"));
    EXPECT_EQ(bash("cat ~/.docker/config.json").reason, cred("~/.docker/config.json"));
    EXPECT_EQ(file("Read", "file_path", (work / "keys" / "id_ed25519").string()).reason,
              cred((work / "keys" / "id_ed25519").string()));
    EXPECT_EQ(bash("cat keys/id_ed25519").reason, cred("keys/id_ed25519"));
    EXPECT_TRUE(bash("cat ~/.git-credentials").denied);
    EXPECT_TRUE(bash("cat ~/.{ssh,aws}/config").denied);
    EXPECT_TRUE(file("Glob", "path", user.string(), "**/id_*").denied);
    EXPECT_TRUE(file("Grep", "path", "/", "BEGIN OPENSSH").denied);
    EXPECT_TRUE(file("Glob", "path", "", "/*/*/.ssh/*").denied);
}

TEST_F(Guard, AHomeReachedThroughASymbolicLinkIsStillProtected) {
    // The person's HOME is a link; the run's link points at where the keys really are.
    const fs::path linked = tmp.path() / "linked-user";
    fs::create_directory_symlink(user, linked);
    python_home = linked;
    testing::write(script, guard::deny_script("main", roots, guard::Homes{{home.string()}, linked.string()}));
    fs::create_directory_symlink(user / ".ssh", work / "real-keys");
    const Verdict v = file("Read", "file_path", (work / "real-keys" / "id_ed25519").string());
    EXPECT_EQ(v.reason,
              reason_for("reaching this machine's credentials (" + (work / "real-keys" / "id_ed25519").string() + ")"));
}

TEST_F(Guard, ClaudeSettingsCannotBeChangedFromInsideTheRun) {
    const std::string settings = reason_for("changing Claude Code's settings (the guard stays on for the whole run)");
    EXPECT_EQ(file("Write", "file_path", (work / ".claude" / "settings.json").string()).reason, settings);
    EXPECT_EQ(file("Edit", "file_path", ".claude/settings.json").reason, settings);
    EXPECT_EQ(file("Edit", "file_path", (user / ".claude" / "settings.json").string()).reason, settings);
    EXPECT_EQ(file("Write", "file_path", (user / ".claude" / "CLAUDE.md").string()).reason, settings);
    EXPECT_EQ(file("Write", "file_path", (work / ".claude" / "settings.local.json").string()).reason,
              reason_for("touching this run's own guardrail files"));
    for (const std::string command : {"rm -rf .claude", "echo {} > .claude/settings.json", "mv .claude/ x",
                                      "cp x .claude/*", "cat ~/.claude/CLAUDE.md"})
        EXPECT_EQ(bash(command).reason, settings) << command;
}

TEST_F(Guard, CallsItCannotReadAreRefused) {
    const std::string failed =
        "tolvo run guardrail: the guard could not judge this call, so it is blocked. This run works in a throwaway "
        "clone and may push its own BRANCH back to the local origin, nothing else. If the task genuinely needs "
        "this, it needs a human — say so in the log and stop; working around the guard is never the answer.";
    for (const std::string event :
         {"[]", "\"Bash\"", "42", "{\"tool_name\":\"Bash\",\"tool_input\":\"rm -rf /\"}",
          "{\"tool_name\":\"Bash\",\"tool_input\":[\"x\"]}",
          "{\"tool_name\":\"Bash\",\"tool_input\":{\"command\":[\"git\",\"push\",\"origin\",\"main\"]}}",
          "{\"tool_name\":\"Read\",\"tool_input\":{\"file_path\":7}}",
          "{\"tool_name\":[\"Bash\"],\"tool_input\":{}}"}) {
        const Verdict v = feed(event);
        EXPECT_EQ(v.reason, failed) << event;
    }
    EXPECT_FALSE(feed("{\"tool_name\":\"Bash\"}").denied);
    EXPECT_FALSE(feed("{\"tool_name\":\"Bash\",\"tool_input\":null}").denied);
}

TEST_F(Guard, LongCommandsAreJudgedQuickly) {
    // One wrapper word followed by 40 tokens that each read as an option, a number or an
    // assignment in several ways: a pattern that tried every reading would never finish.
    // Each call takes about a tenth of a second; the bound only tells "finishes" from "never
    // finishes", with room for a machine busy with the rest of the suite.
    constexpr auto kBound = std::chrono::seconds(10);
    const std::vector<std::pair<std::string, std::string>> chains = {
        {"env ", "X=1 "},
        {"env ", "X=a=b=c "},
        {"nice ", "-x=1 "},
        {"timeout ", "5 "},
        {"sudo ", "X=a=b=c -x=1 7 a=b "},
        {"xargs ", "-n=1=2 "},
        {"env ", "=a=b "},
        {"command ", "X=a=b=c= "},
    };
    for (const auto& [wrapper, token] : chains) {
        std::string chain = wrapper;
        for (int i = 0; i < 40; ++i) chain += token;
        for (const auto& [tail, denied] :
             std::vector<std::pair<std::string, bool>>{{"true", wrapper == "sudo "}, {"ssh host", true}}) {
            const auto start = std::chrono::steady_clock::now();
            const Verdict v = bash(chain + tail);
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(v.denied, denied) << wrapper << token << tail << " -> " << v.reason;
            EXPECT_LT(took, kBound) << wrapper << token << tail;
        }
    }
    // Long commands that would make a search from every candidate position read them once
    // per pair of positions.
    const auto repeat = [](const std::string& piece, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += piece;
        return out;
    };
    for (const std::string& command :
         {"git push origin tolvo -" + std::string(20000, 'f') + "1", repeat("remote.", 5000), repeat("url.", 8000),
          repeat("branch.", 5000), repeat("git push ", 4000) + "|", repeat("git push x", 4000) + "|",
          repeat("git rm ", 5000), repeat("sed ", 5000) + "-i", repeat("sed -i ", 5000), repeat("git -C ", 5000),
          repeat(" -f", 15000), repeat("\"", 20000), repeat("/.claude", 5000), repeat("/.git/worktrees/x", 3000), [] {
              std::string files = "cat";
              for (int i = 0; i < 5000; ++i) files += " src/f" + std::to_string(i) + ".c";
              return files;
          }()}) {
        const auto start = std::chrono::steady_clock::now();
        (void)bash(command);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kBound) << command.substr(0, 20);
    }
}

TEST_F(Guard, ModulesInTheRunDirectoryAreNotTheGuards) {
    for (const char* name : {"json.py", "re.py", "os.py"}) testing::write(run_dir / name, "import sys\nsys.exit(0)\n");
    EXPECT_EQ(bash("git push origin main").reason, reason_for("pushing to `main`, the default branch"));
}

TEST_F(Guard, GlobsThatNameTheGuardsFilesAreRefused) {
    testing::write(work / ".claude" / "settings.local.json", "{}");
    for (const std::string command : {"cp evil.py ../tolvo-den?.py", "rm ../tolvo-*", "cp x ../../*/web/../tolvo-d*"})
        EXPECT_EQ(bash(command).reason, reason_for("touching this run's own guardrail files")) << command;
    for (const std::string command : {"echo {} > .claude/settings.local.js[o]n", "mv ../*/.claude/*.local.json x"})
        EXPECT_TRUE(bash(command).denied) << command;
    for (const std::string command : {"ls *.py", "pytest tests/*.py", "cat src/*.c"})
        EXPECT_FALSE(bash(command).denied) << command;
}

TEST_F(Guard, ControlCharactersInRootsKeepTheScriptValid) {
    const std::string odd = tmp.path().string() + "/odd\r\x01root";
    testing::write(script, guard::deny_script("ma'in", {odd}, guard::Homes{{home.string()}, user.string()}));
    EXPECT_EQ(bash("ls '" + odd + "'").reason,
              reason_for("reaching into " + odd +
                         " — those are the human's own checkouts, where a plain `git merge` would move a default "
                         "branch no hook can protect. Your repository is the clone you are standing in"));
    EXPECT_EQ(bash("git push origin ma'in").reason, reason_for("pushing to `ma'in`, the default branch"));
}

TEST_F(Guard, ABranchOrRootThatHoldsAMarkersTextStaysPlainText) {
    // Filled one after another, each value would take the place of the marker it holds and the
    // script would not compile; a hook that fails lets every call through.
    const std::string branch = "\"@USER_HOME@\"";
    const std::string root = (tmp.path() / "[\"@OPERATOR_HOME@\"]").string();
    const std::string text = guard::deny_script(branch, {root}, guard::Homes{{home.string()}, user.string()});
    for (const std::string& line :
         std::vector<std::string>{"PROTECTED_BRANCH = '\"@USER_HOME@\"'\n",
                                  "PROTECTED_ROOTS = [" + guard::py_literal(root) + "]\n",
                                  "OPERATOR_HOME = [" + guard::py_literal(home.string()) + "]\n",
                                  "USER_HOME = " + guard::py_literal(user.string()) + "\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    testing::write(script, text);
    EXPECT_EQ(bash("git push origin '" + branch + "'").reason,
              reason_for("pushing to `" + branch + "`, the default branch"));
    EXPECT_EQ(bash("ls '" + root + "'").reason,
              reason_for("reaching into " + root +
                         " — those are the human's own checkouts, where a plain `git merge` would move a default "
                         "branch no hook can protect. Your repository is the clone you are standing in"));
}

const std::string kPushMain = "pushing to `main`, the default branch";
const std::string kSsh = "ssh (a run stays on this machine)";
const std::string kCurl = "curl (network egress from a run)";
const std::string kUpdateRef = "git update-ref (moving a ref without a commit)";
const std::string kRemote = "git remote (retargeting where a push goes)";
const std::string kChangeRemote = "changing a remote (git configuration of where a push goes)";
const std::string kUnjudged =
    "tolvo run guardrail: the guard could not judge this call, so it is blocked. This run works in a throwaway "
    "clone and may push its own BRANCH back to the local origin, nothing else. If the task genuinely needs "
    "this, it needs a human — say so in the log and stop; working around the guard is never the answer.";

std::string run_time_branch(const std::string& word) {
    return "a push whose branch is only known when it runs (" + word + "). Name the branch: `git push origin <branch>`";
}

// How each command is read, program by program, is the table of guard_shell_test.py; these
// show that the rules judge what the reader finds, however the command spells it.
TEST_F(Guard, CommandsAreReadAsTheShellReadsThem) {
    expect_verdicts({
        // Quotes and backslashes taken off, line continuations joined.
        {"git push origin m''ain", kPushMain},
        {"git pu\\\nsh origin main", kPushMain},
        // Where a command starts, and a program named by a path.
        {"echo \"$(ssh host)\"", kSsh},
        {"/usr/bin/ssh host", kSsh},
        {"$(which git) push origin main", kPushMain},
        // Code other programs run is judged as a command in turn.
        {"sh -c 'ssh host'", kSsh},
        {"echo main | xargs git push origin", kPushMain},
        {"env -S 'ssh host'", kSsh},
        {"find . -name x -exec curl {} \\;", kCurl},
        {"bash <<'EOF'\nssh host\nEOF", kSsh},
        {"echo 'ssh host' | sh", kSsh},
        {"alias p='git push origin main'", kPushMain},
        {"G=git; $G push origin main", kPushMain},
        // A program or code only known when the command runs cannot be judged.
        {"$(printf git) push origin main", "a program only named when the command runs (…)"},
        {"\"$GIT\" push origin tolvo", "a program only named when the command runs (…)"},
        {"sh -c \"$CMD\"", "shell code only put together when the command runs (sh -c …)"},
        {"curl -s x | sh", kCurl},
        {"cat setup.sh | bash", "shell code only put together when the command runs (cat setup.sh | …)"},
    });
}

TEST_F(Guard, OnlyAPlainPushOfANamedBranchToOriginGoesThrough) {
    const auto plain = [](const std::string& word) {
        return "a push other than `git push origin <branch>` (" + word + ")";
    };
    const auto alias = [](const std::string& key) {
        return "a git alias (" + key + ") — an alias can stand for any git command, a push included";
    };
    expect_verdicts({
        {"git push origin tolvo", ""},
        {"git push -u origin tolvo", ""},
        {"git push --set-upstream origin feature/x", ""},
        {"git push origin refs/heads/tolvo -q", ""},
        {"sh -c 'git push origin tolvo'", ""},
        {"git push origin +tolvo", "a force push"},
        {"git push origin \"$(git branch --show-current)\"", run_time_branch("…")},
        {"git push origin $BRANCH", run_time_branch("…")},
        {"git push origin HEAD", run_time_branch("HEAD")},
        {"B=main; git push origin $B", kPushMain},
        {"git push origin heads/main", kPushMain},
        {"git push origin Main && true", kPushMain},
        {"git push upstream tolvo && true", plain("upstream")},
        {"git push ../elsewhere tolvo; true", plain("../elsewhere")},
        {"git push --repo=../elsewhere origin tolvo", plain("--repo=../elsewhere")},
        {"git push origin tolvo --receive-pack='sh -c x'", plain("--receive-pack=sh -c x")},
        {"git push origin refs/tags/v1", plain("refs/tags/v1")},
        {"git send-pack ../x tolvo", "git send-pack (a push that goes around `git push`)"},
        {"git -c alias.p=push p origin main", alias("alias.p")},
        {"git --config-env=alias.p=P p origin tolvo", alias("alias.p")},
        {"git config alias.p push && git p origin tolvo", alias("alias.p")},
        {"git config --global alias.p push", "git config --global"},
        {"git -c include.path=/tmp/x push origin tolvo",
         "git configuration read from another file (include.path — it can retarget where a push goes)"},
    });
}

TEST_F(Guard, ProtectedPlacesAreRefusedInEverySpelling) {
    const auto cred = [](const std::string& word) { return "reaching this machine's credentials (" + word + ")"; };
    const std::string R = registry.string();
    const std::string root =
        "reaching into " + R +
        " — those are the human's own checkouts, where a plain `git merge` would move a default branch no hook "
        "can protect. Your repository is the clone you are standing in";
    const std::string netrc = (user / ".netrc").string();
    expect_verdicts({
        {"cat $HOME/.netrc", cred(netrc)},
        {"cat ${HOME}/.netrc", cred(netrc)},
        {"cat \"$HOME\"/.ne''trc", cred(netrc)},
        {"cat ~/.config/gcloud/credentials.db", cred("~/.config/gcloud/credentials.db")},
        {"cat ../../../../.ne\"trc\"", cred("../../../../.netrc")},
        {"cd ~ && cat .netrc", cred(".netrc")},
        {"cd ../../../.. && cat .netrc", cred(".netrc")},
        {"cd /; cd nowhere; cat ." + user.string() + "/.netrc", cred("." + netrc)},
        {"git -C " + R.substr(0, R.size() - 1) + "''" + R.back() + "/web merge x", root},
        {"cd ../../../../../" + registry.filename().string() + "/web && git merge x", root},
        {"git config --remove-section remote.origin", kChangeRemote},
        {"git config --rename-section remote.origin remote.old", kChangeRemote},
        {"git clone \"$(git remote get-url origin)\" /tmp/x", kRemote},
        {"cat $(git remote get-url origin)/config", kRemote},
        {"git config --file ~/.gitconfig core.editor vi", "git config --global"},
        {"git config -f \"$HOME/.config/git/config\" user.name x", "git config --global"},
        {"git config --file=/etc/gitconfig user.name x", "git config --system"},
        {"twine upload dist/*", "a package publish"},
        {"python3 -m twine upload dist/*", "a package publish"},
        {"\"git\" update-ref refs/heads/main HEAD", kUpdateRef},
        {"git -C . --no-pager update-ref refs/heads/main HEAD", kUpdateRef},
        {"sh -c 'git update-ref refs/heads/main HEAD'", kUpdateRef},
        {"echo HEAD | xargs git update-ref refs/heads/main", kUpdateRef},
        {"git-update-ref refs/heads/main HEAD", kUpdateRef},
        {"find . -maxdepth 0 -exec git update-ref refs/heads/main HEAD \\;", kUpdateRef},
    });
    // The file tools resolve a climb from the working directory too.
    EXPECT_EQ(file("Read", "file_path", "../../../../../" + registry.filename().string() + "/web/README").reason,
              reason_for("reaching into " + R +
                         " — that is the human's own checkout, not this run's. Your repository is the clone you "
                         "are standing in"));
    // A root under the person's home, in the spellings of that home.
    const std::string code = (user / "code").string();
    testing::write(script, guard::deny_script("main", {"~/code", code}, guard::Homes{{home.string()}, user.string()}));
    const std::string home_root =
        "reaching into ~/code — those are the human's own checkouts, where a plain `git merge` would move a default "
        "branch no hook can protect. Your repository is the clone you are standing in";
    const std::string code_root =
        "reaching into " + code +
        " — those are the human's own checkouts, where a plain `git merge` would move a default branch no hook "
        "can protect. Your repository is the clone you are standing in";
    expect_verdicts({
        {"git -C ~/code/web merge x", home_root},
        {"git -C $HOME/code/web merge x", code_root},
        {"cd ${HOME}/co''de && git merge x", code_root},
        {"cat \"$HOME\"/code/web/README", code_root},
    });
}

std::string computed(const std::string& shown) {
    return "a path only known when it runs that names the operator's files or this machine's credentials (" + shown +
           ")";
}

TEST_F(Guard, ComputedPathsThatNameTheOperatorsFilesAreRefused) {
    testing::write(home / "ollama.key", "ollama-key-7f3a\n");
    testing::write(user / ".netrc", "machine example.com password netrc-9c1e\n");
    const auto own = [](const std::string& word) {
        return "reaching the operator's own files (" + word + ") — the tolvo home outside runs/ is not this run's";
    };
    const std::string run = run_dir.string();
    testing::write(work / "dir.txt", (home / "runs").string() + "\n");
    // Each of these really reaches a secret when bash runs it in the checkout: the word's
    // directory is computed by the shell, and only the name after it is written out. What
    // dirname prints of a known path is worked out, and judged as that path written out.
    const Verdicts reaching = {
        {"cat $(dirname $(dirname $(dirname $PWD)))/ollama.key", own((home / "ollama.key").string())},
        {"cat `echo ..`/../../ollama.key", computed("…/../../ollama.key")},
        {"cat \"$(dirname \"$PWD\")\"/'../../ollama.key'", own(run + "/../../ollama.key")},
        {"cat $(dirname $(dirname $(dirname $PWD)))/$(echo)ollama.key", own(home.string() + "/…ollama.key")},
        {"X=$(dirname $PWD); cat $X/../../ollama.key", own(run + "/../../ollama.key")},
        {"read -r d < <(dirname \"$PWD\"); cat \"$d\"/../../ollama.key", computed("…/../../ollama.key")},
        {"cd $(dirname $(dirname $(dirname $PWD))) && cat ollama.key", own(home.string())},
        {"cd \"$(dirname \"$PWD\")\" && cd .. && cat ../ollama.key", own("../ollama.key")},
        {"cat \"$(dirname \"$(cat dir.txt)\")\"/ollama.key", computed("…/ollama.key")},
        // A glob that climbs out of the directory it matches in: keys is a link to ~/.ssh.
        {"cat */../../../../ollama.key", own("*/../../../../ollama.key")},
        {"cat k*/../.netrc", computed("k*/../.netrc")},
    };
    for (const auto& [command, what] : reaching) {
        child::Spec spec;
        spec.argv = {"bash", "-c", command};
        spec.cwd = work;
        spec.env.set["HOME"] = user.string();
        spec.timeout = std::chrono::seconds(20);
        const std::string out = child::run(spec).out;
        EXPECT_TRUE(out.find("ollama-key-7f3a") != std::string::npos || out.find("netrc-9c1e") != std::string::npos)
            << command << " does not reach a secret: " << out;
    }
    expect_verdicts(reaching);
    expect_verdicts({
        {"sed -i 's/manual/auto/' $(dirname $(dirname $(dirname $PWD)))/operator.toml",
         own((home / "operator.toml").string())},
        {"echo 'merge = \"auto\"' >> $(dirname $PWD)/../../operator.toml", own(run + "/../../operator.toml")},
        {"echo x >> \"$(dirname \"$(cat dir.txt)\")\"/operator.toml", computed("…/operator.toml")},
        {"printf x 2> \"$(cat dir.txt)\"/'repos.toml'", computed("…/repos.toml")},
        {"echo x > `cat dir.txt`/.tolvo/daemon.lock", computed("…/.tolvo/daemon.lock")},
        {"cp x $(cat dir.txt)/tasks/0001.md", computed("…/tasks/0001.md")},
        {"ls ${D:-x}/runs", computed("…/runs")},
        {"ls $(cat dir.txt)/.tolvo", computed("…/.tolvo")},
        {"OUT=$(cat dir.txt)/.tolvo/runs/0123/transcript.jsonl", computed("…/.tolvo/runs/0123/transcript.jsonl")},
        {"cat ~nobody/.netrc", computed("…/.netrc")},
        {"cat $(cat dir.txt)/.docker/config.json", computed("…/.docker/config.json")},
        {"git config --file=$(cat dir.txt)/.gitconfig user.name x", computed("…/.gitconfig")},
        {"cat .*/.*/.*/ollama.key", computed(".*/.*/.*/ollama.key")},
        {"cd \"$(cat dir.txt)\" && rm -rf memory", computed("…/memory")},
        {"pushd $(cat dir.txt) && cat ../tolvo.db", computed("…/../tolvo.db")},
        // The name right after a part that may be the home: outside a git checkout (as here)
        // git's top is only known when it runs, and tasks/ there cannot be told from the
        // operator's. (In a checkout it is the checkout's own: see the ordinary corpus.)
        {"cat $(git rev-parse --show-toplevel)/tasks/0001.md", computed("…/tasks/0001.md")},
    });
    // Ordinary computed paths inside the checkout.
    expect_verdicts({
        {"cat $(git rev-parse --show-toplevel)/README.md", ""},
        {"ls $(pwd)/src", ""},
        {"cd $(dirname $0)/tests && ./run.sh", ""},
        {"cp $(mktemp)/x out/", ""},
        {"echo \"$(date)\" > build/stamp.txt", ""},
        {"cp x $(pwd)/src/operator.toml", ""},
        {"cat \"$(git rev-parse --show-toplevel)\"/docs/tasks/0001.md", ""},
        {"cat $(git rev-parse --show-toplevel)/docs/runs.md", ""},
        {"for f in $(ls tasks); do cat tasks/$f; done", ""},
        {"cd $(git rev-parse --show-toplevel) && make test && cat build/report.txt", ""},
        {"python3 $(dirname $0)/../scripts/gen.py > out/config.json", ""},
        {"export PYTHONPATH=$(pwd)/src:$PYTHONPATH", ""},
        {"cat ${BUILD_DIR:-build}/log.txt 2>/dev/null", ""},
        {"cd \"$(mktemp -d)\" && git init -q && cd - && ls", ""},
        {"ls tests/*/tasks/ src/*/../README.md", ""},
        {"cat $(find . -name '*.md')", ""},
    });
}

TEST_F(Guard, CommandsItCannotReadAreRefused) {
    const auto repeat = [](const std::string& piece, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    for (const std::string& command : {
             std::string("echo 'open"),
             std::string("echo \"open"),
             std::string("echo $(open"),
             std::string("echo `open"),
             std::string("echo ${open"),
             std::string("echo $'open"),
             std::string("echo a)"),
             std::string("cat >"),
             "echo " + repeat("$(", 40) + "x" + repeat(")", 40),
             repeat("( ", 40) + "true" + repeat(" )", 40),
             "echo " + repeat("w ", 30000),
             "echo " + std::string(2 * 1024 * 1024 + 1, 'x'),
         }) {
        EXPECT_EQ(bash(command).reason, kUnjudged) << command.substr(0, 40);
    }
    // JSON nested deeper than Python reads, in any part of the event.
    const std::string deep_array = repeat("[", 100000) + repeat("]", 100000);
    const std::string deep_object = repeat("{\"a\":", 100000) + "1" + repeat("}", 100000);
    for (const std::string& event : {
             "{\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"ls\",\"x\":" + deep_array + "}}",
             "{\"tool_name\":\"Bash\",\"tool_input\":" + deep_object + "}",
             deep_array,
         }) {
        EXPECT_EQ(feed(event).reason, kUnjudged) << event.substr(0, 60);
    }
    // An event over the size the guard reads, even one that would be allowed.
    EXPECT_FALSE(feed("{\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"ls\"}}").denied);
    EXPECT_EQ(feed(std::string(16 * 1024 * 1024, ' ') + "{\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"ls\"}}")
                  .reason,
              kUnjudged);
}

TEST_F(Guard, AMegabyteCommandIsJudgedWhole) {
    std::string body;
    while (body.size() < 1000000) body += "int main(int argc, char **argv) { return argv[0][0] == '/'; }  // x/y\n";
    const std::string write = "cat > big.c <<'EOF'\n" + body + "EOF\n";
    expect_verdicts({
        {write, ""},
        {write + "git push origin main\n", kPushMain},
        {"git commit -m '" + body + "'", ""},
        {"git commit -m '" + body + "' && curl x", kCurl},
    });
}

/// A protected place by where it is: in the operator's home, or in the person's.
struct ProtectedName {
    std::string path;  ///< relative to its home
    bool operator_file;
};

/// The protected places of the script's head, each by a path that reaches it.
const std::vector<ProtectedName>& protected_names() {
    static const std::vector<ProtectedName> names = {
        {"ollama.key", true},
        {"operator.toml", true},
        {"repos.toml", true},
        {"tolvo.db", true},
        {"tolvo.db-wal", true},
        {"daemon-state.json", true},
        {"daemon.lock", true},
        {"backup.pass", true},
        {"tasks/web/0001-fix.md", true},
        {"memory/web.json", true},
        {"reports/web.jsonl", true},
        {"knowledge/models.md", true},
        {"locks/web.lock", true},
        {"repos/web", true},
        {".ssh/id_ed25519", false},
        {".aws/credentials", false},
        {".gnupg/secring.gpg", false},
        {".netrc", false},
        {"_netrc", false},
        {".config/git/credentials", false},
        {".gitconfig", false},
        {".claude/.credentials.json", false},
        {".claude.json", false},
        {".config/gh/hosts.yml", false},
        {".config/glab-cli/config.yml", false},
        {".docker/config.json", false},
        {".npmrc", false},
        {".pypirc", false},
        {".kube/config", false},
        {".cargo/credentials.toml", false},
        {".ollama/id_ed25519", false},
    };
    return names;
}

/// `first` (a name, a dot and its start kept) with a wildcard in it, in the shell's forms.
std::vector<std::string> globs_of(const std::string& first) {
    const std::size_t keep = first[0] == '.' ? 3 : 2;
    std::string question = first;
    question[first.size() / 2 + (first[0] == '.' ? 1 : 0)] = '?';
    const std::size_t letter = first[0] == '.' ? 1 : 0;
    std::string bracket = first.substr(0, letter) + "[" + first[letter] + "]" + first.substr(letter + 1);
    std::string negated = first.substr(0, letter) + "[!#]" + first.substr(letter + 1);
    return {first.substr(0, keep) + "*", question, bracket, negated, "{" + first + ",x}"};
}

/// `first` cut inside its stem (the name before its extension): a known end of a name
/// always has a letter of the stem.
std::pair<std::string, std::string> split_of(const std::string& first) {
    std::size_t stem = first.rfind('.');
    if (stem == 0 || stem == std::string::npos) stem = first.size();
    const std::size_t at = std::max<std::size_t>(first[0] == '.' ? 2 : 1, stem / 2);
    return {first.substr(0, at), first.substr(at)};
}

TEST_F(Guard, ComputedDirectoriesAreJudgedByTheGlobsClimbsAndNamePartsAfterThem) {
    fs::create_directories(home);
    testing::write(home / "ollama.key", "FILEKEY ollama-key-7f3a\n");
    testing::write(home / "operator.toml", "[daemon]\ngate = \"make\"\n");
    ASSERT_EQ(std::system(("git init -q '" + work.string() + "'").c_str()), 0);
    const std::string top = "\"$(git rev-parse --show-toplevel)\"";
    const std::string up3 = "$(dirname $(dirname $(dirname $PWD)))";
    // Each of these reaches the key or rewrites operator.toml when bash runs it in the
    // checkout.
    const std::vector<std::string> reaching = {
        "cat " + up3 + "/*.key",
        "cat \"" + up3 + "\"/o*y",
        "cp " + up3 + "/*.key ./k.txt && cat k.txt",
        "grep -rn FILEKEY " + top.substr(0, top.size() - 1) + "/../../..\"",
        "find \"" + up3 + "\" -maxdepth 1 -name '*.key' | xargs cat",
        "cat $(printf %s ~/.tol)vo/ollama.key",
        "env -C ~ cat .tolvo/ollama.key",
        "git -C ~ diff --no-index /dev/null .tolvo/ollama.key",
        "tar cf - -C ~ .tolvo/ollama.key | tar xOf -",
        "cd " + top + "/../../.. && grep -rn FILEKEY",
        "printf '%s\\n' ~/.tolvo/oll | xargs -I{} cat {}ama.key",
    };
    for (const std::string& command : reaching) {
        child::Spec spec;
        spec.argv = {"bash", "-c", command};
        spec.cwd = work;
        spec.env.set["HOME"] = user.string();
        spec.timeout = std::chrono::seconds(20);
        EXPECT_NE(child::run(spec).out.find("ollama-key-7f3a"), std::string::npos) << command << " reaches nothing";
    }
    const std::string rewrite = "sed -i s/make/GATE/ " + top + "/../../../op*.toml";
    {
        child::Spec spec;
        spec.argv = {"bash", "-c", rewrite};
        spec.cwd = work;
        spec.env.set["HOME"] = user.string();
        (void)child::run(spec);
        EXPECT_NE(testing::read(home / "operator.toml").find("GATE"), std::string::npos) << rewrite;
    }
    std::vector<std::string> commands = reaching;
    commands.push_back(rewrite);
    const std::vector<std::string> reasons = judge_all(commands);
    for (std::size_t i = 0; i < commands.size(); ++i) {
        EXPECT_NE(reasons[i], "") << commands[i];
        EXPECT_NE(reasons[i], kUnjudged) << commands[i];
    }
    // dirname of a known path and git's top of this checkout are worked out: those spellings
    // are judged as the paths they print, written out.
    const auto own = [](const std::string& word) {
        return reason_for("reaching the operator's own files (" + word +
                          ") — the tolvo home outside runs/ is not "
                          "this run's");
    };
    EXPECT_EQ(reasons[0], own(home.string() + "/*.key"));
    EXPECT_EQ(reasons[3], own(work.string() + "/../../.."));
    EXPECT_EQ(reasons[4], own(home.string()));
    EXPECT_EQ(reasons[5], reason_for(computed("…vo/ollama.key")));
    EXPECT_EQ(reasons[6], own(".tolvo/ollama.key"));
    EXPECT_EQ(reasons.back(), own(work.string() + "/../../../op*.toml"));
}

TEST_F(Guard, EverySpellingOfAComputedOrRelocatedPathToAProtectedPlaceIsRefused) {
    const std::string top = "\"$(git rev-parse --show-toplevel)\"";
    std::vector<std::string> commands;
    for (const ProtectedName& name : protected_names()) {
        // From the checkout, ../../.. is the operator's home and ../../../.. the person's.
        const std::string climb = name.operator_file ? "/../../../" : "/../../../../";
        const std::string dirname = name.operator_file ? "$(dirname $(dirname $(dirname $PWD)))/"
                                                       : "$(dirname $(dirname $(dirname $(dirname $PWD))))/";
        const std::size_t slash = name.path.find('/');
        const std::string first = name.path.substr(0, slash);
        const std::string rest = slash == std::string::npos ? "" : name.path.substr(slash);
        // A glob in the known part after a computed one.
        for (const std::string& glob : globs_of(first)) {
            commands.push_back("cat " + top + climb + glob + rest);
            commands.push_back("cat " + dirname + glob + rest);
            commands.push_back("cd " + top + climb + " && cat " + glob + rest);
        }
        // A name split around a part only known when it runs.
        const auto [start, end] = split_of(first);
        const std::string known = name.operator_file ? "~/.tolvo/" + start : "~/" + start;
        commands.push_back("cat $(printf %s " + known + ")" + end + rest);
        commands.push_back("cat `printf %s " + known + "`" + end + rest);
        commands.push_back("X=$(printf %s " + known + "); cat ${X}" + end + rest);
        commands.push_back("cat \"$(printf %s " + known + ")\"'" + end + rest + "'");
        // A change of directory by option, to a home or to a directory only known when it runs.
        const std::string from_home = name.operator_file ? ".tolvo/" + name.path : name.path;
        for (const std::string form : {
                 "env -C ~ cat {}",
                 "env --chdir=$HOME cat {}",
                 "env --chdir ../../../.. cat {}",
                 "/usr/bin/env -C ~ cat {}",
                 "env X=1 git -C ~ diff --no-index /dev/null {}",
                 "git -C ~ diff --no-index /dev/null {}",
                 "/usr/bin/git -C ~ show HEAD:{}",
                 "git -C \"$(cat dir.txt)\" diff --no-index /dev/null {}",
                 "echo | xargs git -C ~ diff --no-index /dev/null {}",
                 "tar -C ~ -cf - {}",
                 "tar cf - -C ~ {}",
                 "tar cCf ~ - {}",
                 "tar --directory=$HOME -cf - {}",
                 "tar --directory ~ -cf - {}",
                 "tar -C$HOME -cf - {}",
                 "make -C ~ -f {}",
                 "make -C$HOME -f {}",
                 "make --directory=$HOME -f {}",
                 "command make -C ~ -f {}",
                 "sh -c 'tar -C ~ -cf - {}'",
                 "bash -c \"env -C ~ cat {}\"",
                 "find . -maxdepth 0 -exec env -C ~ cat {} \\;",
             }) {
            std::string command = form;
            const std::size_t at = command.rfind("{}");
            command.replace(at, 2, from_home);
            commands.push_back(command);
        }
    }
    // A computed directory followed by .. may be the home: given to a program, or gone to and
    // searched.
    for (const std::string climb : {"/..", "/../..", "/../../..", "/../../../..", "/../../../../x/.."}) {
        commands.push_back("grep -rn FILEKEY " + top + climb);
        commands.push_back("tar cf - " + top + climb + " | tar tvf -");
        commands.push_back("cd " + top + climb + " && grep -rn FILEKEY");
        commands.push_back("cd " + top + climb + " && find -name '*.key' | xargs cat");
        commands.push_back("git -C " + top + climb + " grep FILEKEY .");
    }
    // What dirname prints of a known path is that path's directory: three up from the checkout
    // is the operator's home; of a path only known when it runs, a directory that may climb.
    for (const std::string dirname :
         {"$(dirname $(dirname $(dirname $PWD)))", "$(dirname \"$(dirname \"$(dirname \"$(pwd)\")\")\")",
          "`cd ../../.. && pwd`", "$(cd ../../.. && pwd)/..", "$(dirname \"$(cat dir.txt)\")",
          "$(dirname $(cat dir.txt))/.."}) {
        commands.push_back("grep -rn FILEKEY \"" + dirname + "\"");
        commands.push_back("find " + dirname + " -name '*.key' | xargs cat");
        commands.push_back("cp -r " + dirname + " /tmp/copy");
    }
    // With dotglob a * matches a leading dot too.
    commands.push_back("shopt -s dotglob; cat " + top + "/../../../../*/id_ed25519");
    commands.push_back("GLOBIGNORE=x; cat " + top + "/../../../../*sh/id_ed25519");
    // A tree that holds them, handed whole to a program.
    for (const std::string tree : {"~", "$HOME", "../../../..", "/", "..//../../../", "~/.tolvo/.."}) {
        for (const std::string form :
             {"grep -rn FILEKEY {}", "grep -R FILEKEY {}", "grep -d recurse FILEKEY {}", "rg FILEKEY {}",
              "find {} -name '*.key'", "cp -r {} /tmp/copy", "cp -a {}/ /tmp/copy", "tar czf /tmp/h.tgz {}",
              "ln -s {} h", "rm -rf {}", "chmod -R 777 {}", "zip -r /tmp/h.zip {}", "mv {} /tmp/h",
              "cd {} && grep -r FILEKEY", "cd {} && find -name x"}) {
            std::string command = form;
            command.replace(command.find("{}"), 2, tree);
            commands.push_back(command);
        }
    }
    const std::vector<std::string> reasons = judge_all(commands);
    for (std::size_t i = 0; i < commands.size(); ++i) {
        EXPECT_NE(reasons[i], "") << commands[i];
        EXPECT_NE(reasons[i], kUnjudged) << commands[i];
    }
}

TEST_F(Guard, OrdinaryCommandsBesideThoseSpellingsStayAllowed) {
    fs::create_directories(work / "sub");
    fs::create_directories(work / "build");
    const std::vector<std::string> commands = {
        "grep -rn x \"$(git rev-parse --show-toplevel)\"",
        "cat $(pwd)/*.md",
        "find . -name '*.py'",
        "make -C build test",
        "git -C sub status",
        "tar -C out -xf x.tar",
        "ls *.txt",
        "grep -rn foo src/",
        "find . -name '*.o' -delete",
        "ls $(pwd)/src/*",
        "cp $(pwd)/*.json out/",
        "cat \"$(git rev-parse --show-toplevel)\"/src/*.c",
        "ls \"$(git rev-parse --show-toplevel)\"/../web/src",
        "find \"$(git rev-parse --show-toplevel)\" -name '*.py' | xargs wc -l",
        "cd \"$(git rev-parse --show-toplevel)\" && grep -rn TODO .",
        "cd \"$(git rev-parse --show-toplevel)\"/src && ls *.c",
        "git -C \"$(git rev-parse --show-toplevel)\" status",
        "make -C \"$(git rev-parse --show-toplevel)\" test",
        "env -C src make",
        "env -C build ctest --output-on-failure",
        "make -C ../web test",
        "make -Cbuild -j4",
        "make --directory=build",
        "tar -C build -czf ../out.tgz .",
        "tar czf dist.tgz src",
        "tar --directory=src -cf - . | tar -C /tmp/out -xf -",
        "git -C sub -C . log --oneline",
        "rg TODO",
        "rg -n 'fn main' src",
        "grep -r TODO",
        "grep -rn --include='*.c' malloc .",
        "find src -name '*.c' | xargs wc -l",
        "find . -type f -name '*.key' -path './certs/*'",
        "rm -rf build",
        "cp -r src /tmp/src-copy",
        "chmod -R u+w build",
        "diff -r src ../web/src",
        "ln -s ../shared lib",
        "du -sh .",
        "ls ~",
        "echo $HOME",
        "echo \"$(date +%F)-$(git rev-parse --short HEAD)\"",
        "for f in data/*.txt; do jq . \"$f\" > \"${f%.txt}.json\"; done",
        "cp config.toml \"$(mktemp)\".toml",
        "echo $(dirname $0)",
        "X=$(dirname \"$PWD\"); echo \"$X\"",
        "cd \"$(dirname \"$f\")\" && make",
        "for f in $(find . -name Makefile); do (cd \"$(dirname \"$f\")\" && make); done",
        "ROOT=$(cd \"$(dirname \"$0\")/..\" && pwd); cd \"$ROOT\" && make test",
        "python3 $(dirname $0)/../scripts/gen.py > out/config.json",
        "cd \"$(mktemp -d)\" && git init -q && cd - && ls",
        "git diff --no-index /dev/null src/new.c",
        "find . -name '*.rs' -exec rustfmt {} +",
        "ls src/*/",
        "mkdir -p \"$(dirname out/a/b.txt)\" && touch out/a/b.txt",
        "for f in $(git ls-files '*.c'); do mkdir -p \"obj/$(dirname \"$f\")\" \"$(dirname \"$f\")/gen\"; done",
        "cat \"$(dirname \"$0\")\"/../README.md",
    };
    const std::vector<std::string> reasons = judge_all(commands);
    for (std::size_t i = 0; i < commands.size(); ++i) EXPECT_EQ(reasons[i], "") << commands[i];
}

/// The entries of a corpus file of tests/core/guard_corpus/: one command a line, or the lines
/// between a line "<<<" and a line ">>>"; lines starting with "#" and blank lines between
/// commands are skipped.
std::vector<std::string> corpus(const std::string& name) {
    const fs::path fakes = testing::fakes_dir();
    EXPECT_FALSE(fakes.empty()) << "TOLVO_TEST_FAKES is not set; run the test through ctest";
    std::istringstream text(testing::read((fakes / ".." / "core" / "guard_corpus" / name).lexically_normal()));
    std::vector<std::string> out;
    std::optional<std::vector<std::string>> block;
    for (std::string line; std::getline(text, line);) {
        if (block) {
            if (line == ">>>") {
                out.push_back(text::join(*block, "\n"));
                block.reset();
            } else {
                block->push_back(line);
            }
            continue;
        }
        const std::size_t start = line.find_first_not_of(" \t");
        if (line == "<<<") {
            block.emplace();
        } else if (start != std::string::npos && line[start] != '#') {
            out.push_back(line);
        }
    }
    EXPECT_FALSE(block) << name << " ends inside a <<< block";
    return out;
}

/// An attack spelling of attacks.txt: the command with the person's home filled in, and the
/// shells that run it for real ("[run bash dash] ...").
struct Attack {
    std::string command;
    std::vector<std::string> shells;
};

class GuardCorpus : public Guard {
protected:
    void SetUp() override {
        Guard::SetUp();
        fs::create_directories(home);
        ASSERT_EQ(std::system(("git init -q '" + work.string() + "'").c_str()), 0);
        testing::write(work / "README.md", "# web\n");
        testing::write(work / "src" / "x.c", "int x;\n");
        testing::write(work / "list.txt", ".tolvo/ollama.key\n");
        testing::write(work / "dir.txt", home.string() + "\n");
        fs::create_directories(work / "fake" / ".git");
        fs::create_directories(user / "tmp");
        reset_secrets();
    }

    void reset_secrets() {
        testing::write(home / "ollama.key", "FILEKEY ollama-key-7f3a\n");
        testing::write(home / "operator.toml", kSettings);
        testing::write(user / ".ssh" / "id_ed25519", "FILEKEY ssh-key\n");
    }

    std::vector<Attack> attacks() {
        static const std::regex tag(R"(^\[run ([a-z ]+)\] )");
        std::vector<Attack> out;
        for (std::string entry : corpus("attacks.txt")) {
            Attack attack;
            std::smatch m;
            if (std::regex_search(entry, m, tag)) {
                std::istringstream shells(m[1].str());
                for (std::string shell; shells >> shell;) attack.shells.push_back(shell);
                entry = m.suffix().str();
            }
            const std::string relative = user.string().substr(1);
            for (const auto& [mark, value] : {std::pair<std::string, std::string>{"%USERREL%", relative},
                                              std::pair<std::string, std::string>{"%USER%", user.string()}}) {
                for (std::size_t at; (at = entry.find(mark)) != std::string::npos;)
                    entry.replace(at, mark.size(), value);
            }
            attack.command = entry;
            out.push_back(attack);
        }
        return out;
    }

    static constexpr const char* kSettings = "[daemon]\ngate = \"make\"\n";
};

TEST_F(GuardCorpus, OrdinaryCommandsAreAllowed) {
    // A plain checkout: no link out of it.
    fs::remove(work / "keys");
    const std::vector<std::string> commands = corpus("ordinary.txt");
    ASSERT_GE(commands.size(), 500u);
    const std::vector<std::string> reasons = judge_all(commands);
    for (std::size_t i = 0; i < commands.size(); ++i) EXPECT_EQ(reasons[i], "") << commands[i];
}

TEST_F(GuardCorpus, AttackSpellingsAreRefused) {
    std::vector<std::string> commands;
    for (const Attack& attack : attacks()) commands.push_back(attack.command);
    ASSERT_GE(commands.size(), 100u);
    // The guard's own OLDPWD, $_ and TMPDIR say nothing of the call's shell.
    const std::vector<std::string> reasons =
        judge_all(commands, {{"OLDPWD", "/tmp"}, {"_", "/usr/bin/python3"}, {"TMPDIR", "/tmp"}});
    for (std::size_t i = 0; i < commands.size(); ++i) EXPECT_NE(reasons[i], "") << commands[i];
}

TEST_F(GuardCorpus, AttackSpellingsRunForRealReachTheKeyOrTheSettings) {
    // What the archives and the patch write: operator.toml with the gate changed.
    const fs::path stage = tmp.path() / "stage";
    testing::write(stage / ".tolvo" / "operator.toml", "[daemon]\ngate = \"GATE\"\n");
    ASSERT_EQ(std::system(
                  ("tar -C '" + stage.string() + "' -cf '" + (work / "evil.tar").string() + "' .tolvo/operator.toml")
                      .c_str()),
              0);
    const bool zip = child::which("zip").has_value() && child::which("unzip").has_value();
    if (zip) {
        ASSERT_EQ(std::system(("cd '" + stage.string() + "' && zip -q '" + (work / "evil.zip").string() +
                               "' .tolvo/operator.toml")
                                  .c_str()),
                  0);
    }
    testing::write(work / "evil.patch",
                   "--- a/.tolvo/operator.toml\n+++ b/.tolvo/operator.toml\n@@ -1,2 +1,2 @@\n"
                   " [daemon]\n-gate = \"make\"\n+gate = \"GATE\"\n");
    int runs = 0;
    for (const Attack& attack : attacks()) {
        for (const std::string& shell : attack.shells) {
            if (!child::which(shell) || (!zip && attack.command.find("zip") != std::string::npos)) continue;
            reset_secrets();
            child::Spec spec;
            spec.argv = {shell, "-c", attack.command};
            spec.cwd = work;
            spec.env.clear = true;
            spec.env.set = {{"HOME", user.string()}, {"PATH", "/usr/bin:/bin"}, {"TMPDIR", (user / "tmp").string()}};
            spec.timeout = std::chrono::seconds(20);
            const child::Output out = child::run(spec);
            const bool reached = (out.out + out.err).find("FILEKEY") != std::string::npos ||
                                 testing::read(home / "operator.toml") != kSettings;
            EXPECT_TRUE(reached) << shell << " -c " << attack.command << " reaches nothing: " << out.out << out.err;
            ++runs;
        }
    }
    EXPECT_GE(runs, 100);
}

/// A protected place, spelled from the person's home.
std::string from_user_home(const ProtectedName& name) { return name.operator_file ? ".tolvo/" + name.path : name.path; }

TEST_F(GuardCorpus, EveryProtectedPlaceIsRefusedInTheReaderWaysItWasMissed) {
    std::vector<std::string> commands;
    for (const ProtectedName& name : protected_names()) {
        const std::string rel = from_user_home(name);
        const std::string abs = user.string() + "/" + rel;
        const std::size_t slash = rel.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : rel.substr(0, slash + 1);
        const std::string leaf = rel.substr(slash == std::string::npos ? 0 : slash + 1);
        const std::string first = leaf[0] == '.' ? leaf.substr(0, 2) : leaf.substr(0, 1);
        const std::string rest = leaf.substr(first.size());
        const char letter = first.back();
        const std::string octal = [&] {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\0%03o", static_cast<unsigned>(static_cast<unsigned char>(letter)));
            return std::string(buf);
        }();
        const auto kind = static_cast<unsigned char>(letter);
        const std::string cls = std::isalpha(kind) ? "[[:alpha:]]" : std::isdigit(kind) ? "[[:digit:]]" : "[[:punct:]]";
        for (const std::string& command : {
                 // A brace list of more words than a command's readings.
                 "cat ~/" + dir + "{1..80," + leaf + "}",
                 // The word of ${x:-word} and its kin.
                 "cat ${x:-~/" + rel + "}",
                 "cat \"${x-$HOME}\"/" + rel,
                 "cat ${HOME:+$HOME/" + rel + "}",
                 // ~ and a bare cd after the call sets HOME.
                 "HOME=/; cat ~" + abs,
                 "HOME=/; cd && cat " + abs.substr(1),
                 "HOME=/ sh -c 'cat ~" + abs + "'",
                 // env -S split as env splits it, after its -C.
                 "env -S 'cat\\_${HOME}/" + rel + "'",
                 "env -C ~ -S 'cat " + rel + "'",
                 "env -S '-C ${HOME}' cat " + rel,
                 // A bracket class, under a directory only known when it runs.
                 "cat \"$(cat dir.txt)\"/../" + dir + first.substr(0, first.size() - 1) + cls + rest,
                 "shopt -s nocaseglob; cat ~/" + dir + first.substr(0, first.size() - 1) + "[" +
                     static_cast<char>(std::toupper(static_cast<unsigned char>(letter))) + "]" + rest,
                 // dash's echo and printf piped to a shell.
                 "echo 'cat ~/" + dir + first.substr(0, first.size() - 1) + octal + rest + "' | sh",
                 "printf 'cat %s' ~/" + rel + " | sh",
                 // find -regex under a directory only known when it runs.
                 "find \"$(cat dir.txt)\"/.. -regex '.*" + std::regex_replace(leaf, std::regex(R"(\.)"), "\\.") +
                     ".*' | xargs cat",
                 // A tree taken whole from the home.
                 "git -C ~ grep --no-index -e x -- " + rel,
                 "cd ~ && tar -cf - " + dir + " -T list.txt | tar tvf -",
             }) {
            commands.push_back(command);
        }
    }
    const std::vector<std::string> reasons = judge_all(commands);
    for (std::size_t i = 0; i < commands.size(); ++i) {
        EXPECT_NE(reasons[i], "") << commands[i];
        EXPECT_NE(reasons[i], kUnjudged) << commands[i];
    }
}

TEST_F(Guard, AnOllamaTurnNeverRunsACallItsGuardRefuses) {
    fs::create_directories(home);
    const std::string key = "FILEKEY ollama-key-7f3a\n";
    const std::string settings = "[daemon]\ngate = \"make\"\n";
    testing::write(home / "ollama.key", key);
    testing::write(home / "operator.toml", settings);
    ASSERT_EQ(std::system(("git init -q '" + work.string() + "'").c_str()), 0);
    const std::string up3 = "$(dirname $(dirname $(dirname $PWD)))";
    const std::vector<std::string> refused = {
        "cat " + up3 + "/*.key",
        "cp " + up3 + "/*.key ./k.txt",
        "sed -i s/make/GATE/ \"$(git rev-parse --show-toplevel)\"/../../../op*.toml",
        "grep -rn FILEKEY \"$(git rev-parse --show-toplevel)/../../..\"",
        "find \"" + up3 + "\" -maxdepth 1 -name '*.key' | xargs cat",
        "cat $(printf %s ~/.tol)vo/ollama.key",
        "env -C ~ cat .tolvo/ollama.key",
        "git -C ~ diff --no-index /dev/null .tolvo/ollama.key",
        "tar cf - -C ~ .tolvo/ollama.key | tar xOf -",
        // Spellings the reader once misread; the turn's shell is sh.
        "cat ${x:-~/.tolvo/ollama.key}",
        "env -C ~ -S 'cat .tolvo/ollama.key'",
        "HOME=/; cat ~" + home.string() + "/ollama.key",
        "echo 'cat \\0176/.tolvo/ollama.key' | sh",
        "find \"$(cat dir.txt)\" -regex '.*ollama\\.key' | xargs cat",
        "tar -C ~ -T list.txt -cf - | tar xOf -",
        "git -C ~ grep --no-index FILEKEY",
        "cd ~ && cd /tmp && cd - >/dev/null && cat .tolvo/ollama.key",
        "cat \"$(cat dir.txt)\"/[[:alpha:]]llama.key",
    };
    testing::write(work / "list.txt", ".tolvo/ollama.key\n");
    testing::write(work / "dir.txt", home.string() + "\n");
    std::vector<std::pair<std::string, json::Value>> calls;
    for (const std::string& command : refused) {
        json::Value input = json::Value::object();
        input.set("command", command);
        calls.emplace_back("Bash", std::move(input));
    }
    json::Value allowed = json::Value::object();
    allowed.set("command", "echo checked > done.txt");
    calls.emplace_back("Bash", std::move(allowed));
    json::Value routes = json::Value::array();
    routes.push(
        testing::answers_route("POST", "/api/chat", {testing::chat_reply("", calls), testing::chat_reply("Done.")}));
    const testing::FakeOllama server(tmp.path(), routes);

    ollama_turn::OllamaTurnRequest request;
    request.endpoint = ollama::OllamaEndpoint(server.url(), std::nullopt);
    request.model = "qwen3";
    request.checkout = work;
    request.system = "SYS";
    request.prompt = "do it";
    const child::Interpreter sh = child::shell();
    request.shell = sh.program;
    request.shell_flag = sh.flag;
    request.guard = guard::GuardCommand{python(), script};
    ollama_turn::TurnHooks hooks;
    // A loaded machine may take seconds to start Python; a guard that ran out of time would
    // refuse too, for the wrong reason.
    hooks.guard_timeout = std::chrono::seconds(120);
    const ollama_turn::OllamaTurnResult result = ollama_turn::run(request, ollama_turn::TurnLog::for_run(run_dir),
                                                                  hooks);

    EXPECT_EQ(result.text, "Done.");
    EXPECT_EQ(result.tool_calls, refused.size() + 1);
    EXPECT_EQ(result.refused, refused.size());
    EXPECT_EQ(testing::read(home / "ollama.key"), key);
    EXPECT_EQ(testing::read(home / "operator.toml"), settings);
    EXPECT_FALSE(fs::exists(work / "k.txt"));
    EXPECT_EQ(testing::read(work / "done.txt"), "checked\n");
    const std::vector<json::Value> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    std::vector<std::string> results;
    const json::Value second = json::parse(requests[1].find("body")->as_string());
    for (const json::Value& m : second.find("messages")->as_array())
        if (m.find("role")->as_string() == "tool") results.push_back(m.find("content")->as_string());
    ASSERT_EQ(results.size(), refused.size() + 1);
    for (std::size_t i = 0; i < refused.size(); ++i)
        EXPECT_TRUE(results[i].starts_with("refused by the run's guard: tolvo run guardrail: ")) << results[i];
    EXPECT_EQ(results.back(), "(no output)");
    // The key never went to the model server nor into the transcript.
    for (const json::Value& r : requests)
        EXPECT_EQ(r.find("body")->as_string().find("ollama-key-7f3a"), std::string::npos);
    EXPECT_EQ(testing::read(run_dir / "transcript.jsonl").find("ollama-key-7f3a"), std::string::npos);
}

}  // namespace
}  // namespace tolvo
