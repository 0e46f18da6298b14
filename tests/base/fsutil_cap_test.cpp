/*
 * Checks an append that stops a log at a size limit and closes it with a marker. The
 * single-threaded tests go through a helper that fixes the limit at 20 bytes and the marker at 4;
 * the concurrent test calls the function directly with a larger limit. What earlier appends left
 * in the file decides the next result, so the order of calls within a test matters.
 */
#include "base/fsutil_cap.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "error.hpp"
#include "support/testenv.hpp"

namespace tolvo::fsutil {
namespace {

namespace fs = std::filesystem;

class FsutilCapTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    // Built from dir, so it must stay declared after it: members are initialised in declaration
    // order.
    fs::path file = dir.path() / "log.txt";

    Capped add(std::string_view line, bool past_cap = false) const {
        return append_capped(file, line, 20, "CUT\n", past_cap);
    }
};

TEST_F(FsutilCapTest, StopsAtTheCapWithOneMarkerButKeepsWhatMustBeKept) {
    EXPECT_EQ(add("aaaaa\n"), Capped::Written);      // 6
    EXPECT_EQ(add("bbbbbbbbb\n"), Capped::Written);  // 16: room for the marker is left
    EXPECT_EQ(add("c\n"), Capped::Full);             // 18 + 4 would pass 20: the marker instead
    EXPECT_EQ(add("\n"), Capped::Full);              // fits, but the file stopped
    EXPECT_EQ(add("result\n", true), Capped::Written);
    EXPECT_EQ(add("d\n"), Capped::Full);
    EXPECT_EQ(testing::read(file), "aaaaa\nbbbbbbbbb\nCUT\nresult\n");
}

TEST_F(FsutilCapTest, OneLineLargerThanTheCapStopsTheFileAtOnce) {
    EXPECT_EQ(add(std::string(100, 'x') + "\n"), Capped::Full);
    // The file holds 4 bytes and 4 + 2 + 4 would fit in 20, so this refusal comes from the earlier
    // stop, not from the size.
    EXPECT_EQ(add("a\n"), Capped::Full);
    EXPECT_EQ(testing::read(file), "CUT\n");
}

TEST_F(FsutilCapTest, AFileAlreadyPastItsCapGetsNoMarkerAndANewFileStartsAfresh) {
    testing::write(file, std::string(30, 'x'));
    EXPECT_EQ(add("a\n"), Capped::Full);
    EXPECT_EQ(testing::read(file), std::string(30, 'x'));
    fs::remove(file);
    EXPECT_EQ(add("a\n"), Capped::Written);
    EXPECT_EQ(testing::read(file), "a\n");
}

TEST_F(FsutilCapTest, ConcurrentWritersKeepTheCapAndWholeLines) {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) append_capped(file, "0123456789\n", 1000, "CUT\n");
        });
    // Destroying the jthreads joins them, so the file is read after the last append.
    writers.clear();
    const std::string all = testing::read(file);
    EXPECT_LE(all.size(), 1000u);
    ASSERT_TRUE(all.ends_with("0123456789\nCUT\n")) << all;
    // 90 lines make 990 bytes and the marker 994, while a 91st line would reach 1001. Without the
    // marker's 4 bytes a multiple of 11 must remain, or a line was torn.
    EXPECT_EQ((all.size() - 4) % 11, 0u);
}

TEST_F(FsutilCapTest, ALinkIsNotFollowed) {
    const fs::path target = dir.path() / "target";
    testing::write(target, "keep");
    fs::create_symlink(target, file);
    EXPECT_EQ(testing::message_of([&] { add("a\n"); }), file.string() + " is not a regular file");
    EXPECT_EQ(testing::read(target), "keep");
}

}  // namespace
}  // namespace tolvo::fsutil
