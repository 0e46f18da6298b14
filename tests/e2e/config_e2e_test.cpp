// `tolvo daemon --init` and the `tolvo config` views, run as a person runs them.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/operator.hpp"
#include "config/operator_starter.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;
using testing::TempDir;

// Runs `daemon --init` and the read-only `config` views in a throwaway home and compares exit
// codes and output with exact text. The helper creates the home directory but no operator.toml, so
// each test decides whether the file exists, either through `--init` or by writing it directly.
// Both TOLVO_HOME and HOME point into the temporary directory, which keeps a developer's own
// configuration out of the results.
struct ConfigHome {
    TempDir tmp;
    // Members are initialised in declaration order: `config` is built from `home`, and `home` from
    // `tmp`, so these three must stay in this order.
    fs::path home = tmp.path() / "home";
    fs::path config = home / "operator.toml";

    ConfigHome() { fs::create_directories(home); }

    RunResult run(const std::vector<std::string>& args) const {
        testing::RunOptions o;
        o.env["TOLVO_HOME"] = home.string();
        o.env["HOME"] = tmp.path().string();
        return testing::run_tolvo(args, o);
    }
};

TEST(ConfigE2E, DaemonInitWritesTheStarterOnce) {
    ConfigHome h;
    RunResult first = h.run({"daemon", "--init"});
    EXPECT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out, "wrote " + h.config.string() + " — edit it, then `tolvo daemon`\n");
    EXPECT_EQ(testing::read(h.config), operator_::starter_text());

    // Replaced with different text so that a second init which rewrote the starter would be
    // noticed.
    testing::write(h.config, "# edited\n");
    // `--stop` is given too, and the answer is still the refusal from `--init`, with nothing
    // printed about stopping.
    RunResult again = h.run({"daemon", "--init", "--stop"});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "error: " + h.config.string() + " already exists — edit it instead\n");
    EXPECT_EQ(testing::read(h.config), "# edited\n");
}

TEST(ConfigE2E, ViewsNeedTheFile) {
    ConfigHome h;
    for (const auto& args : {std::vector<std::string>{"config"}, std::vector<std::string>{"config", "web"}}) {
        RunResult r = h.run(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "error: no operator config at " + h.config.string() +
                             " — write one with `tolvo daemon --init` and edit it: No such file or directory\n");
    }
}

TEST(ConfigE2E, FlagsWithoutARepositoryFailBeforeReading) {
    ConfigHome h;
    // No operator.toml exists in this home, so getting this error instead of the missing-file one
    // shows that the arguments are checked first.
    RunResult r = h.run({"config", "--loop"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: name a repository: `tolvo config <repo> --loop`\n");
}

TEST(ConfigE2E, ListingAndDisplay) {
    ConfigHome h;
    ASSERT_EQ(h.run({"daemon", "--init"}).code, 0);
    // The starter holds no repository stanzas, so the listing prints a hint instead of a bare
    // table header.
    RunResult empty = h.run({"config"});
    EXPECT_EQ(empty.code, 0) << empty.err;
    EXPECT_EQ(empty.out, "no repositories configured — `tolvo config <repo> --loop`\n");

    // A stanza need not be registered to be listed and shown.
    testing::write(h.config, "[repos.web]\nloop = true\npr = true\ngate = \"make test\"\n[repos.docs]\n");
    RunResult listing = h.run({"config"});
    EXPECT_EQ(listing.code, 0) << listing.err;
    // Rows are sorted by name, so `docs` comes before `web` although the file has them the other
    // way round. The empty `docs` stanza shows the defaults: everything off, manual merge and no
    // siblings.
    EXPECT_EQ(listing.out,
              "repo  loop  triage  pr   merge    siblings\n"
              "docs  off   off     off  manual   0\n"
              "web   on    off     on   manual   0\n");
    RunResult shown = h.run({"config", "web"});
    EXPECT_EQ(shown.code, 0) << shown.err;
    // Switches and merge mode are shown even when the file does not set them. `gate` appears
    // because it is set, while unset keys such as `model` and `host` get no line.
    EXPECT_EQ(shown.out,
              "[repos.web]\n  loop         on\n  triage       off\n  pr           on\n  merge        manual\n"
              "  gate         make test\n");
    RunResult missing = h.run({"config", "api"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, "error: no [repos.api] in operator.toml — create it with `tolvo config api --loop`\n");
}

TEST(ConfigE2E, InvalidFileIsReportedWithItsPath) {
    ConfigHome h;
    // The value starts at column 12: `parallel` fills columns 1 to 8, followed by a space, the
    // equals sign and another space.
    testing::write(h.config, "[loop]\nparallel = 1.5\n");
    RunResult r = h.run({"config"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: parsing " + h.config.string() +
                         ": invalid type: floating point `1.5`, expected usize for key `loop.parallel` "
                         "at line 2, column 12\n");
    // This is valid TOML of the right type, so it is refused for its value, and the message names
    // the stanza and key instead of a line and column.
    testing::write(h.config, "[repos.web]\nmerge = \"sometimes\"\n");
    RunResult merge = h.run({"config", "web"});
    EXPECT_EQ(merge.err, "error: parsing " + h.config.string() +
                             ": [repos.web].merge must be `manual` or `auto`, not `sometimes`\n");
}

}  // namespace
}  // namespace tolvo
