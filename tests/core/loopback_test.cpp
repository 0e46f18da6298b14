// Which hosts count as this machine, for the key and the token over plain HTTP and for going
// around a proxy: three spellings, and nothing a resolver would have to look up.
#include "loopback.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolvo {
namespace {

TEST(Loopback, OnlyLocalhostALoopbackQuadAndBracketedIpv6One) {
    struct Case {
        std::string host;
        bool local;
    };
    const Case cases[] = {
        {"localhost", true},
        {"LocalHost", true},
        {"LOCALHOST", true},
        {"127.0.0.1", true},
        {"127.8.9.10", true},
        {"127.255.255.255", true},
        {"127.0.0.0", true},
        {"[::1]", true},
        // Not four decimal parts: a resolver reads them its own way, or looks them up as names.
        {"127.1", false},
        {"127.0.1", false},
        {"127.0.0.1.", false},
        {"127.0.0.1.2", false},
        {"127.300.0.1", false},
        {"127.0.0.256", false},
        {"0127.0.0.1", false},  // octal 0127 is 87
        {"127.0.0.01", false},
        {"127.0.0.09", false},  // not octal either: a name
        {"0x7f.0.0.1", false},
        {"2130706433", false},
        {"127..0.1", false},
        {"127.0.0.", false},
        {"127.0.0.-1", false},
        {"127.0.0.+1", false},
        {" 127.0.0.1", false},
        {"127.0.0.1 ", false},
        {"128.0.0.1", false},
        {"10.0.0.1", false},
        {"0.0.0.0", false},
        // Names that merely begin or end like this machine.
        {"localhost.", false},
        {"localhost.evil.example", false},
        {"127.0.0.1.evil.example", false},
        {"evil-localhost", false},
        {"localhost:11434", false},  // a host, not an authority
        // IPv6: only the one bracketed form.
        {"::1", false},
        {"[::2]", false},
        {"[0:0:0:0:0:0:0:1]", false},
        {"[::ffff:127.0.0.1]", false},
        {"[::1%25lo]", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(loopback::is_this_machine(c.host), c.local) << '"' << c.host << '"';
}

TEST(Loopback, TheHostOfAUrlAsWritten) {
    struct Case {
        std::string url;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {"http://127.0.0.1:11434", "127.0.0.1"},
        {"http://localhost", "localhost"},
        {"https://user:pw@Example.COM:8443/a/b?c#d", "Example.COM"},
        {"http://a@b@127.0.0.1/x", "127.0.0.1"},
        {"http://[::1]:8080/r.git", "[::1]"},
        {"http://[::1]", "[::1]"},
        {"http://127.1?x=@evil", "127.1"},
        {"http://127.0.0.1#@evil", "127.0.0.1"},
        {"http://", ""},
        {"127.0.0.1:8080", std::nullopt},
        {"git@host:repo", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<std::string_view> host = loopback::url_host(c.url);
        EXPECT_EQ(host ? std::optional<std::string>(*host) : std::nullopt, c.host) << c.url;
    }
}

}  // namespace
}  // namespace tolvo
