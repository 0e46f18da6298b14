/*
 * Prints one stored log through `cmd_log` twice, to a console marked as a terminal and to one
 * marked as a pipe, and checks that control bytes are altered for the terminal alone.
 */
#include "frame/records_cmd.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "config/workspace.hpp"
#include "records/record.hpp"
#include "records/record_dir.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

// A command's flow runs on streams it is handed; what it knows of the terminal comes with them.
TEST(RecordsCommand, ALogReachesATerminalDefusedAndAPipeAsWritten) {
    testing::TempDir tmp;
    testing::scrub_env(tmp.path());
    Workspace ws{tmp.path() / "home", {}};
    const std::string id = "0123456789abcdef";
    const fs::path dir = record::run_dir(ws.home, id);
    fs::create_directories(dir);
    RunRecord::create(id, "web", RunMode::Prompt, "p", "true", "sonnet").save(dir);
    testing::write(dir / "log.txt", "[10:00:00] tolvo: \x1b[2Jcleared\n");

    for (const bool terminal : {true, false}) {
        std::ostringstream out, err;
        frame::cmd_log(ws, cli::LogArgs{.id = id}, frame::Console{out, err, terminal, terminal});
        // The bytes ef bf bd are the UTF-8 form of U+FFFD, the replacement character. It takes the
        // place of the escape byte alone, so `[2J` remains as ordinary text and no longer clears
        // the screen.
        EXPECT_EQ(out.str(), terminal ? "[10:00:00] tolvo: \xef\xbf\xbd[2Jcleared\n"
                                      : "[10:00:00] tolvo: \x1b[2Jcleared\n");
        EXPECT_EQ(err.str(), "");
    }
}

}  // namespace
}  // namespace tolvo
