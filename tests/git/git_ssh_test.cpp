/*
 * Tests how an ssh remote's location is split into user, host, port and path and turned into the
 * argument list that runs a git service over ssh. parse comes first and either yields the four
 * parts or throws; service_argv then joins them to the ssh command picked by choose. That choice
 * depends on the process environment, so its cases set or unset both variables before each call.
 */
#include "git/ssh.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "error.hpp"
#include "support/testenv.hpp"

namespace tolvo::git::ssh {
namespace {

std::string location_error(std::string_view location) {
    try {
        parse(location);
    } catch (const Error& e) {
        return e.message();
    }
    // Stands for a location that was accepted, so a missing refusal shows up as a text mismatch.
    return "(no error)";
}

TEST(SshLocation, ParsesUrlsAndScpLikeForms) {
    struct Case {
        const char* text;
        Location want;
    };
    // The scheme is read in any case, brackets around an IPv6 host are dropped, and `/~` in a URL
    // loses its slash so that the path starts at a home directory. In the scp-like form the user
    // ends at the last @: a@b@host gives user a@b.
    const Case cases[] = {
        {"ssh://git@example.com/org/repo.git", {"git", "example.com", "", "/org/repo.git"}},
        {"ssh://example.com:2222/srv/r.git", {"", "example.com", "2222", "/srv/r.git"}},
        {"SSH://u@[::1]:22/x", {"u", "::1", "22", "/x"}},
        {"git+ssh://h/~me/repo", {"", "h", "", "~me/repo"}},
        {"ssh+git://h/a b", {"", "h", "", "/a b"}},
        {"git@github.com:org/repo.git", {"git", "github.com", "", "org/repo.git"}},
        {"host:repo", {"", "host", "", "repo"}},
        {"host:/abs/repo", {"", "host", "", "/abs/repo"}},
        {"me@host:~/repo", {"me", "host", "", "~/repo"}},
        {"[fe80::1]:repo", {"", "fe80::1", "", "repo"}},
        {"a@b@host:p", {"a@b", "host", "", "p"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text;
}

TEST(SshLocation, RefusesWhatSshWouldReadAsAnOption) {
    EXPECT_EQ(location_error("ssh://-oProxyCommand=touch%20x/repo"),
              "ssh host `-oProxyCommand=touch%20x` begins with '-' and would be read as an ssh option; refusing it");
    EXPECT_EQ(location_error("-oProxyCommand=x:repo"),
              "ssh host `-oProxyCommand=x` begins with '-' and would be read as an ssh option; refusing it");
    EXPECT_EQ(location_error("-oProxyCommand=x@host:repo"),
              "ssh user `-oProxyCommand=x` begins with '-' and would be read as an ssh option; refusing it");
    EXPECT_EQ(location_error("ssh://-u@host/repo"),
              "ssh user `-u` begins with '-' and would be read as an ssh option; refusing it");
    EXPECT_EQ(location_error("ssh://host:22x/repo"), "ssh port `22x` is not a number");
    EXPECT_EQ(location_error("https://host/repo"), "`https://host/repo` is not an ssh location");
    EXPECT_EQ(location_error("ssh://host"), "`ssh://host` is not an ssh location");
    // A slash before the colon makes this a local path.
    EXPECT_EQ(location_error("./dir:x"), "`./dir:x` is not an ssh location");
    EXPECT_EQ(location_error("host:"), "`host:` is not an ssh location");
}

TEST(SshQuote, QuotesAsGitDoes) {
    EXPECT_EQ(quote("/srv/repo.git"), "'/srv/repo.git'");
    // A quote or an exclamation mark closes the quotes, follows a backslash and opens them again,
    // which leaves the empty pair at the end.
    EXPECT_EQ(quote("it's!"), "'it'\\''s'\\!''");
    EXPECT_EQ(quote("$(touch x) `y`"), "'$(touch x) `y`'");
}

class SshChoice : public ::testing::Test {
protected:
    void SetUp() override { testing::scrub_env(dir.path()); }
    testing::TempDir dir;
};

TEST_F(SshChoice, EnvironmentThenConfigurationThenBatchModeDefault) {
    struct Case {
        const char* git_ssh_command;  // nullptr: unset
        const char* git_ssh;
        std::optional<std::string> configured;
        Command want;
    };
    const Command batch{{"ssh", "-o", "BatchMode=yes"}, "ssh -o BatchMode=yes"};
    // Highest first: GIT_SSH_COMMAND, GIT_SSH, the configured command, the default. Command texts
    // go through sh, where the word after the script becomes $0 and arguments appended later
    // arrive as "$@"; GIT_SSH names a program and runs without a shell.
    const Case cases[] = {
        {nullptr, nullptr, std::nullopt, batch},
        {"", "", std::string(""), batch},  // empty counts as unset everywhere
        {nullptr, nullptr, std::string("ssh -i k"), {{"sh", "-c", "ssh -i k \"$@\"", "ssh -i k"}, "ssh -i k"}},
        {nullptr, "/opt/myssh", std::string("ssh -i k"), {{"/opt/myssh"}, "/opt/myssh"}},
        {"", "/opt/myssh", std::nullopt, {{"/opt/myssh"}, "/opt/myssh"}},
        {"ssh -v", "/opt/myssh", std::string("ssh -i k"), {{"sh", "-c", "ssh -v \"$@\"", "ssh -v"}, "ssh -v"}},
    };
    for (const auto& c : cases) {
        if (c.git_ssh_command) ::setenv("GIT_SSH_COMMAND", c.git_ssh_command, 1);
        else ::unsetenv("GIT_SSH_COMMAND");
        if (c.git_ssh) ::setenv("GIT_SSH", c.git_ssh, 1);
        else ::unsetenv("GIT_SSH");
        EXPECT_EQ(choose(c.configured), c.want)
            << (c.git_ssh_command ? c.git_ssh_command : "-") << " / " << (c.git_ssh ? c.git_ssh : "-");
    }
}

TEST_F(SshChoice, ServiceArgvQuotesThePathIntoOneRemoteCommand) {
    const Command batch = choose(std::nullopt);
    // ssh hands the remote command to a shell on the other side, so the service and its quoted
    // path form one argument.
    EXPECT_EQ(service_argv(batch, parse("ssh://git@h:2200/o/r.git"), "git-upload-pack"),
              (std::vector<std::string>{"ssh", "-o", "BatchMode=yes", "-p", "2200", "git@h",
                                        "git-upload-pack '/o/r.git'"}));
    EXPECT_EQ(service_argv(batch, parse("h:it's"), "git-receive-pack"),
              (std::vector<std::string>{"ssh", "-o", "BatchMode=yes", "h", "git-receive-pack 'it'\\''s'"}));
}

}  // namespace
}  // namespace tolvo::git::ssh
