// Review requests: their title and body, reading the program's answer, and opening them
// through the gh and glab stand-ins.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/workspace.hpp"
#include "error.hpp"
#include "git_fixture.hpp"
#include "records/record.hpp"
#include "records/record_dir.hpp"
#include "run/review.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

using remote::Forge;
using namespace std::chrono_literals;

RunRecord sample_record() {
    RunRecord rec;
    rec.id = "0123456789abcdef";
    rec.mode = "task";
    rec.task = "web-12";
    rec.gate = "make `test`";
    rec.model = "sonnet";
    rec.branch = "tolvo/web-12";
    rec.commits = 2;
    rec.iteration = 3;
    rec.status = RunStatus::Passed;
    rec.prompt = "\n  \n  Fix the login form  \nsecond line";
    Turn a;
    a.n = 1;
    a.model = "haiku";
    Turn b = a;
    b.n = 2;
    Turn c = a;
    c.n = 3;
    c.model = "sonnet";
    rec.turns = {a, b, c};
    rec.final_text = "  Did it.\r\n\nAll good.  \n";
    return rec;
}

const std::string kIntro = "Opened by `tolvo` — an autonomous run on a local machine, not a person.\n\n";
const std::string kVerified =
    "\nThe gate passed on this branch's head. That is the whole of what has been verified — no "
    "human has read this diff yet.\n";

TEST(ReviewBody, GoldenWithTaskModelsGateAndAccount) {
    EXPECT_EQ(review::review_body(sample_record()),
              kIntro +
                  "- run: `0123456789abcdef`\n- task: `web-12`\n"
                  "- mode: `task` · models: `haiku → sonnet`\n- 2 commit(s) over 3 iteration(s)\n"
                  "- gate: `make 'test'`\n" +
                  kVerified +
                  "\n### The tolvo's own account\n\n> Did it.\n>\n> All good.\n\n"
                  "Every commit carries `Tolvo-Run: 0123456789abcdef`; on the machine that ran it, "
                  "`tolvo transcript <commit>` prints the whole conversation.\n");
}

TEST(ReviewBody, WithoutTaskTurnsOrAccount) {
    RunRecord rec = sample_record();
    rec.task.clear();
    rec.turns.clear();
    rec.final_text = " \n\t";
    rec.mode = "prompt";
    EXPECT_EQ(review::review_body(rec), kIntro +
                                            "- run: `0123456789abcdef`\n- mode: `prompt` · models: `sonnet`\n"
                                            "- 2 commit(s) over 3 iteration(s)\n- gate: `make 'test'`\n" +
                                            kVerified);
}

TEST(ReviewBody, AccountCutAt3000CharactersNotBytes) {
    RunRecord rec = sample_record();
    std::string e3000;
    for (int i = 0; i < 3000; ++i) e3000 += "é";
    for (const auto& [text, quoted] : std::vector<std::pair<std::string, std::string>>{
             {e3000 + "é", "> " + e3000 + "\n> …"},
             {e3000, "> " + e3000},
         }) {
        rec.final_text = text;
        std::string body = review::review_body(rec);
        EXPECT_NE(body.find("\n\n" + quoted + "\n\nEvery commit carries"), std::string::npos) << text.size();
    }
}

TEST(ReviewTitle, TaskAndFirstPromptLine) {
    RunRecord rec = sample_record();
    EXPECT_EQ(review::review_title(rec), "tolvo/task: task web-12 — Fix the login form");
    rec.prompt = std::string(80, 'x');
    EXPECT_EQ(review::review_title(rec), "tolvo/task: task web-12 — " + std::string(72, 'x'));
    rec.prompt = " \n ";
    EXPECT_EQ(review::review_title(rec), "tolvo/task: task web-12");
    rec.task.clear();
    EXPECT_EQ(review::review_title(rec), "tolvo/task: run 0123456789abcdef");
    rec.prompt = "Tidy up";
    rec.mode = "prompt";
    EXPECT_EQ(review::review_title(rec), "tolvo/prompt: Tidy up");
}

