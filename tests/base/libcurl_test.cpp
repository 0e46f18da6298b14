#include "base/libcurl.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tolvo::libcurl
