// Which server the Ollama client talks to and which key it sends there: the environment's
// rules in order, the key file, and the key kept from plain HTTP to another machine.
#include "ollama/endpoint.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "error.hpp"
#include "support/testenv.hpp"

namespace tolvo::ollama {
namespace {

namespace fs = std::filesystem;
using Opt = std::optional<std::string>;

class OllamaEndpointEnv : public ::testing::Test {
protected:
    void SetUp() override {
        testing::scrub_env(tmp / "user");
        ::unsetenv("OLLAMA_API_KEY");
    }
    void TearDown() override { ::unsetenv("OLLAMA_API_KEY"); }

    static void set(const char* name, const Opt& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

    testing::TempDir tmp;
    fs::path home = tmp / "home";
};

TEST_F(OllamaEndpointEnv, FirstRuleThatAppliesWins) {
    struct Case {
        Opt url;
        Opt key;
        Opt file;  ///< the key file's content; none: no file
        std::string base;
        Opt api_key;
    };
    const std::string hosted(kHostedBaseUrl);
    const Case cases[] = {
        // A named server: trimmed, every trailing slash gone; its key is optional.
        {" http://127.0.0.1:11434// ", " k1 ", "filekey", "http://127.0.0.1:11434", "k1"},
        {"http://localhost:11434", std::nullopt, "filekey", "http://localhost:11434", std::nullopt},
        {"http://localhost:11434", "   ", std::nullopt, "http://localhost:11434", std::nullopt},
        {"https://ollama.lan/base/", "k", std::nullopt, "https://ollama.lan/base", "k"},
        {"/", "k", std::nullopt, "", std::nullopt},  // nothing left: fails when used
        // No server named (unset or blank): the hosted service, with the variable's key first.
        {std::nullopt, "\tk2\n", "filekey", hosted, "k2"},
        {" \u3000", "k2", std::nullopt, hosted, "k2"},
        {std::nullopt, std::nullopt, "filekey\n", hosted, "filekey"},
        {std::nullopt, "  ", " filekey \r\n", hosted, "filekey"},
    };
    for (const Case& c : cases) {
        set("TOLVO_OLLAMA_URL", c.url);
        set("OLLAMA_API_KEY", c.key);
        fs::remove(key_path(home));
        if (c.file) testing::write(key_path(home), *c.file);
        const OllamaEndpoint e = endpoint(home);
        EXPECT_EQ(e.base_url(), c.base) << c.url.value_or("<unset>");
        EXPECT_EQ(e.api_key(), c.api_key) << c.url.value_or("<unset>");
    }
}

TEST_F(OllamaEndpointEnv, WithoutAKeyTheHostedServiceIsRefused) {
    EXPECT_EQ(key_path(home), home / "ollama.key");
    const std::string want = "no Ollama Cloud key: set OLLAMA_API_KEY or write it to " +
                             (home / "ollama.key").string() + " (create one at " + std::string(kKeyPage) + ")";
    struct Case {
        Opt url;
        Opt key;
        Opt file;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"   ", std::nullopt, std::nullopt},  // a blank server name is no server
        {std::nullopt, " ", ""},              // blank key, empty file
        {std::nullopt, std::nullopt, " \n\t\n"},
    };
    for (const Case& c : cases) {
        set("TOLVO_OLLAMA_URL", c.url);
        set("OLLAMA_API_KEY", c.key);
        fs::remove_all(key_path(home));
        if (c.file) testing::write(key_path(home), *c.file);
        try {
            endpoint(home);
            ADD_FAILURE() << "no error for " << c.file.value_or("<no file>");
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), want);
        }
    }
}

