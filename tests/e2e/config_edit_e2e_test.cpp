// `tolvo config <repo> --…` run as a person would: the file keeps every byte it had outside
// the stanza, refusals leave it alone and exit 1.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/operator.hpp"
#include "config/operator_starter.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;
using testing::TempDir;

// Drives `tolvo config <repo>` edits through the real binary and compares operator.toml with the
// exact bytes expected afterwards. The helper supplies a temporary home without an operator.toml,
// so a test that needs the file writes it before the first command. Accepted edits are checked for
// where the new stanza lands, and refused or needless ones for leaving both the text and the
// directory as they were.
struct ConfigEditHome {
    TempDir dir;
    fs::path home = dir / "home";
    fs::path file = home / "operator.toml";
    fs::path bin = testing::tolvo_bin();

    ConfigEditHome() {
        testing::scrub_env(dir.path());
        fs::create_directories(home);
    }

    RunResult tolvo(std::vector<std::string> args) const {
        testing::RunOptions options;
        options.env["TOLVO_HOME"] = home.string();
        options.env["HOME"] = dir.path().string();
        // `run_program` takes the whole command line, so the binary goes in front; `args` is a
        // by-value copy for that reason.
        args.insert(args.begin(), bin.string());
        return testing::run_program(args, options);
    }
};

TEST(ConfigEditE2E, EditingTheStarterOnlyAddsTheNewStanza) {
    ConfigEditHome h;
    const std::string starter(operator_::starter_text());
    testing::write(h.file, starter);

    RunResult r = h.tolvo({"config", "web", "--loop", "--pr", "--sibling", "~/lib"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The summary shows switches with their new value but siblings only as a count, so one added
    // path reads `[1]`.
    EXPECT_EQ(r.out, h.file.string() + ":\n  [repos.web] created\n  loop = true\n  pr = true\n  siblings = [1]\n");
    // An unregistered repository brings a warning on stderr while the edit still succeeds with
    // exit code 0.
    EXPECT_EQ(r.err, "warning: no bare origin for `web` yet — `tolvo add web --from <path-or-url>`\n");
    EXPECT_FALSE(fs::exists(h.home / "operator.toml.tmp"));

    // Every starter line is still there, byte for byte; the stanza goes after the last
    // table's lines and before the closing block of examples.
    const std::size_t at = starter.find("\n\n# One block per registered repo");
    ASSERT_NE(at, std::string::npos);
    // `at` is the first of two newlines. The text up to `at + 1` therefore ends with the last
    // table line complete, and the rest begins with the blank line before the examples. The
    // inserted stanza brings its own leading blank line, so both gaps stay one line wide.
    EXPECT_EQ(testing::read(h.file), starter.substr(0, at + 1) +
                                         "\n[repos.web]\nloop = true\npr = true\nsiblings = [\"~/lib\"]\n" +
                                         starter.substr(at + 1));

    // The file loads, and a second stanza lands after the first.
    r = h.tolvo({"config", "api", "--no-loop"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string text = testing::read(h.file);
    // `--no-loop` writes an explicit `loop = false` even though off is also the default.
    EXPECT_NE(text.find("siblings = [\"~/lib\"]\n\n[repos.api]\nloop = false\n\n# One block"), std::string::npos)
        << text;
    r = h.tolvo({"config"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "repo  loop  triage  pr   merge    siblings\n"
              "api   off   off     off  manual   0\n"
              "web   on    off     on   manual   1\n");
}

TEST(ConfigEditE2E, RefusedEditsLeaveTheFileAloneAndExit1) {
    ConfigEditHome h;
    // The comment line and the odd spacing before the trailing comment would be likely to change
    // if the file were parsed and written out again.
    const std::string text = "# mine\n[repos.web]\nloop = true   # since May\n";
    testing::write(h.file, text);

    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The first two edits are refused because the resulting file would not load, the third because
    // the key is unknown, and the last because no repository is named.
    const Case cases[] = {
        {{"config", "web", "--merge", "sometimes"},
         "error: this edit would leave " + h.file.string() +
             " unloadable — nothing was written: [repos.web].merge must be `manual` or `auto`, "
             "not `sometimes`\n"},
        {{"config", "web", "--host", "bitbucket"},
         "error: this edit would leave " + h.file.string() +
             " unloadable — nothing was written: [repos.web].host: `bitbucket` is not a known "
             "host (github, gitlab, other)\n"},
        {{"config", "web", "--unset", "colour"},
         "error: `colour` is not a key of [repos.web] — one of: loop, triage, merge, siblings, "
         "gate, model, remote, host, pr\n"},
        {{"config", "--loop"}, "error: name a repository: `tolvo config <repo> --loop`\n"},
    };
    const std::string warning = "warning: no bare origin for `web` yet — `tolvo add web --from <path-or-url>`\n";
    for (const auto& c : cases) {
        RunResult r = h.tolvo(c.args);
        EXPECT_EQ(r.code, 1) << c.args.back();
        std::string err = r.err;
        // Whether the origin warning comes first depends on how far the command got before
        // refusing, so it is removed when present and only the error is compared.
        if (err.starts_with(warning)) err.erase(0, warning.size());
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(testing::read(h.file), text);
        EXPECT_FALSE(fs::exists(h.home / "operator.toml.tmp"));
    }

    // `loop` is already true, so this counts as success without a write, and the user's comments
    // and spacing must survive.
    RunResult r = h.tolvo({"config", "web", "--loop"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "[repos.web] already says that — nothing written\n");
    EXPECT_EQ(testing::read(h.file), text);
}

TEST(ConfigEditE2E, AMissingFileIsNeverCreated) {
    ConfigEditHome h;
    RunResult r = h.tolvo({"config", "web", "--loop"});
    EXPECT_EQ(r.code, 1);
    // Searched for rather than compared whole, because other text may come before the error and
    // the system's reason follows it.
    EXPECT_NE(r.err.find("error: no operator config at " + h.file.string() +
                         " — write one with `tolvo daemon --init`, then configure repos here: "),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(h.file));
}

}  // namespace
}  // namespace tolvo
