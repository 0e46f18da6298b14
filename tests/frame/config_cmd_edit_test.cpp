#include "frame/config_cmd_edit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "error.hpp"
#include "config/operator.hpp"
#include "support/testenv.hpp"

namespace tolvo::frame {
namespace {

namespace fs = std::filesystem;
using tolvo::testing::TempDir;

TEST(ConfigEdit, CommandLineBecomesAStanzaEdit) {
    cli::ConfigArgs none;
    EXPECT_TRUE(stanza_edit(none).is_empty());

    cli::ConfigArgs a;
    a.in_loop = true;
    a.no_pr = true;
    a.gate = "";
    a.siblings = {""};
    StanzaEdit e = stanza_edit(a);
    EXPECT_FALSE(e.is_empty());
    EXPECT_EQ(e.loop, Switch::on);
    EXPECT_EQ(e.triage, Switch::keep);
    EXPECT_EQ(e.pr, Switch::off);
    EXPECT_EQ(e.gate, std::optional<std::string>(""));  // an empty gate is a value
    EXPECT_EQ(e.siblings, std::optional<std::vector<std::string>>(std::vector<std::string>{}));

    cli::ConfigArgs b;
    b.siblings = {"~/a", ""};
    EXPECT_EQ(stanza_edit(b).siblings, std::optional<std::vector<std::string>>(std::vector<std::string>{"~/a", ""}));
    cli::ConfigArgs c;
    c.unset = {"model"};
    EXPECT_FALSE(stanza_edit(c).is_empty());
}

struct TextCase {
    const char* name;
    const char* input;
    std::function<void(StanzaEdit&)> make;
    const char* expected;
    std::vector<std::string> changes;
    bool created;
    const char* repo = "web";
};

TEST(ConfigEdit, EditsTheStanzaAndReportsEachChange) {
    const std::vector<TextCase> cases = {
        {"a new stanza gets its keys in order",
         "[models]\npatience = 2\n\n# Example:\n# [repos.x]\n",
         [](StanzaEdit& e) {
             e.pr = Switch::on;
             e.loop = Switch::on;
         },
         "[models]\npatience = 2\n\n[repos.web]\nloop = true\npr = true\n\n"
         "# Example:\n# [repos.x]\n",
         {"loop = true", "pr = true"},
         true},
        {"already true with a comment after it: nothing changes",
         "[repos.web]\nloop = true  # on since May\n",
         [](StanzaEdit& e) { e.loop = Switch::on; },
         "[repos.web]\nloop = true  # on since May\n",
         {},
         false},
        {"a missing key is not taken for false",
         "[repos.web]\npr = true\n",
         [](StanzaEdit& e) { e.loop = Switch::off; },
         "[repos.web]\npr = true\nloop = false\n",
         {"loop = false"},
         false},
        {"a string of another type is replaced; change lines quote the value",
         "[repos.web]\ngate = 5\nmerge = \"auto\"\n",
         [](StanzaEdit& e) {
             e.gate = "make \"all\"";
             e.merge = "auto";
         },
         "[repos.web]\ngate = \"make \\\"all\\\"\"\nmerge = \"auto\"\n",
         {"gate = \"make \\\"all\\\"\""},
         false},
        {"the file keeps a remote's password, the change line hides it",
         "[repos.web]\n",
         [](StanzaEdit& e) { e.remote = "https://me:s3cret@example.org/o/r.git"; },
         "[repos.web]\nremote = \"https://me:s3cret@example.org/o/r.git\"\n",
         {"remote = \"https://me:***@example.org/o/r.git\""},
         false},
        {"an empty gate is written",
         "[repos.web]\ngate = \"make\"\n",
         [](StanzaEdit& e) { e.gate = ""; },
         "[repos.web]\ngate = \"\"\n",
         {"gate = \"\""},
         false},
        {"set and unset in one go",
         "[repos.web]\nloop = true\n",
         [](StanzaEdit& e) {
             e.model = "opus";
             e.unset = {"model"};
         },
         "[repos.web]\nloop = true\n",
         {"model = \"opus\"", "model unset"},
         false},
        {"unset of a key that is not there",
         "[repos.web]\nloop = true\n",
         [](StanzaEdit& e) {
             e.unset = {"model", "loop"};
         },
         "[repos.web]\n",
         {"loop unset"},
         false},
        {"unset on a stanza that does not exist creates it empty",
         "[daemon]\n",
         [](StanzaEdit& e) { e.unset = {"model"}; },
         "[daemon]\n\n[repos.web]\n",
         {},
         true},
        {"one empty sibling on a stanza without siblings changes nothing",
         "[repos.web]\nloop = true\n",
         [](StanzaEdit& e) { e.siblings = std::vector<std::string>{}; },
         "[repos.web]\nloop = true\n",
         {},
         false},
        {"one empty sibling empties a list",
         "[repos.web]\nsiblings = [\n  \"~/a\",\n  \"~/b\",\n]\n",
         [](StanzaEdit& e) { e.siblings = std::vector<std::string>{}; },
         "[repos.web]\nsiblings = []\n",
         {"siblings = [0]"},
         false},
        {"the same siblings, other elements skipped, change nothing",
         "[repos.web]\nsiblings = [\"~/a\", 1, \"~/b\"]\n",
         [](StanzaEdit& e) {
             e.siblings = std::vector<std::string>{"~/a", "~/b"};
         },
         "[repos.web]\nsiblings = [\"~/a\", 1, \"~/b\"]\n",
         {},
         false},
        {"siblings in another order are a change",
         "[repos.web]\nsiblings = [\"~/a\", \"~/b\"]\n",
         [](StanzaEdit& e) {
             e.siblings = std::vector<std::string>{"~/b", "~/a"};
         },
         "[repos.web]\nsiblings = [\"~/b\", \"~/a\"]\n",
         {"siblings = [2]"},
         false},
        {"triage written under its second name is edited there",
         "[repos.web]\nscout = true  # nightly\n",
         [](StanzaEdit& e) { e.triage = Switch::off; },
         "[repos.web]\nscout = false\n",
         {"triage = false"},
         false},
        {"unset triage removes its second name",
         "[repos.web]\nloop = true\nscout = true\n",
         [](StanzaEdit& e) { e.unset = {"triage"}; },
         "[repos.web]\nloop = true\n",
         {"triage unset"},
         false},
        {"unset triage removes both of its names",
         "[repos.web]\ntriage = false\nscout = true\nloop = true\n",
         [](StanzaEdit& e) { e.unset = {"triage"}; },
         "[repos.web]\nloop = true\n",
         {"triage unset"},
         false},
        {"a name that is not a bare key is quoted",
         "",
         [](StanzaEdit& e) { e.loop = Switch::on; },
         "[repos.\"a.b\"]\nloop = true\n",
         {"loop = true"},
         true,
         "a.b"},
        {"other stanzas and sections are left alone",
         "# mine\n[repos.api]  # api\nloop = false\n\n[repos.web]\n# keep\nloop = false # old\n"
         "\n[models]\nladder = [\n  \"haiku\",\n]\n",
         [](StanzaEdit& e) {
             e.loop = Switch::on;
             e.host = "GitHub";
         },
         "# mine\n[repos.api]  # api\nloop = false\n\n[repos.web]\n# keep\nloop = true\n"
         "host = \"GitHub\"\n\n[models]\nladder = [\n  \"haiku\",\n]\n",
         {"loop = true", "host = \"GitHub\""},
         false},
    };
    for (const auto& c : cases) {
        StanzaEdit e;
        c.make(e);
        EditResult r = edit_stanza_text(c.input, "/h/operator.toml", c.repo, e);
        EXPECT_EQ(r.text, c.expected) << c.name;
        EXPECT_EQ(r.changes, c.changes) << c.name;
        EXPECT_EQ(r.created, c.created) << c.name;
    }
}

TEST(ConfigEdit, RefusesStanzasItCannotEditInPlace) {
    struct Case {
        const char* input;
        const char* message;
    };
    const Case cases[] = {
        {"[repos]\nweb = { loop = true }\n", "[repos.web] is not a table"},
        {"[repos]\nweb = 5\n", "[repos.web] is not a table"},
        {"[[repos.web]]\nloop = true\n", "[repos.web] is not a table"},
        {"repos = 5\n", "`repos` in /h/operator.toml is not a table"},
        {"repos = { web = { loop = true } }\n", "`repos` in /h/operator.toml is not a table"},
        {"[[repos]]\n", "`repos` in /h/operator.toml is not a table"},
        {"[repos]\nweb.loop = true\n", "[repos.web] is written as dotted keys, not as a table — edit it by hand"},
        {"repos.web.loop = true\n", "[repos.web] is written as dotted keys, not as a table — edit it by hand"},
    };
    for (const auto& c : cases) {
        StanzaEdit e;
        e.pr = Switch::on;
        try {
            edit_stanza_text(c.input, "/h/operator.toml", "web", e);
            ADD_FAILURE() << "edited: " << c.input;
        } catch (const Error& err) {
            EXPECT_EQ(err.message(), c.message) << c.input;
        }
    }
    try {
        edit_stanza_text("[repos.web\n", "/h/operator.toml", "web", StanzaEdit{});
        ADD_FAILURE() << "parsed";
    } catch (const Error& err) {
        ASSERT_GE(err.chain().size(), 2u);
        EXPECT_EQ(err.chain().front(), "parsing /h/operator.toml");
        EXPECT_NE(err.cause().find(" at line 1, column "), std::string::npos) << err.cause();
    }
}

// ---- the whole command against a home directory ---------------------------------------------

struct Home {
    TempDir dir;
    Workspace ws;
    fs::path file;

