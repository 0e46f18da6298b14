// The files of the home as `tolvo` meets them when something odd stands in their place: a FIFO
// (which a plain read would wait on for good) or a file of gigabytes (which a plain read
// would take whole). Every command ends at once; one that cannot go on names the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "git_fixture.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Odd { Fifo, Huge };

class HomeFilesE2e : public testing::TolvoWebTest {
protected:
    void SetUp() override { testing::write(home / "operator.toml", "[repos.web]\ngate = \"true\"\n"); }

    /// Puts `odd` at `file`, keeping what was there to put back.
    void plant(const fs::path& file, Odd odd) {
        fs::create_directories(file.parent_path());
        if (fs::exists(file)) fs::rename(file, kept(file));
        if (odd == Odd::Fifo) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0) << file;
        } else {
            testing::write(file, "\n");
            fs::resize_file(file, std::uintmax_t{3} << 30);  // sparse: nothing is written
        }
    }
    void restore(const fs::path& file) {
        fs::remove(file);
        fs::remove(home / "daemon-state.json");
        if (fs::exists(kept(file))) fs::rename(kept(file), file);
    }
    static fs::path kept(const fs::path& file) { return fs::path(file.string() + ".kept"); }
};

TEST_F(HomeFilesE2e, AFifoOrAHugeFileInAHomeFilesPlaceNeverStallsACommand) {
    const std::string repos = (home / "repos.toml").string();
    const std::string op = (home / "operator.toml").string();
    const std::string lock = (home / "daemon.lock").string();
    const std::string no_config = "error: no operator config at " + op +
                                  " — write one with `tolvo daemon --init` and edit it: ";
    struct Case {
        std::string file;
        Odd odd;
        std::vector<std::string> args;
        int code;
        std::string err;  ///< all of standard error
    };
    const Case cases[] = {
        {repos, Odd::Fifo, {"status"}, 1, "error: reading " + repos + ": not a regular file\n"},
        {repos, Odd::Huge, {"task", "list", "web"}, 1, "error: reading " + repos + ": larger than 4 MiB\n"},
        {op, Odd::Fifo, {"daemon", "--once"}, 1, no_config + "not a regular file\n"},
        {op, Odd::Huge, {"loop", "--dry-run"}, 1, no_config + "larger than 4 MiB\n"},
        {op, Odd::Fifo, {"status"}, 0, ""},  // its own line says the configuration is unusable
        {op, Odd::Fifo, {"route", "web"}, 0, ""},
        {op, Odd::Fifo, {"task", "list", "web"}, 0, ""},
        {lock, Odd::Fifo, {"status"}, 1, "error: " + lock + " is not a regular file\n"},
        {lock, Odd::Fifo, {"daemon", "--stop"}, 1, "error: " + lock + " is not a regular file\n"},
        {lock,
         Odd::Fifo,
         {"daemon", "--once"},
         1,
         "error: writing the daemon lock: " + lock + " is not a regular file\n"},
        {lock, Odd::Huge, {"status"}, 0, ""},  // nobody holds it: no daemon
        {lock, Odd::Huge, {"daemon", "--once"}, 0, ""},
        {lock, Odd::Huge, {"daemon", "--stop"}, 0, ""},
        {(home / "memory/web.json").string(), Odd::Fifo, {"status"}, 0, ""},
        {(home / "memory/web.json").string(), Odd::Fifo, {"task", "list", "web"}, 0, ""},
        {(home / "memory/web.json").string(), Odd::Fifo, {"route", "web"}, 0, ""},
        {(home / "memory/web.json").string(), Odd::Huge, {"loop", "--dry-run", "web"}, 0, ""},
        {(home / "daemon-state.json").string(), Odd::Fifo, {"daemon", "--once"}, 0, ""},
        {(home / "daemon-state.json").string(), Odd::Huge, {"daemon", "--once"}, 0, ""},
    };
    testing::RunOptions quick;
    quick.timeout = 60s;  // a command that waits on the FIFO is cut off here and fails its case
    for (const Case& c : cases) {
        const std::string label = c.file + (c.odd == Odd::Fifo ? " (fifo): " : " (huge): ") + c.args[0];
        plant(c.file, c.odd);
        const auto start = std::chrono::steady_clock::now();
        const testing::RunResult r = tolvo(c.args, quick);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << label;
        EXPECT_EQ(r.code, c.code) << label << "\n" << r.err;
        EXPECT_EQ(r.err, c.err) << label;
        restore(c.file);
    }
}

}  // namespace
}  // namespace tolvo
