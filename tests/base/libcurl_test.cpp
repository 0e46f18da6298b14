#include "base/libcurl.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "error.hpp"

namespace tolvo::libcurl {
namespace {

TEST(LibcurlLoad, LoadsTheLibraryForGood) {
    ensure("pushing over HTTP");
    EXPECT_NE(::dlopen(kSoname, RTLD_NOW | RTLD_NOLOAD), nullptr);
    ensure("pushing over HTTP");  // a second time is free
}

TEST(LibcurlLoad, AMissingLibraryIsNamedWithItsPackage) {
    try {
        ensure("talking to an Ollama server", "libtolvo-no-such-curl.so.4");
        ADD_FAILURE();
    } catch (const Error& e) {
        const std::string message = e.message();
        EXPECT_TRUE(
            message.starts_with("talking to an Ollama server needs libcurl (libtolvo-no-such-curl.so.4), which "
                                "cannot be loaded: libtolvo-no-such-curl.so.4: cannot open shared object file"))
            << message;
        EXPECT_TRUE(message.ends_with(" — install the Debian package libcurl4")) << message;
    }
}

TEST(LibcurlUrl, PartsAsLibcurlReadsThemForTheRequest) {
    start("talking to an Ollama server");
    start("pushing over HTTP");  // once per process, however often asked
    struct Case {
        std::string url;
        std::optional<UrlParts> parts;
    };
    const Case cases[] = {
        {"https://example.com/r.git", UrlParts{"https", "example.com", "443"}},
        {"HTTP://localhost/x", UrlParts{"http", "localhost", "80"}},
        {"https://user:pw@example.com:8443/r", UrlParts{"https", "example.com", "8443"}},
        {"http://[::1]:11434/api", UrlParts{"http", "[::1]", "11434"}},
        // Read as it is connected to: 127.1 is 127.0.0.1.
        {"http://127.1:11434", UrlParts{"http", "127.0.0.1", "11434"}},
        // No scheme is guessed, and a URL libcurl cannot read has no parts.
        {"127.0.0.1:11434", std::nullopt},
        {"http://localhost:11434:80/", std::nullopt},
        {"http://[::1]evil.example/", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(url_parts(c.url), c.parts) << c.url;
}

TEST(LibcurlHost, ThisMachineAsWrittenAndAsConnectedTo) {
    ensure("talking to an Ollama server");
    struct Case {
        std::string url;
        bool local;
    };
    const Case cases[] = {
        {"http://127.0.0.1:11434", true},
        {"http://localhost", true},
        {"HTTP://LOCALHOST:1/x", true},
        {"https://user:pw@127.9.0.1/r.git", true},
        {"http://[::1]:11434/api", true},
        // libcurl would connect to 127.0.0.1, but the text does not name this machine.
        {"http://127.1:11434", false},
        {"http://0x7f.0.0.1", false},
        // The text seems to, but libcurl cannot read the URL.
        {"http://[::1]evil.example/", false},
        {"http://localhost:11434:80/", false},
        {"127.0.0.1:11434", false},
        {"http://localhost.evil.example", false},
        {"http://evil.example/127.0.0.1", false},
        {"http://127.0.0.1@evil.example/", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(on_this_machine(c.url), c.local) << c.url;
}

}  // namespace
}  // namespace tolvo::libcurl