    Home() : ws{dir.path(), Registry{}}, file(dir.path() / "operator.toml") { tolvo::testing::scrub_env(dir.path()); }
};

struct Ran {
    std::string out;
    std::string err;
};

Ran run(Home& h, const cli::ConfigArgs& args) {
    std::ostringstream out;
    std::ostringstream err;
    edit_stanza(h.ws, args, out, err);
    return {out.str(), err.str()};
}

std::string error_of(Home& h, const cli::ConfigArgs& args) {
    try {
        run(h, args);
    } catch (const Error& e) {
        return e.message();
    }
    return "(no error)";
}

cli::ConfigArgs args_for(std::string repo) {
    cli::ConfigArgs a;
    a.repo = std::move(repo);
    return a;
}

TEST(ConfigEdit, WritesTheFileAndReportsThePathAndChanges) {
    Home h;
    tolvo::testing::write(h.file, "[daemon]\ninterval_secs = 600  # tick\n");
    ASSERT_EQ(::chmod(h.file.c_str(), 0600), 0);

    auto a = args_for("web");
    a.in_loop = true;
    a.pr = true;
    Ran r = run(h, a);
    EXPECT_EQ(r.out, h.file.string() + ":\n  [repos.web] created\n  loop = true\n  pr = true\n");
    EXPECT_EQ(r.err, "warning: no bare origin for `web` yet — `tolvo add web --from <path-or-url>`\n");
    EXPECT_EQ(tolvo::testing::read(h.file),
              "[daemon]\ninterval_secs = 600  # tick\n\n[repos.web]\nloop = true\npr = true\n");
    struct stat st {};
    ASSERT_EQ(::stat(h.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(h.dir / "operator.toml.tmp"));

    // The same again says so and writes nothing.
    const auto before = fs::last_write_time(h.file);
    r = run(h, a);
    EXPECT_EQ(r.out, "[repos.web] already says that — nothing written\n");
    EXPECT_EQ(fs::last_write_time(h.file), before);

    // A second change is reported without the created line.
    a = args_for("web");
    a.model = "opus";
    a.host = "GitHub";
    r = run(h, a);
    EXPECT_EQ(r.out, h.file.string() + ":\n  model = \"opus\"\n  host = \"GitHub\"\n");
    EXPECT_EQ(operator_::load(h.dir.path()).repos.at("web").host, "GitHub");
}

TEST(ConfigEdit, AFileKeptAsALinkStaysALink) {
    Home h;
    const fs::path real = h.dir / "dotfiles" / "operator.toml";
    fs::create_directories(real.parent_path());
    tolvo::testing::write(real, "[daemon]\n");
    fs::create_symlink(real, h.file);

    auto a = args_for("web");
    a.in_loop = true;
    run(h, a);
    EXPECT_TRUE(fs::is_symlink(h.file));
    EXPECT_EQ(tolvo::testing::read(real), "[daemon]\n\n[repos.web]\nloop = true\n");
    EXPECT_FALSE(fs::exists(real.parent_path() / "operator.toml.tmp"));
}

TEST(ConfigEdit, EditsThatWouldNotLoadAreNeverWritten) {
    Home h;
    const std::string text = "[repos.web]\nloop = true  # keep me\n";
    tolvo::testing::write(h.file, text);

    auto a = args_for("web");
    a.merge = "sometimes";
    EXPECT_EQ(error_of(h, a), "this edit would leave " + h.file.string() +
                                  " unloadable — nothing was written: [repos.web].merge must be "
                                  "`manual` or `auto`, not `sometimes`");
    EXPECT_EQ(tolvo::testing::read(h.file), text);
    EXPECT_FALSE(fs::exists(h.dir / "operator.toml.tmp"));

    // A bad key elsewhere in the file stops every edit.
    const std::string broken = "[daemon]\nintervall = 5\n\n[repos.web]\nloop = false\n";
    tolvo::testing::write(h.file, broken);
    a = args_for("web");
    a.in_loop = true;
    std::string message = error_of(h, a);
    EXPECT_TRUE(message.starts_with("this edit would leave " + h.file.string() + " unloadable — nothing was written: "))
        << message;
    EXPECT_EQ(tolvo::testing::read(h.file), broken);
}

TEST(ConfigEdit, RefusalsBeforeTheFileIsRead) {
    Home h;  // no operator.toml at all
    auto a = args_for("web");
    a.unset = {"model", "colour"};
    EXPECT_EQ(error_of(h, a),
              "`colour` is not a key of [repos.web] — one of: loop, triage, merge, siblings, gate, "
              "model, remote, host, pr");

    a = args_for(".hidden");
    a.in_loop = true;
    EXPECT_EQ(error_of(h, a), "`.hidden` is not a usable repository name");

    a = cli::ConfigArgs{};
    a.in_loop = true;
    EXPECT_EQ(error_of(h, a), "name a repository: `tolvo config <repo> --loop`");

    a = args_for("web");
    a.in_loop = true;
    try {
        run(h, a);
        FAIL() << "edited a missing file";
    } catch (const Error& e) {
        ASSERT_EQ(e.chain().size(), 2u);
        EXPECT_EQ(e.chain()[0], "no operator config at " + h.file.string() +
                                    " — write one with `tolvo daemon --init`, then configure "
                                    "repos here");
        EXPECT_EQ(e.chain()[1], "No such file or directory");
    }
    EXPECT_FALSE(fs::exists(h.file));
}

TEST(ConfigEdit, NoWarningForARegisteredCheckout) {
    Home h;
    fs::create_directories(h.dir / "src" / "web" / ".git");
    tolvo::testing::write(h.dir / "src" / "web" / ".git" / "HEAD", "ref: refs/heads/main\n");
    fs::create_directories(h.dir / "src" / "web" / ".git" / "objects");
    fs::create_directories(h.dir / "src" / "web" / ".git" / "refs");
    h.ws.registry.root = (h.dir / "src").string();
    h.ws.registry.repos["web"] = RepoEntry{};
    ASSERT_TRUE(h.ws.has_checkout("web"));
    tolvo::testing::write(h.file, "");
    auto a = args_for("web");
    a.triage = true;
    Ran r = run(h, a);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tolvo::testing::read(h.file), "[repos.web]\ntriage = true\n");
}

}  // namespace
}  // namespace tolvo::frame