TEST(ReviewOutput, FindUrlAndFirstLine) {
    struct Case {
        const char* text;
        std::optional<std::string> want;
    } urls[] = {
        {"Creating pull request\nhttps://github.com/me/r/pull/7\n", "https://github.com/me/r/pull/7"},
        {"see https://gitlab.example/g/r/-/merge_requests/3).", "https://gitlab.example/g/r/-/merge_requests/3"},
        {"done:\thttp://h/x/1,\n", "http://h/x/1"},
        {"ftp://x https://a/b", "https://a/b"},
        {"nothing here", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : urls) EXPECT_EQ(review::find_url(c.text), c.want) << c.text;

    EXPECT_EQ(review::first_output_line("\n  \n  error: not logged in  \nmore"), "error: not logged in");
    EXPECT_EQ(review::first_output_line(" \n\n"), "failed with no output");
    EXPECT_EQ(review::first_output_line(std::string(400, 'y')), std::string(300, 'y'));
    EXPECT_EQ(review::quote_line("a\r"), "> a");
    EXPECT_EQ(review::quote_line("\r"), ">");
}

TEST(ReviewInvocation, ArgumentVectorsOfGhAndGlab) {
    auto gh = review::invocation(Forge::Github, "git@github.com:me/repo.git", "tolvo/x", "trunk", "T", "B");
    EXPECT_EQ(gh.argv, (std::vector<std::string>{"gh", "pr", "create", "--repo", "github.com/me/repo", "--head",
                                                 "tolvo/x", "--base", "trunk", "--title", "T", "--body-file", "-"}));
    EXPECT_EQ(gh.stdin_bytes, "B");
    auto glab = review::invocation(Forge::Gitlab, "https://oauth2:s3cret@git.corp.example/g/sub/r.git", "tolvo/x",
                                   "main", "T", "B\nC");
    EXPECT_EQ(glab.argv,
              (std::vector<std::string>{"glab", "mr", "create", "--repo", "https://git.corp.example/g/sub/r.git",
                                        "--source-branch", "tolvo/x", "--target-branch", "main", "--title", "T",
                                        "--description", "B\nC", "--yes", "--no-editor"}));
    EXPECT_EQ(glab.stdin_bytes, "B\nC");
    auto ssh = review::invocation(Forge::Gitlab, "git@gitlab.com:g/r.git", "b", "main", "T", "B");
    EXPECT_EQ(ssh.argv[4], "git@gitlab.com:g/r.git");
    try {
        review::invocation(Forge::Github, "https://tok@github.com/solo", "b", "main", "T", "B");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "no owner/repo could be read out of `https://github.com/solo`");
    }
}

/// Opens requests against the stand-ins: a registered checkout whose default branch is
/// "trunk", a run directory for the log, and PATH holding the fakes.
class ReviewRequest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::isolate_git(tmp.path() / "user");
        checkout = tmp.path() / "web";
        testing::init_repo(checkout, "trunk");
        testing::git(checkout, {"commit", "-q", "--allow-empty", "-m", "first"});
        ws.home = tmp.path() / "home";
        ws.registry.repos["web"] = workspace::RepoEntry{checkout.string()};
        rec = sample_record();
        run_dir = record::run_dir(ws.home, rec.id);
        std::filesystem::create_directories(run_dir);
        path.emplace("PATH", testing::fakes_dir().string() + ":/usr/bin:/bin");
        ::setenv("TOLVO_FAKE_ARGV", (tmp.path() / "argv").c_str(), 1);
        ::setenv("TOLVO_FAKE_STDIN", (tmp.path() / "stdin").c_str(), 1);
        ::setenv("TOLVO_FAKE_ENV", (tmp.path() / "env").c_str(), 1);
    }

    static void use_path(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }

    /// The run's log without the time stamps.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::string all = record::read_log(run_dir);
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t nl = all.find('\n', start);
            std::string line = all.substr(start, nl - start);
            lines.push_back(line.size() > 11 ? line.substr(11) : line);
            start = nl + 1;
        }
        return lines;
    }

    std::vector<std::string> fake_argv() const {
        std::vector<std::string> argv;
        if (!std::filesystem::exists(tmp.path() / "argv")) return argv;
        std::string all = testing::read(tmp.path() / "argv");
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t nul = all.find('\0', start);
            argv.push_back(all.substr(start, nul - start));
            start = nul + 1;
        }
        return argv;
    }

    void open(const std::optional<std::string>& url, Forge forge,
              std::chrono::milliseconds deadline = review::kDeadline) {
        review::open_review_request(rec, url, rec.branch, forge, ws, "web", deadline);
    }

    testing::TempDir tmp;
    std::filesystem::path checkout;
    workspace::Workspace ws;
    RunRecord rec;
    std::filesystem::path run_dir;
    std::optional<testing::ScopedEnv> path;  // the fakes first; put back after the test
};

TEST_F(ReviewRequest, GhGetsItsArgumentsAndTheBodyAndTheAddressIsRecorded) {
    ::setenv("TOLVO_FAKE_STDOUT", "Creating pull request for tolvo/web-12\n\nhttps://github.com/me/web/pull/7.\n", 1);
    open("git@github.com:me/web.git", Forge::Unset);
    const std::string env = "\n" + testing::read(tmp.path() / "env");
    EXPECT_NE(env.find("\nGH_PROMPT_DISABLED=1\n"), std::string::npos) << env;
    EXPECT_NE(env.find("\nGLAB_NO_PROMPT=1\n"), std::string::npos) << env;
    EXPECT_EQ(fake_argv(),
              (std::vector<std::string>{"pr", "create", "--repo", "github.com/me/web", "--head", "tolvo/web-12",
                                        "--base", "trunk", "--title", "tolvo/task: task web-12 — Fix the login form",
                                        "--body-file", "-"}));
    EXPECT_EQ(testing::read(tmp.path() / "stdin"), review::review_body(rec));
    EXPECT_EQ(rec.pr_url, "https://github.com/me/web/pull/7");
    EXPECT_EQ(log_lines(), std::vector<std::string>{"opened pull request: https://github.com/me/web/pull/7"});
}

