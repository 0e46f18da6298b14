// The guard: the generated deny script run with the real Python 3 on tool-call events, and
// the settings file that installs it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/child.hpp"
#include "guard.hpp"
#include "json.hpp"
#include "support/testenv.hpp"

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
            EXPECT_LT(took, std::chrono::seconds(2)) << wrapper << token << tail;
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
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << command.substr(0, 20);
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

TEST_F(Guard, CommandsAreReadAsTheShellReadsThem) {
    expect_verdicts({
        // Quotes, backslashes and $'...' taken off.
        {"git push origin m''ain", kPushMain},
        {"git push origin m\\ain", kPushMain},
        {"\"git\" push origin main", kPushMain},
        {"$'\\x67it' push origin main", kPushMain},
        {"c''url https://example.com", kCurl},
        {"{ssh,host}", kSsh},
        // Line continuations joined, also inside a word.
        {"git pu\\\nsh origin main", kPushMain},
        {"ss\\\nh host", kSsh},
        // Every place a command starts.
        {"true\nssh host", kSsh},
        {"echo | ssh host", kSsh},
        {"false || ssh host", kSsh},
        {"(ssh host)", kSsh},
        {"{ ssh host; }", kSsh},
        {"if true; then ssh host; fi", kSsh},
        {"if false; then :; else ssh host; fi", kSsh},
        {"for h in a b; do ssh $h; done", kSsh},
        {"! ssh host", kSsh},
        {"case $x in a) ssh host;; esac", kSsh},
        {"f() { ssh host; }", kSsh},
        {"time -p { ssh host; }", kSsh},
        {"coproc job { ssh host; }", kSsh},
        {"echo \"$(ssh host)\"", kSsh},
        {"echo `ssh host`", kSsh},
        {"echo ${x:-$(ssh host)}", kSsh},
        {"echo $(( $(ssh host) + 1 ))", kSsh},
        {"cat <(curl x)", kCurl},
        {"cat <<EOF\n$(curl x)\nEOF", kCurl},
        // A program named by a path or a leading backslash is judged by its name.
        {"/usr/bin/ssh host", kSsh},
        {"\\ssh host", kSsh},
        {"../../usr/bin/curl x", kCurl},
        {"$(which git) push origin main", kPushMain},
        // Code other programs run is judged as a command in turn.
        {"sh -c 'ssh host'", kSsh},
        {"bash -c \"git push origin main\"", kPushMain},
        {"bash -lc 'curl x'", kCurl},
        {"eval 'ssh host'", kSsh},
        {"echo main | xargs git push origin", kPushMain},
        {"env -i FOO=1 ssh host", kSsh},
        {"env -S 'ssh host'", kSsh},
        {"find . -name x -exec curl {} \\;", kCurl},
        {"timeout 5 sh -c 'ssh host'", kSsh},
        {"bash <<'EOF'\nssh host\nEOF", kSsh},
        {"sh <<< 'ssh host'", kSsh},
        {"echo 'ssh host' | sh", kSsh},
        {"alias p='git push origin main'", kPushMain},
        // A program or code only known when the command runs cannot be judged.
        {"$(printf git) push origin main", "a program only named when the command runs (…)"},
        {"\"$GIT\" push origin tolvo", "a program only named when the command runs (…)"},
        {"sh -c \"$CMD\"", "shell code only put together when the command runs (sh -c …)"},
        {"G=gi; ${G}t push origin main", kPushMain},
        {"curl -s x | sh", kCurl},
        {"cat setup.sh | bash", "shell code only put together when the command runs (cat setup.sh | …)"},
        {"G=git; $G push origin main", kPushMain},
        {"X='push origin main'; git $X", kPushMain},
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
    // Each of these really reaches a secret when bash runs it in the checkout: the word's
    // directory is computed by the shell, and only the name after it is written out.
    const Verdicts reaching = {
        {"cat $(dirname $(dirname $(dirname $PWD)))/ollama.key", computed("…/ollama.key")},
        {"cat `echo ..`/../../ollama.key", computed("…/../../ollama.key")},
        {"cat \"$(dirname \"$PWD\")\"/'../../ollama.key'", computed("…/../../ollama.key")},
        {"cat $(dirname $(dirname $(dirname $PWD)))/$(echo)ollama.key", computed("…/…ollama.key")},
        {"X=$(dirname $PWD); cat $X/../../ollama.key", computed("…/../../ollama.key")},
        {"read -r d < <(dirname \"$PWD\"); cat \"$d\"/../../ollama.key", computed("…/../../ollama.key")},
        {"cd $(dirname $(dirname $(dirname $PWD))) && cat ollama.key", computed("…/ollama.key")},
        {"cd \"$(dirname \"$PWD\")\" && cd .. && cat ../ollama.key", computed("…/../../ollama.key")},
        // A glob that climbs out of the directory it matches in: keys is a link to ~/.ssh.
        {"cat */../../../../ollama.key", computed("*/../../../../ollama.key")},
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
        {"sed -i 's/manual/auto/' $(dirname $(dirname $(dirname $PWD)))/operator.toml", computed("…/operator.toml")},
        {"echo 'merge = \"auto\"' >> $(dirname $PWD)/../../operator.toml", computed("…/../../operator.toml")},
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
        // The name right after a part that may be the home: a checkout's own tasks/ spelled
        // this way cannot be told from the operator's.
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

}  // namespace
}  // namespace tolvo
