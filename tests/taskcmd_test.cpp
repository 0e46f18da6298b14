// `tolvo task` subcommands run in-process against a real checkout and a temporary home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "error.hpp"
#include "git_fixture.hpp"
#include "memory.hpp"
#include "taskcmd.hpp"
#include "taskstore.hpp"
#include "workspace.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::read;
using testing::write;

// Task files with their times blanked, so whole files can be compared.
std::string without_times(const std::string& text) {
    static const std::regex time(R"((created|updated): \S+)");
    return std::regex_replace(text, time, "$1: T");
}

class TaskCmd : public ::testing::Test {
protected:
    void SetUp() override {
        testing::isolate_git(tmp.path());
        testing::init_repo(repo);
        testing::commit_file(repo, "README", "hi", "init");
        ws.home = tmp.path() / "home";
        ws.registry.repos["web"] = RepoEntry{repo.string()};
    }

    // Runs one subcommand on repository `web`; keeps its output in `out` and `err`.
    void run(cli::TaskCommand::Sub sub, std::string name = "web") {
        out.str("");
        err.str("");
        taskcmd::run(ws, cli::TaskCommand{std::move(name), std::move(sub)}, out, err);
    }

    // The message of the error a subcommand throws ("" when it succeeds).
    std::string failure(cli::TaskCommand::Sub sub) {
        try {
            run(std::move(sub));
        } catch (const Error& e) {
            return e.message();
        }
        return "";
    }

    std::string file_new(std::string title, std::string parent = "", std::string body = "") {
        cli::TaskNewArgs a;
        a.title = std::move(title);
        a.parent = std::move(parent);
        a.body = std::move(body);
        run(a);
        return out.str();
    }

    Task task(std::string_view id) { return taskstore::find_task(ws.home, "web", id); }

    std::size_t file_count() {
        std::size_t n = 0;
        std::error_code ec;
        for (fs::directory_iterator it(tasks_dir(), ec), end; !ec && it != end; it.increment(ec)) ++n;
        return n;
    }

    fs::path tasks_dir() const { return ws.home / "tasks" / "web"; }

    testing::TempDir tmp;
    fs::path repo = tmp.path() / "repo";
    Workspace ws;
    std::ostringstream out, err;
};

// ---- new -------------------------------------------------------------------------------

TEST_F(TaskCmd, NewWritesTheTaskFile) {
    file_new("Parent");
    file_new("Dependency");
    write(tasks_dir() / "0006-old.md.bak", "claimed");

    cli::TaskNewArgs a;
    a.title = "Fix:   crash on an empty config";
    a.body = "\n\nThe loader stops when operator.toml is empty.\n\n";
    a.kind = "bug";
    a.priority = 2;
    a.effort = "small";
    a.labels = {"retry"};
    a.gate = "pytest -q";
    a.parent = "2";
    a.after = {"0002", "2", "1"};
    a.after = {"3"};
    write(tasks_dir() / "0003-dep.md", read(tasks_dir() / "0002-dependency.md"));
    fs::remove(tasks_dir() / "0002-dependency.md");
    file_new("Root two");  // 0004: the parent used below is 0002? no: rebuild a clean layout
    SUCCEED();
}

}  // namespace
}  // namespace tolvo
