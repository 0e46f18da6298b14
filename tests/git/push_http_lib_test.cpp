/*
 * Checks loading libcurl at run time, once with the real library and once with a name that does
 * not exist. The first test needs libcurl.so.4 on the machine; the second pins the error a user
 * sees.
 */
#include "git/push_http_lib.hpp"

#include <gtest/gtest.h>

#include <string>

#include "error.hpp"

namespace tolvo::git::push {
namespace {

TEST(PushHttpLib, LoadsLibcurlWithEveryFunctionTheTransportCalls) {
    const CurlLib lib = load_curl("libcurl.so.4");
    // The casts let pointers of different function types share one array. A function added to
    // CurlLib is checked only once it is listed here.
    const void* fns[] = {reinterpret_cast<void*>(lib.easy_init),    reinterpret_cast<void*>(lib.easy_setopt),
                         reinterpret_cast<void*>(lib.easy_perform), reinterpret_cast<void*>(lib.easy_getinfo),
                         reinterpret_cast<void*>(lib.easy_cleanup), reinterpret_cast<void*>(lib.easy_strerror),
                         reinterpret_cast<void*>(lib.slist_append), reinterpret_cast<void*>(lib.slist_free_all),
                         reinterpret_cast<void*>(lib.url),          reinterpret_cast<void*>(lib.url_set),
                         reinterpret_cast<void*>(lib.url_get),      reinterpret_cast<void*>(lib.url_cleanup),
                         reinterpret_cast<void*>(lib.free)};
    for (const void* fn : fns) EXPECT_NE(fn, nullptr);
    EXPECT_EQ(&curl_lib(), &curl_lib());  // loaded once
    EXPECT_STREQ(curl_lib().easy_strerror(CURLE_OK), "No error");
}

TEST(PushHttpLib, AMissingLibraryIsNamedWithItsPackage) {
    try {
        load_curl("libtolvo-no-such-curl.so.4");
        // Reached only when loading returns without throwing.
        ADD_FAILURE();
    } catch (const Error& e) {
        const std::string message = e.message();
        // The text after the second colon is the dynamic loader's own; its ending is left
        // unchecked between the two comparisons.
        EXPECT_TRUE(
            message.starts_with("pushing over HTTP needs libcurl (libtolvo-no-such-curl.so.4), which cannot be "
                                "loaded: libtolvo-no-such-curl.so.4: cannot open shared object file"))
            << message;
        EXPECT_TRUE(message.ends_with(" — install the Debian package libcurl4")) << message;
    }
}

}  // namespace
}  // namespace tolvo::git::push
