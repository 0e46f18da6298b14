/*
 * Checks how the registry of repositories, kept as repos.toml in a home directory, is loaded,
 * saved and turned into checkout paths. The tests write registry text below a temporary home, load
 * it, and compare the result with a registry built by hand or the failure with its exact message.
 * Loading directly reports a bad file, while opening a workspace falls back to the defaults;
 * saving goes through a temporary file and a rename. Tests that expand `~` set HOME themselves,
 * after the fixture has prepared the environment.
 */
#include "config/workspace.hpp"
#include "config/workspace_layout.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/child.hpp"
#include "error.hpp"
#include "support/testenv.hpp"

namespace tolvo::workspace {
namespace {

namespace fs = std::filesystem;

class WorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::scrub_env(dir / "user");
        home = dir / "home";
        fs::create_directories(home);
    }

    /// The message of the Error `f` throws ("" when it throws none).
    template <class F>
    static std::string error_of(F&& f) {
        // Only Error is caught. Another exception type passes through and fails the test, so it
        // cannot be mistaken for the expected message.
        try {
            f();
        } catch (const Error& e) {
            return e.message();
        }
        return "";
    }

    void git(const std::vector<std::string>& args) {
        child::Spec spec;
        spec.argv = {"git"};
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        // Makes git ignore the system-wide configuration, so that settings of the machine do not
        // change what `git init` creates.
        spec.env.set = {{"GIT_CONFIG_NOSYSTEM", "1"}};
        auto out = child::run(spec);
        // A failed assertion ends only this helper, not the test that called it; the test is
        // marked as failed and runs on.
        ASSERT_TRUE(out.exit.success()) << out.err;
    }

    testing::TempDir dir;
    fs::path home;
};

// Builds the expected registry. An entry written as {""} has no path of its own, which is also how
// a repository without a `path` line is loaded.
Registry with(std::string root, std::map<std::string, RepoEntry> repos) {
    Registry r;
    r.root = std::move(root);
    r.repos = std::move(repos);
    return r;
}

// Three states count as "nothing configured": no home directory, a home without the file, and an
// empty file, which is valid TOML with no keys. None of them is an error.
TEST_F(WorkspaceTest, MissingOrEmptyRegistryIsTheDefault) {
    const fs::path nowhere = dir / "no-home";
    EXPECT_EQ(load_registry(nowhere), Registry::defaults());
    EXPECT_FALSE(fs::exists(nowhere)) << "loading must create nothing";
    EXPECT_EQ(load_registry(home), Registry::defaults());
    EXPECT_FALSE(fs::exists(registry_path(home)));

    testing::write(registry_path(home), "");
    const Registry r = load_registry(home);
    EXPECT_EQ(r.root, "~/halvorn");
    EXPECT_TRUE(r.repos.empty());
}

// A repository may be a header or an inline table, with or without a path; an absent root takes
// the default. A quoted `a.b` is one repository name, not two levels.
TEST_F(WorkspaceTest, ReadsEveryShapeOfTheFile) {
    struct Case {
        std::string text;
        Registry expected;
    };
    const Case cases[] = {
        {"root = \"/srv/r\"\n", with("/srv/r", {})},
        {"[repos.web]\n[repos.api]\npath = \"~/code/api\"\n",
         with("~/halvorn", {{"web", {""}}, {"api", {"~/code/api"}}})},
        {"root = \"~/r\"\n[repos]\nweb = {}\n\"a.b\" = { path = \"/x\" }\n",
         with("~/r", {{"web", {""}}, {"a.b", {"/x"}}})},
    };
    for (const auto& c : cases) {
        testing::write(registry_path(home), c.text);
        EXPECT_EQ(load_registry(home), c.expected) << c.text;
    }
}

