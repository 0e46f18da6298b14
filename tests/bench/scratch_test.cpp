/*
 * Drives ScratchHome against a temporary home and looks at what is on disk at each stage.
 * Constructing one makes a fresh directory below the home's tmp directory and copies a usable key
 * file into it. The destructor takes away the key's copy and leaves the rest, while remove()
 * deletes the whole directory.
 */
#include "bench/scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "config/workspace_layout.hpp"
#include "runid.hpp"
#include "support/testenv.hpp"

namespace tolvo::bench {
namespace {

namespace fs = std::filesystem;

TEST(BenchScratchHome, AHomeOfItsOwnWithTheKeyOnlyWhileItLives) {
    const struct {
        const char* name;
        std::optional<std::string> key;  ///< the person's key file; none: no file
        // Whether a copy must appear. Bytes that are not UTF-8, or 65,537 of them (64 KiB and one
        // more), mean no copy but still a working scratch home.
        bool copied;
    } cases[] = {
        {"a key", std::string("sk-ollama-key\n"), true},
        {"no key file", std::nullopt, false},
        {"a key that is no text", std::string("\xff\xfe"), false},
        {"a key file far too large", std::string(64 * 1024 + 1, 'k'), false},
    };
    for (const auto& c : cases) {
        testing::TempDir tmp;
        const fs::path home = tmp.path();
        if (c.key) testing::write(workspace::ollama_key_path(home), *c.key);
        // Outlives the block below, so the path can still be checked once the destructor has run.
        fs::path dir;
        {
            ScratchHome scratch(home);
            dir = scratch.dir();
            EXPECT_TRUE(runid::is_valid(scratch.id())) << c.name;
            EXPECT_EQ(dir, workspace::tmp_dir(home) / ("bench-" + scratch.id())) << c.name;
            EXPECT_TRUE(fs::is_directory(dir / "repos")) << c.name;
            EXPECT_EQ(scratch.workspace().home, dir) << c.name;
            const fs::path copy = workspace::ollama_key_path(dir);
            EXPECT_EQ(fs::exists(copy), c.copied) << c.name;
            if (c.copied) {
                EXPECT_EQ(testing::read(copy), *c.key) << c.name;
                // Only the owner may read the copy, as it holds a secret.
                EXPECT_EQ(testing::mode_of(copy), 0600u) << c.name;
            }
        }
        // The scratch home stays for reading; the key's copy does not.
        EXPECT_TRUE(fs::is_directory(dir / "repos")) << c.name;
        EXPECT_FALSE(fs::exists(workspace::ollama_key_path(dir))) << c.name;
        if (c.key) {
            EXPECT_EQ(testing::read(workspace::ollama_key_path(home)), *c.key) << c.name;
        }
    }
}

TEST(BenchScratchHome, RemovedWholeWhenAsked) {
    testing::TempDir tmp;
    ScratchHome scratch(tmp.path());
    testing::write(scratch.dir() / "runs" / "x" / "log.txt", "kept until removed\n");
    scratch.remove();
    EXPECT_FALSE(fs::exists(scratch.dir()));
    // Removal stops at the scratch directory; its parent stays.
    EXPECT_TRUE(fs::is_directory(workspace::tmp_dir(tmp.path())));
}

}  // namespace
}  // namespace tolvo::bench
