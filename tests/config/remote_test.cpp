// Remote URLs and the hosting services behind them.
#include <gtest/gtest.h>

#include "error.hpp"
#include "config/operator.hpp"
#include "config/remote.hpp"

namespace tolvo {
namespace {

using remote::Forge;

TEST(Remote, SplitUrlReadsSchemesAndTheShortForm) {
    struct Case {
        const char* url;
        std::optional<std::pair<std::string, std::string>> want;
    } cases[] = {
        {"git@github.com:me/repo.git", std::pair<std::string, std::string>{"github.com", "me/repo.git"}},
        {"ssh://me@git.example.com:2222/g/r.git", std::pair<std::string, std::string>{"git.example.com", "/g/r.git"}},
        {" https://user:pw@gitlab.com/a/b ", std::pair<std::string, std::string>{"gitlab.com", "/a/b"}},
        {"https://host", std::nullopt},
        {"file:///srv/repo.git", std::nullopt},
        {"/srv/repo.git", std::nullopt},
        {"./dir:name", std::nullopt},
        {"host:", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(remote::split_url(c.url), c.want) << c.url;
}

// The host is compared without regard to case, and a longer host counts only when a dot precedes
// the known name: `corp.github.com` matches, `notgithub.com` does not. A known name at the front
// of another domain does not match either.
TEST(Remote, DetectForgeByHostAndSubdomain) {
    struct Case {
        const char* url;
        Forge want;
    } cases[] = {
        {"git@github.com:me/repo.git", Forge::Github},
        {"https://GitHub.com/me/repo", Forge::Github},
        {"https://corp.github.com/me/repo", Forge::Github},
        {"https://notgithub.com/me/repo", Forge::Other},
        {"https://github.com.evil.example/x/y", Forge::Other},
        {"git@gitlab.com:g/sub/r.git", Forge::Gitlab},
        {"/srv/repo", Forge::Other},
    };
    for (const auto& c : cases) EXPECT_EQ(remote::detect_forge(c.url), c.want) << c.url;
}

// A trailing slash goes first, then a single `.git`, so `repo.git.git` becomes `repo.git`. At
// least two path segments must remain. Local paths and file URLs give nothing, even with enough
// segments, because they have no host.
TEST(Remote, OwnerRepoKeepsGroupsAndDropsOneDotGit) {
    struct Case {
        const char* url;
        std::optional<std::string> want;
    } cases[] = {
        {"git@github.com:me/repo.git", "me/repo"},
        {"ssh://git@host.example:2222/me/repo.git", "me/repo"},
        {"https://gitlab.example.com/group/sub/repo.git/", "group/sub/repo"},
        {"https://github.com/me/repo.git.git", "me/repo.git"},
        {"https://github.com/repo.git", std::nullopt},
        {"https://github.com/", std::nullopt},
        {"git@github.com:solo", std::nullopt},
        {"/srv/me/repo.git", std::nullopt},
        {"file:///srv/me/repo.git", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(remote::owner_repo(c.url), c.want) << c.url;
}

TEST(Remote, ParseForgeWordsAndTheStanzaWins) {
    EXPECT_EQ(remote::parse_forge("  GitLab "), Forge::Gitlab);
    EXPECT_EQ(remote::parse_forge("none"), Forge::Other);
    // An empty word is Unset, not Other, so that "nothing said" can be told from an explicit
    // `none`.
    EXPECT_EQ(remote::parse_forge(""), Forge::Unset);
    try {
        // The message quotes the word after trimming and lowercasing.
        remote::parse_forge(" Bitbucket ");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "`bitbucket` is not a known host (github, gitlab, other)");
    }
    Operator op;
    op.repos["web"].host = "gitlab";
    op.repos["odd"].host = "";
    // The configured host beats a URL that says GitHub. An empty one, as in `odd`, leaves the
    // decision to the URL, and so does a null operator.
    EXPECT_EQ(remote::forge_of(&op, "web", "git@github.com:a/b"), Forge::Gitlab);
    EXPECT_EQ(remote::forge_of(&op, "odd", "git@github.com:a/b"), Forge::Github);
    EXPECT_EQ(remote::forge_of(nullptr, "web", "https://example.com/a/b"), Forge::Other);
}

}  // namespace
}  // namespace tolvo