// The position points at the value, even when the key is what is wrong: in `roots = "/x"` the key
// takes columns 1 to 5 and the opening quote is column 9.
TEST_F(WorkspaceTest, RefusesWhatTheSchemaDoesNotAllow) {
    const std::string prefix = "parsing " + registry_path(home).string() + ": ";
    struct Case {
        std::string text;
        std::string cause;
    };
    const Case cases[] = {
        {"roots = \"/x\"\n", "unknown field `roots`, expected `root` or `repos` at line 1, column 9"},
        {"[repos.web]\npaht = \"/x\"\n", "unknown field `paht`, expected `path` at line 2, column 8"},
        {"root = 3\n", "invalid type: integer `3`, expected a string at line 1, column 8"},
        {"[repos]\nweb = 3\n", "invalid type: integer `3`, expected struct RepoEntry at line 2, column 7"},
        {"repos = \"web\"\n", "invalid type: string \"web\", expected a map at line 1, column 9"},
        {"[repos.web]\npath = true\n", "invalid type: boolean `true`, expected a string at line 2, column 8"},
    };
    for (const auto& c : cases) {
        testing::write(registry_path(home), c.text);
        EXPECT_EQ(error_of([&] { load_registry(home); }), prefix + c.cause) << c.text;
    }
    // Broken TOML and duplicate keys come from the parser, with its position.
    for (const std::string text : {"root = \"a\"\nroot = \"b\"\n", "root = \n", "[repos.web\n"}) {
        testing::write(registry_path(home), text);
        const std::string message = error_of([&] { load_registry(home); });
        EXPECT_TRUE(message.starts_with(prefix)) << message;
        EXPECT_NE(message.find(" at line "), std::string::npos) << message;
    }
}

TEST_F(WorkspaceTest, UnreadableOrNonUtf8FileIsAReadingError) {
    const std::string prefix = "reading " + registry_path(home).string() + ": ";
    // The encoding is checked before the text reaches the TOML parser, so the message begins with
    // `reading` and not with `parsing`.
    testing::write(registry_path(home), "root = \"\xff\"\n");
    EXPECT_EQ(error_of([&] { load_registry(home); }), prefix + "stream did not contain valid UTF-8");

    fs::remove(registry_path(home));
    // A directory cannot be read as a file even by root, whereas a file without permission bits
    // could be. The file has to be removed first to free the name.
    fs::create_directory(registry_path(home));
    EXPECT_EQ(error_of([&] { load_registry(home); }), prefix + "Is a directory");
}

// An unknown field makes load_registry throw; here the same kind of text yields the default
// registry, and the home given by the caller is kept.
TEST_F(WorkspaceTest, OpenFallsBackToTheDefaultRegistry) {
    testing::write(registry_path(home), "roots = 1\n");
    const Workspace ws = Workspace::open(home);
    EXPECT_EQ(ws.home, home);
    EXPECT_EQ(ws.registry, Registry::defaults());

    testing::write(registry_path(home), "[repos.web]\n");
    EXPECT_EQ(Workspace::open(home).names(), std::vector<std::string>{"web"});
}

TEST_F(WorkspaceTest, SaveWritesTheFileWholeAndReadsBackTheSame) {
    Workspace ws{home, with("~/r", {{"web", {""}}, {"a.b", {"/srv/a b"}}, {"q", {"C:\\x \"quoted\" \xc3\xa9"}}})};
    ws.save_registry();
    // The order follows the names, not the order of the initialiser: `a.b`, `q`, `web`. A
    // repository without a path is written as a bare header, so that it still exists after
    // loading.
    EXPECT_EQ(testing::read(registry_path(home)),
              "root = \"~/r\"\n"
              "\n[repos.\"a.b\"]\npath = \"/srv/a b\"\n"
              "\n[repos.q]\npath = \"C:\\\\x \\\"quoted\\\" \xc3\xa9\"\n"
              "\n[repos.web]\n");
    EXPECT_FALSE(fs::exists(home / "repos.toml.tmp"));
    EXPECT_EQ(load_registry(home), ws.registry);

    // Saving an empty registry over a filled one shows that the old entries are replaced and not
    // merged.
    ws.registry = Registry::defaults();
    ws.save_registry();
    EXPECT_EQ(load_registry(home), Registry::defaults());
}