TEST_F(OllamaEndpointEnv, AKeyFileThatCannotServeSaysWhy) {
    const fs::path file = key_path(home);
    const std::string missing = "no Ollama Cloud key: set OLLAMA_API_KEY or write it to " + file.string() +
                                " (create one at " + std::string(kKeyPage) + ")";
    auto unusable = [&](const std::string& finding, const std::string& remedy) {
        return "the Ollama key file " + file.string() + " " + finding + " — " + remedy + ", or set OLLAMA_API_KEY";
    };
    const std::string replace = "replace it with a file that holds only the key";
    const std::string alone = "write the key alone to it";
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string error;  ///< empty: the key is read
    };
    const std::vector<Case> cases = {
        {"missing", [] {}, missing},
        {"a link to nothing", [&] { fs::create_symlink(tmp / "nothing", file); }, missing},
        {"blank", [&] { testing::write(file, " \r\n\t"); }, missing},
        // Never waited on, though nothing writes to it.
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         unusable("is a named pipe, not a regular file", replace)},
        {"a directory", [&] { fs::create_directories(file / "key"); },
         unusable("is a directory, not a regular file", replace)},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); },
         unusable("is a device, not a regular file", replace)},
        {"over the cap", [&] { testing::write(file, "key" + std::string(65534, ' ')); },
         unusable("is larger than 65536 bytes", alone)},
        {"at the cap", [&] { testing::write(file, "key" + std::string(65533, ' ')); }, ""},
        {"a link loop", [&] { fs::create_symlink(file, file); },
         unusable("cannot be read (Too many levels of symbolic links)", "make it readable for this user")},
        {"not UTF-8", [&] { testing::write(file, "\xff\xfe key\n"); }, unusable("is not UTF-8 text", alone)},
    };
    for (const Case& c : cases) {
        fs::remove_all(home);
        fs::create_directories(home);
        c.make();
        try {
            const OllamaEndpoint e = endpoint(home);
            EXPECT_EQ(c.error, "") << c.name;
            EXPECT_EQ(e.api_key(), Opt("key")) << c.name;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.error) << c.name;
        }
    }
    // Unreadable by this user (root reads it all the same).
    if (::geteuid() != 0) {
        fs::remove_all(home);
        testing::write(file, "key\n");
        fs::permissions(file, fs::perms::none);
        try {
            endpoint(home);
            ADD_FAILURE() << "an unreadable key file was read";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), unusable("cannot be read (Permission denied)", "make it readable for this user"));
        }
    }
    // A usable key in the environment wins over any of them: the file is not looked at.
    fs::remove_all(home);
    fs::create_directories(home);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    set("OLLAMA_API_KEY", "envkey");
    EXPECT_EQ(endpoint(home).api_key(), Opt("envkey"));
}

TEST(OllamaEndpoint, TheKeyGoesOnlyOverHttpsOrToThisMachine) {
    struct Case {
        std::string base;
        Opt withheld_from;  ///< none: the key is kept
    };
    const Case cases[] = {
        {"https://ollama.com", std::nullopt},
        {"HTTPS://Ollama.Example:8443/x", std::nullopt},
        {"http://localhost:11434", std::nullopt},
        {"http://LocalHost", std::nullopt},
        {"http://127.0.0.1:11434", std::nullopt},
        {"http://127.8.9.10", std::nullopt},
        // Only the three spellings count, whatever a resolver makes of the others; the host is
        // named as written.
        {"http://127.1:11434", "127.1"},
        {"http://127.300.0.1:11434", "127.300.0.1"},
        {"http://0127.0.0.1", "0127.0.0.1"},
        {"http://localhost.:11434", "localhost."},
        {"http://user@127.0.0.1:11434", std::nullopt},
        {"http://[::1]:11434", std::nullopt},
        {"http://ollama.lan:11434", "ollama.lan"},
        {"http://192.168.1.5:11434/", "192.168.1.5"},
        {"http://127.0.0.1.evil.example", "127.0.0.1.evil.example"},  // a prefix is not the host
        {"http://localhost.evil.example", "localhost.evil.example"},
        {"http://128.0.0.1", "128.0.0.1"},
        {"http://[::2]", "[::2]"},
        {"http://[::ffff:127.0.0.1]", "[::ffff:127.0.0.1]"},
    };
    for (const Case& c : cases) {
        const OllamaEndpoint e(c.base, "  sekrit ");
        EXPECT_EQ(e.withheld_from(), c.withheld_from) << c.base;
        EXPECT_EQ(e.api_key(), c.withheld_from ? Opt() : Opt("sekrit")) << c.base;
        const std::optional<std::string> warning = withheld_key_warning(e);
        if (c.withheld_from) {
            ASSERT_TRUE(warning) << c.base;
            EXPECT_EQ(*warning,
                      "not sending the Ollama key to " + *c.withheld_from + " — only over HTTPS or to this machine");
        } else {
            EXPECT_FALSE(warning) << c.base;
        }
    }
    // Nothing to withhold, nothing to warn about; a base that does not parse sends nothing.
    EXPECT_FALSE(withheld_key_warning(OllamaEndpoint("http://ollama.lan", std::nullopt)));
    EXPECT_FALSE(OllamaEndpoint("ftp://x", "k").api_key());
    EXPECT_FALSE(OllamaEndpoint("not a url", "k").api_key());
    EXPECT_EQ(OllamaEndpoint::hosted("k").base_url(), kHostedBaseUrl);
    EXPECT_EQ(OllamaEndpoint::hosted("k").api_key(), "k");
}

}  // namespace
}  // namespace tolvo::ollama
