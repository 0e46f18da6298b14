// Several `tolvo` processes changing the same files at once, as a person's shell loop and the
// daemon do: every change that reports success must be in the file afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "config/operator.hpp"
#include "config/operator_starter.hpp"
#include "config/workspace.hpp"
#include "git_fixture.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"
#include "tasks/taskstore.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::read;
using testing::RunResult;

// Launches batches of `tolvo` processes at the same moment against one home directory, then reads
// the operator config, the workspace and the task files back through the program's own loaders.
// Each test starts with one committed git repository that is registered as `web` by writing
// repos.toml directly. The shared helper returns only when the whole batch has ended, so the
// assertions after it see settled files. Nothing fixes the order inside a batch, so the
// expectations must hold for whichever process gets there first.
class ConcurrentE2E : public testing::TolvoGitTest {
protected:
    void SetUp() override {
        testing::init_repo(repo);
        testing::commit_file(repo, "README", "hi", "init");
        testing::write(home / "repos.toml", "[repos.web]\npath = \"" + repo.string() + "\"\n");
    }

    /// Runs every command line at the same time and returns the results in the same order.
    std::vector<RunResult> all_at_once(const std::vector<std::vector<std::string>>& lines) const {
        // Sized before any thread starts, so each thread assigns only its own element and the
        // vector never reallocates under them. That is why no lock is needed here.
        std::vector<RunResult> results(lines.size());
        {
            // The inner scope matters: leaving it destroys the jthreads, which joins them. Without
            // it, `results` would be returned while commands were still writing into it.
            std::vector<std::jthread> threads;
            // `i` is captured by value because the loop goes on changing it; `lines` and `results`
            // are shared by reference and outlive the threads.
            for (std::size_t i = 0; i < lines.size(); ++i)
                threads.emplace_back([&, i] { results[i] = tolvo(lines[i]); });
        }
        return results;
    }

    fs::path repo = tmp / "repo";
};

TEST_F(ConcurrentE2E, EditsToDifferentKeysAllLandAndAllReportSuccess) {
    // `tolvo config` refuses to edit when operator.toml is missing, so the file has to exist
    // before the batch starts.
    testing::write(home / "operator.toml", std::string(operator_::starter_text()));
    // Nine edits set nine different keys of one stanza that the starter does not have, so
    // whichever runs first creates `[repos.web]` and the rest must add to it. A process that wrote
    // back an outdated copy would show up below as a missing key. The tenth edit creates a second
    // stanza in the same file.
    const std::vector<std::vector<std::string>> lines = {
        {"config", "web", "--loop"},
        {"config", "web", "--triage"},
        {"config", "web", "--pr"},
        {"config", "web", "--merge", "auto"},
        {"config", "web", "--sibling", "~/lib"},
        {"config", "web", "--gate", "make test"},
        {"config", "web", "--model", "small"},
        {"config", "web", "--remote", "https://example.invalid/web.git"},
        {"config", "web", "--host", "gitlab"},
        {"config", "api", "--loop"},
    };
    const auto results = all_at_once(lines);
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].code, 0) << lines[i][2] << ": " << results[i].err;
        // The path heading is printed for an edit that was written, not for one that changed
        // nothing, so this also shows that no process mistook its edit for a no-op.
        EXPECT_NE(results[i].out.find((home / "operator.toml").string() + ":\n"), std::string::npos) << results[i].out;
    }
    const operator_::Operator op = operator_::load(home);
    const operator_::Repo* web = op.stanza("web");
    ASSERT_NE(web, nullptr);
    EXPECT_TRUE(web->loop);
    EXPECT_TRUE(web->triage);
    EXPECT_TRUE(web->pr);
    EXPECT_EQ(web->merge, "auto");
    EXPECT_EQ(web->siblings, std::vector<std::string>{"~/lib"});
    EXPECT_EQ(web->gate, "make test");
    EXPECT_EQ(web->model, "small");
    EXPECT_EQ(web->remote, "https://example.invalid/web.git");
    EXPECT_EQ(web->host, "gitlab");
    ASSERT_NE(op.stanza("api"), nullptr);
    EXPECT_TRUE(op.stanza("api")->loop);
    EXPECT_FALSE(fs::exists(home / "operator.toml.tmp"));
}