TEST_F(ReviewRequest, GlabOnAConfiguredForgeGetsTheWholeUrlAndTheAddressOnStandardError) {
    ::setenv("TOLVO_FAKE_STDERR", "warning: x\n!merge request: https://git.corp.example/g/web/-/merge_requests/2)\n",
             1);
    open("https://git.corp.example/g/web.git", Forge::Gitlab);
    const std::string body = review::review_body(rec);
    EXPECT_EQ(fake_argv(), (std::vector<std::string>{"mr", "create", "--repo", "https://git.corp.example/g/web.git",
                                                     "--source-branch", "tolvo/web-12", "--target-branch", "trunk",
                                                     "--title", "tolvo/task: task web-12 — Fix the login form",
                                                     "--description", body, "--yes", "--no-editor"}));
    EXPECT_EQ(testing::read(tmp.path() / "stdin"), body);
    EXPECT_EQ(rec.pr_url, "https://git.corp.example/g/web/-/merge_requests/2");
    EXPECT_EQ(log_lines(),
              std::vector<std::string>{"opened merge request: https://git.corp.example/g/web/-/merge_requests/2"});
}

TEST_F(ReviewRequest, OutcomesThatLeaveNoAddress) {
    struct Case {
        const char* name;
        const char* out;
        const char* err;
        const char* exit;
        Forge forge;
        std::string want;
    } cases[] = {
        {"no address", "created\n", "", "0", Forge::Github, "opened a pull request"},
        {"stdout message", "\n  409 conflict: exists  \nmore\n", "", "1", Forge::Gitlab,
         "opening the merge request failed: glab: 409 conflict: exists"},
        {"stderr first", "out\n", "auth required\n", "4", Forge::Github,
         "opening the pull request failed: gh: auth required"},
        {"silent", "", "", "2", Forge::Github, "opening the pull request failed: gh: failed with no output"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(run_dir / "log.txt");
        ::setenv("TOLVO_FAKE_STDOUT", c.out, 1);
        ::setenv("TOLVO_FAKE_STDERR", c.err, 1);
        ::setenv("TOLVO_FAKE_EXIT", c.exit, 1);
        rec.pr_url = "https://earlier/1";
        open("https://example.com/me/web.git", c.forge);
        EXPECT_EQ(log_lines(), std::vector<std::string>{c.want}) << c.name;
        EXPECT_EQ(rec.pr_url, "https://earlier/1") << c.name;
    }
}

TEST_F(ReviewRequest, NothingStartsWithoutAnOwnerRepoARemoteAForgeOrARegistration) {
    open("https://tok@github.com/web", Forge::Unset);
    EXPECT_EQ(log_lines(),
              std::vector<std::string>{"opening the pull request failed: no owner/repo could be read out of "
                                       "`https://github.com/web`"});
    std::filesystem::remove(run_dir / "log.txt");

    open("https://user:pw@example.org/me/web.git", Forge::Unset);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"https://user:***@example.org/me/web.git has no review "
                                                    "requests — fetch tolvo/web-12 and read it"});
    std::filesystem::remove(run_dir / "log.txt");

    open(std::nullopt, Forge::Github);
    open("  ", Forge::Github);
    ws.registry.repos.clear();
    open("git@github.com:me/web.git", Forge::Github);
    EXPECT_FALSE(std::filesystem::exists(run_dir / "log.txt"));
    EXPECT_TRUE(fake_argv().empty());
    EXPECT_FALSE(rec.pr_url);
}

TEST_F(ReviewRequest, AMissingProgramIsNamed) {
    use_path((tmp.path() / "empty").string());
    open("git@github.com:me/web.git", Forge::Github);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"opening the pull request failed: running `gh` — is it "
                                                    "installed and logged in?: No such file or directory"});
}

TEST_F(ReviewRequest, AHungProgramIsStoppedAtTheDeadline) {
    ::setenv("TOLVO_FAKE_HANG", "1", 1);
    const auto start = std::chrono::steady_clock::now();
    open("git@gitlab.com:g/web.git", Forge::Unset, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"opening the merge request failed: glab: timed out after 300ms"});
    EXPECT_FALSE(rec.pr_url);
}

}  // namespace
}  // namespace tolvo