// The rename puts a new file in the old one's place, so the mode has to be carried over; otherwise
// a registry restricted to its owner would get the default permissions on the first save.
TEST_F(WorkspaceTest, SaveKeepsTheFileModeAndReportsItsSteps) {
    testing::write(registry_path(home), "root = \"/old\"\n");
    ::chmod(registry_path(home).c_str(), 0600);
    Workspace ws{home, with("/new", {})};
    ws.save_registry();
    struct stat st {};
    ASSERT_EQ(::stat(registry_path(home).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Saving does not create the home directory. It fails at its first step, so the message names
    // the temporary file and not the registry.
    Workspace missing{dir / "gone", Registry::defaults()};
    EXPECT_EQ(error_of([&] { missing.save_registry(); }),
              "writing " + (dir / "gone/repos.toml.tmp").string() + ": No such file or directory");

    // A directory in the registry's place makes the final rename fail; the old one stays.
    fs::remove(registry_path(home));
    // A file cannot be renamed onto a directory, so this reaches the last step. The inner
    // directory shows that nothing was cleared away to make room.
    fs::create_directories(registry_path(home) / "inside");
    EXPECT_EQ(error_of([&] { ws.save_registry(); }), "replacing " + registry_path(home).string() + ": Is a directory");
    EXPECT_TRUE(fs::is_directory(registry_path(home) / "inside"));
}

TEST_F(WorkspaceTest, TextThatIsNotUtf8IsNeverSaved) {
    // Such a file would stop every later command with "reading": refuse to write it at all.
    testing::write(registry_path(home), "root = \"/old\"\n");
    struct Case {
        Registry registry;
        std::string cause;
    };
    // One row for each text that is written: root, name and path. The bad bytes appear in the
    // message as U+FFFD, and a sequence cut off at the end, such as a lone \xc3, is refused too.
    const Case cases[] = {
        {with("/r\xff", {}), "the root is not valid UTF-8: /r\uFFFD"},
        {with("/r", {{"w\xfe", {""}}}), "a repository name is not valid UTF-8: w\uFFFD"},
        {with("/r", {{"web", {"/x/\xc3"}}}), "the path of `web` is not valid UTF-8: /x/\uFFFD"},
    };
    for (const auto& c : cases) {
        Workspace ws{home, c.registry};
        EXPECT_EQ(error_of([&] { ws.save_registry(); }), "rendering the registry: " + c.cause);
        EXPECT_EQ(testing::read(registry_path(home)), "root = \"/old\"\n");
        // The check comes before the first write, so there is no temporary file left to clean up.
        EXPECT_FALSE(fs::exists(home / "repos.toml.tmp"));
    }
}

// Capitals sort before small letters because `A` is 0x41 and `a` is 0x61. Lookup does not fold
// case, so `Web` is unknown although `web` is registered.
TEST_F(WorkspaceTest, NamesAreInByteOrderAndLookupIsExact) {
    const Workspace ws{home, with("/srv/r", {{"b", {""}}, {"A", {""}}, {"a", {""}}, {"web", {""}}})};
    EXPECT_EQ(ws.names(), (std::vector<std::string>{"A", "a", "b", "web"}));
    EXPECT_EQ(ws.checkout("web"), fs::path("/srv/r/web"));
    EXPECT_EQ(error_of([&] { ws.checkout("Web"); }), "no such repository `Web` — register it with `tolvo add Web`");
}

// A blank path means the name below the expanded root: `~/r` and `web` give /u/r/web. Any other
// path replaces the root altogether; a relative one is not joined to it.
TEST_F(WorkspaceTest, CheckoutPathRule) {
    ::setenv("HOME", "/u", 1);
    struct Case {
        std::string root, name, path;
        fs::path expected;
    };
    const Case cases[] = {
        {"~/r", "web", "", "/u/r/web"},        {"~/r", "web", " \t\n", "/u/r/web"},
        {"/srv", "web", "~/x", "/u/x"},        {"/srv", "web", "/abs/web ", "/abs/web "},  // as written, not trimmed
        {"/srv", "web", "rel/dir", "rel/dir"}, {"~other/r", "web", "", "~other/r/web"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(checkout_path(c.root, c.name, c.path), c.expected) << c.root << " " << c.path;
    }
}

// Only a leading `~/` is expanded. A lone `~`, another user's home and a tilde further inside stay
// as written.
TEST_F(WorkspaceTest, ExpandTilde) {
    ::setenv("HOME", "/u", 1);
    struct Case {
        std::string in;
        fs::path expected;
    };
    const Case cases[] = {
        {"~/code", "/u/code"},    {"~/", "/u/"},       {"~", "~"},   {"~user/x", "~user/x"}, {"~\\x", "~\\x"},
        {"/abs/~/x", "/abs/~/x"}, {"~/x/y", "/u/x/y"}, {"~x", "~x"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_tilde(c.in), c.expected) << c.in;

    ::setenv("HOME", "/bad\xff", 1);
    // A HOME that is not valid UTF-8 is treated like one that is not set: the text comes back
    // unchanged, with its tilde.
    EXPECT_EQ(expand_tilde("~/code"), fs::path("~/code"));
    ::unsetenv("HOME");
    EXPECT_EQ(expand_tilde("~/code"), fs::path("~/code"));
}

// The length limit lies between 64 and 65 characters. A leading dot is refused, which also rules
// out `.` and `..`; a dot in the middle or at the end is allowed.
TEST_F(WorkspaceTest, RepositoryNameRule) {
    const std::string max(64, 'n');
    for (const std::string& ok : std::vector<std::string>{"a", "x.", "a.b", "A-Z_9", max})
        EXPECT_TRUE(is_usable_name(ok)) << ok;
    for (const std::string& bad :
         std::vector<std::string>{"", max + "n", ".x", ".", "..", "a b", "a/b", "caf\xc3\xa9", "a\\b"}) {
        EXPECT_FALSE(is_usable_name(bad)) << bad;
    }
}

TEST_F(WorkspaceTest, HomeLayoutOnlyJoinsNames) {
    const fs::path h = "/h";
    EXPECT_EQ(registry_path(h), fs::path("/h/repos.toml"));
    EXPECT_EQ(operator_path(h), fs::path("/h/operator.toml"));
    EXPECT_EQ(db_path(h), fs::path("/h/tolvo.db"));
    EXPECT_EQ(runs_dir(h), fs::path("/h/runs"));
    EXPECT_EQ(tasks_dir(h), fs::path("/h/tasks"));
    EXPECT_EQ(memory_file(h, "web"), fs::path("/h/memory/web.json"));
    EXPECT_EQ(lock_file(h, "web"), fs::path("/h/locks/web.lock"));
    EXPECT_EQ(report_file(h, "web"), fs::path("/h/reports/web.jsonl"));
    EXPECT_EQ(repo_tasks_dir(h, "web"), fs::path("/h/tasks/web"));
    // The name is checked before it is joined, because it becomes a directory: `../x` would
    // otherwise turn /h/tasks/../x into /h/x, outside the tasks directory.
    EXPECT_EQ(error_of([&] { repo_tasks_dir(h, ".hidden"); }), "`.hidden` is not a usable repository name");
    EXPECT_EQ(error_of([&] { repo_tasks_dir(h, "../x"); }), "`../x` is not a usable repository name");
}

// Discovery also looks in the directories above, which is why `work/sub/dir` counts as a checkout.
// For the same reason `plain` is false only as long as the temporary directory does not itself lie
// inside a git repository.
TEST_F(WorkspaceTest, HasCheckoutFindsRepositoriesByDiscovery) {
    const fs::path repos = dir / "repos";
    fs::create_directories(repos / "plain");
    git({"init", "-q", (repos / "work").string()});
    fs::create_directories(repos / "work/sub/dir");
    git({"init", "-q", "--bare", (repos / "bare.git").string()});
    testing::write(repos / "file", "x");

    const Workspace ws{home, with(repos.string(), {{"missing", {""}},
                                                   {"plain", {""}},
                                                   {"work", {""}},
                                                   {"nested", {(repos / "work/sub/dir").string()}},
                                                   {"bare", {(repos / "bare.git").string()}},
                                                   {"file", {""}}})};
    EXPECT_FALSE(ws.has_checkout("missing"));
    EXPECT_FALSE(ws.has_checkout("plain"));
    EXPECT_FALSE(ws.has_checkout("file"));
    // An unregistered name gives false here, although checkout throws for it.
    EXPECT_FALSE(ws.has_checkout("unregistered"));
    EXPECT_TRUE(ws.has_checkout("work"));
    EXPECT_TRUE(ws.has_checkout("nested"));
    EXPECT_TRUE(ws.has_checkout("bare"));
    EXPECT_TRUE(is_checkout(repos / "work"));
}

TEST_F(WorkspaceTest, ProtectedRoots) {
    ::setenv("HOME", "/u", 1);
    Workspace ws{home, with("~/r", {{"a", {""}}, {"b", {"~/r/b"}}, {"c", {"  "}}, {"d", {" ~/r "}}})};
    // Each location is listed as written and then expanded, the root first, and duplicates are
    // dropped. `a` and the blank `c` add nothing, and ` ~/r ` is trimmed and equals the root, so
    // only `b` adds its two forms.
    EXPECT_EQ(ws.protected_roots(), (std::vector<std::string>{"~/r", "/u/r", "~/r/b", "/u/r/b"}));

    ::unsetenv("HOME");
    ws.registry = with("~/r", {{"a", {"/abs"}}});
    // Without HOME there is no expanded form of the root, and `/abs` is the same in both forms, so
    // each appears once.
    EXPECT_EQ(ws.protected_roots(), (std::vector<std::string>{"~/r", "/abs"}));
}

}  // namespace
}  // namespace tolvo::workspace