TEST_F(ConcurrentE2E, ConcurrentRegistrationsAllLand) {
    std::vector<std::vector<std::string>> lines;
    for (int i = 0; i < 6; ++i) lines.push_back({"add", "r" + std::to_string(i)});
    // Two at once for one name: at most one may say it registered it (the other fails, with
    // "already registered" or with git's own lock on the new checkout), and a report of
    // success is true.
    lines.push_back({"add", "twice"});
    lines.push_back({"add", "twice"});
    const auto results = all_at_once(lines);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(results[i].code, 0) << results[i].err;
        EXPECT_TRUE(results[i].out.starts_with("added r" + std::to_string(i) + " → ")) << results[i].out;
    }
    // Zero is accepted as well as one, so the list of names expected further down depends on this
    // count.
    const int added = (results[6].code == 0 ? 1 : 0) + (results[7].code == 0 ? 1 : 0);
    EXPECT_LE(added, 1) << results[6].out << results[7].out;
    for (std::size_t i = 6; i < 8; ++i) {
        if (results[i].code == 0) continue;
        EXPECT_TRUE(results[i].err.starts_with("error: ")) << results[i].err;
        EXPECT_EQ(results[i].out, "");
    }

    const workspace::Workspace ws = workspace::Workspace::open(home);
    // The comparison is by position and the names come in alphabetical order, so `twice`, if it
    // was registered, belongs between `r5` and `web`.
    std::vector<std::string> want = {"r0", "r1", "r2", "r3", "r4", "r5"};
    if (added == 1) want.push_back("twice");
    want.push_back("web");
    EXPECT_EQ(ws.names(), want);
    want.pop_back();  // `web` was registered by hand, not by `add`
    for (const auto& name : want) {
        // Git holds config.lock while it rewrites a repository's config; one left behind would
        // make later config writes in that checkout fail.
        EXPECT_FALSE(fs::exists(ws.checkout(name) / ".git/config.lock")) << name;
        EXPECT_EQ(testing::git(ws.checkout(name), {"config", "--local", "receive.autogc"}), "false\n") << name;
    }
}

TEST_F(ConcurrentE2E, ForgettingAndAddingSideBySideBothLand) {
    // `a0` and `a1` get stanzas here so that forgetting them has to change operator.toml as well
    // as the registry, while `a2` gets its stanza from the batch itself.
    testing::write(home / "operator.toml", "[repos.a0]\nloop = true\n\n[repos.a1]\nloop = true\n");
    for (const std::string name : {"a0", "a1", "a2"}) ASSERT_EQ(tolvo({"add", name}).code, 0);
    const auto results = all_at_once({
        {"forget", "a0"},
        {"forget", "a1"},
        {"add", "b0"},
        {"add", "b1"},
        {"config", "a2", "--loop"},
        {"config", "b0", "--pr"},
    });
    // `config b0` may run before `add b0` has registered the name. It must succeed either way,
    // since a stanza does not need a registered repository.
    for (const auto& r : results) EXPECT_EQ(r.code, 0) << r.err;
    const workspace::Workspace ws = workspace::Workspace::open(home);
    EXPECT_EQ(ws.names(), (std::vector<std::string>{"a2", "b0", "b1", "web"}));
    const operator_::Operator op = operator_::load(home);
    EXPECT_EQ(op.stanza("a0"), nullptr);
    EXPECT_EQ(op.stanza("a1"), nullptr);
    ASSERT_NE(op.stanza("a2"), nullptr);
    EXPECT_TRUE(op.stanza("a2")->loop);
    ASSERT_NE(op.stanza("b0"), nullptr);
    EXPECT_TRUE(op.stanza("b0")->pr);
}

TEST_F(ConcurrentE2E, ConcurrentFilingsGetDistinctIdsAndEditsAllLand) {
    std::vector<std::vector<std::string>> lines;
    for (int i = 0; i < 20; ++i) lines.push_back({"task", "new", "web", "Task number " + std::to_string(i)});
    auto results = all_at_once(lines);
    std::set<std::string> reported;
    for (const auto& r : results) {
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("filed ")) << r.out;
        // "filed " takes up positions 0 to 5, so the four characters from position 6 are the id.
        reported.insert(r.out.substr(6, 4));
    }
    // The set drops repeats, so twenty entries from twenty commands mean that no id was handed out
    // twice.
    EXPECT_EQ(reported.size(), 20U);
    const TaskList list = taskstore::list_tasks(home, "web");
    // The streamed part is evaluated only when the check fails, so `front()` is not called on an
    // empty list.
    EXPECT_TRUE(list.warnings.empty()) << list.warnings.front();
    ASSERT_EQ(list.tasks.size(), 20U);
    std::set<std::string> ids;
    for (const Task& t : list.tasks) ids.insert(t.id);
    EXPECT_EQ(ids, reported);
    for (const auto& e : fs::directory_iterator(home / "tasks/web"))
        EXPECT_EQ(e.path().extension(), ".md") << "left behind: " << e.path();

    // Edits of one task's different fields, side by side: every one stays.
    lines = {
        {"task", "edit", "web", "1", "--priority", "1"},   {"task", "edit", "web", "1", "--kind", "bug"},
        {"task", "edit", "web", "1", "--effort", "small"}, {"task", "edit", "web", "1", "--gate", "make check"},
        {"task", "edit", "web", "1", "--model", "big"},    {"task", "edit", "web", "1", "--assignee", "human"},
    };
    // All six commands rewrite the same task file, so a lost update would leave one of the fields
    // below at its old value.
    results = all_at_once(lines);
    for (const auto& r : results) EXPECT_EQ(r.code, 0) << r.err;
    const Task t = taskstore::find_task(home, "web", "1");
    EXPECT_EQ(t.priority, 1);
    EXPECT_EQ(t.kind, "bug");
    EXPECT_EQ(t.effort, "small");
    EXPECT_EQ(t.gate, "make check");
    EXPECT_EQ(t.model, "big");
    EXPECT_EQ(t.assignee, "human");
}

}  // namespace
}  // namespace tolvo
